/*
 * These tables pin the amcheck policy as pure decisions: whether a check is due, how long to wait
 * after an exit status, how an attempt settles, and what finish time a report's bytes hold. Each
 * test walks a list of rows and prints a row's name, status or bytes when it fails. The time is
 * passed in as seconds, so no row depends on the real clock. The waits expected from settle are
 * the ones expected from retryAfter, except that a status 0 or 1 with no newer finish time waits
 * an hour.
 */
#include "YorvIntegrityCheck.hpp"

#include <gtest/gtest.h>

using namespace yorv;

namespace {

using AmcheckPolicy = YorvAmcheckPolicy;

// 2026-03-10 00:00:00 UTC.
constexpr double checkMidnight = 1773100800;
// Takes a UTC hour of the fixed day: checkAt(2) is 1773100800 + 7200 = 1773108000.
double checkAt(int hour) { return checkMidnight + hour * 3600.0; }

// The limits are inclusive, so rows come in pairs a second apart: 299 and 300 s armed, 71999 and
// 72000 s at 02:00, 129599 and 129600 s at noon. A block beats a request, and a running back-off
// holds back both a request and an old report.
TEST(YorvAmcheckPolicy, IsDueTable) {
  const auto utc = YorvCalendar::utc();
  struct Case {
    const char* name;
    double now;
    std::optional<double> reportAge;   // seconds before now
    std::optional<double> attemptAge;  // seconds before now
    double retryAfter;
    // Counts only in the rows without a report; a request is due even when armed this very second.
    double armedAge;
    bool requested;
    bool blocked;
    bool due;
  };
  const Case cases[] = {
      {"no report, armed 299 s", checkAt(12), std::nullopt, std::nullopt, 0, 299, false, false, false},
      {"no report, armed 300 s, noon", checkAt(12), std::nullopt, std::nullopt, 0, 300, false, false, true},
      {"20 h less a second at 02:00", checkAt(2), 71999, std::nullopt, 0, 1e6, false, false, false},
      {"20 h at 02:00", checkAt(2), 72000, std::nullopt, 0, 1e6, false, false, true},
      {"20 h at 12:00", checkAt(12), 72000, std::nullopt, 0, 1e6, false, false, false},
      {"36 h less a second at 12:00", checkAt(12), 129599, std::nullopt, 0, 1e6, false, false, false},
      {"36 h at 12:00", checkAt(12), 129600, std::nullopt, 0, 1e6, false, false, true},
      {"requested, back-off 600, ended 599 s ago", checkAt(12), 10, 599, 600, 1e6, true, false, false},
      {"requested, back-off 600, ended 600 s ago", checkAt(12), 10, 600, 600, 1e6, true, false, true},
      {"requested, no attempt", checkAt(12), 10, std::nullopt, 0, 0, true, false, true},
      {"requested, back-off 0", checkAt(12), 10, 1, 0, 0, true, false, true},
      {"blocked beats requested", checkAt(12), std::nullopt, std::nullopt, 0, 1e6, true, true, false},
      {"blocked beats an old report", checkAt(12), 1e7, std::nullopt, 0, 1e6, false, true, false},
      {"back-off holds an old report", checkAt(12), 1e7, 3599, 3600, 1e6, false, false, false},
      {"back-off over, old report", checkAt(12), 1e7, 3600, 3600, 1e6, false, false, true},
      {"back-off over, young report", checkAt(12), 100, 3600, 3600, 1e6, false, false, false},
      // The clock was set back: times ahead of now must not stop checks.
      {"report a day ahead of now", checkAt(12), -86400, std::nullopt, 0, 1e6, false, false, true},
      {"attempt ending ahead of now", checkAt(12), 1e7, -86400, 3600, 1e6, false, false, true},
      {"armed ahead of now", checkAt(12), std::nullopt, std::nullopt, 0, -86400, false, false, true},
  };
  for (const auto& c : cases) {
    // A missing age must stay empty, because 0 would mean a report made right now. A negative age
    // gives a time ahead of now: -86400 lands one day later.
    std::optional<double> report = c.reportAge ? std::optional(c.now - *c.reportAge) : std::nullopt;
    std::optional<double> attempt = c.attemptAge ? std::optional(c.now - *c.attemptAge) : std::nullopt;
    EXPECT_EQ(AmcheckPolicy::isDue(c.now, report, attempt, c.retryAfter, c.now - c.armedAge, c.requested, c.blocked, utc),
              c.due)
        << c.name;
  }
  // The local hour comes from the calendar: 02:00 UTC is 11:00 in UTC+9.
  EXPECT_FALSE(
      AmcheckPolicy::isDue(checkAt(2), checkAt(2) - 72000, std::nullopt, 0, 0, false, false, YorvCalendar::fixedOffset(9 * 3600)));
}

TEST(YorvAmcheckPolicy, RetryAndSettle) {
  // Statuses 0 and 1 need no wait and 3 waits ten minutes; the rest, unknown and negative ones
  // included, wait an hour.
  const std::pair<std::int32_t, double> waits[] = {{0, 0},    {1, 0},     {2, 3600},  {3, 600},
                                                   {4, 3600}, {-1, 3600}, {255, 3600}};
  for (auto [status, wait] : waits) EXPECT_EQ(AmcheckPolicy::retryAfter(status), wait) << status;

  using S = AmcheckPolicy::Settled;
  const double t = 1.7e9;
  struct Case {
    std::int32_t status;
    // Status 0 or 1 settles only if a finish time exists afterwards and is later than the earlier
    // one, if there was one. With t before, t + 1 settles, while t, t - 1 and nothing do not.
    std::optional<double> before, after;
    S want;
  };
  const Case cases[] = {
      {1, t, t, {3600, false}},
      {1, t, t + 1, {0, true}},
      {0, std::nullopt, t, {0, true}},
      {0, std::nullopt, std::nullopt, {3600, false}},
      {0, t, std::nullopt, {3600, false}},
      {0, t, t - 1, {3600, false}},
      {3, std::nullopt, t, {600, false}},
      {2, std::nullopt, t, {3600, false}},
      {-9, std::nullopt, t, {3600, false}},
      {4, t, t + 1, {3600, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(AmcheckPolicy::settle(c.status, c.before, c.after), c.want) << c.status;
}

// Only a JSON number above zero counts as a finish time. Digits in a string, true, 0 and -3 all
// read as no time, the same as no bytes at all. The fraction .625 is exact in binary, so comparing
// doubles for equality holds.
TEST(YorvAmcheckPolicy, FinishedAt) {
  const std::pair<std::optional<std::string>, std::optional<double>> cases[] = {
      {std::nullopt, std::nullopt},
      {std::string(""), std::nullopt},
      {std::string("[1]"), std::nullopt},
      {std::string("{}"), std::nullopt},
      {std::string(R"({"finished_at":"1700000000"})"), std::nullopt},
      {std::string(R"({"finished_at":0})"), std::nullopt},
      {std::string(R"({"finished_at":-3})"), std::nullopt},
      {std::string(R"({"finished_at":true})"), std::nullopt},
      {std::string(R"({"finished_at":1700000000.625,"indexes":[{"ok":true}]})"), 1700000000.625},
      {std::string(R"({"finished_at":1700000000})"), 1700000000.0},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(AmcheckPolicy::finishedAt(bytes), want) << bytes.value_or("(none)");
}

}  // namespace
