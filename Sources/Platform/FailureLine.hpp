// Saying a failure needs nothing that can fail: memory may be what ran out.
// The line of a failure is said last, after its bookkeeping, and as able:
// when the line cannot be built, a fixed one made beforehand is said
// instead, and a log that fails is let be.
#pragma once
#include <string>
#include <type_traits>

namespace platform {

// Whether there is a log to say it to (an empty std::function is none).
template <class Log>
bool canSay(const Log& log) noexcept {
  if constexpr (std::is_constructible_v<bool, const Log&>)
    return static_cast<bool>(log);
  else
    return true;
}

// Says the line `make` builds through `log`, or `fixed` when it cannot be
// built; nothing thrown leaves it.
template <class Log, class Make>
void sayAsAble(const Log& log, Make&& make, const std::string& fixed) noexcept {
  if (!canSay(log)) return;
  try {
    log(make());
    return;
  } catch (...) {
  }
  try {
    log(fixed);
  } catch (...) {
  }
}

// Says a line made beforehand; nothing thrown leaves it.
template <class Log>
void sayAsAble(const Log& log, const std::string& line) noexcept {
  if (!canSay(log)) return;
  try {
    log(line);
  } catch (...) {
  }
}

}  // namespace platform
