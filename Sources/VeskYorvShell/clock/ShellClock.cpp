/*
 * Each reading or pause first looks for a replacement function in one shared, mutex-guarded set
 * and uses the system's when that slot is empty. The setters swap a slot under the same mutex.
 */
#include "clock/ShellClock.hpp"

#include "System.hpp"

#include <chrono>
#include <mutex>
#include <thread>

namespace shell {

namespace {

struct Clocks {
  std::mutex lock;
  std::function<double()> uptime;
  std::function<double()> now;
  std::function<void(double)> sleep;
};

Clocks& clocks() {
  static Clocks c;
  return c;
}

template <class F>
F copyOf(F Clocks::*member) {
  // The lock covers only the copy. The function runs after it is released, so a long sleep blocks
  // no other clock and a replacement may itself call a setter.
  std::lock_guard g(clocks().lock);
  return clocks().*member;
}

}  // namespace

double ShellClock::uptime() {
  auto f = copyOf(&Clocks::uptime);
  return f ? f() : platform::uptimeSeconds();
}

double ShellClock::now() {
  auto f = copyOf(&Clocks::now);
  return f ? f() : platform::unixNow();
}

void ShellClock::sleep(double seconds) {
  auto f = copyOf(&Clocks::sleep);
  // A replacement sleeper also receives zero and negative waits.
  if (f) return f(seconds);
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void ShellClock::setUptime(std::function<double()> clock) {
  std::lock_guard g(clocks().lock);
  clocks().uptime = std::move(clock);
}

void ShellClock::setNow(std::function<double()> clock) {
  std::lock_guard g(clocks().lock);
  clocks().now = std::move(clock);
}

void ShellClock::setSleep(std::function<void(double)> sleeper) {
  std::lock_guard g(clocks().lock);
  clocks().sleep = std::move(sleeper);
}

}  // namespace shell
