// The shell's clocks. Timers and due rules measure the system uptime in
// seconds; times that come from files or other processes are wall-clock
// times. Both, and the pause between polls, can be replaced by tests.
#pragma once
#include <functional>

namespace shell {

struct ShellClock {
  // Seconds since boot (keeps counting across suspend).
  static double uptime();
  // Unix seconds with fraction.
  static double now();
  // Waits the given seconds (nothing for zero or less).
  static void sleep(double seconds);

  // Replace a clock; an empty function restores the system's.
  static void setUptime(std::function<double()> clock);
  static void setNow(std::function<double()> clock);
  static void setSleep(std::function<void(double)> sleeper);
};

}  // namespace shell
