#include "YorvFormat.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace yorv {

std::string wholeSeconds(double seconds) {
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
    if (count && count % 3 == 0) out.insert(out.begin(), ',');
    out.insert(out.begin(), *it);
    ++count;
  }
  return negative ? "-" + out : out;
}

std::string formatDouble(const char* printfFormat, double value) {
  char buf[128];
  std::snprintf(buf, sizeof buf, printfFormat, value);
  return buf;
}

std::int64_t daysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

static CivilTime civilUTC(double unixSeconds) {
  double whole = std::floor(unixSeconds);
  auto secs = static_cast<std::int64_t>(whole);
  std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  std::int64_t rem = secs - days * 86400;
  CivilTime c;
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>((rem % 3600) / 60);
  c.second = static_cast<int>(rem % 60);
  c.fraction = unixSeconds - whole;
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return c;
}

YorvCalendar YorvCalendar::utc() { return fixedOffset(0); }

YorvCalendar YorvCalendar::fixedOffset(int secondsEast) {
  return YorvCalendar{[secondsEast](double) { return secondsEast; }};
}

YorvCalendar YorvCalendar::system() {
  return YorvCalendar{[](double unixSeconds) {
    time_t t = static_cast<time_t>(std::floor(unixSeconds));
    struct tm tmv{};
    if (!localtime_r(&t, &tmv)) return 0;
    return static_cast<int>(tmv.tm_gmtoff);
  }};
}

CivilTime YorvCalendar::civil(double unixSeconds) const {
  int off = offsetAt ? offsetAt(unixSeconds) : 0;
  return civilUTC(unixSeconds + off);
}

double YorvCalendar::unixFromCivil(const CivilTime& local) const {
  double asUTC = static_cast<double>(daysFromCivil(local.year, local.month, local.day)) * 86400.0 +
                 local.hour * 3600.0 + local.minute * 60.0 + local.second + local.fraction;
  int off = offsetAt ? offsetAt(asUTC) : 0;
  double guess = asUTC - off;
  int off2 = offsetAt ? offsetAt(guess) : 0;
  return asUTC - off2;
}

std::string shortTime(double unixSeconds, const YorvCalendar& calendar) {
  CivilTime c = calendar.civil(unixSeconds);
  int hour = c.hour % 12 == 0 ? 12 : c.hour % 12;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d:%02d %s", hour, c.minute, c.hour < 12 ? "AM" : "PM");
  return buf;
}

std::string iso8601(double unixSeconds) {
  CivilTime c = civilUTC(std::floor(unixSeconds));
  char buf[64];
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
  if (!digits(0, 4, y) || t.size() < 19 || t[4] != '-' || !digits(5, 2, mo) || t[7] != '-' || !digits(8, 2, d) ||
      (t[10] != 'T' && t[10] != 't') || !digits(11, 2, h) || t[13] != ':' || !digits(14, 2, mi) || t[16] != ':' ||
      !digits(17, 2, s))
    return std::nullopt;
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
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
    ++pos;
  } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !digits(pos + 4, 2, om))
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (t[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;
  return static_cast<double>(daysFromCivil(y, mo, d)) * 86400.0 + h * 3600.0 + mi * 60.0 + s + fraction - offset;
}

}  // namespace yorv
