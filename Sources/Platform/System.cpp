/*
 * Answers where the user's data, settings and temporary files belong, what the clocks read and how
 * much disk is left. The folder lookups build on one another: an absolute XDG variable wins,
 * otherwise the path hangs off the home folder, which itself falls back from HOME to the account's
 * entry. A folder meant to be private is checked on disk before its path is handed out. No answer
 * is kept between calls, so a changed environment shows at the next one.
 */
#include "System.hpp"

#include "Files.hpp"
#include "TextFields.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <ctime>
#include <limits>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace platform {

double uptimeSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void nameThisThread(const std::string& label) {
  const auto dot = label.rfind('.');
  // The kernel holds 15 bytes and a closing NUL for a thread's name, and a longer one is refused
  // outright, so the cut comes first. "app.net.poller" gives "poller".
  const std::string name = (dot == std::string::npos ? label : label.substr(dot + 1)).substr(0, 15);
  (void)::pthread_setname_np(::pthread_self(), name.c_str());
}

double unixNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string homeDirectory() {
  // Blanks around the value are no part of a folder's name; a value of
  // blanks alone is no home.
  const std::string_view h = trimmed(std::getenv("HOME") ? std::getenv("HOME") : "", asciiWhitespace);
  if (h.empty()) return accountHomeDirectory();
  return std::string(h);
}

std::string accountHomeDirectory() {
  struct passwd pw{};
  struct passwd* res = nullptr;
  char buf[4096];
  // A user without an entry gives success with a null `res`, so both are tested. `pw_dir` points
  // into `buf`; the returned string copies it before the buffer goes.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return "/";
}

std::optional<std::string> workingFolder() {
  std::vector<char> buf(4096);
  while (!::getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  // getcwd marks a folder it cannot reach from the root "(unreachable)".
  if (buf[0] != '/') return std::nullopt;
  return std::string(buf.data());
}

static std::string xdg(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  // The base-directory rules ignore relative values.
  if (v && v[0] == '/') return v;
  return homeDirectory() + fallback;
}

std::string applicationSupportDirectory() { return xdg("XDG_DATA_HOME", "/.local/share"); }

std::string applicationSupportDirectory(const std::string& home) {
  const char* v = std::getenv("XDG_DATA_HOME");
  if (v && v[0] == '/') return v;
  // "/home/a/" gives "/home/a/.local/share", and "/" becomes empty first, so it gives
  // "/.local/share" without a doubled slash.
  const std::string_view h = withoutTrailingSlashes(home);
  return (h == "/" ? std::string() : std::string(h)) + "/.local/share";
}

std::string configDirectory() { return xdg("XDG_CONFIG_HOME", "/.config"); }

std::string cacheDirectory() { return xdg("XDG_CACHE_HOME", "/.cache"); }

std::optional<std::string> privateTemporaryDirectory(const std::string& bundleId) {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (rt && rt[0] == '/') {
    struct stat st{};
    // lstat does not follow a link, so one in the folder's place fails the directory test. The
    // mask takes in the set-id and sticky bits: 01700 is turned down as 0755 is.
    if (::lstat(rt, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
        (st.st_mode & 07777) == 0700)
      return std::string(rt);
  }
  return privateCacheDirectory(bundleId);
}

std::optional<std::string> privateCacheDirectory(const std::string& bundleId) {
  std::string dir = cacheDirectory() + "/" + bundleId + "/tmp";
  if (!makePrivateDirectory(dir)) return std::nullopt;
  return dir;
}

std::expected<void, std::string> makePrivateDirectory(const std::string& path) {
  if (auto made = makeDirectories(path); !made) return made;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected("cannot read " + path + ": " + errnoText(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return std::unexpected(path + " is not a folder of this user's own");
  // Type and owner are settled before the mode is touched, and a folder already at 0700 is left
  // alone.
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
    return std::unexpected("cannot make " + path + " private: " + errnoText(errno));
  return {};
}

std::uint64_t saturatingMultiply(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  // A product past 64 bits, such as 2^40 × 2^30, gives the largest value instead of a small
  // wrapped one that would read as a full disk.
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

std::expected<DiskSpace, std::string> diskSpaceOrReason(const std::string& path) {
  struct statvfs s{};
  if (::statvfs(path.c_str(), &s) != 0) return std::unexpected(errnoText(errno));
  DiskSpace d;
  d.availableBytes = saturatingMultiply(s.f_bavail, s.f_frsize);
  d.totalBytes = saturatingMultiply(s.f_blocks, s.f_frsize);
  d.blocksAvailable = s.f_bavail;
  d.blockSize = s.f_frsize;
  return d;
}

std::optional<DiskSpace> diskSpace(const std::string& path) {
  auto d = diskSpaceOrReason(path);
  if (!d) return std::nullopt;
  return *d;
}

}  // namespace platform
