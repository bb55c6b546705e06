// The helper's wall clock. Everything that stamps or compares times reads it
// here, so tests can set the time.
#pragma once
#include <functional>

namespace helper {

struct Clock {
  // Unix seconds with fraction.
  static double now();
  // Replaces the clock; an empty function restores the system clock.
  static void set(std::function<double()> clock);
};

}  // namespace helper
