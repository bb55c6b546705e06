#include "core/AppHome.hpp"
#include "core/Log.hpp"

#include "Crypto.hpp"
#include "Files.hpp"
#include "SecretStore.hpp"
#include "YorvNames.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace helper {

namespace {

std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string octal(unsigned v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%o", v);
  return buf;
}

// Moves `from` onto `to` only when nothing is at `to`.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  if (e != EINVAL && e != ENOSYS) return e;
  // The file system cannot rename exclusively: a hard link fails just as
  // well when the name exists.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

bool allOf(std::string_view text, std::string_view alphabet) {
  return !text.empty() && text.find_first_not_of(alphabet) == std::string_view::npos;
}

constexpr std::string_view kUpperHex = "0123456789ABCDEF";

// ".<name>.<pid>.<8 hex>.tmp" (publish) or ".<name>.<UUID>.tmp" (the safe writer).
bool isStagingName(std::string_view name) {
  if (name.size() < 6 || name.front() != '.' || !name.ends_with(".tmp")) return false;
  std::string_view stem = name.substr(1, name.size() - 5);
  auto last = stem.rfind('.');
  if (last == std::string_view::npos || last == 0) return false;
  std::string_view tail = stem.substr(last + 1);
  if (tail.size() == 36) {
    for (std::size_t i = 0; i < tail.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? tail[i] != '-' : kUpperHex.find(tail[i]) == std::string_view::npos) return false;
    }
    return true;
  }
  if (tail.size() != 8 || !allOf(tail, kUpperHex)) return false;
  std::string_view rest = stem.substr(0, last);
  auto pidDot = rest.rfind('.');
  return pidDot != std::string_view::npos && pidDot > 0 && allOf(rest.substr(pidDot + 1), "0123456789");
}

std::size_t sweepFolder(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (isStagingName(e->d_name)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::size_t removed = 0;
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace

std::size_t AppHome::sweepStaging(const std::string& appHome) {
  std::size_t removed = sweepFolder(appHome) + sweepFolder(appHome + "/run");
  const std::string store = platform::fileSecretStoreDirectory(yorv::YorvNames::bundleID());
  auto fromStore = platform::sweepFileSecretStaging(store);
  if (fromStore)
    removed += *fromStore;
  else
    Log::write("could not sweep the secret store folder: " + fromStore.error());
  if (removed > 0) Log::write("removed " + std::to_string(removed) + " staging file(s) left by an earlier run");
  return removed;
}

YorvResult<> AppHome::publish(std::string_view bytes, const std::string& target, bool replacing) {
  const std::string dir = directoryOf(target);
  const std::string temp = dir + "/." + lastComponent(target) + "." + std::to_string(::getpid()) + "." +
                           platform::uuidUpper().substr(0, 8) + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    return yorvFail("could not create " + temp + ": " + platform::errnoText(e), e);
  }
  auto abandon = [&](std::string sentence, int e) {
    ::close(fd);
    ::unlink(temp.c_str());
    return yorvFail(std::move(sentence), e);
  };

  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    return abandon("cannot stat " + temp + ": " + platform::errnoText(e), e);
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 07777) != 0600)
    return abandon(temp + " is not the regular 0600 file this process just created (mode " + octal(st.st_mode) +
                       ", uid " + std::to_string(st.st_uid) + ")",
                   EPERM);

  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      return abandon("could not write " + temp + ": " + platform::errnoText(e), e);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    return abandon("could not fsync " + temp + ": " + platform::errnoText(e), e);
  }
  ::close(fd);

  int e = 0;
  if (replacing)
    e = ::rename(temp.c_str(), target.c_str()) == 0 ? 0 : errno;
  else
    e = renameNoReplace(temp, target);
  if (e != 0) {
    ::unlink(temp.c_str());
    if (!replacing && e == EEXIST)
      return yorvFail("refusing to overwrite " + target +
                          ": something is already there, and this file is the only record of a secret that "
                          "cannot be recovered from anywhere else.",
                      e);
    return yorvFail("could not publish " + target + ": " + platform::errnoText(e), e);
  }

  if (auto synced = fsyncDirectory(dir); !synced)
    Log::write("published " + target + " but could not make " + dir + " durable (" + synced.error().message +
               ") \u2014 the file is live, its directory entry is not proved durable");
  return {};
}

std::optional<std::string> AppHome::boundedRead(const std::string& path, std::size_t limit) {
  return platform::readFileBounded(path, std::min(limit, boundedReadCeiling), /*followLinks=*/false);
}

YorvResult<> AppHome::fsyncDirectory(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return yorvFail("cannot open " + directory + " to make its contents durable: " + platform::errnoText(e), e);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return yorvFail("cannot fsync " + directory + ": " + platform::errnoText(e), e);
  }
  ::close(fd);
  return {};
}

}  // namespace helper
