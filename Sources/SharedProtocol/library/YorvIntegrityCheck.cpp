/*
 * Works out when the index check is due and what a finished run means for the next one. isDue
 * holds the rules, and nextDue finds the coming moment by putting candidate times to isDue, so a
 * new rule based on time also needs its turning point added there. finishedAt reads the time out
 * of a report, and settle compares such times from before and after a run to give the next wait.
 * The present time comes in as an argument; no clock is read here.
 */
#include "YorvIntegrityCheck.hpp"

#include "YorvBackup.hpp"
#include "YorvJSON.hpp"

#include <utility>
#include <vector>

namespace yorv {

bool YorvAmcheckPolicy::isDue(double now, std::optional<double> lastReport, std::optional<double> lastAttemptEnded,
                              double lastRetryAfter, double armedAt, bool requested, bool blocked,
                              const YorvCalendar& calendar) {
  if (blocked) return false;
  // This stands before the request test, so a request waits out the back-off too. An attempt that
  // ended at 1000 with a wait of 600 holds checks until 1600, when one may run.
  if (lastAttemptEnded && lastRetryAfter > 0 && *lastAttemptEnded <= now && now - *lastAttemptEnded < lastRetryAfter)
    return false;
  if (requested) return true;
  // With no report yet, the first check waits 300 seconds from arming.
  if (!lastReport) return armedAt > now || now - armedAt >= firstDelay;
  if (*lastReport > now) return true;
  // A report younger than 20 hours (72000 s) needs nothing, one from 20 up to 36 hours (129600 s)
  // waits for the night, and an older one is due at any hour.
  double age = now - *lastReport;
  if (age >= dayAge) return true;
  if (age >= nightAge) return YorvBackupPolicy::isNight(now, calendar);  // the night window backups use
  return false;
}

std::optional<double> YorvAmcheckPolicy::nextDue(double now, std::optional<double> lastReport,
                                                 std::optional<double> lastAttemptEnded, double lastRetryAfter,
                                                 double armedAt, bool requested, const YorvCalendar& calendar) {
  auto due = [&](double t) {
    return isDue(t, lastReport, lastAttemptEnded, lastRetryAfter, armedAt, requested, false, calendar);
  };
  if (due(now)) return now;
  // Between these moments every rule answers the same, so the first one at
  // which the check is due is the moment it falls due.
  std::vector<double> turns{armedAt + firstDelay};
  if (lastAttemptEnded && lastRetryAfter > 0) turns.push_back(*lastAttemptEnded + lastRetryAfter);
  if (lastReport) {
    turns.push_back(*lastReport + nightAge);
    turns.push_back(*lastReport + dayAge);
  }
  return YorvBackupPolicy::firstDueTurn(now, std::move(turns), due, calendar);
}

double YorvAmcheckPolicy::retryAfter(std::int32_t status) {
  switch (status) {
    case 0:
    case 1:
      return 0;
    case 3:
      return retryAfterBusy;
    default:
      return retryAfterFailure;
  }
}

YorvAmcheckPolicy::Settled YorvAmcheckPolicy::settle(std::int32_t status, std::optional<double> reportBefore,
                                                     std::optional<double> reportAfter) {
  // Only a strictly later finish time counts as new. If it was 500 before and is 500 after, even a
  // run with status 0 published nothing and is retried after an hour.
  bool fresh = reportAfter && (!reportBefore || *reportAfter > *reportBefore);
  if (status == 0 || status == 1) return fresh ? Settled{0, true} : Settled{retryAfterFailure, false};
  if (status == 3) return {retryAfterBusy, false};
  return {retryAfterFailure, false};
}

std::optional<double> YorvAmcheckPolicy::finishedAt(const std::optional<std::string>& report) {
  if (!report) return std::nullopt;
  auto j = parseJson(*report);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("finished_at");
  if (it == j->end() || !it->is_number()) return std::nullopt;
  double t = it->get<double>();
  // The negated test also turns away NaN.
  if (!(t > 0)) return std::nullopt;
  return t;
}

}  // namespace yorv
