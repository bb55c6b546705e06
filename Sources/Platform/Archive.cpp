/*
 * Reads the top-level files of a folder into memory, then has libarchive write them as a zip into
 * a new file. All reading is finished before the destination is created, so an unreadable file
 * leaves nothing behind. Output passes through a callback, which records in a shared sink why it
 * stopped; the final error is built from that record first and from libarchive's own state
 * otherwise.
 */
#include "Archive.hpp"

#include "FileTree.hpp"
#include "Files.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

struct Sink {
  int fd = -1;
  // Borrowed from the caller of zipFolderFiles and used only during that call.
  const std::function<bool()>* expired = nullptr;
  bool timedOut = false;
  int err = 0;
};

// Reports either the full length or -1, since a partial count is handled here.
la_ssize_t writeCallback(struct archive* a, void* data, const void* buffer, size_t length) {
  auto* sink = static_cast<Sink*>(data);
  // An empty function means no time limit.
  if (sink->expired && *sink->expired && (*sink->expired)()) {
    sink->timedOut = true;
    archive_set_error(a, ETIMEDOUT, "creating the zip timed out");
    return -1;
  }
  const char* p = static_cast<const char*>(buffer);
  size_t left = length;
  // One write may take only part: of 10000 bytes with 4096 written, 5904 remain for the next
  // round.
  while (left > 0) {
    ssize_t n = ::write(sink->fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so EIO stands in; retrying it could loop forever.
      sink->err = n < 0 ? errno : EIO;
      archive_set_error(a, sink->err, "%s", errnoText(sink->err).c_str());
      return -1;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return static_cast<la_ssize_t>(length);
}

}  // namespace

std::expected<void, ArchiveFailure> zipFolderFiles(const std::string& folder, const std::string& destination,
                                                   const std::function<bool()>& expired) {
  struct Member {
    std::string name;
    std::string bytes;
    mode_t mode;
  };
  std::vector<Member> members;
  std::vector<std::pair<std::string, int>> unreadable;
  auto walked = walkTree(
      folder,
      [&](const TreeEntry& e) {
        if (e.kind == TreeEntry::Kind::regular && e.relative.find('/') == std::string::npos) {
          // The bound is 64 MiB for one file. No cause comes back with a failed read, so EIO is
          // recorded.
          auto bytes = readFileBounded(e.path, 64u << 20, false);
          if (!bytes) unreadable.emplace_back(e.path, EIO);
          else members.push_back({e.relative, std::move(*bytes), static_cast<mode_t>(e.mode & 0777)});
        }
        return WalkStep::skip;
      },
      [&](const std::string& path, int err) { unreadable.emplace_back(path, err); });
  if (!walked) return std::unexpected(ArchiveFailure{ArchiveFailure::Kind::failed, walked.error(),
                                                     folder + ": " + errnoText(walked.error())});
  // One unreadable entry fails the whole zip, so an incomplete archive is not passed off as a full
  // one. The first is reported.
  if (!unreadable.empty())
    return std::unexpected(ArchiveFailure{ArchiveFailure::Kind::failed, unreadable.front().second,
                                          unreadable.front().first + ": " + errnoText(unreadable.front().second)});

  Sink sink;
  sink.expired = &expired;
  // O_EXCL makes an existing destination an error, even a dangling link, so the caller needs a
  // fresh name.
  sink.fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (sink.fd < 0) {
    // Saved at once, because building the message may change errno.
    int e = errno;
    return std::unexpected(ArchiveFailure{ArchiveFailure::Kind::failed, e, destination + ": " + errnoText(e)});
  }
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_write_new(), archive_write_free);
  auto failure = [&]() -> ArchiveFailure {
    if (sink.timedOut) return {ArchiveFailure::Kind::timedOut, ETIMEDOUT, "creating the zip timed out"};
    int e = sink.err ? sink.err : archive_errno(a.get());
    const char* text = archive_error_string(a.get());
    return {ArchiveFailure::Kind::failed, e, text ? text : errnoText(e)};
  };
  bool ok = archive_write_set_format_zip(a.get()) == ARCHIVE_OK &&
            archive_write_set_bytes_in_last_block(a.get(), 1) == ARCHIVE_OK &&
            archive_write_open2(a.get(), &sink, nullptr, writeCallback, nullptr, nullptr) == ARCHIVE_OK;
  for (std::size_t i = 0; ok && i < members.size(); ++i) {
    const auto& m = members[i];
    std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> entry(archive_entry_new(),
                                                                                 archive_entry_free);
    archive_entry_set_pathname(entry.get(), m.name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    // A mode of 0 becomes 0644, so that the extracted file can be read.
    archive_entry_set_perm(entry.get(), m.mode ? m.mode : 0644);
    // The size goes into the header, so it must be set before that is written and match the data
    // that follows.
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(m.bytes.size()));
    archive_entry_set_mtime(entry.get(), ::time(nullptr), 0);
    ok = archive_write_header(a.get(), entry.get()) == ARCHIVE_OK;
    if (ok && !m.bytes.empty())
      ok = archive_write_data(a.get(), m.bytes.data(), m.bytes.size()) == static_cast<la_ssize_t>(m.bytes.size());
  }
  // Closing writes the zip's central directory, without which the archive is unusable, so its
  // result counts as well.
  if (ok) ok = archive_write_close(a.get()) == ARCHIVE_OK;
  std::expected<void, ArchiveFailure> result;
  // Built while the archive object still exists, as its error text belongs to it.
  if (!ok) result = std::unexpected(failure());
  ::close(sink.fd);
  return result;
}

}  // namespace platform
