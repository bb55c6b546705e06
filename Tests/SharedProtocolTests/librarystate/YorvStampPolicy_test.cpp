/*
 * Checks whether a build may open a library, judged by the stamp an earlier build left in it, and
 * whether a migration is under way there. The two comparisons come first: one orders dotted build
 * strings, the other takes the major number out of a PostgreSQL version text. The decision table
 * then covers builds, schema numbers and PostgreSQL versions, with the exact wording of each
 * refusal. The migration check gets its file test as a function, so no real files are needed.
 */
#include "YorvStampPolicy.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace yorv;

namespace {

YorvStamp stamp(std::string build, std::int64_t schema, std::string postgres = "postgres (PostgreSQL) 16.4") {
  return YorvStamp{std::move(build), schema, std::move(postgres), "0.8.0", "2026-01-02T03:04:05Z"};
}

TEST(YorvStampPolicy, OrderTable) {
  struct Row {
    const char* a;
    const char* b;
    // Told from the side of a: older means a is older than b.
    YorvBuildOrder order;
  };
  // Parts are compared as numbers, so 1.2 is older than 1.10, and missing parts count as zero, so
  // 1.2.0 equals 1.2. Empty parts drop out: "1..2" equals "1.2", but ".." has nothing left to
  // compare. Equal texts are the same even if they are not numbers, like "beta". One sign before a
  // part is allowed, two are not. 9223372036854775807 is the largest 64-bit value; one more is
  // unordered, so it does not wrap round to a negative number.
  const std::vector<Row> rows = {
      {"1.2", "1.10", YorvBuildOrder::older},     {"1.2.0", "1.2", YorvBuildOrder::same},
      {"1.2", "1.2.1", YorvBuildOrder::older},    {"2", "1.99", YorvBuildOrder::newer},
      {"1.2a", "1.2", YorvBuildOrder::unordered}, {"", "", YorvBuildOrder::same},
      {"beta", "beta", YorvBuildOrder::same},     {"unknown", "1.2", YorvBuildOrder::unordered},
      {"", "1", YorvBuildOrder::unordered},       {"..", "1", YorvBuildOrder::unordered},
      {"1..2", "1.2", YorvBuildOrder::same},      {"+3", "3", YorvBuildOrder::same},
      {"-1", "0", YorvBuildOrder::older},         {"42", "41", YorvBuildOrder::newer},
      {"1.-", "1", YorvBuildOrder::unordered},    {"9223372036854775808", "1", YorvBuildOrder::unordered},
      {"9223372036854775807", "1", YorvBuildOrder::newer},
      {"+-5", "1", YorvBuildOrder::unordered},    {"-", "1", YorvBuildOrder::unordered},
      {"1.+2", "1.2", YorvBuildOrder::same},
  };
  for (const auto& row : rows)
    EXPECT_EQ(YorvStampPolicy::order(row.a, row.b), row.order) << row.a << " vs " << row.b;
}

TEST(YorvStampPolicy, Major) {
  EXPECT_EQ(YorvStampPolicy::major("16.4"), "16");
  EXPECT_EQ(YorvStampPolicy::major("PostgreSQL 16"), "16");
  // The first word that fits wins; the package version in brackets comes later.
  EXPECT_EQ(YorvStampPolicy::major("postgres (PostgreSQL) 16.9 (Debian 16.9-1)"), "16");
  // Digits followed by letters are not a version, and the empty result stands for no major found.
  EXPECT_EQ(YorvStampPolicy::major("17beta1"), "");
  // The major is returned as text, so the leading zero stays and "017" is not equal to "17".
  EXPECT_EQ(YorvStampPolicy::major("version 017.2"), "017");
  EXPECT_EQ(YorvStampPolicy::major("unknown"), "");
  // Tabs and newlines separate words just as spaces do.
  EXPECT_EQ(YorvStampPolicy::major("x\t15.1\n"), "15");
}

TEST(YorvStampPolicy, DecideTable) {
  // Same major as the default stamp but a later minor version, 16.9 against 16.4, which must not
  // block opening.
  const std::string build16 = "postgres (PostgreSQL) 16.9";
  struct Row {
    const char* what;
    std::optional<YorvStamp> existing;
    std::string build;
    std::int64_t schema;
    // Absent means the version is not known and does not block opening. A blank text means it was
    // asked for and not readable, and that is refused.
    std::optional<std::string> postgres;
    YorvStampVerdict verdict;
  };
  // Most rows start from a stamp of build 42 at schema 7 and change one thing, so the verdict can
  // be traced to it. A library ahead of the build is refused, as with schema 7 against 6, while
  // one behind it opens, as with 7 against 9. Text that holds no major, like "unknown", gets a
  // different refusal from blank text, one that quotes both versions.
  const std::vector<Row> rows = {
      {"no stamp", std::nullopt, "41", 7, build16, YorvStampVerdict::unstamped()},
      {"downgrade", stamp("42", 7), "41", 7, build16,
       YorvStampVerdict::refuse("this library was last opened by Ombrel Viraro build 42; this is build 41",
                                "A newer version of the app has already used this library. Open that version "
                                "instead, or point this one at a different library. Downgrading in place is not "
                                "supported \u2014 an older build cannot read a newer schema safely.")},
      {"unordered builds", stamp("1.2", 7), "dev", 7, build16,
       YorvStampVerdict::refuse("cannot compare this build (dev) with the build that stamped the library (1.2)",
                                "One of these version strings is not a dotted number, so which is newer cannot be "
                                "decided. Reinstall the app from a build whose version can be compared, or choose a "
                                "different library.")},
      {"newer build, same major", stamp("41", 7), "42", 7, build16, YorvStampVerdict::open()},
      {"newer schema", stamp("42", 7), "42", 6, build16,
       YorvStampVerdict::refuse("this library is at schema 7; this build understands 6",
                                "The library was migrated by a newer version of the app. Install that version and "
                                "open it there.")},
      {"higher schema in this build", stamp("42", 7), "42", 9, build16, YorvStampVerdict::open()},
      {"version not known", stamp("42", 7), "42", 7, std::nullopt, YorvStampVerdict::open()},
      {"other major", stamp("42", 7), "42", 7, std::string("postgres (PostgreSQL) 17.0"),
       YorvStampVerdict::refuse("this library was created by PostgreSQL postgres (PostgreSQL) 16.4; this build "
                                "carries postgres (PostgreSQL) 17.0",
                                "A PostgreSQL major upgrade needs pg_upgrade and a verified backup first. This build "
                                "will not open a data directory from another major version.")},
      {"unreadable version", stamp("42", 7), "42", 7, std::string(" \n\t"),
       YorvStampVerdict::refuse("this build's PostgreSQL version could not be read, so it cannot be compared with "
                                "the library's (postgres (PostgreSQL) 16.4)",
                                "The bundled `postgres` binary did not answer `--version`. The payload is incomplete "
                                "or unreadable; reinstall the app. Opening the library on an engine whose major "
                                "version is unknown is how a data directory gets written by the wrong one.")},
      {"no major in the build's text", stamp("42", 7), "42", 7, std::string("unknown"),
       YorvStampVerdict::refuse("cannot compare PostgreSQL versions \u2014 the library says \"postgres (PostgreSQL) "
                                "16.4\" and this build says \"unknown\"",
                                "One of those is not a version this build can parse a major number out of, so "
                                "whether they match cannot be decided. Reinstall the app, or point it at a different "
                                "library.")},
  };
  for (const auto& row : rows) {
    auto got = YorvStampPolicy::decide(row.existing, row.build, row.schema, row.postgres);
    // A table row carries no name of its own in a failure, so the label and the reason received
    // are printed with it.
    EXPECT_EQ(got, row.verdict) << row.what << ": " << got.reason();
  }
}

TEST(YorvStampPolicy, MigrationLock) {
  std::set<std::string> present;
  std::vector<std::string> asked;
  // Stands in for the disk and notes the paths it is asked about. It holds both containers by
  // reference, so later changes to present take effect without making a new function.
  auto exists = [&](const std::string& p) {
    asked.push_back(p);
    return present.contains(p);
  };
  EXPECT_EQ(YorvMigrationLock::inFlight("/home/u/app", exists), std::nullopt);
  // With neither marker there, both paths are tried in this order. The list keeps growing with
  // later calls, so it has to be compared before them.
  EXPECT_EQ(asked, (std::vector<std::string>{"/home/u/app/.migration.json", "/home/u/app/db.next"}));

  // The directory of the new database is enough on its own to count as a migration in flight.
  present = {"/home/u/app/db.next"};
  auto next = YorvMigrationLock::inFlight("/home/u/app", exists);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->marker, "db.next");

  present.insert("/home/u/app/.migration.json");
  auto both = YorvMigrationLock::inFlight("/home/u/app", exists);
  ASSERT_TRUE(both);
  // With both present, the one asked about first is reported, and the texts below name that one.
  EXPECT_EQ(both->marker, ".migration.json");
  EXPECT_EQ(both->reason,
            "a migration is in flight on this library \u2014 .migration.json is present at /home/u/app");
  // The place of the instructions is taken from the constant, so this holds if that place changes
  // but not if the sentence around it does.
  EXPECT_EQ(both->recovery,
            "Do not start the app against this library while the migration tool is running. If no migration is "
            "running, the last one did not finish: follow " +
                std::string(YorvMigrationLock::runbook) +
                " to accept or roll it back, which is what removes .migration.json. Starting a database on a "
                "half-migrated library can put the restored cluster inside the directory it was restoring.");
}

}  // namespace
