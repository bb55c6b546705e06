/*
 * Checks how PgSizing turns raw answers into records: psql output, server log text and timestamps
 * go in, and values or exact reasons come out. Most cases are plain calls on strings with a fixed
 * clock, so the stamps can be compared literally. Probe answers are parsed first, nextRecord then
 * merges them with the previous record, and implausibility judges the sizes and times a record
 * holds. The last test uses real folders to see which preload modules count as available.
 */
#include "postgres/PgSizing.hpp"
#include "YorvJSON.hpp"
#include "PgTestSupport.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using helper::PgSizing;
using Probe = PgSizing::VectorProbe;

namespace {
constexpr double kNow = 1769850300;  // 2026-01-31T09:05:00Z
const std::string kStamp = "2026-01-31T09:05:00Z";
// The unit separator that divides the fields of a probe's answer. It is a string of its own
// because a hex escape swallows the hex digits after it: written inline before 8192, it would be
// read as one overlong escape.
const std::string US = "\x1f";
}  // namespace

TEST(PgSizingRecords, DatesAreWholeSecondsInUTC) {
  EXPECT_EQ(PgSizing::isoDate(kNow), kStamp);
  // The fraction is dropped, not rounded: 0.9 seconds later still gives the same stamp.
  EXPECT_EQ(PgSizing::isoDate(kNow + 0.9), kStamp);
  EXPECT_EQ(PgSizing::readISODate(kStamp), kNow);
  // Reading accepts just the form that isoDate writes. A blank in place of the T, or a fraction of
  // a second, gives no date.
  EXPECT_FALSE(PgSizing::readISODate("2026-01-31 09:05:00"));
  EXPECT_FALSE(PgSizing::readISODate("2026-01-31T09:05:00.250Z"));
  EXPECT_FALSE(PgSizing::readISODate(""));
}

TEST(PgSizingRecords, VectorProbeAnswers) {
  struct Case {
    int status;
    std::string output;
    Probe expected;
  };
  const std::string notAnIndex = "the probe's answer is not an index and a size";
  // Blank lines and surrounding blanks do not count, so "none\n\n" is one answer. A size may run
  // from 0 to 2^50 = 1125899906842624 inclusive, and the index must be a known name. The exit
  // status outranks the text: "none" with status 2 is still a failure.
  const Case cases[] = {
      {0, "none\n", Probe::none()},
      {0, "none\n\n", Probe::none()},
      {0, "  none\t\n", Probe::none()},
      {0, "idx_entries_mrl_hnsw" + US + "8192\n", Probe::measured("idx_entries_mrl_hnsw", 8192)},
      {0, "idx_entries_embedding_hnsw" + US + "0", Probe::measured("idx_entries_embedding_hnsw", 0)},
      {0, "idx_entries_mrl_hnsw" + US + "1125899906842624", Probe::measured("idx_entries_mrl_hnsw", 1125899906842624)},
      {0, "idx_entries_mrl_hnsw" + US + "1125899906842625", Probe::failed(notAnIndex)},
      {0, "idx_entries_mrl_hnsw" + US + "-5", Probe::failed(notAnIndex)},
      {0, "idx_entries_mrl_hnsw" + US + "12kB", Probe::failed(notAnIndex)},
      {0, "idx_entries_mrl_hnsw" + US, Probe::failed(notAnIndex)},
      {0, "idx_other" + US + "10", Probe::failed(notAnIndex)},
      {0, "idx_entries_mrl_hnsw" + US + "10" + US + "3", Probe::failed(notAnIndex)},
      {0, "idx_entries_mrl_hnsw 10", Probe::failed(notAnIndex)},
      {0, "none\nnone\n", Probe::failed("the probe answered 2 lines")},
      {0, "", Probe::failed("the probe answered 0 lines")},
      {2, "none\n", Probe::failed("psql exited 2")},
      {-2, "", Probe::failed("psql exited -2")},
  };
  for (const auto& c : cases) EXPECT_EQ(PgSizing::parseVectorProbe(c.status, c.output), c.expected) << c.output;
}

// The vector half and the library half of a record are updated independently. A failed measurement
// keeps the old half with its old time, so that a passing fault does not erase what was known.
TEST(PgSizingRecords, NextRecord) {
  auto walk = PgSizing::Measurement::measured(5000);
  auto failedWalk = PgSizing::Measurement::failed("the walk passed its deadline");

  // No previous record: formula version 1; "none" clears the size and name
  // but stamps the vector time.
  auto first = PgSizing::nextRecord(std::nullopt, Probe::none(), walk, kNow);
  EXPECT_EQ(first.formulaVersion, 1);
  EXPECT_FALSE(first.vectorIndexBytes);
  EXPECT_FALSE(first.vectorIndex);
  EXPECT_EQ(first.vectorMeasuredAt, kStamp);
  EXPECT_EQ(first.libraryBytes, 5000u);
  EXPECT_EQ(first.libraryMeasuredAt, kStamp);

  PgSizing::Record prev;
  prev.vectorIndexBytes = 77;
  prev.vectorIndex = "idx_entries_mrl_hnsw";
  prev.vectorMeasuredAt = "2026-01-01T00:00:00Z";
  prev.libraryBytes = 100;
  prev.libraryMeasuredAt = "2026-01-01T00:00:00Z";
  // Left unset so that the cases below can tell a version that was kept from one that was set
  // anew.
  prev.formulaVersion = std::nullopt;

  // Nothing learned: the record stays, its (absent) version too.
  auto same = PgSizing::nextRecord(prev, Probe::failed("psql exited 2"), failedWalk, kNow);
  EXPECT_EQ(same, prev);

  // A measurement changes the record and sets version 1.
  auto measured = PgSizing::nextRecord(prev, Probe::measured("idx_entries_embedding_hnsw", 99), failedWalk, kNow);
  EXPECT_EQ(measured.vectorIndexBytes, 99u);
  EXPECT_EQ(measured.vectorIndex, "idx_entries_embedding_hnsw");
  EXPECT_EQ(measured.vectorMeasuredAt, kStamp);
  // The walk failed, so the library keeps 100 bytes and the January 1 stamp beside the fresh
  // vector values.
  EXPECT_EQ(measured.libraryBytes, 100u);
  EXPECT_EQ(measured.libraryMeasuredAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(measured.formulaVersion, 1);

  auto cleared = PgSizing::nextRecord(prev, Probe::none(), walk, kNow);
  // An answer of "none" is knowledge, unlike a failed probe: the old 77 bytes and the index name
  // go, and the time is renewed.
  EXPECT_FALSE(cleared.vectorIndexBytes);
  EXPECT_FALSE(cleared.vectorIndex);
  EXPECT_EQ(cleared.vectorMeasuredAt, kStamp);
  EXPECT_EQ(cleared.libraryBytes, 5000u);
}

TEST(PgSizingRecords, Plausibility) {
  PgSizing::Record r;
  EXPECT_EQ(PgSizing::implausibility(r), std::nullopt);
  r.vectorMeasuredAt = kStamp;  // a time without a size is fine
  EXPECT_EQ(PgSizing::implausibility(r), std::nullopt);
  r.vectorMeasuredAt.reset();
  r.vectorIndexBytes = 5;
  EXPECT_EQ(PgSizing::implausibility(r), "vector_index_bytes has no measurement time");
  // A time that cannot be read as a date is treated like a missing one, with the same reason.
  r.vectorMeasuredAt = "last week";
  EXPECT_EQ(PgSizing::implausibility(r), "vector_index_bytes has no measurement time");
  r.vectorMeasuredAt = kStamp;
  r.libraryBytes = PgSizing::ceiling;
  r.libraryMeasuredAt = kStamp;
  EXPECT_EQ(PgSizing::implausibility(r), std::nullopt);
  // The ceiling itself passed just above, so one byte more marks the exact edge of the range.
  r.libraryBytes = PgSizing::ceiling + 1;
  EXPECT_EQ(PgSizing::implausibility(r), "library_bytes 1125899906842625 is past 1 PiB");
  // The vector pair is judged first.
  r.vectorIndexBytes = PgSizing::ceiling + 2;
  EXPECT_EQ(PgSizing::implausibility(r), "vector_index_bytes 1125899906842626 is past 1 PiB");
}

TEST(PgSizingRecords, PreloadAnswers) {
  // The list comes back without blanks, quotes or repeats and in sorted order: three entries
  // become two, with pg_prewarm first although the server named it last.
  auto rec = PgSizing::preloadRecord(
      0, "pg_stat_statements, \"pg_prewarm\",pg_stat_statements" + US + "2026-01-31T09:04:58.123456Z\n", {},
      {"absentmod"}, kNow);
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(rec->loaded, (std::vector<std::string>{"pg_prewarm", "pg_stat_statements"}));
  EXPECT_EQ(rec->postmasterStart, "2026-01-31T09:04:58.123456Z");
  EXPECT_EQ(rec->recordedAt, kStamp);
  EXPECT_EQ(rec->absent, std::vector<std::string>{"absentmod"});

  // Nothing loaded is still a full answer, because the separator is there and the start time
  // follows it.
  auto empty = PgSizing::preloadRecord(0, US + "2026-01-31T09:04:58.123456Z", {}, {}, kNow);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->loaded.empty());

  // An empty start time fails just as a missing separator does, so a record is not made without
  // knowing which server start it describes.
  EXPECT_EQ(PgSizing::preloadRecord(0, "pg_prewarm" + US, {}, {}, kNow).error(), "the probe's answer is not two fields");
  EXPECT_EQ(PgSizing::preloadRecord(0, "pg_prewarm", {}, {}, kNow).error(), "the probe's answer is not two fields");
  EXPECT_EQ(PgSizing::preloadRecord(0, "a" + US + "b\nc" + US + "d", {}, {}, kNow).error(),
            "the probe answered 2 lines");
  EXPECT_EQ(PgSizing::preloadRecord(3, "", {}, {}, kNow).error(), "psql exited 3");
}

TEST(PgSizingRecords, PreloadRecordJson) {
  PgSizing::PreloadRecord r;
  r.loaded = {"pg_prewarm"};
  r.dropped = {{"pg_stat_statements", PgSizing::dropReason}};
  r.absent = {};
  r.postmasterStart = "2026-01-31T09:04:58.123456Z";
  r.recordedAt = kStamp;
  // Empty lists are written as [] rather than left out, and the keys come out sorted.
  auto j = yorv::toJson(r);
  ASSERT_TRUE(j);
  EXPECT_EQ(yorv::dumpJson(*j),
            "{\"absent\":[],\"dropped\":[{\"module\":\"pg_stat_statements\",\"reason\":\"the server could not load it "
            "at this start; see logs/postgres.log\"}],\"loaded\":[\"pg_prewarm\"],\"postmaster_start\":\"2026-01-31T09:"
            "04:58.123456Z\",\"recorded_at\":\"2026-01-31T09:05:00Z\"}");
  PgSizing::Record s;
  s.libraryBytes = 12;
  s.libraryMeasuredAt = kStamp;
  // Fields that hold no value are left out altogether, not written as null, so the unset vector
  // half and version do not appear.
  EXPECT_EQ(yorv::dumpJson(*yorv::toJson(s)), "{\"library_bytes\":12,\"library_measured_at\":\"2026-01-31T09:05:00Z\"}");
}

TEST(PgSizingRecords, FailedPreloadFromTheServerLog) {
  const std::vector<std::string> both = {"pg_prewarm", "pg_stat_statements"};
  struct Case {
    std::string log;
    std::optional<std::string> module;
  };
  // A line counts when it says FATAL, in upper or lower case, and quotes a complete name. A path
  // is cut down to its module: /x/pg_prewarm.dylib gives pg_prewarm. A fatal line about an unknown
  // module does not end the search, as the case with two lines shows.
  const Case cases[] = {
      {"2026-01-31 09:05:00.000 UTC [812] FATAL:  could not access file \"pg_prewarm\": No such file or directory\n",
       "pg_prewarm"},
      {"LOG:  starting\nFATAL:  could not load library \"/opt/x/lib/postgresql/pg_stat_statements.so\": bad ELF\n",
       "pg_stat_statements"},
      {"fatal: incompatible library \"/x/pg_prewarm.dylib\": version mismatch", "pg_prewarm"},
      {"Fatal:  Could Not Load Library \"/x/pg_prewarm.so\": nope", "pg_prewarm"},
      {"ERROR:  could not access file \"pg_prewarm\": No such file or directory", std::nullopt},
      {"could not load library \"/x/pg_stat_statements.so\"", std::nullopt},
      {"FATAL:  could not access file \"pg_prewarm: truncated", std::nullopt},
      {"FATAL:  could not access file \"other_module\": No such file", std::nullopt},
      {"FATAL:  could not access file \"other\": x\nFATAL:  could not access file \"pg_stat_statements\": x",
       "pg_stat_statements"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PgSizing::failedPreload(c.log, both), c.module) << c.log;
  // The same kind of line names no culprit when that module was not among those asked for, so the
  // answer stays within the given list.
  EXPECT_EQ(PgSizing::failedPreload("FATAL:  could not access file \"pg_prewarm\": x", {"pg_stat_statements"}),
            std::nullopt);
}

TEST(PgSizingRecords, AvailablePreloadsAreRegularFiles) {
  pgtest::ScratchDir dir;
  // The literal is split because E is a hex digit and would otherwise be read as part of the
  // escape.
  pgtest::writeFile(dir / "pg_stat_statements.so", "\x7f" "ELF");
  pgtest::writeFile(dir / "real_prewarm.so", "\x7f" "ELF");
  // The link points to a regular file, yet pg_prewarm is not reported below: the entry itself has
  // to be a regular file, which also rules out the folder dirmod.so.
  ASSERT_EQ(::symlink((dir / "real_prewarm.so").c_str(), (dir / "pg_prewarm.so").c_str()), 0);
  pgtest::makeDir(dir / "dirmod.so");
  EXPECT_EQ(PgSizing::availablePreloads(dir.path(), {"pg_prewarm", "pg_stat_statements", "dirmod", "nothing"}),
            std::vector<std::string>{"pg_stat_statements"});
  // Runs against the PostgreSQL library folder named at build time, so both modules must be
  // installed there. The result keeps the order of the request, here not alphabetical.
  EXPECT_EQ(PgSizing::availablePreloads(YORV_PG_PKGLIBDIR, {"pg_stat_statements", "pg_prewarm"}),
            (std::vector<std::string>{"pg_stat_statements", "pg_prewarm"}));
}
