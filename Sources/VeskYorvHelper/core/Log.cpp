/*
 * Formats log lines, appends them to a log file under the app home and copies them to standard
 * error. Log::write holds one mutex while it builds the line, opens or creates the file, rotates
 * it if the line would not fit, and writes. The standard error copy goes out even when the file
 * could not be opened. LogRepeats writes nothing itself; it returns the text for its caller to
 * log, or nothing.
 */
#include "core/Log.hpp"

#include "core/AppHome.hpp"
#include "core/Clock.hpp"

#include "Files.hpp"
#include "YorvLogLine.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace helper {

namespace {

// A function-local static is built on first use, so a line logged during another file's static
// initialisation finds the mutex ready.
std::mutex& logQueue() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string Log::line(double unixSeconds, pid_t pid, std::string_view message) {
  return yorv::logLine(unixSeconds, "helper", pid, message);
}

std::string Log::path() {
  auto root = AppHome::resolved();
  if (!root) return {};
  return *root + "/logs/helper.log";
}

void Log::write(std::string_view message) {
  // The mutex is not recursive, so nothing called while it is held may call Log::write.
  std::lock_guard serial(logQueue());
  const std::string bytes = line(Clock::now(), ::getpid(), message);
  const std::string file = path();
  if (!file.empty()) {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // Only a missing log is created; a log that exists but cannot be
      // opened is never replaced, so nothing it holds is lost.
      fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
      // fchmod restores 0600 whatever the umask removed. EEXIST means another process created the
      // log between the two opens, so that one is used.
      if (fd >= 0)
        ::fchmod(fd, 0600);
      else if (errno == EEXIST)
        fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    if (fd >= 0) {
      struct stat st{};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
          static_cast<std::uint64_t>(st.st_size) + bytes.size() > LogRotation::bound) {
        // The line cannot go into the log itself: a failure goes to standard error only.
        auto rotated = LogRotation::rotateBefore(file, bytes.size());
        if (rotated.kind == LogRotation::Outcome::Kind::failed)
          platform::writeAll(2, line(Clock::now(), ::getpid(), "helper.log could not be rotated: " + rotated.text));
      }
      platform::writeAll(fd, bytes);
      ::close(fd);
    }
  }
  platform::writeAll(2, bytes);
}

std::optional<std::string> LogRepeats::pass(const std::string& kind, const std::string& line, double now) {
  std::lock_guard guard(lock_);
  auto [it, fresh] = seen_.try_emplace(kind);
  Seen& seen = it->second;
  // With a 60 second interval, calls at 0, 10, 20 and 60 return the line, nothing, nothing, then
  // the line with "(and 2 more like it)".
  if (!fresh && now - seen.at < interval_) {
    ++seen.held;
    return std::nullopt;
  }
  std::string out = line;
  if (seen.held > 0) out += " (and " + std::to_string(seen.held) + " more like it)";
  seen.at = now;
  seen.held = 0;
  return out;
}

}  // namespace helper
