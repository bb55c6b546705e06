// The raise signal between two copies of one program: the running copy
// listens on a Unix socket, a second copy connects, writes the agreed name and
// closes. Only peers of this user are heard, and only an exact name counts.
// The same socket carries the program's other agreed messages (asking the
// running copy to quit), each a name of its own.
#pragma once
#include "DescriptorLoop.hpp"

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

inline constexpr std::size_t kRaiseMaxMessage = 256;

class RaiseListener {
 public:
  // A message the listener answers: its exact name and what it runs.
  struct Message {
    std::string name;
    std::function<void()> handler;
  };
  // Binds `path` (mode 0600), replacing a stale file there: the caller must
  // hold the lock that makes any earlier socket stale. `onRaise` runs on the
  // listener's thread, once for each connection that wrote exactly `name`.
  // `log` hears, once while it lasts, that connections cannot be taken
  // (`onRaise` throwing among the reasons: that connection is dropped), and
  // any other failure of the listener's thread.
  static std::expected<std::unique_ptr<RaiseListener>, std::string> bind(
      const std::string& path, std::string name, std::function<void()> onRaise,
      std::function<void(const std::string&)> log = {});
  // The same, answering each of `messages` by its handler.
  static std::expected<std::unique_ptr<RaiseListener>, std::string> bind(
      const std::string& path, std::vector<Message> messages, std::function<void(const std::string&)> log = {});
  // Stops listening and removes the socket file.
  ~RaiseListener();
  RaiseListener(const RaiseListener&) = delete;
  RaiseListener& operator=(const RaiseListener&) = delete;

 private:
  RaiseListener(int fd, std::string path, std::vector<Message> messages);
  void serve(int connection);

  int fd_ = -1;
  std::string path_;
  std::vector<Message> messages_;
  DescriptorLoop loop_;
  std::unique_ptr<Acceptor> acceptor_;
};

// Connects to `path` within `timeoutSeconds`, writes `name` and closes. False
// when any step failed; callers stay silent about it.
bool sendRaise(const std::string& path, const std::string& name, double timeoutSeconds);

}  // namespace platform
