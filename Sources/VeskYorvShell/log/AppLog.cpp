#include "log/AppLog.hpp"

#include "clock/ShellClock.hpp"
#include "product/AppHomePath.hpp"

#include "Descriptor.hpp"
#include "Files.hpp"
#include "LogRotation.hpp"
#include "YorvLogLine.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shell {

namespace {
std::atomic<bool> suppressedFlag{false};
std::mutex rotation;
}  // namespace

void AppLog::suppress() { suppressedFlag.store(true); }
bool AppLog::suppressed() { return suppressedFlag.load(); }
void AppLog::resume() { suppressedFlag.store(false); }

std::string AppLog::path() { return AppHomePath::root() + "/logs/shell.log"; }

std::string AppLog::line(double unixSeconds, pid_t pid, std::string_view message) {
  return yorv::logLine(unixSeconds, "shell", pid, message);
}

void AppLog::write(std::string_view message) {
  if (suppressed()) return;
  const std::string bytes = line(ShellClock::now(), ::getpid(), message);
  const std::string folder = AppHomePath::root() + "/logs";
  (void)platform::makeDirectories(folder);
  // Appending keeps every line whole and never replaces what the file holds;
  // a file that cannot be opened loses the message, nothing more.
  const std::string file = folder + "/shell.log";
  // Owned at once: a rotation that throws (memory) leaves no descriptor open.
  const platform::Descriptor fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return;
  {
    // Rotated the way the helper rotates its logs, before the line that would
    // take it past the bound (the rotation itself tells when that is). One
    // writer rotates; the others never wait for it and append as usual. A
    // failed rotation is silent like every other failure here.
    std::unique_lock rotating(rotation, std::try_to_lock);
    if (rotating.owns_lock()) (void)platform::LogRotation::rotateBefore(file, bytes.size());
  }
  ssize_t n;
  do {
    n = ::write(fd.get(), bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace shell
