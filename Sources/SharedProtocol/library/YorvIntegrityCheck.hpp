// The schedule of the library's index integrity check: when a check is due,
// how long to wait after a run, whether a run published a new report, and the
// time of the last report read from ".amcheck.json".
//
// Points in time are Unix seconds.
#pragma once
#include "YorvFormat.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace yorv {

struct YorvAmcheckPolicy {
  static constexpr double firstDelay = 300;
  static constexpr double nightAge = 72000;
  static constexpr double dayAge = 129600;
  static constexpr double retryAfterFailure = 3600;
  static constexpr double retryAfterBusy = 600;
  static constexpr double runDeadline = 21600;
  static constexpr const char* reportName = ".amcheck.json";

  struct Settled {
    double retryAfter = 0;
    bool published = false;
    bool operator==(const Settled&) const = default;
  };

  // Whether a check is due at `now`. `blocked` always wins; `requested` runs
  // as soon as any back-off has passed, at any hour. A time that lies ahead of
  // `now` (the clock was set back) never holds checks back: such a report
  // counts as long past, and such an attempt end or arming time as having
  // waited its full delay.
  static bool isDue(double now, std::optional<double> lastReport, std::optional<double> lastAttemptEnded,
                    double lastRetryAfter, double armedAt, bool requested, bool blocked, const YorvCalendar& calendar);
  // The moment a check not blocked falls due: `now` when it is due already,
  // otherwise the first moment within two days at which one of the rules
  // above turns it due; nothing when none does.
  static std::optional<double> nextDue(double now, std::optional<double> lastReport,
                                       std::optional<double> lastAttemptEnded, double lastRetryAfter, double armedAt,
                                       bool requested, const YorvCalendar& calendar);
  // The wait after a run by the job's exit status: 0 and 1 finished, 3 could
  // not start because the library was held, anything else failed.
  static double retryAfter(std::int32_t status);
  static Settled settle(std::int32_t status, std::optional<double> reportBefore, std::optional<double> reportAfter);
  // The report's "finished_at" (Unix seconds above 0); nothing for anything else.
  static std::optional<double> finishedAt(const std::optional<std::string>& report);
};

}  // namespace yorv
