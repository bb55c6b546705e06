// The account of waiting for an existing installation's database that does not
// answer, and the back-off that spaces the checks.
#pragma once
#include "YorvCoder.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace yorv {

struct YorvAttachWait {
  static constexpr double firstDelay = 2;
  static constexpr double maxDelay = 30;

  std::string address;  // the database waited for, or "the recorded database"
  YorvDate since;       // when this wait began
  std::int64_t checks = 0;
  YorvDate lastCheck;
  YorvDate nextCheck;
  std::string reason;  // why the latest check failed
  std::optional<double> waitedSeconds;  // monotonic, never negative

  // Seconds on a clock that keeps counting while the machine sleeps; only
  // differences between two readings mean anything.
  static double monotonicSeconds();

  // Pause before the next check after the n-th failed check: 2, 4, 8, 16, then
  // 30 seconds; a count of 0 or less pauses like the first.
  static double delay(std::int64_t afterCheck);

  template <class IO>
  void fields(IO& io) {
    io("address", address);
    io("since", since);
    io("checks", checks);
    io("lastCheck", lastCheck);
    io("nextCheck", nextCheck);
    io("reason", reason);
    io("waitedSeconds", waitedSeconds);
  }
  bool operator==(const YorvAttachWait&) const = default;
};
YORV_RECORD(yorv::YorvAttachWait)

}  // namespace yorv
