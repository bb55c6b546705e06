/*
 * Answers the time from a replaceable function, which is copied under the lock but called outside
 * it, so a clock may itself call set() without deadlock.
 */
#include "core/Clock.hpp"

#include "System.hpp"

#include <mutex>

namespace helper {

namespace {
std::mutex clockLock;
std::function<double()>& current() {
  static std::function<double()> f;
  return f;
}
}  // namespace

double Clock::now() {
  std::function<double()> f;
  {
    std::lock_guard g(clockLock);
    f = current();
  }
  return f ? f() : platform::unixNow();
}

void Clock::set(std::function<double()> clock) {
  std::lock_guard g(clockLock);
  current() = std::move(clock);
}

}  // namespace helper
