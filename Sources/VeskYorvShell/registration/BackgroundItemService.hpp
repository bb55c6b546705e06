// The system service that keeps the helper registered with the user's service
// manager, and the process-wide count of registration choices.
#pragma once
#include "helperclient/HelperClient.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace shell {

class BackgroundItemService {
 public:
  virtual ~BackgroundItemService() = default;
  // The raw status code and whether a user service manager answered.
  virtual AgentStatus status() = 0;
  // The status when it is known without asking anyone (no call, no wait),
  // the same a status() now would answer; nothing when only asking tells.
  virtual std::optional<AgentStatus> settled() { return std::nullopt; }
  // Each answers nothing on success, else the error's sentence.
  virtual std::optional<std::string> registerItem() = 0;
  virtual std::optional<std::string> unregister() = 0;
  // The unregister on a worker thread; the completion runs there.
  virtual void unregister(std::function<void(std::optional<std::string>)> completion);
  // Points the registered units at this copy's helper, without a new choice,
  // when they still name `fromHelper` (the helper of a bundle that was moved
  // or renamed into this one); units naming anything else are left alone.
  virtual std::optional<std::string> retarget(const std::string& fromHelper) = 0;
};

// Every registration choice in this process adds one, under its own lock; a
// repair that sees another value gives way.
struct RegistrationGeneration {
  static std::int64_t current();
  static std::int64_t advance();
};

}  // namespace shell
