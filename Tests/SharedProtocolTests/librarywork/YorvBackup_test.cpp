/*
 * Checks how backup records are written and read as JSON, what must be typed to clear a backup
 * lock, and when the next backup falls due. The record tests encode and decode whole statuses,
 * then feed in damaged text to fix which faults are refused. The schedule tests share one day,
 * counted from midnight UTC, and pass the clock and calendar in, so no result depends on the
 * machine's time. isDue answers for one moment, and nextDue must name the first moment at which
 * isDue turns true.
 */
#include "YorvBackup.hpp"
#include "YorvCoder.hpp"

#include <gtest/gtest.h>

using namespace yorv;

namespace {

TEST(YorvBackupRecords, OnlyRequiredKeysAreWritten) {
  YorvBackupStatus s{.mode = YorvLibraryMode::managed, .keyState = "absent", .recoveryKeyOffered = false};
  // The exact text is compared: keys come in alphabetical order, not in the order of the fields,
  // and empty optionals leave no key, not even a null.
  EXPECT_EQ(YorvCoder::encode(s), R"({"keyState":"absent","mode":"managed","recoveryKeyOffered":false})");
  EXPECT_EQ(YorvCoder::decode<YorvBackupStatus>(YorvCoder::encode(s)), s);
}

TEST(YorvBackupRecords, FullStatusRoundTrips) {
  // The byte count is beyond 32 bits on purpose, so a narrower type anywhere on the way through
  // JSON would change it.
  YorvBackupRun run{"backup",
                    "ok",
                    "2026-11-13T03:15:00Z",
                    "Backed up.",
                    std::string("20261113T031500Z"),
                    std::string("/mnt/b/20261113T031500Z"),
                    std::int64_t{123456789012},
                    std::string("2026-11-13T03:15:00Z")};
  // Each optional part is filled, so a field left out of encoding or decoding makes the comparison
  // fail. Both states of nested optionals occur too: lastBackup has all its values, while
  // lastRestore leaves its last four empty.
  YorvBackupStatus s{
      .mode = YorvLibraryMode::existing,
      .dest = "/mnt/b",
      .keyState = "present",
      .recoveryKeyOffered = true,
      .running = "restore",
      .progress = YorvBackupProgress{"database", 123456789, 987654321},
      .lastBackup = run,
      .lastSuccessAt = "2026-11-13T03:15:00Z",
      .nextDue = "2026-11-14T01:00:00Z",
      .skip = "Skipped.",
      .lastRestore = YorvBackupRun{"restore", "checksum_mismatch", "2026-11-13T04:00:00Z", "Failed."},
      .pendingSwitch = YorvRestoredLibrary{"/x/restore-1", "vesk_restore_1", "20261113T031500Z", "t"},
      .lastSwitch = YorvBackupRun{"switch", "failed", "t", "d"},
      .failedAttempt = YorvFailedBackup{"20261112T031500Z", "/mnt/b/.failed-20261112T031500Z", false,
                                        std::string("the copy stopped"), std::nullopt},
      .lock = YorvBackupLock{true, std::string("studio"), 4711, std::string("t"), false, true},
  };
  auto back = YorvCoder::decode<YorvBackupStatus>(YorvCoder::encode(s));
  // A failed decode must end the test here, since reading an empty optional is undefined.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  YorvBackupRecord rec{"20261113T031500Z", "/mnt/b/20261113T031500Z", "2026-11-13T03:15:00Z"};
  EXPECT_EQ(YorvCoder::decode<YorvBackupRecord>(YorvCoder::encode(rec)), rec);
}

TEST(YorvBackupRecords, DecodingStrictness) {
  // For an optional key null means absent, but for a required key it is an error. Unknown keys are
  // ignored, whereas an unknown mode or a value of the wrong JSON type fails the record.
  const std::pair<const char*, bool> statuses[] = {
      {R"({"mode":"managed","keyState":"absent","recoveryKeyOffered":false,"dest":null})", true},
      {R"({"mode":"managed","keyState":null,"recoveryKeyOffered":false})", false},
      {R"({"mode":"shared","keyState":"absent","recoveryKeyOffered":false})", false},
      {R"({"mode":"managed","keyState":"absent","recoveryKeyOffered":"no"})", false},
      {R"({"mode":"managed","keyState":"absent","recoveryKeyOffered":false,"extra":[1]})", true},
      {R"({"mode":"managed","keyState":"absent","recoveryKeyOffered":false,"progress":{"phase":"files","done":1,"total":2}})",
       true},
      {R"({"mode":"managed","keyState":"absent","recoveryKeyOffered":false,"progress":{"phase":"files","done":"1"}})",
       false},
      // A nested optional record that is present but undecodable fails the whole status.
      {R"({"mode":"managed","keyState":"absent","recoveryKeyOffered":false,"lock":{"readable":true}})", false},
      {R"({"mode":"managed","keyState":"absent","recoveryKeyOffered":false,"lastBackup":{"kind":"backup"}})", false},
  };
  for (auto [json, ok] : statuses) EXPECT_EQ(YorvCoder::decode<YorvBackupStatus>(json).has_value(), ok) << json;

  // bytes may be missing and is then empty, not zero. The two lines after it show that detail may
  // not be missing and that true is not converted to text.
  auto noBytes = YorvCoder::decode<YorvBackupRun>(R"({"kind":"backup","state":"ok","at":"t","detail":"d"})");
  ASSERT_TRUE(noBytes);
  EXPECT_FALSE(noBytes->bytes);
  EXPECT_FALSE(YorvCoder::decode<YorvBackupRun>(R"({"kind":"backup","state":"ok","at":"t"})"));
  EXPECT_FALSE(YorvCoder::decode<YorvBackupRun>(R"({"kind":"backup","state":true,"at":"t","detail":"d"})"));

  // pid has to fit a signed 32-bit integer. 2147483647 is the largest that does, and one more is
  // refused instead of wrapping to a negative process number.
  EXPECT_TRUE(
      YorvCoder::decode<YorvBackupLock>(R"({"readable":true,"thisHost":false,"stale":false,"pid":2147483647})"));
  EXPECT_FALSE(
      YorvCoder::decode<YorvBackupLock>(R"({"readable":true,"thisHost":false,"stale":false,"pid":2147483648})"));
}

TEST(YorvBackupLock, ConfirmationWord) {
  // The host is known here, but the record is marked unreadable, so its host is not used as the
  // word to type.
  YorvBackupLock unreadable{false, std::string("studio"), std::nullopt, std::nullopt, false, false};
  EXPECT_EQ(unreadable.confirmation(), "CLEAR");
  YorvBackupLock named{true, std::string("studio"), 12, std::nullopt, false, false};
  EXPECT_EQ(named.confirmation(), "studio");
  EXPECT_TRUE(named.accepts("studio"));
  // The host name must match by exact case.
  EXPECT_FALSE(named.accepts("Studio"));
  EXPECT_FALSE(named.accepts(""));
  EXPECT_EQ(named.mismatch(), "That does not match. Type studio to clear the lock.");

  // A readable record naming no host (absent or empty) must not make the empty
  // text the confirmation: typing nothing would clear another machine's lock.
  for (auto host : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    YorvBackupLock nameless{true, host, 12, std::nullopt, false, false};
    EXPECT_EQ(nameless.confirmation(), "CLEAR");
    EXPECT_FALSE(nameless.accepts(""));
    EXPECT_TRUE(nameless.accepts("CLEAR"));
    EXPECT_EQ(nameless.mismatch(), "That does not match. Type CLEAR to clear the lock.");
  }
}

// 2026-03-10 00:00:00 UTC.
constexpr double midnight = 1773100800;
// Hours past 24 run on into the next day: at(26, 5) is 02:05 on 11 March.
double at(int hour, int minute = 0) { return midnight + hour * 3600.0 + minute * 60.0; }

// Four limits are tested on both sides: 600 s after arming for a first backup, 12 h of age at
// night, 25 h at other hours, and an hour's wait after a failure. Each is reached at the exact
// second, so 43199 s is too young and 43200 s is due.
TEST(YorvBackupPolicy, IsDueTable) {
  const auto utc = YorvCalendar::utc();
  struct Case {
    const char* name;
    double now;
    // Ages count back from now, so a negative one puts the event in the future, as after the clock
    // was set back.
    std::optional<double> lastSuccessAge;  // seconds before now
    std::optional<double> attemptAge;      // seconds before now
    bool lastFailed;
    double armedAge;
    bool due;
  };
  const Case cases[] = {
      {"first backup waits 599 s", at(14), std::nullopt, std::nullopt, false, 599, false},
      {"first backup at 600 s, any hour", at(14), std::nullopt, std::nullopt, false, 600, true},
      {"12 h less a second at 03:00", at(3), 43199, std::nullopt, false, 10000, false},
      {"12 h at 03:00", at(3), 43200, std::nullopt, false, 10000, true},
      {"12 h at 00:30", at(0, 30), 43200, std::nullopt, false, 10000, false},
      {"12 h at 06:00", at(6), 43200, std::nullopt, false, 10000, false},
      {"12 h at 05:59", at(5, 59), 43200, std::nullopt, false, 10000, true},
      {"25 h less a second at 14:00", at(14), 89999, std::nullopt, false, 10000, false},
      {"25 h at 14:00", at(14), 90000, std::nullopt, false, 10000, true},
      {"failure 3599 s ago blocks even a day-old success", at(14), 200000, 3599, true, 10000, false},
      {"failure 3599 s ago blocks the first backup", at(14), std::nullopt, 3599, true, 10000, false},
      {"failure 3600 s ago: other rules apply", at(14), 200000, 3600, true, 10000, true},
      {"attempt not failed: its end is ignored", at(14), 200000, 10, false, 10000, true},
      {"young success", at(3), 100, std::nullopt, false, 10000, false},
      // The clock was set back: times ahead of now must not stop backups.
      {"last success a day ahead of now", at(14), -86400, std::nullopt, false, 10000, true},
      {"failed attempt ending ahead of now", at(14), 200000, -86400, true, 10000, true},
      {"armed ahead of now", at(14), std::nullopt, std::nullopt, false, -86400, true},
  };
  for (const auto& c : cases) {
    // isDue takes points in time, not ages, so the ages are turned back here. An empty age stays
    // empty, which means that the event never happened.
    std::optional<double> success = c.lastSuccessAge ? std::optional(c.now - *c.lastSuccessAge) : std::nullopt;
    std::optional<double> attempt = c.attemptAge ? std::optional(c.now - *c.attemptAge) : std::nullopt;
    EXPECT_EQ(YorvBackupPolicy::isDue(c.now, success, attempt, c.lastFailed, c.now - c.armedAge, utc), c.due) << c.name;
  }
  // A failed attempt without an end time imposes no back-off.
  EXPECT_TRUE(YorvBackupPolicy::isDue(at(14), std::nullopt, std::nullopt, true, at(14) - 600, utc));
}

TEST(YorvBackupPolicy, NightFollowsTheCalendar) {
  // 03:00 UTC is night in UTC and noon in UTC+9.
  EXPECT_TRUE(YorvBackupPolicy::isNight(at(3), YorvCalendar::utc()));
  // Noon in UTC+9 is outside the night, and in the next line noon UTC is 03:00 in UTC-9. The hour
  // is therefore read in the given calendar and not in UTC.
  EXPECT_FALSE(YorvBackupPolicy::isNight(at(3), YorvCalendar::fixedOffset(9 * 3600)));
  EXPECT_TRUE(YorvBackupPolicy::isNight(at(12), YorvCalendar::fixedOffset(-9 * 3600)));
  // The night starts at 01:00 inclusive and ends at 06:00 exclusive.
  EXPECT_FALSE(YorvBackupPolicy::isNight(at(0, 59), YorvCalendar::utc()));
  EXPECT_TRUE(YorvBackupPolicy::isNight(at(1), YorvCalendar::utc()));
  EXPECT_FALSE(YorvBackupPolicy::isNight(at(6), YorvCalendar::utc()));
  // The same 12-hour-old success is due in one zone and not in another.
  double now = at(3);
  // The success is exactly 12 h old. That is enough at 03:00, but at noon in UTC+9 the limit is 25
  // h.
  EXPECT_TRUE(YorvBackupPolicy::isDue(now, now - 43200, std::nullopt, false, 0, YorvCalendar::utc()));
  EXPECT_FALSE(YorvBackupPolicy::isDue(now, now - 43200, std::nullopt, false, 0, YorvCalendar::fixedOffset(9 * 3600)));
}

// The next due moment is read from the record, so it is the same whenever it
// is asked, and it is the first moment the schedule's rules turn it due.
TEST(YorvBackupPolicy, NextDueIsTheSameWhenAskedLater) {
  const auto utc = YorvCalendar::utc();
  struct Case {
    const char* name;
    std::optional<double> lastSuccess, attemptEnded;
    bool lastFailed;
    double armedAt;
    YorvCalendar calendar;
    double due;
  };
  // Times past 24 fall on the next day. The success at 20:10 is 12 h old at 08:10, after the night
  // has ended, and 25 h old at 21:10, before another night begins, so 21:10 wins. The success at
  // 00:10 would reach 25 h at 01:10, but the night opens ten minutes earlier, when it is already
  // more than 12 h old. In the last row 01:00 at UTC-1 is 02:00 UTC.
  const Case cases[] = {
      {"first backup 600 s after arming", std::nullopt, std::nullopt, false, at(14, 7), utc, at(14, 17)},
      {"a failure holds the first backup an hour", std::nullopt, at(14, 13), true, at(14), utc, at(15, 13)},
      {"a success at 14:05 is due 12 h on, at 02:05 in the night", at(14, 5), std::nullopt, false, at(9), utc,
       at(26, 5)},
      {"a success at 12:30 is 12 h old at 00:30 and due when the night begins", at(12, 30), std::nullopt, false,
       at(9), utc, at(25)},
      {"a success at 20:10 waits for the night's 08:10 age: 25 h", at(20, 10), std::nullopt, false, at(9), utc,
       at(24 + 21, 10)},
      {"a success at 00:10 is due the night after at 01:00", at(0, 10), std::nullopt, false, at(0), utc, at(25)},
      {"the night begins at 01:00 of the calendar's zone", at(12, 30), std::nullopt, false, at(9),
       YorvCalendar::fixedOffset(-3600), at(26)},
  };
  for (const auto& c : cases) {
    // Asks a minute after the latest recorded event, because before then the record would describe
    // something still to come. With no success or attempt the arming time stands in.
    const double asked = std::max(c.lastSuccess.value_or(c.armedAt), c.attemptEnded.value_or(c.armedAt)) + 60;
    const auto first = YorvBackupPolicy::nextDue(asked, c.lastSuccess, c.attemptEnded, c.lastFailed, c.armedAt,
                                                 c.calendar);
    // The result is read below, so an empty one has to stop the test.
    ASSERT_TRUE(first) << c.name;
    EXPECT_EQ(*first, c.due) << c.name;
    // Asked again 7 minutes and 3 hours on, before it falls due.
    for (double later : {asked + 420, asked + 3 * 3600.0})
      if (later < c.due)
        EXPECT_EQ(YorvBackupPolicy::nextDue(later, c.lastSuccess, c.attemptEnded, c.lastFailed, c.armedAt,
                                            c.calendar),
                  c.due)
            << c.name << " at " << later;
    // Just before it, not due; at it, due.
    EXPECT_FALSE(YorvBackupPolicy::isDue(*first - 1, c.lastSuccess, c.attemptEnded, c.lastFailed, c.armedAt,
                                         c.calendar))
        << c.name;
    // Together with the check one second earlier, this ties nextDue to isDue. If a limit changes
    // in one of them and not in the other, one of the two checks fails.
    EXPECT_TRUE(YorvBackupPolicy::isDue(*first, c.lastSuccess, c.attemptEnded, c.lastFailed, c.armedAt, c.calendar))
        << c.name;
  }
  // Due already: now.
  EXPECT_EQ(YorvBackupPolicy::nextDue(at(3), at(3) - 50000, std::nullopt, false, 0, utc), at(3));
}

// An ID is eight digits, T, six digits and Z, with an optional suffix. The suffix needs a dash and
// then a letter or digit; after that, dots, underscores and dashes may follow, even at the end.
TEST(YorvBackupPolicy, BackupIdentifiers) {
  for (const char* good :
       {"20261113T031500Z", "20261113T031500Z-a", "20261113T031500Z-9x.y_z-", "20261113T031500Z-A.b"})
    EXPECT_TRUE(YorvBackupPolicy::isBackupID(good)) << good;
  // The whole text must match, so a leading space or a trailing newline is refused. In the samples
  // above the ID is also the last part of the backup's path, and a slash in it would add a folder
  // level.
  for (const char* bad :
       {"", "20261113T031500Z-", "20261113T031500Z-.x", "20261113T031500Z-_x", "20261113T031500Z--x", "20261113T031500",
        "2026113T031500Z", "202611130T031500Z", "x20261113T031500Z", " 20261113T031500Z", "20261113T031500Z\n",
        "20261113T031500Zx", "20261113t031500Z", "20261113T031500Z-a b", "20261113T031500Z-a/b"})
    EXPECT_FALSE(YorvBackupPolicy::isBackupID(bad)) << bad;
}

TEST(YorvBackupCopy, Texts) {
  EXPECT_EQ(std::string(YorvBackupCopy::noFolder), "No backup folder is chosen yet. Click Choose folder\u2026 to pick one.");
  // The reason is set in parentheses in mid-sentence, so it is passed without a capital or a full
  // stop.
  EXPECT_EQ(YorvBackupCopy::switchBlocked("the database reported no port"),
            "A switch to a restored library did not finish, and the app could neither finish nor undo it (the "
            "database reported no port). Nothing was started on that library. Open logs, read logs/backup.log, then "
            "quit and reopen the app.");
}

}  // namespace
