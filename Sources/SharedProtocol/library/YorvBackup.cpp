#include "YorvBackup.hpp"

namespace yorv {

bool YorvBackupPolicy::isNight(double t, const YorvCalendar& calendar) {
  int hour = calendar.civil(t).hour;
  return hour >= nightHoursBegin && hour < nightHoursEnd;
}

bool YorvBackupPolicy::isDue(double now, std::optional<double> lastSuccess, std::optional<double> lastAttemptEnded,
                             bool lastFailed, double armedAt, const YorvCalendar& calendar) {
  if (lastFailed && lastAttemptEnded && *lastAttemptEnded <= now && now - *lastAttemptEnded < retryAfterFailure)
    return false;
  if (!lastSuccess) return armedAt > now || now - armedAt >= firstDelay;
  if (*lastSuccess > now) return true;
  double age = now - *lastSuccess;
  if (age >= dayAge) return true;
  if (age >= nightAge) return isNight(now, calendar);
  return false;
}

bool YorvBackupPolicy::isBackupID(std::string_view t) {
  auto digits = [&](std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i)
      if (t[i] < '0' || t[i] > '9') return false;
    return true;
  };
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (t.size() < 16 || !digits(0, 8) || t[8] != 'T' || !digits(9, 6) || t[15] != 'Z') return false;
  if (t.size() == 16) return true;
  if (t[16] != '-' || t.size() < 18 || !alnum(t[17])) return false;
  for (std::size_t i = 18; i < t.size(); ++i)
    if (!alnum(t[i]) && t[i] != '.' && t[i] != '_' && t[i] != '-') return false;
  return true;
}

}  // namespace yorv
