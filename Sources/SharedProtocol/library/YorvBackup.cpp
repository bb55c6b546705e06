/*
 * Decides when a scheduled backup falls due and checks the form of backup IDs. isDue() holds the
 * whole rule; nextDue() gathers the moments at which its answer can change, and firstDueTurn()
 * adds the night beginnings and asks the rule at each in order. The caller passes in the current
 * time, and no state is kept between calls.
 */
#include "YorvBackup.hpp"

#include <algorithm>
#include <vector>

namespace yorv {

bool YorvBackupPolicy::isNight(double t, const YorvCalendar& calendar) {
  int hour = calendar.civil(t).hour;
  return hour >= nightHoursBegin && hour < nightHoursEnd;
}

bool YorvBackupPolicy::isDue(double now, std::optional<double> lastSuccess, std::optional<double> lastAttemptEnded,
                             bool lastFailed, double armedAt, const YorvCalendar& calendar) {
  // Comes first, so a recent failure outweighs every other rule: an attempt that failed at 02:00
  // holds backups back until 03:00.
  if (lastFailed && lastAttemptEnded && *lastAttemptEnded <= now && now - *lastAttemptEnded < retryAfterFailure)
    return false;
  if (!lastSuccess) return armedAt > now || now - armedAt >= firstDelay;
  if (*lastSuccess > now) return true;
  double age = now - *lastSuccess;
  if (age >= dayAge) return true;
  // After a success at 03:15 the age reaches twelve hours at 15:15, but the backup waits for
  // 01:00. If none succeeds that night, dayAge makes it due at 04:15 at any hour.
  if (age >= nightAge) return isNight(now, calendar);
  return false;
}

std::optional<double> YorvBackupPolicy::nextDue(double now, std::optional<double> lastSuccess,
                                                std::optional<double> lastAttemptEnded, bool lastFailed,
                                                double armedAt, const YorvCalendar& calendar) {
  auto due = [&](double t) { return isDue(t, lastSuccess, lastAttemptEnded, lastFailed, armedAt, calendar); };
  if (due(now)) return now;
  // Between these moments every rule answers the same, so the first one at
  // which the schedule is due is the moment it falls due.
  std::vector<double> turns{armedAt + firstDelay};
  if (lastFailed && lastAttemptEnded) turns.push_back(*lastAttemptEnded + retryAfterFailure);
  if (lastSuccess) {
    turns.push_back(*lastSuccess + nightAge);
    turns.push_back(*lastSuccess + dayAge);
  }
  return firstDueTurn(now, std::move(turns), due, calendar);
}

std::optional<double> YorvBackupPolicy::firstDueTurn(double now, std::vector<double> turns,
                                                     const std::function<bool(double)>& due,
                                                     const YorvCalendar& calendar) {
  // Starts a day early and ends a day late so that both edges of the two-day window are covered;
  // the loop below drops what lies outside.
  for (int day = -1; day <= 3; ++day) {
    CivilTime night = calendar.civil(now + day * 86400.0);
    night.hour = nightHoursBegin;
    night.minute = night.second = 0;
    night.fraction = 0;
    turns.push_back(calendar.unixFromCivil(night));
  }
  std::ranges::sort(turns);
  // Each moment is tested again, since one may fall in the day or within the wait after a failure.
  for (double t : turns)
    if (t > now && t <= now + 2 * 86400.0 && due(t)) return t;
  return std::nullopt;
}

bool YorvBackupPolicy::isBackupID(std::string_view t) {
  auto digits = [&](std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i)
      if (t[i] < '0' || t[i] > '9') return false;
    return true;
  };
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // The length is tested first because digits() and the fixed positions index without a bounds
  // check. Only the form is checked, not whether the date exists.
  if (t.size() < 16 || !digits(0, 8) || t[8] != 'T' || !digits(9, 6) || t[15] != 'Z') return false;
  if (t.size() == 16) return true;
  if (t[16] != '-' || t.size() < 18 || !alnum(t[17])) return false;
  for (std::size_t i = 18; i < t.size(); ++i)
    if (!alnum(t[i]) && t[i] != '.' && t[i] != '_' && t[i] != '-') return false;
  return true;
}

}  // namespace yorv
