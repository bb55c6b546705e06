/*
 * Keeps a second shell out with a file lock and passes short requests to the one that holds it
 * over a socket. acquire() decides who runs; the holder then listens through
 * observeRaiseRequests(), while a copy that was refused calls postRaise(). closeRunning() joins
 * both sides: it asks the holder to quit and tries the lock until it gets it or the time is up.
 * The lock, not the process id in the file, is what counts, so an id left by a dead process does
 * no harm.
 */
#include "instance/SingleInstance.hpp"

#include "queues/MainQueue.hpp"
#include "log/AppLog.hpp"
#include "product/ProductName.hpp"
#include "product/ShownWords.hpp"

#include "Files.hpp"
#include "IpcTransport.hpp"
#include "RaiseSocket.hpp"
#include "TextFields.hpp"
#include "YorvNames.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace shell {

SingleInstance::Outcome SingleInstance::acquire(const std::string& lockPath) {
  // There is no O_TRUNC, because opening the file must not wipe the id of a shell that holds it.
  // O_CLOEXEC keeps the descriptor out of programs the shell starts, which would otherwise hold
  // the lock after it ended.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Failed{"cannot open " + lockPath + ": " + platform::errnoText(errno)};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Failing to write the id does not give up the lock; a later copy then just reads 0 or an old
    // id.
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    ::fsync(fd);
    return Acquired{fd};
  }
  // Saved at once, since the calls below may change errno.
  const int e = errno;
  if (e == EWOULDBLOCK) {
    const std::int32_t holder = readHolder(fd);
    ::close(fd);
    return Held{holder};
  }
  ::close(fd);
  return Failed{"flock(" + lockPath + ") failed: " + platform::errnoText(e)};
}

std::int32_t SingleInstance::readHolder(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, 31, 0);
  if (n <= 0) return 0;
  std::string_view text(buf, static_cast<std::size_t>(n));
  text = platform::trimmed(text, platform::asciiWhitespace);
  if (text.empty()) return 0;
  // One optional sign, then digits only: from_chars takes a "-" itself.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Refuses "+-5", which from_chars would otherwise read as -5 once the plus is gone.
    if (text.empty() || text.front() == '-') return 0;
  }
  if (text.empty() || text.front() == '+') return 0;
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "12 34" and a value too large for 32 bits both give 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::string SingleInstance::raiseName() { return yorv::YorvNames::raiseNotification(); }

std::string SingleInstance::quitName() { return yorv::YorvNames::bundleID() + ".quit"; }

std::string SingleInstance::raiseSocketPath() {
  return platform::ipcSocketPath(raiseName(), yorv::YorvNames::bundleID()).value_or(std::string());
}

std::shared_ptr<platform::RaiseListener> SingleInstance::observeRaiseRequests(std::function<void()> handler,
                                                                            std::function<void()> quit) {
  // The listener's callbacks only post, so the handlers themselves run on the main queue.
  std::vector<platform::RaiseListener::Message> messages{{raiseName(), [handler] { MainQueue::post(handler); }}};
  if (quit) messages.push_back({quitName(), [quit] { MainQueue::post(quit); }});
  auto listener = platform::RaiseListener::bind(raiseSocketPath(), std::move(messages),
                                                [](const std::string& line) { AppLog::write(line); });
  if (!listener) {
    AppLog::write("cannot listen for raise requests: " + listener.error());
    return nullptr;
  }
  return std::shared_ptr<platform::RaiseListener>(std::move(*listener));
}

void SingleInstance::postRaise() { (void)platform::sendRaise(raiseSocketPath(), raiseName(), 1.0); }

bool SingleInstance::postQuit() { return platform::sendRaise(raiseSocketPath(), quitName(), 1.0); }

std::expected<int, std::string> SingleInstance::closeRunning(const std::string& lockPath, double seconds,
                                                             const std::function<void(const std::string&)>& said) {
  auto outcome = acquire(lockPath);
  if (auto* got = std::get_if<Acquired>(&outcome)) return got->fd;
  // No lock could be made at the first try, so the run may go on without one. The same failure
  // inside the loop is an error, because by then a shell is known to have held the lock.
  if (std::holds_alternative<Failed>(outcome)) return -1;
  const std::int32_t holder = std::get<Held>(outcome).holder;
  said(ShownWords::fill("app          open{}; asking it to quit first",
                        {holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string()}));
  // A shell still starting listens a moment later: it is asked again.
  double askedAt = -1;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Asks on the first pass and then about once a second, while the lock is tried roughly every
    // 100 ms.
    if (waited - askedAt >= 1 || askedAt < 0) {
      (void)postQuit();
      askedAt = waited;
    }
    outcome = acquire(lockPath);
    if (auto* got = std::get_if<Acquired>(&outcome)) {
      said("app          quit");
      return got->fd;
    }
    if (auto* failed = std::get_if<Failed>(&outcome)) return std::unexpected(failed->reason);
    // Checked after the attempt, so even a limit of 0 seconds gives one request and one more try.
    if (waited >= seconds) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::unexpected(ShownWords::fill(
      "{} is open and did not quit within {} seconds, so nothing was removed. Quit it first (Quit in its tray menu "
      "or its window's menu), then run the uninstall again",
      {ProductName::visible(), std::to_string(static_cast<long long>(seconds))}));
}

}  // namespace shell
