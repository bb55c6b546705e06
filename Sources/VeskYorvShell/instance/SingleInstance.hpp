// One interactive shell per app home: an exclusive lock on run/shell.lock,
// held for the life of the process, with the holder's process id in the file
// for the copy that finds it taken; and the raise signal by which that copy
// asks the holder to come to the front, or the command-line uninstall asks it
// to quit.
#pragma once
#include <cstdint>
#include <expected>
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
  // "<bundle id>.raise", the message that brings the shell forward.
  static std::string raiseName();
  // "<bundle id>.quit", the message that makes it quit as its Quit item does.
  static std::string quitName();

  // Listens for raise (and quit) requests; each handler runs on the main
  // queue once per request. Only call it while holding the lock. Keep the
  // result alive for as long as the shell wants to be raised.
  static std::shared_ptr<platform::RaiseListener> observeRaiseRequests(std::function<void()> handler,
                                                                      std::function<void()> quit = {});

  // Asks the running shell to come forward; silent on failure.
  static void postRaise();
  // Asks the running shell to quit; whether it heard.
  static bool postQuit();

  // For a run that must not overlap a shell on this app home (the
  // command-line uninstall): takes the lock, asking a shell that holds it to
  // quit and waiting up to `seconds` for it to end. The descriptor that holds
  // the lock (keep it open until the run ends), -1 when no lock could be
  // made there at all (no shell can hold it either), or the sentence saying
  // why the run may not go on. `said` hears a report line for each step.
  static std::expected<int, std::string> closeRunning(const std::string& lockPath, double seconds,
                                                      const std::function<void(const std::string&)>& said);
};

}  // namespace shell
