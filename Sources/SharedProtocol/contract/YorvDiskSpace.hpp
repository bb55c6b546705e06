// Free space on the volume that holds a path, the two thresholds that
// decisions use, and byte amounts as the user reads them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace yorv {

struct YorvDiskSpace {
  struct Measured {
    std::int64_t free = 0;  // bytes, never negative
    std::string path;
    bool operator==(const Measured&) const = default;
  };
  struct Unknown {
    std::string reason;  // why nothing could be measured
    bool operator==(const Unknown&) const = default;
  };
  using Reading = std::variant<Measured, Unknown>;

  // Decimal, not binary: below lowBytes a volume counts as low.
  static constexpr std::int64_t lowBytes = 2'000'000'000;
  static constexpr std::int64_t wantedBytes = 5'000'000'000;

  // Space available to unprivileged users on the volume holding `path`.
  static Reading read(const std::string& path);
  // Blocks available × block size, saturating at the largest signed 64-bit
  // count instead of wrapping.
  static std::int64_t freeBytes(std::uint64_t blocksAvailable, std::uint64_t blockSize);
  // The free byte count of a measured reading below lowBytes.
  static std::optional<std::int64_t> lowFree(const std::optional<Reading>& reading);
  // Bytes still missing to reach wantedBytes.
  static std::int64_t needed(std::int64_t free);
  // "1.3 GB": decimal gigabytes rounded up to the next tenth.
  static std::string gigabytes(std::int64_t bytes);
  // One line for logs and the diagnostics report.
  static std::string describe(const std::optional<Reading>& reading);
};

}  // namespace yorv
