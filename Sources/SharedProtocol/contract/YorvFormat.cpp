/*
 * Formats numbers and converts between Unix seconds and calendar fields without using the locale
 * for dates or grouping. Both directions rest on two UTC helpers that count days in 400-year
 * cycles. A calendar adds an offset function on top: going to local time shifts the instant first,
 * and coming back has to search for the offset. The ISO 8601 writer and parser skip the calendar
 * and work in UTC directly.
 */
#include "YorvFormat.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace yorv {

std::string wholeSeconds(double seconds) {
  // Written as a negation so that NaN, which fails every comparison, also gives "0".
  if (!(seconds > 0)) return "0";
  return std::to_string(static_cast<long long>(std::trunc(seconds)));
}

std::string groupedInteger(std::int64_t value) {
  bool negative = value < 0;
  // Work in unsigned so INT64_MIN survives.
  std::uint64_t u = negative ? (~static_cast<std::uint64_t>(value) + 1) : static_cast<std::uint64_t>(value);
  std::string digits = std::to_string(u);
  std::string out;
  int count = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    // Digits are taken from the right, with a comma before every further group of three: 1234567
    // gets one before the 4 and one before the 1. The test on count prevents a trailing comma.
    if (count && count % 3 == 0) out.insert(out.begin(), ',');
    out.insert(out.begin(), *it);
    ++count;
  }
  return negative ? "-" + out : out;
}

std::string formatDouble(const char* printfFormat, double value) {
  char buf[128];
  // The format must consume exactly one double. Output beyond 127 characters is cut off.
  std::snprintf(buf, sizeof buf, printfFormat, value);
  return buf;
}

namespace {

// <chrono>'s years end at ±32767; the Gregorian calendar repeats every 400
// years (146097 days, whole weeks too), so a date beyond is read at its place
// in the cycle and the cycles added back.
constexpr std::int64_t kCycleDays = 146097;
constexpr int kCycleYears = 400;

// Division truncates toward zero, so a negative remainder needs one less: -1 / 400 is 0, but the
// floor is -1. Holds for positive b only.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b < 0); }

// Days since 1970-01-01 of a proleptic Gregorian date. A day past the end of
// its month counts on into the next one ("February 31" is 3 March), and so
// does a month past December.
std::int64_t daysSinceEpoch(int y, int m, int d) {
  using namespace std::chrono;
  const std::int64_t cycles = floorDiv(y, kCycleYears);
  // Starts from the first of January and adds months, then days, so no invalid date is ever formed
  // on the way.
  const year_month_day first =
      year{static_cast<int>(y - cycles * kCycleYears)} / January / 1 + months{m - 1};
  return (sys_days{first} + days{d - 1}).time_since_epoch().count() + cycles * kCycleDays;
}

CivilTime civilUTC(double unixSeconds) {
  using namespace std::chrono;
  // Floor, not truncation, keeps the fraction in [0, 1) before 1970: -0.5 becomes second -1,
  // 23:59:59, with fraction 0.5.
  const double whole = std::floor(unixSeconds);
  const sys_seconds instant{seconds{static_cast<std::int64_t>(whole)}};
  const sys_days midnight = floor<days>(instant);
  const hh_mm_ss clock{instant - midnight};
  const std::int64_t cycles = floorDiv(midnight.time_since_epoch().count(), kCycleDays);
  const sys_days inCycle = midnight - days{cycles * kCycleDays};
  const year_month_day date{inCycle};
  CivilTime c;
  c.year = static_cast<int>(static_cast<int>(date.year()) + cycles * kCycleYears);
  c.month = static_cast<int>(static_cast<unsigned>(date.month()));
  c.day = static_cast<int>(static_cast<unsigned>(date.day()));
  c.hour = static_cast<int>(clock.hours().count());
  c.minute = static_cast<int>(clock.minutes().count());
  c.second = static_cast<int>(clock.seconds().count());
  c.fraction = unixSeconds - whole;
  c.weekday = static_cast<int>(weekday{inCycle}.c_encoding());
  return c;
}

}  // namespace

YorvCalendar YorvCalendar::utc() { return fixedOffset(0); }

YorvCalendar YorvCalendar::fixedOffset(int secondsEast) {
  return YorvCalendar{[secondsEast](double) { return secondsEast; }};
}

YorvCalendar YorvCalendar::system() {
  return YorvCalendar{[](double unixSeconds) {
    time_t t = static_cast<time_t>(std::floor(unixSeconds));
    struct tm tmv{};
    // If the system can't convert the instant, local time falls back to UTC.
    if (!localtime_r(&t, &tmv)) return 0;
    return static_cast<int>(tmv.tm_gmtoff);
  }};
}

CivilTime YorvCalendar::civil(double unixSeconds) const {
  // An unset offsetAt means UTC; calling an empty std::function would throw.
  int off = offsetAt ? offsetAt(unixSeconds) : 0;
  return civilUTC(unixSeconds + off);
}

double YorvCalendar::unixFromCivil(const CivilTime& local) const {
  double asUTC = static_cast<double>(daysSinceEpoch(local.year, local.month, local.day)) * 86400.0 +
                 local.hour * 3600.0 + local.minute * 60.0 + local.second + local.fraction;
  // The offset depends on the instant being sought, so it is looked up twice. Take a zone going
  // from +1 to +2 hours at 01:00 UTC and local 01:30. Read as UTC, that gives +2 and a guess of
  // 23:30 the day before; there the offset is +1, so the result is 00:30 UTC.
  int off = offsetAt ? offsetAt(asUTC) : 0;
  double guess = asUTC - off;
  int off2 = offsetAt ? offsetAt(guess) : 0;
  return asUTC - off2;
}

std::string shortTime(double unixSeconds, const YorvCalendar& calendar) {
  CivilTime c = calendar.civil(unixSeconds);
  // Hours 0 and 12 both show as 12, and 13 shows as 1.
  int hour = c.hour % 12 == 0 ? 12 : c.hour % 12;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d:%02d %s", hour, c.minute, c.hour < 12 ? "AM" : "PM");
  return buf;
}

std::string iso8601(double unixSeconds) {
  CivilTime c = civilUTC(std::floor(unixSeconds));
  char buf[64];
  // A year past 9999 prints more than four digits, and parseISO8601 does not read that back.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour, c.minute,
                c.second);
  return buf;
}

std::optional<double> parseISO8601(std::string_view t) {
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > t.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = t[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    return true;
  };
  int y, mo, d, h, mi, s;
  // The order matters: the length test runs before any t[...] is indexed, and each number is set
  // only when its digits call succeeds.
  if (!digits(0, 4, y) || t.size() < 19 || t[4] != '-' || !digits(5, 2, mo) || t[7] != '-' || !digits(8, 2, d) ||
      (t[10] != 'T' && t[10] != 't') || !digits(11, 2, h) || t[13] != ':' || !digits(14, 2, mi) || t[16] != ':' ||
      !digits(17, 2, s))
    return std::nullopt;
  // Day 31 passes in every month and daysSinceEpoch carries it over. Second 60 admits a leap
  // second, which counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::size_t pos = 19;
  double fraction = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    double scale = 0.1;
    std::size_t start = pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      fraction += (t[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A dot must be followed by at least one digit.
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
    ++pos;
  } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !digits(pos + 4, 2, om))
      return std::nullopt;
    // The offset is seconds east of UTC and is subtracted at the end: 10:00 with +02:00 gives 7200
    // and so 08:00 UTC.
    offset = (oh * 3600 + om * 60) * (t[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    // A time without a zone is refused, not taken as UTC or local.
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;
  return static_cast<double>(daysSinceEpoch(y, mo, d)) * 86400.0 + h * 3600.0 + mi * 60.0 + s + fraction - offset;
}

}  // namespace yorv
