// Since when the current phase has lasted, since when a service has been in
// an expected wait, and since when the library choice has been unresolved.
// Every status report passes through it; anything else empties it.
#pragma once
#include "status/StatusItemPresentation.hpp"
#include "status/YorvStatusOutcome.hpp"

#include <map>
#include <optional>
#include <string>

namespace shell {

struct StatusPresentationClock {
  std::map<yorv::YorvRole, double> since;  // at most one role at a time
  std::optional<double> unresolvedSince;
  std::optional<double> phaseSince;
  std::optional<yorv::YorvPhase> phase;
  std::optional<std::string> identity;  // "<helper pid>/<mode>/<resolved>"

  // Updates the clock from a report at `now` (seconds) and answers the
  // reported outcome with its durations.
  YorvStatusOutcome::Reported outcome(const yorv::YorvStatus& status, double now,
                                      std::optional<yorv::YorvDiskSpace::Reading> disk);
  // Back to a fresh clock: the answer was not a report.
  void reset() { *this = StatusPresentationClock{}; }

  static std::string identityOf(const yorv::YorvStatus& status);
};

}  // namespace shell
