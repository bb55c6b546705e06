/*
 * Runs the blocking unregister on a detached thread and keeps the registration count behind one
 * mutex. The thread uses the service through a bare pointer, so the service must outlive it.
 */
#include "registration/BackgroundItemService.hpp"

#include <mutex>
#include <thread>

namespace shell {

void BackgroundItemService::unregister(std::function<void(std::optional<std::string>)> completion) {
  std::thread([this, completion = std::move(completion)] { completion(unregister()); }).detach();
}

namespace {
std::mutex& generationLock() {
  static std::mutex lock;
  return lock;
}
std::int64_t generationValue = 0;
}  // namespace

std::int64_t RegistrationGeneration::current() {
  std::lock_guard g(generationLock());
  return generationValue;
}

std::int64_t RegistrationGeneration::advance() {
  std::lock_guard g(generationLock());
  // Answers the new value, so the first call gives 1.
  return ++generationValue;
}

}  // namespace shell
