// Locale-fixed formatting and the calendar: the machine may have only the C
// locale, so grouping, dates and clock times are produced here.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace yorv {

// ---------------------------------------------------------------- numbers
// "1,234,567" (en-US grouping), with a leading "-" for negatives.
std::string groupedInteger(std::int64_t value);
// printf-style formatting of one double ("%.1f", "%.2f"); C locale.
std::string formatDouble(const char* printfFormat, double value);
// A span as a sentence or log line gives it: whole seconds, the fraction
// dropped, never below "0".
std::string wholeSeconds(double seconds);

// ---------------------------------------------------------------- calendar
struct CivilTime {
  int year = 1970, month = 1, day = 1;      // month 1–12
  int hour = 0, minute = 0, second = 0;
  double fraction = 0;                      // [0, 1)
  int weekday = 4;                          // 0 = Sunday
};

// A calendar turns instants into local wall-clock fields. Tests fix the offset;
// the programs use the system's local time zone.
struct YorvCalendar {
  // Seconds east of UTC in force at a Unix instant.
  std::function<int(double unixSeconds)> offsetAt;

  static YorvCalendar utc();
  static YorvCalendar fixedOffset(int secondsEast);
  static YorvCalendar system();  // localtime_r: honours TZ and /etc/localtime

  CivilTime civil(double unixSeconds) const;
  // The instant of a local wall-clock time (the offset in force near it).
  double unixFromCivil(const CivilTime& local) const;
};

// The en-US short time style of a local clock time: "3:07 PM", "12:00 AM".
std::string shortTime(double unixSeconds, const YorvCalendar& calendar);

// ---------------------------------------------------------------- ISO 8601
// Internet date-time in UTC: "2026-12-14T08:12:09Z" (whole seconds, truncated).
std::string iso8601(double unixSeconds);
// Reads "YYYY-MM-DDTHH:MM:SS[.fff](Z|±HH:MM)"; nothing for any other text.
std::optional<double> parseISO8601(std::string_view text);

}  // namespace yorv
