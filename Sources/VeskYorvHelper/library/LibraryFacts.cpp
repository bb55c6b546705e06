/*
 * Measures the library's files and folders, judges whether the disk can take a copy of the
 * database, and makes that copy. stageDump lets the caller's function write a partial file, hashes
 * it, syncs it, renames it and then syncs the folder. That order means the final name appears only
 * on a complete dump whose contents were already synced. Folder sizes come from a recursive walk
 * that gives a figure only when it finished in time and could read everything. No state is kept
 * between calls.
 */
#include "library/LibraryFacts.hpp"

#include "postgres/PgClient.hpp"

#include "Crypto.hpp"
#include "Files.hpp"
#include "System.hpp"
#include "Text.hpp"
#include "YorvFormat.hpp"
#include "YorvPostgresDiagnosis.hpp"
#include "YorvSafeWrite.hpp"
#include "core/Log.hpp"
#include "library/LibraryFiles.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace helper {

namespace {

// st_blocks counts units of 512 bytes whatever the file system's own block size, so 8 blocks give
// 4096. This is the space taken on disk, which for a sparse file is less than its length.
std::int64_t allocated(const struct stat& st) { return static_cast<std::int64_t>(st.st_blocks) * 512; }

// A walk of one tree: every entry counted, regular files summed, entries that
// cannot be visited counted, the deadline looked at every 256 entries.
struct Walk {
  // An absolute moment on the platform::uptimeSeconds clock, not a duration; size() does the
  // conversion.
  double deadline = 0;  // boot-time clock seconds
  std::int64_t entries = 0;
  std::int64_t unreadable = 0;
  std::int64_t sum = 0;
  // Once set, every level of the recursion stops, and the sum is incomplete.
  bool late = false;

  // Walks the folder open at `fd` (taken over and closed).
  void folder(int fd) {
    // On success the stream owns the descriptor and closedir closes both. On failure the
    // descriptor still belongs to this method and must be closed here, or it would leak.
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      ++unreadable;
      return;
    }
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart, so
      // it has to be cleared before each call.
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) ++unreadable;
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // The count runs over the whole tree, not one folder, so the clock is read at entries 256,
      // 512 and so on. A tree with fewer than 256 entries finishes without looking at the
      // deadline.
      if (++entries % 256 == 0 && platform::uptimeSeconds() > deadline) {
        late = true;
        break;
      }
      struct stat st{};
      // A symbolic link is examined as itself. It is then neither a regular file nor a folder, so
      // it counts as an entry but adds no bytes and is not followed, which also keeps the walk
      // free of link loops.
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ++unreadable;
        continue;
      }
      if (S_ISREG(st.st_mode)) {
        sum += allocated(st);
      } else if (S_ISDIR(st.st_mode)) {
        // Opened relative to the parent's descriptor and without following links, so a folder
        // swapped for a link after the fstatat fails here and counts as unreadable instead of
        // leading the walk out of the tree.
        int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          ++unreadable;
          continue;
        }
        folder(sub);
        // Leaves the loop rather than returning, so that each level still closes its own stream.
        if (late) break;
      }
    }
    ::closedir(d);
  }
};

void removeQuietly(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace

yorv::YorvSizeFact LibraryFacts::size(const std::string& label, const std::string& path, double deadline) {
  yorv::YorvSizeFact fact{label, path, std::nullopt, std::nullopt};
  struct stat st{};
  // Follows links, unlike the walk below it: a path that is itself a link to a folder is measured
  // as that folder.
  if (::stat(path.c_str(), &st) != 0) {
    fact.reason = "nothing is at " + path + " yet";
    return fact;
  }
  if (!S_ISDIR(st.st_mode)) {
    fact.bytes = allocated(st);
    return fact;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    fact.reason = path + " could not be read";
    return fact;
  }
  Walk walk;
  // The parameter is a number of seconds from now; the walk needs the moment at which they run
  // out.
  walk.deadline = platform::uptimeSeconds() + deadline;
  walk.folder(fd);
  // A partial sum would look like a real but too small size, so it is dropped. Running late is
  // reported first, even when some items were also unreadable.
  if (walk.late) {
    const long long whole = static_cast<long long>(std::trunc(deadline));
    fact.reason = "not finished in " + std::to_string(whole) + " s, so no size is given";
  } else if (walk.unreadable > 0) {
    fact.reason = std::to_string(walk.unreadable) + " item(s) could not be read, so no size is given";
  } else {
    fact.bytes = walk.sum;
  }
  return fact;
}

std::optional<std::string> LibraryFacts::exportDiskRefusal(const yorv::YorvDiskSpace::Reading& free,
                                                           std::optional<std::int64_t> dbBytes) {
  const auto* measured = std::get_if<yorv::YorvDiskSpace::Measured>(&free);
  if (!measured)
    return std::string(
        "The free space on this computer could not be measured, so an export could fill the disk and stop the "
        "database. Click Measure again, then try again.");
  if (!dbBytes)
    return std::string(
        "The database's size could not be measured, so the app cannot tell whether a copy fits. Click Measure "
        "again, then try again.");
  // With a database of 2 GiB the need is 2147483648 + 3221225472 = 5368709120 bytes, or 5 GiB.
  // With 4 GiB free the copy is refused and the text asks for 1 GiB more; exactly 5 GiB free is
  // enough.
  const std::int64_t needed = *dbBytes + exportRoomBytes;
  if (measured->free >= needed) return std::nullopt;
  return "A copy can be as large as the database (" + yorv::YorvDiskSpace::gigabytes(*dbBytes) +
         "), and this computer has " + yorv::YorvDiskSpace::gigabytes(measured->free) + " free. Free up at least " +
         yorv::YorvDiskSpace::gigabytes(needed - measured->free) + " so the database keeps room, then try again.";
}

Spawn::Capture LibraryFacts::runPgDump(const std::string& pgDump, const std::vector<std::string>& arguments,
                                      const Spawn::Environment& environment, double timeout,
                                      const std::function<bool()>& cancel) {
  struct stat st {};
  if (::stat(pgDump.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(pgDump.c_str(), X_OK) != 0)
    return {PgClient::clientMissing, "the app's own pg_dump is no longer at " + pgDump};
  return PgClient::capture(pgDump, arguments, environment, timeout, cancel);
}

std::string LibraryFacts::stamp(double nowUnix) {
  std::string s = yorv::iso8601(nowUnix);
  // A time part of 03:04:05 becomes 030405, which keeps colons out of the file name.
  std::erase(s, ':');
  return s;
}

std::expected<yorv::YorvLibraryExport, std::string> LibraryFacts::stageDump(const std::string& folder, double now,
                                                                            const Sync& sync, const Dump& dump) {
  if (auto made = libraryfiles::makeFolders(folder, 0700); !made)
    return std::unexpected("The export folder " + folder + " could not be made: " + made.error().description());
  const std::string finished = folder + "/vesk-memory-" + stamp(now) + ".dump";
  const std::string partial = finished + ".partial";
  // A leftover with the same stamp would otherwise be in the way of the new dump; a missing file
  // is no trouble, as the result of unlink is ignored.
  removeQuietly(partial);

  auto ran = dump(partial);
  if (ran.status != 0) {
    removeQuietly(partial);
    return std::unexpected("pg_dump stopped (exit " + std::to_string(ran.status) +
                           "): " + platform::lastLine(ran.output).value_or("no output") + ". Nothing was exported.");
  }

  // Hashed under the partial name, before the rename. The rename leaves the contents alone, so the
  // digest also holds for the finished file.
  auto digest = sha256(partial);
  if (!digest) {
    removeQuietly(partial);
    return std::unexpected(std::string("The dump was written but could not be read back, so it is not offered as a "
                                       "copy."));
  }
  // The contents must reach the disk before the final name exists; otherwise a crash after the
  // rename could leave a finished name on incomplete data.
  if (auto e = yorv::YorvDurable::sync(partial, sync)) {
    removeQuietly(partial);
    return std::unexpected("The dump was not saved to the disk (" + *e + "). Nothing was exported.");
  }
  // Two exports with the same stamp aim at the same name. The later one fails here and loses its
  // partial file, while the earlier copy stays untouched.
  if (auto moved = libraryfiles::moveNoReplace(partial, finished); !moved) {
    removeQuietly(partial);
    return std::unexpected("The dump could not be put in place: " + moved.error().description());
  }
  // The rename itself lives in the folder, so the folder needs its own sync. From here on the
  // partial name is gone and a failure has to remove the finished one.
  if (auto e = yorv::YorvDurable::sync(folder, sync)) {
    removeQuietly(finished);
    return std::unexpected("The dump's folder entry was not saved to the disk (" + *e + "). Nothing was exported.");
  }
  ::chmod(finished.c_str(), 0600);
  return yorv::YorvLibraryExport{finished, digest->bytes, digest->hex, yorv::iso8601(now)};
}

std::optional<LibraryFacts::Digest> LibraryFacts::sha256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto d = platform::sha256Descriptor(fd);
  // The descriptor's offset after reading to the end is the count hashed.
  off_t count = ::lseek(fd, 0, SEEK_CUR);
  ::close(fd);
  // The count is the file offset after hashing, so the size returned belongs to the bytes that
  // were hashed, not to a separate stat.
  if (!d || count < 0) return std::nullopt;
  return Digest{platform::hexLower(d->data(), d->size()), static_cast<std::int64_t>(count)};
}

void LibraryFacts::markStart(const std::string& logPath, double now) {
  const std::string line = std::string(yorv::YorvPostgresLog::marker) + " " + yorv::iso8601(now) + "\n";
  // Append mode puts the marker at the current end even when another process is writing to the
  // same log.
  int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    Log::write("could not mark the start in " + logPath + ": " + platform::errnoText(errno));
    return;
  }
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
}

std::string LibraryFacts::canonical(const std::string& path) { return platform::realPath(path).value_or(path); }

}  // namespace helper
