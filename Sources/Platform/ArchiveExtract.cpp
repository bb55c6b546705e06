/*
 * Unpacks a gzip tar in two passes over the same file: check reads the headers and settles the top
 * folder's name, then write reads the archive from the start again and puts its entries on disk.
 * extractSingleFolderArchive runs them in that order, each with a reader of its own, because a
 * reader only moves forward. Both passes take names through components and are held to one byte
 * limit, worked out from the archive's size. Links are collected during the first pass and judged
 * together after it, since an entry may depend on a link that comes later.
 */
#include "ArchiveExtract.hpp"

#include "Files.hpp"
#include "FileTree.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <unistd.h>
#include <sys/stat.h>
#include <vector>

namespace platform {

namespace {

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;

// libarchive may have no message set, and a std::string must not be built from a null pointer.
std::string errorOf(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
}

std::expected<Reader, std::string> openReader(const std::string& path) {
  Reader r(archive_read_new(), archive_read_free);
  if (!r) return std::unexpected("the archive reader could not start");
  archive_read_support_filter_gzip(r.get());
  archive_read_support_format_tar(r.get());
  // Read in blocks of 64 KiB. The error text is copied while r still owns the archive it belongs
  // to.
  if (archive_read_open_filename(r.get(), path.c_str(), 1 << 16) != ARCHIVE_OK)
    return std::unexpected("the archive cannot be read: " + errorOf(r.get()));
  return r;
}

// Empty pieces are dropped, so "a//b/" gives "a" and "b", and an empty path gives no parts.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    auto next = path.find('/', at);
    if (next == std::string_view::npos) next = path.size();
    if (next > at) out.emplace_back(path.substr(at, next - at));
    // Steps past the slash, or past the end after the last part: for "a/b" the values of at are 0,
    // 2 and 4, and 4 ends the loop.
    at = next + 1;
  }
  return out;
}

// Gives one spelling per path, without doubled or trailing slashes. The link map is keyed by it,
// so a lookup must build its key here too.
std::string join(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : "/") + p;
  return s;
}

// The entry's name as components, a leading "./" dropped; why it is refused
// otherwise.
std::expected<std::vector<std::string>, std::string> components(const char* raw) {
  if (!raw || !*raw) return std::unexpected("an entry has no name");
  std::string_view name(raw);
  if (name.front() == '/') return std::unexpected("the entry \"" + std::string(name) + "\" has an absolute name");
  auto parts = split(name);
  // Only the first "." goes, so "././a" is refused below. A bare "./" leaves no parts, which both
  // passes take as the archive's own root.
  if (!parts.empty() && parts.front() == ".") parts.erase(parts.begin());
  for (const auto& p : parts) {
    // Compared as a whole component: a name such as "a..b" passes.
    if (p == "..") return std::unexpected("the entry \"" + std::string(name) + "\" climbs out with \"..\"");
    if (p == ".") return std::unexpected("the entry \"" + std::string(name) + "\" has a \".\" inside its name");
  }
  return parts;
}

// What the first pass learns. The top folder's name is both the caller's answer and the folder
// removed when the second pass fails.
struct Checked {
  std::string top;
  std::uint64_t bytes = 0;  // the regular files' sizes together
};

// Where a link at `at` (its name's components) leads once everything is
// unpacked: its target followed step by step, through the archive's other
// links as the file system would follow them. Nothing when the way leaves
// the top folder or goes round.
std::optional<std::vector<std::string>> resolveLink(std::vector<std::string> at, const std::string& target,
                                                    const std::map<std::string, std::string>& links) {
  // A target counts from the folder holding the link, so the link's own name goes. check refuses a
  // link in the top folder's place, which leaves at least that folder here.
  at.pop_back();
  std::deque<std::string> steps;
  for (auto& step : split(target)) steps.push_back(std::move(step));
  int followed = 0;
  while (!steps.empty()) {
    const std::string step = steps.front();
    steps.pop_front();
    if (step == ".") continue;
    if (step == "..") {
      // Only the top folder is left, so one more step up would leave it. From "top/a/l", the
      // target "../../x" goes up to "top" and is refused at the second "..".
      if (at.size() <= 1) return std::nullopt;
      at.pop_back();
      continue;
    }
    at.push_back(step);
    auto link = links.find(join(at));
    if (link == links.end()) continue;
    // Ends links that go round, such as a to b and b to a: the 41st link followed gives up.
    if (++followed > 40) return std::nullopt;
    // The link's name is replaced by its target, put before the steps still waiting: with "top/a"
    // leading to "b/c", the rest of "a/d" becomes b, c, d from "top".
    at.pop_back();
    auto further = split(link->second);
    steps.insert(steps.begin(), further.begin(), further.end());
  }
  return at;
}

std::expected<Checked, std::string> check(archive* r, std::string_view topSuffix, std::uint64_t byteLimit) {
  Checked out;
  std::map<std::string, std::string> links;
  std::size_t members = 0;
  std::vector<std::vector<std::string>> names;
  archive_entry* e = nullptr;
  for (;;) {
    int rc = archive_read_next_header(r, &e);
    if (rc == ARCHIVE_EOF) break;
    // A mere warning from libarchive is refused as well, not just a fatal error.
    if (rc != ARCHIVE_OK) return std::unexpected("the archive is damaged: " + errorOf(r));
    if (++members > maxArchiveMembers)
      return std::unexpected("the archive holds more than " + std::to_string(maxArchiveMembers) + " entries");
    auto parts = components(archive_entry_pathname(e));
    if (!parts) return std::unexpected(parts.error());
    const std::string shown = archive_entry_pathname(e);
    if (parts->empty()) {
      if (archive_entry_filetype(e) != AE_IFDIR) return std::unexpected("the entry \"" + shown + "\" has no name");
      continue;  // the archive's own "./"
    }
    // A hard link shows by its link name and can carry a regular file's type, so the type test
    // below would not catch it.
    if (archive_entry_hardlink(e)) return std::unexpected("the entry \"" + shown + "\" is a hard link");
    const auto type = archive_entry_filetype(e);
    if (type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK)
      return std::unexpected("the entry \"" + shown + "\" is neither a folder, a file nor a link");
    if (out.top.empty()) {
      out.top = parts->front();
      // The size test asks for something before the suffix: with ".app", "X.app" passes and ".app"
      // alone does not.
      if (out.top.size() <= topSuffix.size() || !out.top.ends_with(topSuffix))
        return std::unexpected("the archive's top folder \"" + out.top + "\" does not end in \"" +
                               std::string(topSuffix) + "\"");
    } else if (parts->front() != out.top) {
      return std::unexpected("the entry \"" + shown + "\" is outside \"" + out.top + "\"");
    }
    if (parts->size() == 1 && type != AE_IFDIR) return std::unexpected("\"" + out.top + "\" is not a folder");
    if (type == AE_IFREG) {
      // A sparse entry's holes cost nothing in the archive; none is expected.
      if (archive_entry_sparse_count(e) > 0) return std::unexpected("the entry \"" + shown + "\" is a sparse file");
      const auto size = archive_entry_size(e);
      // The sum is compared after each addition, so it starts within the limit and cannot wrap
      // around. A negative size counts as nothing.
      out.bytes += size > 0 ? static_cast<std::uint64_t>(size) : 0;
      if (out.bytes > byteLimit)
        return std::unexpected("the archive unpacks to more than " + std::to_string(byteLimit) + " bytes");
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      if (!target || !*target) return std::unexpected("the link \"" + shown + "\" has no target");
      if (target[0] == '/') return std::unexpected("the link \"" + shown + "\" points to an absolute path");
      // Resolved lexically from the link's folder, it must stay below the top.
      std::vector<std::string> at(parts->begin(), parts->end() - 1);
      for (const auto& step : split(target)) {
        if (step == ".") continue;
        if (step == "..") {
          if (at.size() <= 1) return std::unexpected("the link \"" + shown + "\" points outside \"" + out.top + "\"");
          at.pop_back();
        } else {
          at.push_back(step);
        }
      }
      // emplace keeps the first target when a link's name comes twice.
      links.emplace(join(*parts), target);
    }
    names.push_back(*parts);
    archive_read_data_skip(r);
  }
  if (out.top.empty()) return std::unexpected("the archive is empty");
  // Tests each parent of each name, for "top/a/b" both "top" and "top/a". This waits for the whole
  // list because a link may come after the entries below it.
  for (const auto& parts : names)
    for (std::size_t n = 1; n < parts.size(); ++n)
      if (links.contains(join({parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(n)})))
        return std::unexpected("the entry \"" + join(parts) + "\" lies below a link");
  // Each link checked alone stays inside; followed through the others too.
  for (const auto& [name, target] : links)
    if (!resolveLink(split(name), target, links))
      return std::unexpected("the link \"" + name + "\" leads outside \"" + out.top + "\" through other links");
  return out;
}

// Answers a text on failure and nothing on success. What was written by then stays for the caller
// to remove.
std::optional<std::string> write(archive* r, const std::string& base, std::uint64_t byteLimit) {
  // Counts the bytes that really come out, where check summed the sizes the headers state.
  std::uint64_t written = 0;
  std::unique_ptr<archive, decltype(&archive_write_free)> w(archive_write_disk_new(), archive_write_free);
  if (!w) return "the archive writer could not start";
  // With the PERM flag modes are set as given instead of being cut by the umask, so the mask below
  // decides them.
  archive_write_disk_set_options(w.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                              ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                              ARCHIVE_EXTRACT_NO_OVERWRITE);
  archive_entry* e = nullptr;
  for (;;) {
    int rc = archive_read_next_header(r, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return "the archive is damaged: " + errorOf(r);
    auto parts = components(archive_entry_pathname(e));
    if (!parts) return parts.error();
    if (parts->empty()) continue;
    // The name as checked, below the destination; never the entry's own.
    const std::string target = base + "/" + join(*parts);
    archive_entry_set_pathname(e, target.c_str());
    // Keeps the owner's bits and others' read and execute: 0664 becomes 0644, and 04775 becomes
    // 0755.
    archive_entry_set_perm(e, archive_entry_perm(e) & 0755);
    archive_entry_set_uid(e, ::getuid());
    archive_entry_set_gid(e, ::getgid());
    if (archive_write_header(w.get(), e) != ARCHIVE_OK)
      return "\"" + join(*parts) + "\" could not be unpacked: " + errorOf(w.get());
    if (archive_entry_size(e) > 0) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        int d = archive_read_data_block(r, &buf, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d != ARCHIVE_OK) return "the archive is damaged: " + errorOf(r);
        written += size;
        // Tested before the block is written, so the disk never receives more than the limit.
        if (written > byteLimit) return "the archive unpacks to more than " + std::to_string(byteLimit) + " bytes";
        if (archive_write_data_block(w.get(), buf, size, offset) != ARCHIVE_OK)
          return "\"" + join(*parts) + "\" could not be written: " + errorOf(w.get());
      }
    }
    if (archive_write_finish_entry(w.get()) != ARCHIVE_OK)
      return "\"" + join(*parts) + "\" could not be finished: " + errorOf(w.get());
  }
  // Folder times and modes are put off until the close, as writing into a folder would change
  // them. Closing by hand lets a failure there be reported.
  if (archive_write_close(w.get()) != ARCHIVE_OK)
    return "the unpacked files could not be finished: " + errorOf(w.get());
  return std::nullopt;
}

}  // namespace

std::uint64_t unpackedByteLimit(std::uint64_t archiveBytes) {
  // Dividing first keeps the product from overflowing. An archive of 1 MiB scales to 16 MiB and is
  // raised to 64 MiB, 10 MiB gives 160 MiB, and anything above 128 MiB gets the full 2 GiB.
  const std::uint64_t scaled = archiveBytes > maxUnpackedBytes / unpackedRatio ? maxUnpackedBytes
                                                                               : archiveBytes * unpackedRatio;
  return std::min(maxUnpackedBytes, std::max(minUnpackedAllowance, scaled));
}

std::expected<std::string, std::string> extractSingleFolderArchive(const std::string& archivePath,
                                                                   const std::string& destination,
                                                                   std::string_view topSuffix) {
  // Libarchive refuses to write through links in the destination's own path
  // too, so it gets the path without any.
  auto base = realPath(destination);
  if (!base) return std::unexpected("the folder " + destination + " cannot be resolved");
  struct stat st {};
  if (::stat(archivePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected("the archive " + archivePath + " cannot be read");
  const std::uint64_t byteLimit = unpackedByteLimit(static_cast<std::uint64_t>(st.st_size));
  Checked checked;
  {
    // The first reader lives only in this block, so it is closed before the archive is opened
    // again.
    auto r = openReader(archivePath);
    if (!r) return std::unexpected(r.error());
    auto c = check(r->get(), topSuffix, byteLimit);
    if (!c) return std::unexpected(c.error());
    checked = *c;
  }
  auto r = openReader(archivePath);
  if (!r) return std::unexpected(r.error());
  if (auto failed = write(r->get(), *base, byteLimit)) {
    (void)removeTree(*base + "/" + checked.top);
    return std::unexpected(*failed);
  }
  return checked.top;
}

}  // namespace platform
