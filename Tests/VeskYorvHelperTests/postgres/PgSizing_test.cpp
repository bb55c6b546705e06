/*
 * Pins down how PgSizing turns memory, library size and vector index size into PostgreSQL
 * settings, and how those become configuration text. compute is checked on plain numbers; plan is
 * checked one level up, where it picks the sizes from a fresh measurement, an earlier record or an
 * estimate, and otherwise takes the fallback settings. The plan tests share a fixed current time,
 * so the age of a record is exact. Sentences and configuration lines are compared literally, so a
 * change of wording in PgSizing has to be made here too.
 */
#include "postgres/PgSizing.hpp"

#include <gtest/gtest.h>

#include <cstdint>

using helper::PgSizing;

namespace {

constexpr std::uint64_t MiB = PgSizing::MiB;
constexpr std::uint64_t GiB = PgSizing::GiB;
// 2026-01-31T09:05:00Z
constexpr double kSizingNow = 1769850300;

// Builds a record in which any size or time can be missing, since plan treats a size without a
// time differently from one with a time.
PgSizing::Record recordWith(std::optional<std::uint64_t> library, std::optional<std::string> libraryAt,
                            std::optional<std::uint64_t> vector = std::nullopt,
                            std::optional<std::string> vectorAt = std::nullopt) {
  PgSizing::Record r;
  r.libraryBytes = library;
  r.libraryMeasuredAt = std::move(libraryAt);
  r.vectorIndexBytes = vector;
  r.vectorMeasuredAt = std::move(vectorAt);
  // The index name goes with the vector size, so a record without that size has no index name
  // either.
  if (vector) r.vectorIndex = "idx_entries_mrl_hnsw";
  r.formulaVersion = 1;
  return r;
}

}  // namespace

// The first three columns are inputs in bytes and the last five are expected settings in MB.
TEST(PgSizingCompute, WorkedRows) {
  struct Row {
    std::uint64_t ram, library, vector;
    std::uint64_t shared, cache, work, maintenance, wal;
  };
  // 6% of 20 GiB, truncated to 1288490188 bytes: the size plan would estimate for a library whose
  // vector index was not measured.
  const std::uint64_t estimate20 = static_cast<std::uint64_t>(20.0 * GiB * 0.06);
  // In these rows the effective cache is half the memory, for example 18432 MB for 36 GiB. The WAL
  // limit follows the library: 20 GiB gives 1280 MB, one sixteenth of it, while 10 GiB stays at
  // the lower bound of 1024 and 100 GiB stops at 4096.
  const Row rows[] = {
      {8 * GiB, 0, 0, 128, 4096, 16, 512, 1024},
      {1 * GiB, 0, 0, 128, 512, 16, 256, 1024},
      {16 * GiB, 10 * GiB, 1 * GiB, 384, 8192, 32, 1024, 1024},
      {36 * GiB, 20 * GiB, estimate20, 512, 18432, 32, 2048, 1280},
      {64 * GiB, 100 * GiB, 6 * GiB, 2048, 32768, 32, 2048, 4096},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.ram / GiB << " GiB, " << r.library << ", " << r.vector);
    auto s = PgSizing::compute({r.ram, r.library, r.vector, false});
    EXPECT_EQ(s.sharedBuffersMB, r.shared);
    EXPECT_EQ(s.effectiveCacheSizeMB, r.cache);
    EXPECT_EQ(s.workMemMB, r.work);
    EXPECT_EQ(s.maintenanceWorkMemMB, r.maintenance);
    EXPECT_EQ(s.maxWalSizeMB, r.wal);
    // From here on the expected values are the same for all five rows, so they do not depend on
    // the sizes.
    EXPECT_EQ(s.autovacuumWorkMemMB, 256u);
    EXPECT_EQ(s.randomPageCost, "1.1");
    EXPECT_EQ(s.walCompression, "lz4");
    EXPECT_EQ(s.maxConnections, 40);
  }
}

TEST(PgSizingCompute, SharedBuffersStayInRangeAndOnTheGrid) {
  // Zero and UINT64_MAX are there to catch underflow and overflow, and 2 GiB - 1 beside 2 GiB
  // straddles the threshold tested below.
  const std::uint64_t rams[] = {0, 1, 512 * MiB, 2 * GiB - 1, 2 * GiB, 3 * GiB, 17 * GiB, 33 * GiB, 1024 * GiB, UINT64_MAX};
  const std::uint64_t vectors[] = {0, 1, 383 * MiB, 384 * MiB, 5 * GiB, PgSizing::ceiling, UINT64_MAX};
  for (auto ram : rams)
    for (auto v : vectors) {
      auto s = PgSizing::compute({ram, 0, v, false});
      EXPECT_GE(s.sharedBuffersMB, 128u) << ram << " " << v;
      EXPECT_LE(s.sharedBuffersMB, 2048u) << ram << " " << v;
      EXPECT_EQ(s.sharedBuffersMB % 128, 0u) << ram << " " << v;
      // Half of a memory size of 0 or 1 byte would round to 0 MB, so the setting has a floor of 1.
      EXPECT_GE(s.effectiveCacheSizeMB, 1u);
      // Below 2 GiB the buffers stay at the minimum however large the vector index is, even at
      // UINT64_MAX.
      if (ram < 2 * GiB) {
        EXPECT_EQ(s.sharedBuffersMB, 128u) << ram;
      }
    }
}

TEST(PgSizingCompute, LibraryBoundariesAndCeiling) {
  EXPECT_EQ(PgSizing::compute({8 * GiB, 4 * GiB, 0, false}).workMemMB, 16u);
  // One byte over 4 GiB doubles work_mem, so exactly 4 GiB still belongs to the smaller class.
  EXPECT_EQ(PgSizing::compute({8 * GiB, 4 * GiB + 1, 0, false}).workMemMB, 32u);
  // One sixteenth of 65 GiB would be 4160 MB, so this is held at 4096, the value 64 GiB reaches
  // exactly.
  EXPECT_EQ(PgSizing::compute({8 * GiB, 65 * GiB, 0, false}).maxWalSizeMB, 4096u);
  EXPECT_EQ(PgSizing::compute({8 * GiB, 64 * GiB, 0, false}).maxWalSizeMB, 4096u);
  EXPECT_EQ(PgSizing::compute({8 * GiB, 32 * GiB, 0, false}).maxWalSizeMB, 2048u);
  // Sizes past one pebibyte count as one pebibyte.
  auto capped = PgSizing::compute({256 * GiB, PgSizing::ceiling, PgSizing::ceiling, false});
  // The whole settings value is compared, so no field may let a size beyond the ceiling through.
  EXPECT_EQ(PgSizing::compute({256 * GiB, UINT64_MAX, UINT64_MAX, false}), capped);
  // The effective cache never passes three quarters of the memory.
  auto big = PgSizing::compute({16 * GiB, 0, 100 * GiB, false});
  // Three quarters of 16 GiB is 12288 MB, above the 8192 MB that half the memory would give, so a
  // large vector index raises this setting up to that limit.
  EXPECT_EQ(big.effectiveCacheSizeMB, 3 * (16 * GiB / 4) / MiB);
}

TEST(PgSizingPlan, UnknownMemoryUsesTheFallback) {
  // Without a memory size the good library measurement is not used, and inputs stays empty.
  auto p = PgSizing::plan(std::nullopt, PgSizing::Measurement::measured(GiB), PgSizing::RecordRead::absent(), kSizingNow);
  EXPECT_FALSE(p.inputs);
  EXPECT_TRUE(p.notes.empty());
  EXPECT_EQ(p.settings.effectiveCacheSizeMB, 4096u);
  // The fallback differs from compute on 8 GiB with an empty library: maintenance_work_mem is
  // 256MB here and 512MB there.
  EXPECT_EQ(p.summary(),
            "postgres given the fixed fallback settings because hw.memsize could not be read (taken as 8 GB): "
            "shared_buffers 128MB, effective_cache_size 4096MB, work_mem 16MB, maintenance_work_mem 256MB, "
            "max_wal_size 1024MB, max_connections 40; sizing formula 1");
}

TEST(PgSizingPlan, FirstStartEstimatesTheVectorIndex) {
  auto p = PgSizing::plan(8 * GiB, PgSizing::Measurement::measured(10 * GiB), PgSizing::RecordRead::absent(), kSizingNow);
  ASSERT_TRUE(p.inputs);
  EXPECT_FALSE(p.fallbackReason);
  EXPECT_EQ(p.inputs->vectorIndexBytes, 644245094u);  // 6% of 10 GiB, truncated
  EXPECT_FALSE(p.inputs->vectorMeasured);
  // An estimate on a first start is normal, so it shows in the summary but adds no note.
  EXPECT_TRUE(p.notes.empty());
  // GB in the summary means GiB: 8 * GiB prints as 8.0, and 644245094 bytes print as 0.6.
  EXPECT_EQ(p.summary(),
            "postgres sized for RAM 8.0 GB, library 10.0 GB, vector index 0.6 GB (estimated as 6% of the library): "
            "shared_buffers 256MB, effective_cache_size 4096MB, work_mem 32MB, maintenance_work_mem 512MB, "
            "max_wal_size 1024MB, max_connections 40; sizing formula 1");
}

TEST(PgSizingPlan, FailedWalkFallsBackToTheRecordedSize) {
  auto failed = PgSizing::Measurement::failed("more than 200000 entries");

  // A recorded size without a time is still used; only the wording of the note changes.
  auto noTime = PgSizing::plan(16 * GiB, failed, PgSizing::RecordRead::valid(recordWith(5 * GiB, std::nullopt)), kSizingNow);
  ASSERT_TRUE(noTime.inputs);
  EXPECT_EQ(noTime.inputs->libraryBytes, 5 * GiB);
  ASSERT_EQ(noTime.notes.size(), 1u);
  EXPECT_EQ(noTime.notes[0],
            "the data directory was not measured (more than 200000 entries); using the size recorded at an unknown time");

  auto withTime = PgSizing::plan(16 * GiB, failed,
                                 PgSizing::RecordRead::valid(recordWith(5 * GiB, "2026-01-30T10:00:00Z")), kSizingNow);
  ASSERT_EQ(withTime.notes.size(), 1u);
  EXPECT_EQ(withTime.notes[0],
            "the data directory was not measured (more than 200000 entries); using the size recorded at "
            "2026-01-30T10:00:00Z");
  // Notes go in parentheses between the settings and the formula version.
  EXPECT_NE(withTime.summary().find(" (the data directory was not measured (more than 200000 entries); using the "
                                    "size recorded at 2026-01-30T10:00:00Z); sizing formula 1"),
            std::string::npos)
      << withTime.summary();

  // With neither a measurement nor a record there is no library size to compute from. The walk's
  // error then moves into the fallback reason and is not repeated as a note.
  auto nothing = PgSizing::plan(16 * GiB, failed, PgSizing::RecordRead::absent(), kSizingNow);
  EXPECT_FALSE(nothing.inputs);
  EXPECT_EQ(nothing.fallbackReason,
            "the data directory was not measured (more than 200000 entries) and no earlier size is recorded");
  EXPECT_EQ(nothing.settings.effectiveCacheSizeMB, 8192u);  // half the memory
  EXPECT_TRUE(nothing.notes.empty());
}

TEST(PgSizingPlan, UnusableRecordUsesTheFallback) {
  // An invalid record forces the fallback although the library was measured, whereas an absent
  // record does not.
  auto p = PgSizing::plan(3 * GiB, PgSizing::Measurement::measured(GiB),
                          PgSizing::RecordRead::invalid("pg-sizing.json is not a sizing record"), kSizingNow);
  EXPECT_FALSE(p.inputs);
  EXPECT_EQ(p.fallbackReason, "the sizing record is unusable: pg-sizing.json is not a sizing record");
  EXPECT_EQ(p.settings, PgSizing::fallbackSettings(3 * GiB));
  // The memory is known here, so the cache is half of 3 GiB, not half of the assumed 8 GB.
  EXPECT_EQ(p.settings.effectiveCacheSizeMB, 1536u);
  EXPECT_EQ(PgSizing::fallbackSettings(1).effectiveCacheSizeMB, 1u);
}

TEST(PgSizingPlan, RecordedVectorSizeIsUsedForThirtyDays) {
  // 30 days of 86400 seconds each.
  const double thirtyDays = 2592000;
  struct Case {
    const char* name;
    std::optional<std::string> at;
    bool used;
  };
  // The limit is inclusive, and a time in the future counts as recent. A missing time, an
  // unreadable one and one with fractional seconds are all treated as too old, with the same note.
  const Case cases[] = {
      {"exactly 30 days", PgSizing::isoDate(kSizingNow - thirtyDays), true},
      {"one second more", PgSizing::isoDate(kSizingNow - thirtyDays - 1), false},
      {"in the future", PgSizing::isoDate(kSizingNow + 3600), true},
      {"no time", std::nullopt, false},
      {"unreadable time", std::string("yesterday"), false},
      {"fractional time", std::string("2026-01-31T09:00:00.5Z"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = recordWith(10 * GiB, "2026-01-31T09:00:00Z", 3 * GiB, c.at);
    auto p = PgSizing::plan(64 * GiB, PgSizing::Measurement::measured(10 * GiB), PgSizing::RecordRead::valid(rec), kSizingNow);
    ASSERT_TRUE(p.inputs);
    EXPECT_EQ(p.inputs->vectorMeasured, c.used);
    if (c.used) {
      EXPECT_EQ(p.inputs->vectorIndexBytes, 3 * GiB);
      EXPECT_TRUE(p.notes.empty());
      EXPECT_NE(p.summary().find("vector index 3.0 GB (measured): "), std::string::npos) << p.summary();
    } else {
      // A rejected size gives way to the estimate of 6% of the 10 GiB library, not to the recorded
      // 3 GiB.
      EXPECT_EQ(p.inputs->vectorIndexBytes, 644245094u);
      EXPECT_EQ(p.notes, std::vector<std::string>{"the recorded vector index size is over 30 days old"});
    }
  }
  // A record without a vector size adds no note.
  auto p = PgSizing::plan(64 * GiB, PgSizing::Measurement::measured(GiB),
                          PgSizing::RecordRead::valid(recordWith(GiB, "2026-01-31T09:00:00Z")), kSizingNow);
  EXPECT_TRUE(p.notes.empty());
}

TEST(PgSizingPlan, NotesKeepTheWalkNoteFirst) {
  // The library time is 30 days, 9 hours and 5 minutes before the test's current time and is still
  // used, so the age limit applied to the vector size does not apply to it.
  auto rec = recordWith(10 * GiB, "2026-01-01T00:00:00Z", GiB, "2025-01-01T00:00:00Z");
  auto p = PgSizing::plan(64 * GiB, PgSizing::Measurement::failed("the walk passed its deadline"),
                          PgSizing::RecordRead::valid(rec), kSizingNow);
  // Both problems leave a note, and the summary joins them with a semicolon in this order.
  ASSERT_EQ(p.notes.size(), 2u);
  EXPECT_EQ(p.notes[1], "the recorded vector index size is over 30 days old");
  EXPECT_NE(p.summary().find("2026-01-01T00:00:00Z; the recorded vector index size is over 30 days old); sizing "
                             "formula 1"),
            std::string::npos)
      << p.summary();
}

TEST(PgSizingLines, ConfLines) {
  auto s = PgSizing::compute({8 * GiB, 0, 0, false});
  // Lines are separated by newlines with none after the last, so a caller that appends more text
  // must add its own.
  EXPECT_EQ(PgSizing::confLines(s),
            "shared_buffers = 128MB\n"
            "effective_cache_size = 4096MB\n"
            "work_mem = 16MB\n"
            "maintenance_work_mem = 512MB\n"
            "autovacuum_work_mem = 256MB\n"
            "random_page_cost = 1.1\n"
            "max_wal_size = 1024MB\n"
            "wal_compression = lz4\n"
            "max_connections = 40");
}

TEST(PgSizingLines, StabilityLinesFollowThePreloads) {
  const std::string fixed =
      "default_toast_compression = lz4\n"
      "checkpoint_timeout = 15min\n"
      "checkpoint_completion_target = 0.9\n"
      "track_io_timing = on\n"
      "log_lock_waits = on\n"
      "log_min_duration_statement = -1\n"
      "log_error_verbosity = terse\n"
      "log_min_messages = log\n";
  // The preload line is written even for an empty list, as an empty quoted value.
  EXPECT_EQ(PgSizing::stabilityLines({}), fixed + "shared_preload_libraries = ''");
  EXPECT_EQ(PgSizing::stabilityLines({"pg_prewarm"}),
            fixed + "shared_preload_libraries = 'pg_prewarm'\npg_prewarm.autoprewarm = on");
  // Names are joined by a comma without a space, and each extension's own settings follow in the
  // order of the list.
  EXPECT_EQ(PgSizing::stabilityLines({"pg_prewarm", "pg_stat_statements"}),
            fixed +
                "shared_preload_libraries = 'pg_prewarm,pg_stat_statements'\n"
                "pg_prewarm.autoprewarm = on\n"
                "pg_stat_statements.max = 2000\n"
                "pg_stat_statements.track = top\n"
                "pg_stat_statements.track_utility = off\n"
                "pg_stat_statements.save = on");
  // Settings of an extension that is not preloaded must not appear.
  EXPECT_EQ(PgSizing::stabilityLines({"pg_stat_statements"}).find("pg_prewarm."), std::string::npos);
}
