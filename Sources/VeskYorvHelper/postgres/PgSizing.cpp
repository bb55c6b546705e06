/*
 * Turns the machine's memory and the library's size into PostgreSQL memory and WAL settings, and
 * prints them as settings lines and as a log sentence. plan() picks the facts, preferring a fresh
 * measurement to a recorded one, and passes them to compute(); when a needed fact is missing it
 * uses fixed settings and keeps the reason. Inputs are in bytes and results in whole MiB, which is
 * what PostgreSQL means by MB. The clock and the measurements are passed in, so equal arguments
 * give an equal plan.
 */
#include "postgres/PgSizing.hpp"

#include "YorvFormat.hpp"
#include "postgres/PgText.hpp"

#include <algorithm>
#include <cmath>

namespace helper {

namespace {

// Needs lo to be no greater than hi; otherwise hi is returned.
std::uint64_t clampU(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return std::min(std::max(v, lo), hi); }

// Sticks at the largest value on overflow, so a huge input cannot wrap round to a tiny setting.
std::uint64_t saturatingMul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return UINT64_MAX;
  return r;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return UINT64_MAX;
  return r;
}

std::string gb(std::uint64_t bytes) {
  return yorv::formatDouble("%.1f", static_cast<double>(bytes) / static_cast<double>(PgSizing::GiB)) + " GB";
}

// 6% of the (capped) library size, truncated.
std::uint64_t vectorEstimate(std::uint64_t libraryBytes) {
  double v = static_cast<double>(std::min(libraryBytes, PgSizing::ceiling)) * 0.06;
  return static_cast<std::uint64_t>(std::trunc(v));
}

}  // namespace

// With 16 GiB of memory, a 10 GiB library and a 1.5 GiB vector index this gives shared buffers
// 640, effective cache 8192, work memory 32, maintenance memory 1024 and WAL 1024, all in MiB.
PgSizing::Settings PgSizing::compute(const Inputs& in) {
  const std::uint64_t R = in.ramBytes;
  const std::uint64_t L = std::min(in.libraryBytes, ceiling);
  const std::uint64_t V = std::min(in.vectorIndexBytes, ceiling);
  Settings s;

  // Shared buffers grow with a third of the vector index but stay within a sixteenth of memory,
  // except that the 128 MiB floor wins on machines under 2 GiB.
  std::uint64_t sb = std::min(R / 16, 128 * MiB + V / 3);
  sb = clampU(sb, 128 * MiB, 2 * GiB);
  // Rounds down to a multiple of 128 MiB: a 1 GiB index gives about 469, which becomes 384. The
  // clamp before it keeps the result from reaching zero.
  sb = sb / (128 * MiB) * (128 * MiB);
  s.sharedBuffersMB = sb / MiB;

  // Starts from half the memory, or more for a large index, and is capped at three quarters. With
  // 8 GiB of memory and a 3 GiB index, 512 + 6144 = 6656 is cut to 6144. Doubling V cannot
  // overflow because V was capped first.
  std::uint64_t cache = std::max(R / 2, saturatingAdd(sb, 2 * V));
  cache = std::min(cache, saturatingMul(3, R / 4));
  s.effectiveCacheSizeMB = std::max<std::uint64_t>(cache / MiB, 1);

  s.workMemMB = L <= 4 * GiB ? 16 : 32;
  s.maintenanceWorkMemMB = clampU(R / 16, 256 * MiB, 2 * GiB) / MiB;
  s.autovacuumWorkMemMB = 256;
  // Libraries up to 16 GiB get 1024, 32 GiB gives 2048, and 64 GiB or more gives 4096.
  s.maxWalSizeMB = clampU(L / 16, 1 * GiB, 4 * GiB) / MiB;
  return s;
}

PgSizing::Settings PgSizing::fallbackSettings(std::optional<std::uint64_t> ramBytes) {
  Settings s;
  s.sharedBuffersMB = 128;
  s.workMemMB = 16;
  s.maintenanceWorkMemMB = 256;
  s.autovacuumWorkMemMB = 256;
  s.maxWalSizeMB = 1024;
  // Dividing by 2 MiB gives half the memory in MiB: 16 GiB becomes 8192. The floor of 1 avoids a
  // zero setting.
  s.effectiveCacheSizeMB = ramBytes ? std::max<std::uint64_t>(*ramBytes / (2 * MiB), 1) : 4096;
  return s;
}

// Checks come in order: memory, then the record, then the library size. An invalid record forces
// the fallback even if the walk succeeded, while an absent one is normal and only removes the
// recorded values as a substitute.
PgSizing::Plan PgSizing::plan(std::optional<std::uint64_t> ramBytes, const Measurement& walk,
                              const RecordRead& record, double now) {
  auto fallback = [&](std::optional<std::uint64_t> ram, std::string reason) {
    Plan p;
    p.settings = fallbackSettings(ram);
    p.fallbackReason = std::move(reason);
    return p;
  };
  if (!ramBytes) return fallback(std::nullopt, "hw.memsize could not be read (taken as 8 GB)");
  if (record.kind == RecordRead::Kind::invalid)
    return fallback(ramBytes, "the sizing record is unusable: " + record.reason);

  std::optional<Record> recorded;
  if (record.kind == RecordRead::Kind::valid) recorded = record.record;

  std::vector<std::string> notes;
  std::uint64_t library = 0;
  // A successful walk wins over the record; the recorded size serves only when the walk failed,
  // and a note says so.
  if (walk.kind == Measurement::Kind::measured) {
    library = walk.bytes;
  } else if (recorded && recorded->libraryBytes) {
    library = *recorded->libraryBytes;
    notes.push_back("the data directory was not measured (" + walk.reason + "); using the size recorded at " +
                    recorded->libraryMeasuredAt.value_or("an unknown time"));
  } else {
    return fallback(ramBytes, "the data directory was not measured (" + walk.reason +
                                  ") and no earlier size is recorded");
  }

  std::uint64_t vector = 0;
  bool measured = false;
  if (recorded && recorded->vectorIndexBytes && recorded->vectorMeasuredAt) {
    // The recorded index size counts only with a readable date, and an age of exactly 30 days is
    // still accepted.
    if (auto at = readISODate(*recorded->vectorMeasuredAt); at && now - *at <= vectorFreshness) {
      vector = *recorded->vectorIndexBytes;
      measured = true;
    }
  }
  if (!measured) {
    // Without a usable measurement, a 100 GiB library is taken to have a 6 GiB index.
    vector = vectorEstimate(library);
    if (recorded && recorded->vectorIndexBytes) notes.push_back("the recorded vector index size is over 30 days old");
  }

  Plan p;
  p.inputs = Inputs{*ramBytes, library, vector, measured};
  p.settings = compute(*p.inputs);
  p.notes = std::move(notes);
  return p;
}

std::string PgSizing::Plan::summary() const {
  const auto& s = settings;
  std::string S = "shared_buffers " + std::to_string(s.sharedBuffersMB) + "MB, effective_cache_size " +
                  std::to_string(s.effectiveCacheSizeMB) + "MB, work_mem " + std::to_string(s.workMemMB) +
                  "MB, maintenance_work_mem " + std::to_string(s.maintenanceWorkMemMB) + "MB, max_wal_size " +
                  std::to_string(s.maxWalSizeMB) + "MB, max_connections " + std::to_string(s.maxConnections);
  std::string N = notes.empty() ? "" : " (" + pgtext::join(notes, "; ") + ")";
  std::string T = N + "; sizing formula " + std::to_string(formulaVersion);
  // Inputs are present only when the formula ran, so they decide which of the two sentences is
  // written.
  if (inputs) {
    return "postgres sized for RAM " + gb(inputs->ramBytes) + ", library " + gb(inputs->libraryBytes) +
           ", vector index " + gb(inputs->vectorIndexBytes) + " (" +
           (inputs->vectorMeasured ? "measured" : "estimated as 6% of the library") + "): " + S + T;
  }
  return "postgres given the fixed fallback settings because " +
         fallbackReason.value_or("a sizing fact could not be read") + ": " + S + T;
}

// The last line has no newline; PgConf::managedFileText adds it.
std::string PgSizing::confLines(const Settings& s) {
  return "shared_buffers = " + std::to_string(s.sharedBuffersMB) + "MB\n" +
         "effective_cache_size = " + std::to_string(s.effectiveCacheSizeMB) + "MB\n" +
         "work_mem = " + std::to_string(s.workMemMB) + "MB\n" +
         "maintenance_work_mem = " + std::to_string(s.maintenanceWorkMemMB) + "MB\n" +
         "autovacuum_work_mem = " + std::to_string(s.autovacuumWorkMemMB) + "MB\n" +
         "random_page_cost = " + s.randomPageCost + "\n" +
         "max_wal_size = " + std::to_string(s.maxWalSizeMB) + "MB\n" +
         "wal_compression = " + s.walCompression + "\n" +
         "max_connections = " + std::to_string(s.maxConnections);
}

std::string PgSizing::stabilityLines(const std::vector<std::string>& preloads) {
  std::vector<std::string> lines = {
      "default_toast_compression = lz4",
      "checkpoint_timeout = 15min",
      "checkpoint_completion_target = 0.9",
      "track_io_timing = on",
      "log_lock_waits = on",
      "log_min_duration_statement = -1",
      "log_error_verbosity = terse",
      "log_min_messages = log",
      "shared_preload_libraries = '" + pgtext::join(preloads, ",") + "'",
  };
  // Module settings are written only for modules that are in the preload list. With an empty list,
  // shared_preload_libraries is an empty text and nothing is preloaded.
  auto has = [&](const char* m) { return std::find(preloads.begin(), preloads.end(), m) != preloads.end(); };
  if (has("pg_prewarm")) lines.push_back("pg_prewarm.autoprewarm = on");
  if (has("pg_stat_statements")) {
    lines.push_back("pg_stat_statements.max = 2000");
    lines.push_back("pg_stat_statements.track = top");
    lines.push_back("pg_stat_statements.track_utility = off");
    lines.push_back("pg_stat_statements.save = on");
  }
  return pgtext::join(lines, "\n");
}

std::string PgSizing::isoDate(double unixSeconds) { return yorv::iso8601(unixSeconds); }

std::optional<double> PgSizing::readISODate(std::string_view text) {
  // Any dot is refused before parsing, so a fraction of a second is turned away whatever the
  // parser accepts.
  if (text.find('.') != std::string_view::npos) return std::nullopt;
  return yorv::parseISO8601(text);
}

}  // namespace helper
