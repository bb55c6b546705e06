/*
 * Writes a complete file under no name or a temporary one, forces it to disk unless told not to,
 * and only then lets it take its real name by a link or rename. replaceFile runs those steps in
 * order; a StagedFile on its stack owns the descriptor and any temporary name, so an early return
 * cleans up by itself. What a killed process leaves behind is found by the name matchers, which
 * sweepStaging applies to a folder listing before it checks type and owner. The matchers must keep
 * accepting what stagingName builds, or leftovers would stay.
 */
#include "FileReplace.hpp"

#include "Crypto.hpp"
#include "Files.hpp"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// Empty text is refused, so a missing pid or tag never passes as a run of digits.
bool replaceAllOf(std::string_view text, std::string_view alphabet) {
  return !text.empty() && text.find_first_not_of(alphabet) == std::string_view::npos;
}

constexpr std::string_view kStagingUpperHex = "0123456789ABCDEF";
constexpr std::string_view kStagingLowerHex = "0123456789abcdef";
constexpr std::string_view kStagingDigits = "0123456789";

bool isUUIDUpper(std::string_view tail) {
  if (tail.size() != 36) return false;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? tail[i] != '-' : kStagingUpperHex.find(tail[i]) == std::string_view::npos) return false;
  }
  return true;
}

// A substitute call has to set errno when it fails, as fsync does, because replaceFile reports
// errno.
int syncWith(const std::function<int(int)>& call, int fd) { return call ? call(fd) : ::fsync(fd); }

// Gives the unnamed file open on `fd` the name `name` in `folder` (through
// /proc, which needs no privilege, unlike AT_EMPTY_PATH); 0 or the error.
int linkUnnamed(int fd, int folder, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // The /proc entry is itself a symbolic link; AT_SYMLINK_FOLLOW makes the new name refer to the
  // open file behind it.
  return ::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// A staged file: closed when it goes, and its staging name removed unless it
// was published.
struct StagedFile {
  int folder = -1;
  int fd = -1;
  const std::string* staging = nullptr;
  // True only while the staging name is this write's to remove; it must be cleared once the file
  // is published.
  bool named = false;
  ~StagedFile() {
    if (fd >= 0) ::close(fd);
    if (named) ::unlinkat(folder, staging->c_str(), 0);
  }
};

int openStaging(int folder, const std::string& staging, mode_t mode) {
  // O_EXCL makes a taken name fail with EEXIST, even when a dangling link holds it, so the bytes
  // go only into a file created here.
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(folder, staging.c_str(), flags, mode);
  if (fd < 0 && errno == EEXIST) {
    // Left by a write that was killed, or planted: it is removed, a link
    // there unfollowed, and the name taken afresh.
    ::unlinkat(folder, staging.c_str(), 0);
    fd = ::openat(folder, staging.c_str(), flags, mode);
  }
  return fd;
}

}  // namespace

std::string stagingName(std::string_view name) {
  return "." + std::string(name) + "." + std::to_string(::getpid()) + "." + uuidUpper().substr(0, 8) + ".tmp";
}

bool isStagingName(std::string_view entry, bool everyEarlierName) {
  if (entry.size() < 2 || entry.front() != '.') return false;
  if (everyEarlierName && entry.starts_with(".tmp-"))
    return entry.size() == 5 + 16 && replaceAllOf(entry.substr(5), kStagingLowerHex);
  if (entry.ends_with(".tmp") && entry.size() > 5) {
    // Cuts the leading dot and ".tmp": ".a.42.0A1B2C3D.tmp" leaves "a.42.0A1B2C3D", whose last dot
    // splits off the tag, and the next dot back splits "a" from the pid "42".
    const std::string_view stem = entry.substr(1, entry.size() - 5);
    const auto last = stem.rfind('.');
    if (last == std::string_view::npos || last == 0) return false;
    const std::string_view tail = stem.substr(last + 1);
    if (isUUIDUpper(tail)) return true;
    if (tail.size() == 16 && replaceAllOf(tail, kStagingLowerHex)) return true;
    if (tail.size() != 8 || !replaceAllOf(tail, kStagingUpperHex)) return false;
    const std::string_view rest = stem.substr(0, last);
    const auto pidDot = rest.rfind('.');
    return pidDot != std::string_view::npos && pidDot > 0 && replaceAllOf(rest.substr(pidDot + 1), kStagingDigits);
  }
  // Only names without the ".tmp" form get here, such as ".state.123", accepted for its non-empty
  // name and all-digit end.
  if (!everyEarlierName) return false;
  const std::string_view stem = entry.substr(1);
  const auto last = stem.rfind('.');
  return last != std::string_view::npos && last > 0 && replaceAllOf(stem.substr(last + 1), kStagingDigits);
}

bool isStagingNameOf(std::string_view entry, std::string_view name) {
  // Length of ".<name>."; the size test below also demands at least one tag character and so keeps
  // entry[head - 1] in range.
  const std::size_t head = 1 + name.size() + 1;
  if (name.empty() || entry.size() <= head + 4 || entry.front() != '.' || entry.substr(1, name.size()) != name ||
      entry[head - 1] != '.' || !entry.ends_with(".tmp"))
    return false;
  const std::string_view tag = entry.substr(head, entry.size() - head - 4);
  if (isUUIDUpper(tag)) return true;
  if (tag.size() == 16 && replaceAllOf(tag, kStagingLowerHex)) return true;
  // Since the name is known, the tag must start with the pid. For name "a", ".a.b.42.0A1B2C3D.tmp"
  // gives the tag "b.42.0A1B2C3D" and is refused, because "b" is no number: it belongs to "a.b".
  const auto dot = tag.find('.');
  return dot != std::string_view::npos && dot > 0 && replaceAllOf(tag.substr(0, dot), kStagingDigits) &&
         tag.size() - dot - 1 == 8 && replaceAllOf(tag.substr(dot + 1), kStagingUpperHex);
}

std::expected<Replaced, ReplaceFailure> replaceFile(int folder, const std::string& name, std::string_view bytes,
                                                    const ReplaceOptions& options) {
  ReplaceFailure failure;
  failure.staging = stagingName(name);
  const mode_t mode = options.mode & 07777;
  // Declared after `failure`, so it is destroyed first and its pointer to the staging name stays
  // valid.
  StagedFile file{folder, -1, &failure.staging, false};
  auto fail = [&](ReplaceFailure::Step step, int error) -> std::expected<Replaced, ReplaceFailure> {
    failure.step = step;
    failure.error = error;
    // Copied, not moved: the StagedFile destructor still needs failure.staging after the result is
    // built.
    return std::unexpected(failure);
  };

  // Any failure here, not just a missing O_TMPFILE, falls through to a named staging file.
  if (options.unnamedFirst) file.fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (file.fd < 0) {
    file.fd = openStaging(folder, failure.staging, mode);
    if (file.fd < 0) return fail(ReplaceFailure::Step::stage, errno);
    file.named = true;
  }

  struct stat st{};
  if (::fstat(file.fd, &st) != 0) return fail(ReplaceFailure::Step::examine, errno);
  failure.createdMode = st.st_mode;
  failure.createdOwner = st.st_uid;
  // The mode is compared before fchmod changes it: asking for 0600 under umask 0277 creates 0400,
  // which refuseNarrowedMode turns down with EPERM.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (options.refuseNarrowedMode && (st.st_mode & 07777) != mode))
    return fail(ReplaceFailure::Step::examine, EPERM);
  if (::fchmod(file.fd, mode) != 0) return fail(ReplaceFailure::Step::mode, errno);
  // Cleared so that a write failing without an error number is reported as EIO, not as some older
  // error.
  errno = 0;
  if (!writeAll(file.fd, bytes)) return fail(ReplaceFailure::Step::write, errno != 0 ? errno : EIO);
  // Must come before publishing, or a crash could leave the real name on contents that never
  // reached the disk.
  if (options.durable && syncWith(options.syncFile, file.fd) != 0) return fail(ReplaceFailure::Step::sync, errno);
  if (options.beforePublish) {
    if (auto refusal = options.beforePublish()) {
      failure.refusal = std::move(*refusal);
      return fail(ReplaceFailure::Step::refused, 0);
    }
  }

  int error = 0;
  if (!file.named && !options.replace) {
    // Linked straight into place: fails when the name is taken, so of two
    // exclusive writers exactly one wins.
    error = linkUnnamed(file.fd, folder, name);
  } else {
    if (!file.named) {
      // A replace needs a name to rename over the old file: a short-lived one.
      error = linkUnnamed(file.fd, folder, failure.staging);
      if (error == EEXIST) {
        ::unlinkat(folder, failure.staging.c_str(), 0);
        error = linkUnnamed(file.fd, folder, failure.staging);
      }
      if (error != 0) return fail(ReplaceFailure::Step::publish, error);
      file.named = true;
    }
    if (options.replace)
      error = ::renameat(folder, failure.staging.c_str(), folder, name.c_str()) == 0 ? 0 : errno;
    else
      error = renameNoReplace(folder, failure.staging, folder, name);
  }
  if (error != 0) return fail(ReplaceFailure::Step::publish, error);
  // The staging name is gone by now; left set, the destructor would unlink whatever had since
  // appeared there.
  file.named = false;

  Replaced out;
  // The file is already in place, so a failure here is passed back inside a successful result.
  if (options.durable && syncWith(options.syncFolder, folder) != 0) out.folderSyncError = errno != 0 ? errno : EIO;
  return out;
}

std::expected<std::vector<std::string>, int> sweepStaging(int folder, const StagingSweep& how) {
  // A second descriptor with its own read position; closedir closes it and leaves the caller's
  // `folder` open.
  const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(listed);
  if (!dir) {
    const int error = errno;
    ::close(listed);
    return std::unexpected(error);
  }
  const bool shared = how.sharedAt.has_value();
  // Names are gathered first, so the folder is not changed while it is being read.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir))
    if (how.of ? isStagingNameOf(entry->d_name, *how.of) : isStagingName(entry->d_name, !shared))
      names.emplace_back(entry->d_name);
  ::closedir(dir);

  std::vector<std::string> removed;
  for (auto& name : names) {
    // Looked at without following a link, never opened.
    struct stat st{};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // With sharedAt 1000, a file modified at 950 is 50 seconds old and stays, while one modified
    // at 940 may go.
    if (shared && (st.st_nlink != 1 || *how.sharedAt - static_cast<double>(st.st_mtim.tv_sec) < 60)) continue;
    if (::unlinkat(folder, name.c_str(), 0) == 0) removed.push_back(std::move(name));
  }
  return removed;
}

int renameNoReplace(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
  if (::renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int error = errno;
  // Only these two errors mean the exclusive rename is unsupported; others, EEXIST among them, are
  // the answer. In the fallback both names exist briefly, until the old one is unlinked.
  if (error != EINVAL && error != ENOSYS) return error;
  if (::linkat(fromFolder, from.c_str(), toFolder, to.c_str(), 0) != 0) return errno;
  ::unlinkat(fromFolder, from.c_str(), 0);
  return 0;
}

}  // namespace platform
