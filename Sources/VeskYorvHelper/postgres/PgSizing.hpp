// Sizing the managed PostgreSQL server for this machine and this library, and
// the two records a start leaves behind (run/pg-sizing.json, run/pg-preload.json).
#pragma once
#include "YorvCoder.hpp"
#include "core/YorvError.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace helper {

struct PgSizing {
  static constexpr std::uint64_t MiB = 1048576;
  static constexpr std::uint64_t GiB = 1073741824;
  // Library and vector sizes above one pebibyte are taken as one pebibyte.
  static constexpr std::uint64_t ceiling = std::uint64_t{1} << 50;
  static constexpr int formulaVersion = 1;
  // A recorded vector index size is used for 30 days.
  static constexpr double vectorFreshness = 2592000;

  static constexpr const char* wantedPreloads[] = {"pg_prewarm", "pg_stat_statements"};
  static constexpr const char* vectorIndexes[] = {"idx_entries_mrl_hnsw", "idx_entries_embedding_hnsw"};
  static constexpr char fieldSeparator = '\x1f';
  static constexpr const char* dropReason = "the server could not load it at this start; see logs/postgres.log";

  // ------------------------------------------------------------ the formula
  struct Inputs {
    std::uint64_t ramBytes = 0;
    std::uint64_t libraryBytes = 0;
    std::uint64_t vectorIndexBytes = 0;
    bool vectorMeasured = false;
    bool operator==(const Inputs&) const = default;
  };

  struct Settings {
    std::uint64_t sharedBuffersMB = 0;
    std::uint64_t effectiveCacheSizeMB = 0;
    std::uint64_t workMemMB = 0;
    std::uint64_t maintenanceWorkMemMB = 0;
    std::uint64_t autovacuumWorkMemMB = 0;
    std::uint64_t maxWalSizeMB = 0;
    std::string randomPageCost = "1.1";
    std::string walCompression = "lz4";
    int maxConnections = 40;
    bool operator==(const Settings&) const = default;
  };

  struct Plan {
    Settings settings;
    std::optional<Inputs> inputs;               // absent on the fixed fallback
    std::optional<std::string> fallbackReason;  // present exactly on the fallback
    std::vector<std::string> notes;
    // The log line describing this plan.
    std::string summary() const;
  };

  // The outcome of measuring a directory.
  struct Measurement {
    enum class Kind { measured, failed };
    Kind kind = Kind::failed;
    std::uint64_t bytes = 0;  // measured
    std::string reason;       // failed
    static Measurement measured(std::uint64_t b) { return {Kind::measured, b, {}}; }
    static Measurement failed(std::string r) { return {Kind::failed, 0, std::move(r)}; }
    bool operator==(const Measurement&) const = default;
  };

  // ------------------------------------------------------------ the records
  // run/pg-sizing.json; every field optional, absent ones are left out.
  struct Record {
    std::optional<std::uint64_t> vectorIndexBytes;
    std::optional<std::string> vectorIndex;
    std::optional<std::string> vectorMeasuredAt;
    std::optional<std::uint64_t> libraryBytes;
    std::optional<std::string> libraryMeasuredAt;
    std::optional<int> formulaVersion;

    template <class IO>
    void fields(IO& io) {
      io("vector_index_bytes", vectorIndexBytes);
      io("vector_index", vectorIndex);
      io("vector_measured_at", vectorMeasuredAt);
      io("library_bytes", libraryBytes);
      io("library_measured_at", libraryMeasuredAt);
      io("formula_version", formulaVersion);
    }
    bool operator==(const Record&) const = default;
  };

  struct RecordRead {
    enum class Kind { valid, invalid, absent };
    Kind kind = Kind::absent;
    Record record;       // valid
    std::string reason;  // invalid
    static RecordRead valid(Record r) { return {Kind::valid, std::move(r), {}}; }
    static RecordRead invalid(std::string why) { return {Kind::invalid, {}, std::move(why)}; }
    static RecordRead absent() { return {}; }
  };

  // The answer of the vector index probe.
  struct VectorProbe {
    enum class Kind { measured, failed, none };
    Kind kind = Kind::none;
    std::string index;       // measured
    std::uint64_t bytes = 0; // measured
    std::string reason;      // failed
    static VectorProbe measured(std::string index, std::uint64_t bytes) {
      return {Kind::measured, std::move(index), bytes, {}};
    }
    static VectorProbe failed(std::string why) { return {Kind::failed, {}, 0, std::move(why)}; }
    static VectorProbe none() { return {}; }
    bool operator==(const VectorProbe&) const = default;
  };

  struct PreloadDrop {
    std::string module;
    std::string reason;
    template <class IO>
    void fields(IO& io) {
      io("module", module);
      io("reason", reason);
    }
    bool operator==(const PreloadDrop&) const = default;
  };

  // run/pg-preload.json; every field present.
  struct PreloadRecord {
    std::vector<std::string> loaded;
    std::vector<PreloadDrop> dropped;
    std::vector<std::string> absent;
    std::string postmasterStart;
    std::string recordedAt;
    template <class IO>
    void fields(IO& io) {
      io("loaded", loaded);
      io("dropped", dropped);
      io("absent", absent);
      io("postmaster_start", postmasterStart);
      io("recorded_at", recordedAt);
    }
    bool operator==(const PreloadRecord&) const = default;
  };

  // ------------------------------------------------------------ sizing
  static Settings compute(const Inputs& inputs);
  // The fixed settings used when a sizing fact is missing; the effective
  // cache is half the memory, or 4096 MiB when the memory is unknown.
  static Settings fallbackSettings(std::optional<std::uint64_t> ramBytes);
  // `now` is wall time in seconds since 1970.
  static Plan plan(std::optional<std::uint64_t> ramBytes, const Measurement& walk, const RecordRead& record,
                   double now);
  static std::string confLines(const Settings& settings);
  static std::string stabilityLines(const std::vector<std::string>& preloads);

  // ------------------------------------------------------------ measuring
  using Walker = std::function<Measurement(const std::string& directory, double endTime, int entryCap,
                                           const std::function<bool()>& cancelled)>;
  // Runs `walker` on its own thread and answers within deadline + 0.5 s.
  // End times are on the boot-time clock (platform::uptimeSeconds).
  static Measurement directoryBytes(const std::string& directory, double deadline, int entryCap,
                                    const Walker& walker);
  // The walker the runtime passes: sums regular-file sizes, follows no links.
  static Measurement walk(const std::string& directory, double endTime, int entryCap,
                          const std::function<bool()>& cancelled);

  // ------------------------------------------------------------ memory
  // The memory this server may use: the smaller of the machine's physical
  // memory and the limit of the process's control group; nothing when the
  // machine's cannot be read.
  static std::optional<std::uint64_t> physicalMemory();
  using FileReader = std::function<std::optional<std::string>(const std::string& path)>;
  // The smallest memory limit on the path from the process's control group
  // (the text of /proc/self/cgroup) up to the hierarchy's root, in cgroup v2
  // (memory.max) and v1 (memory/.../memory.limit_in_bytes) layouts under
  // `mountRoot`; nothing when none is set.
  static std::optional<std::uint64_t> cgroupMemoryLimit(std::string_view procSelfCgroup, const FileReader& read,
                                                        const std::string& mountRoot = "/sys/fs/cgroup");

  // ------------------------------------------------------------ dates
  // Record dates: UTC to the second, "2026-01-31T09:05:00Z".
  static std::string isoDate(double unixSeconds);
  // Reads only that form (an offset instead of "Z" is accepted, a fraction is
  // not); nothing for any other text.
  static std::optional<double> readISODate(std::string_view text);

  // ------------------------------------------------------------ records
  static RecordRead readRecord(const std::string& path);
  static YorvResult<> writeRecord(const Record& record, const std::string& path);
  // Checks the size/time pairs of a decoded record; a sentence when implausible.
  static std::optional<std::string> implausibility(const Record& record);
  static Record nextRecord(const std::optional<Record>& previous, const VectorProbe& probe,
                           const Measurement& walk, double now);
  static VectorProbe parseVectorProbe(int status, std::string_view output);
  static std::expected<PreloadRecord, std::string> preloadRecord(int status, std::string_view output,
                                                                 const std::vector<PreloadDrop>& dropped,
                                                                 const std::vector<std::string>& absent,
                                                                 double now);
  static YorvResult<> writePreloadRecord(const PreloadRecord& record, const std::string& path);

  // ------------------------------------------------------------ preloads
  // The modules whose "<module>.so" is a regular file (not a link) in the
  // extension directory, in the given order.
  static std::vector<std::string> availablePreloads(const std::string& extensionDirectory,
                                                    const std::vector<std::string>& modules);
  // The module that the FATAL lines of the server's last start say could not
  // be loaded, when it is one of `preloads`.
  static std::optional<std::string> failedPreload(std::string_view lastStart,
                                                  const std::vector<std::string>& preloads);
};

}  // namespace helper

YORV_RECORD(helper::PgSizing::Record)
YORV_RECORD(helper::PgSizing::PreloadDrop)
YORV_RECORD(helper::PgSizing::PreloadRecord)
