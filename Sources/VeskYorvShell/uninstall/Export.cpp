// The library export and the library's measurement: a plain copy of the
// library folder, taken while the helper is held, with an EXPORT.txt that
// names what was left out.
#include "uninstall/Uninstall.hpp"

#include "helperclient/UpdateSeam.hpp"
#include "product/AppHomePath.hpp"
#include "product/ProductName.hpp"
#include "product/ShellBuild.hpp"
#include "state/ShellState.hpp"

#include "YorvCoder.hpp"
#include "YorvLibraryConfig.hpp"
#include "YorvRemoval.hpp"

#include "FileTree.hpp"
#include "Descriptor.hpp"
#include "Files.hpp"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace shell {

namespace {

// Copies the library into a new time-stamped folder and writes a manifest beside the copied files.
// exportLibrary checks the destination, has the helper stopped, then copies, measures the source
// and publishes EXPORT.txt before it gives the hold back. Copying and measuring walk the tree with
// the same ExportScope, so the byte count covers the same selection as the copy. Writes go through
// an open folder descriptor, not through its path.
bool isTopLevel(const std::string& relative) { return relative.find('/') == std::string::npos; }

// With width 12, "taken" gets seven spaces and "source-of" three, which lines up the manifest's
// values. A label of full width or more comes back unchanged, with no space after it.
std::string padded(const std::string& label, std::size_t width) {
  return label.size() >= width ? label : label + std::string(width - label.size(), ' ');
}

// Copies one regular file into a new file `to` inside the folder `into`
// (never over one, never through a link), with the source's permission bits;
// errors name the file as `shown`.
void copyFile(const std::string& from, int into, const std::string& to, const std::string& shown, mode_t mode) {
  platform::Descriptor in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) throw std::runtime_error(from + ": " + platform::errnoText(errno));
  // The mask drops the file type bits, so 0100644 becomes 0644; the process umask still applies.
  // O_EXCL makes an existing name an error. A read-only mode such as 0400 does not hinder the
  // writes below, as it affects later opens only.
  platform::Descriptor out(::openat(into, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
  if (out.get() < 0) throw std::runtime_error(shown + ": " + platform::errnoText(errno));
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    // A read interrupted by a signal has moved no data and is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(from + ": " + platform::errnoText(errno));
    if (n == 0) break;
    // EIO stands in when the write failed but errno is 0, so the message still carries an error.
    if (!platform::writeAll(out.get(), std::string_view(buffer, static_cast<std::size_t>(n))))
      throw std::runtime_error(shown + ": " + platform::errnoText(errno ? errno : EIO));
  }
}

void makeFolder(int into, const std::string& relative, const std::string& shown) {
  // The copy's folders are 0700 whatever the source has, so files can be created even under a
  // folder that is read-only in the library.
  if (::mkdirat(into, relative.c_str(), 0700) == 0) return;
  const int e = errno;
  struct stat st {};
  // A real folder already there is accepted, while a link to one is not, because the look does not
  // follow links. The error from mkdirat was saved above since fstatat may overwrite errno.
  if (e == EEXIST && ::fstatat(into, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return;
  throw std::runtime_error(shown + ": " + platform::errnoText(e));
}

// Opens a folder this user made for the copy: never through a link, and only
// when it is a folder that this user owns and nobody else may write to.
// Everything of the copy is then written relative to it, so a folder renamed
// or swapped for a link afterwards is never written through.
std::expected<int, std::string> openOwnFolder(const std::string& path) {
  platform::Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(path + ": " + platform::errnoText(errno));
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return std::unexpected(path + ": " + platform::errnoText(errno));
  // Judged on the open descriptor, so the folder checked is the one used. Mode 0755 passes, as
  // 0755 & 022 is 0; 0775 leaves 020 and is refused.
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return std::unexpected(path + " is not a folder of this user's own");
  // Ownership passes to the caller, which must close the descriptor; on the error returns above,
  // the Descriptor closes it.
  const int fd = folder.release();
  return fd;
}

// Copies the library into the open folder `into`, which is at `destination`.
std::expected<Uninstall::CopyResult, std::string> copyInto(const std::string& source, int into,
                                                           const std::string& destination,
                                                           const Uninstall::ExportScope& scope) {
  Uninstall::CopyResult r;
  // The walk callback reports a fatal error by throwing, and the catch below turns it into the
  // error result. Entries that were merely left out go into r.skipped and do not end the copy.
  try {
    auto walked = platform::walkTree(
        source,
        [&](const platform::TreeEntry& e) {
          if (auto reason = scope.exclusion(e.relative)) {
            // Only the top-level name is listed, so "run" gives one line in the manifest and a
            // path such as "run/x" would add none.
            if (isTopLevel(e.relative)) r.skipped.push_back(*reason);
            return platform::WalkStep::skip;
          }
          const std::string shown = destination + "/" + e.relative;
          switch (e.kind) {
            case platform::TreeEntry::Kind::directory:
              makeFolder(into, e.relative, shown);
              r.directories += 1;
              break;
            case platform::TreeEntry::Kind::symlink: {
              auto to = platform::readLink(e.path);
              if (!to) throw std::runtime_error(e.path + ": " + platform::errnoText(errno));
              // The link's text is copied as it stands: its target is not followed, and an
              // absolute link still leads to the old place. A link that cannot be made is noted
              // and the copy goes on, whereas a regular file that fails ends it. Links made here
              // count as files.
              if (::symlinkat(to->c_str(), into, e.relative.c_str()) != 0)
                r.skipped.push_back(e.relative + " (symlink not recreated: " + platform::errnoText(errno) + ")");
              else r.files += 1;
              break;
            }
            case platform::TreeEntry::Kind::regular:
              copyFile(e.path, into, e.relative, shown, e.mode);
              r.files += 1;
              break;
            case platform::TreeEntry::Kind::other:
              r.skipped.push_back(e.relative);
              break;
          }
          return platform::WalkStep::enter;
        },
        [&](const std::string& path, int err) {
          // Only the last path component is kept for the note, so "/a/b/c" is listed as "c".
          auto slash = path.rfind('/');
          r.skipped.push_back((slash == std::string::npos ? path : path.substr(slash + 1)) + " (unreadable: " +
                              platform::errnoText(err) + ")");
        });
    if (!walked) throw std::runtime_error("cannot read " + source + " to copy it");
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return r;
}

}  // namespace

std::optional<std::string> Uninstall::ExportScope::exclusion(const std::string& relative) const {
  // Matches the folder itself and what lies below it: "run" and "run/x" match, "runner" does not.
  auto is = [&](const char* name) {
    const std::string n(name);
    return relative == n || relative.starts_with(n + "/");
  };
  // Tested before includeDerived, so run/ stays out even when derived data is asked for.
  if (is("run")) return std::string("run/ (control socket and locks)");
  if (includeDerived) return std::nullopt;
  if (is("rollback")) return std::string("rollback/ (a full clone of db/, reproducible \u2014 --include-derived takes it)");
  if (is("exports")) return std::string("exports/ (migration dumps, reproducible \u2014 --include-derived takes it)");
  if (is("models"))
    return std::string(
        "models/ (the downloaded language model, fetched again on first use \u2014 --include-derived takes it)");
  return std::nullopt;
}

Uninstall::Library Uninstall::library() {
  const std::string file = AppHomePath::root() + "/library.json";
  // A file that is missing, cannot be read within the 1 MiB bound or does not decode leads to the
  // fallback, the app's own root.
  if (auto text = platform::readFileBounded(file, 1 << 20))
    if (auto config = yorv::YorvCoder::decode<yorv::YorvLibraryConfig>(*text))
      return {config->managedRoot, file};
  return {AppHomePath::root(), "this app's data root (no library.json yet)"};
}

// For root "/a/lib", the path "/a/lib/db" gives "db" and "/a/lib" gives an empty string, while
// "/a/library" gives no value. An empty string therefore means the root itself, so callers must
// test for a value and not for emptiness.
std::optional<std::string> Uninstall::relativePath(const std::string& path, const std::string& root) {
  std::vector<std::string> candidates{root};
  // The root is also tried with its links resolved, for a path that was already resolved. The path
  // argument itself is compared as given.
  if (auto real = platform::realPath(root)) candidates.push_back(*real);
  for (const auto& c : candidates) {
    if (c.empty()) continue;
    if (path == c) return std::string();
    if (path.size() > c.size() + 1 && path.starts_with(c) && path[c.size()] == '/') return path.substr(c.size() + 1);
  }
  return std::nullopt;
}

std::expected<Uninstall::Measurement, std::string> Uninstall::measureResult(const std::string& root,
                                                                             const ExportScope& scope) {
  struct stat st {};
  // stat follows links, so a root that is a link to a folder is accepted. Checking first gives a
  // clear reason in place of a size of zero.
  if (::stat(root.c_str(), &st) != 0)
    return std::unexpected("there is nothing at " + root + " to measure \u2014 no size was taken");
  if (!S_ISDIR(st.st_mode)) return std::unexpected(root + " is not a directory \u2014 no size was taken");
  Measurement m;
  auto walked = platform::walkTree(
      root,
      [&](const platform::TreeEntry& e) {
        if (auto reason = scope.exclusion(e.relative)) {
          if (isTopLevel(e.relative)) m.excluded.push_back(*reason);
          return platform::WalkStep::skip;
        }
        // Only regular files add to the totals, so the file count can be lower than the copy's,
        // which includes links. Unreadable entries are listed and do not fail the measurement; the
        // total then covers what could be read.
        if (e.kind == platform::TreeEntry::Kind::regular) {
          m.files += 1;
          m.bytes += e.allocated;
        }
        return platform::WalkStep::enter;
      },
      [&](const std::string& path, int err) { m.unreadable.push_back(path + ": " + platform::errnoText(err)); });
  if (!walked) return std::unexpected("cannot read " + root + " to measure it \u2014 no size was taken");
  return m;
}

// The destination may already exist: its folders are reused, but a regular file already there
// under the same name fails the copy. This does not stop the helper, as exportLibrary does before
// its own copy.
std::expected<Uninstall::CopyResult, std::string> Uninstall::copyLibrary(const std::string& source,
                                                                          const std::string& destination,
                                                                          const ExportScope& scope) {
  if (auto made = platform::makeDirectories(destination); !made) return std::unexpected(made.error());
  auto folder = openOwnFolder(destination);
  if (!folder) return std::unexpected(folder.error());
  // Takes over the descriptor and closes it once the copy is done.
  platform::Descriptor held(*folder);
  return copyInto(source, held.get(), destination, scope);
}

// Gives UTC without colons in the time, fit for a folder name: 0 becomes "1970-01-01T000000Z".
std::string Uninstall::stamp(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H%M%SZ", &tm);
  return buffer;
}

std::expected<std::string, std::string> Uninstall::exportLibrary(const Library& library, const std::string& destination,
                                                                  const ExportScope& scope, bool releaseAfter) {
  // Both destination checks come before the helper is asked to stop, so a refused destination does
  // not interrupt it.
  auto checked = yorv::YorvRemoval::checkExportDestination(destination, library.root);
  if (!checked) return std::unexpected(checked.error());
  const std::string dest = *checked;
  if (auto cloud = LibraryBridge::cloudReason(dest, ports_.home, ports_.isUbiquitous)) return std::unexpected(*cloud);

  // Every return after the stop request calls this first. With releaseAfter false it does nothing,
  // and the hold is left to the caller on success and failure alike.
  auto release = [&] {
    if (releaseAfter) (void)ports_.updateSeam->release(client_, yorv::YorvHoldPurpose::exportLibrary);
  };
  auto held = ports_.updateSeam->stopForReplacement(client_, "an export", yorv::YorvHoldPurpose::exportLibrary);
  if (!held) {
    // Released here too, in case the failed stop had already taken the hold.
    release();
    return std::unexpected("the runtime would not stop, so this copy would be taken from a live database: " +
                           held.error());
  }

  // The time is read after the helper has stopped. It has a resolution of one second, so a second
  // export to the same place within that second meets an existing folder and fails rather than
  // mixing two copies.
  const std::string taken = stamp(ports_.now());
  const std::string folder = dest + "/vesk-yorv-export-" + taken;
  // The folder is made here or not at all: whatever already has its name
  // (an earlier export, or a link another user planted in a shared folder)
  // is never written into.
  platform::Descriptor into;
  std::expected<CopyResult, std::string> copied = std::unexpected(std::string());
  // mkdir makes only the last folder of the path, so dest must exist by now. An existing name of
  // whatever kind is an error.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    copied = std::unexpected(folder + ": " + platform::errnoText(errno));
  } else if (auto opened = openOwnFolder(folder); !opened) {
    copied = std::unexpected(opened.error());
  } else {
    // Held until the function returns, because the manifest below is written through the same
    // descriptor as the copy.
    into.reset(*opened);
    copied = copyInto(library.root, into.get(), folder, scope);
  }
  if (!copied) {
    release();
    return std::unexpected("copying " + library.root + " to " + folder + " failed: " + copied.error());
  }
  // Measures the source, not the copy, while the helper has not yet been released. A failure here
  // does not spoil the export; the manifest then says "unknown".
  auto measured = measureResult(library.root, scope);
  const std::string bytes = measured ? std::to_string(measured->bytes) : std::string("unknown");

  std::string skipped;
  for (const auto& s : copied->skipped) skipped += (skipped.empty() ? "" : ", ") + s;
  const std::string text =
      ProductName::visible() + " library export\n" + padded("taken", 12) + taken + "\n" + padded("source", 12) +
      library.root + "\n" + padded("source-of", 12) + library.source + "\n" + padded("app build", 12) +
      ShellBuild::number() + " (" + ShellBuild::shortVersion() + ")\n" + padded("bytes", 12) + bytes +
      " (of what was copied)\n" + padded("derived", 12) +
      (scope.includeDerived ? "included (--include-derived)" : "skipped by default") + "\n" + padded("files", 12) +
      std::to_string(copied->files) + " copied, " + std::to_string(copied->directories) + " directories\n" +
      padded("skipped", 12) + (skipped.empty() ? std::string("nothing") : skipped) + "\n\n" +
      "Restore by copying this directory back over the app's data root\n"
      "while the app is not running. `run/` is deliberately absent: it holds\n"
      "the control socket and the lock files, which belong to a process that\n"
      "is not running any more.\n";
  struct stat st {};
  // True when the library had a top-level EXPORT.txt of its own, which the copy has just brought
  // along. It is not overwritten: the export returns an error and leaves the copied files in
  // place.
  const bool exists = ::fstatat(into.get(), "EXPORT.txt", &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists || !ShellStateStore::publishAt(text, into.get(), "EXPORT.txt")) {
    release();
    return std::unexpected("the library was copied to " + folder + " but its EXPORT.txt manifest could not be written (" +
                           (exists ? folder + "/EXPORT.txt: " + platform::errnoText(EEXIST)
                                   : std::string("the file could not be published")) +
                           ") \u2014 that file is the record of what was skipped, so this export is not "
                           "self-describing. The copy is there; check it by hand or take another.");
  }
  release();
  return folder;
}

}  // namespace shell
