// One interactive shell per app home: an exclusive lock on run/shell.lock,
// held for the life of the process, with the holder's process id in the file
// for the copy that finds it taken; and the raise signal by which that copy
// asks the holder to come to the front.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace platform {
class RaiseListener;
}

namespace shell {

struct SingleInstance {
  struct Acquired {
    int fd;  // kept open for the life of the process
  };
  struct Held {
    std::int32_t holder;  // 0 when unknown
  };
  struct Failed {
    std::string reason;
  };
  using Outcome = std::variant<Acquired, Held, Failed>;

  static Outcome acquire(const std::string& lockPath);

  // The process id in the file (at most 31 bytes, read without moving the
  // file position), or 0 when it is empty or not a number.
  static std::int32_t readHolder(int fd);

  // The raise socket: "<runtime folder>/<bundle id>.raise".
  static std::string raiseSocketPath();
  // "<bundle id>.raise", the one message the listener answers.
  static std::string raiseName();

  // Listens for raise requests; `handler` runs on the main queue once per
  // request. Only call it while holding the lock. Keep the result alive for
  // as long as the shell wants to be raised.
  static std::shared_ptr<platform::RaiseListener> observeRaiseRequests(std::function<void()> handler);

  // Asks the running shell to come forward; silent on failure.
  static void postRaise();
};

}  // namespace shell
