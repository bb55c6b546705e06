// The raise signal between two copies of one program: the running copy
// listens on a Unix socket, a second copy connects, writes the agreed name and
// closes. Only peers of this user are heard, and only the exact name counts.
#pragma once
#include "DescriptorWait.hpp"

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace platform {

inline constexpr std::size_t kRaiseMaxMessage = 256;

class RaiseListener {
 public:
  // Binds `path` (mode 0600), replacing a stale file there: the caller must
  // hold the lock that makes any earlier socket stale. `onRaise` runs on the
  // listener's thread, once for each connection that wrote exactly `name`.
  static std::expected<std::unique_ptr<RaiseListener>, std::string> bind(const std::string& path, std::string name,
                                                                         std::function<void()> onRaise);
  // Stops listening and removes the socket file.
  ~RaiseListener();
  RaiseListener(const RaiseListener&) = delete;
  RaiseListener& operator=(const RaiseListener&) = delete;

 private:
  RaiseListener(int fd, std::string path, std::string name, std::function<void()> onRaise);
  void run();
  void serve(int connection);

  int fd_ = -1;
  DescriptorWait sleep_;
  std::string path_, name_;
  std::function<void()> onRaise_;
  std::thread thread_;
};

// Connects to `path` within `timeoutSeconds`, writes `name` and closes. False
// when any step failed; callers stay silent about it.
bool sendRaise(const std::string& path, const std::string& name, double timeoutSeconds);

}  // namespace platform
