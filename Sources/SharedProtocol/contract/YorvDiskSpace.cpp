/*
 * Measures free space for a path and turns the byte count into decisions and text. A reading holds
 * either a measurement or the reason there is none, and the functions that take a reading also
 * accept its absence. Byte counts are clamped to the signed 64-bit range before anything compares
 * or prints them.
 */
#include "YorvDiskSpace.hpp"

#include "System.hpp"

#include <limits>

namespace yorv {

YorvDiskSpace::Reading YorvDiskSpace::read(const std::string& path) {
  auto space = platform::diskSpaceOrReason(path);
  if (!space) return Unknown{"could not measure free space under " + path + ": " + space.error()};
  return Measured{freeBytes(space->blocksAvailable, space->blockSize), path};
}

std::int64_t YorvDiskSpace::freeBytes(std::uint64_t blocksAvailable, std::uint64_t blockSize) {
  // Saturates rather than wraps, so a huge volume never reads as nearly empty.
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The block count is clamped first and the product again below, since a clamped count times a
  // block size above one can still pass the signed limit.
  std::uint64_t bytes = platform::saturatingMultiply(blocksAvailable > most ? most : blocksAvailable, blockSize);
  return static_cast<std::int64_t>(bytes > most ? most : bytes);
}

std::optional<std::int64_t> YorvDiskSpace::lowFree(const std::optional<Reading>& reading) {
  if (!reading) return std::nullopt;
  const auto* m = std::get_if<Measured>(&*reading);
  // Exactly 2,000,000,000 bytes free is not low.
  if (!m || m->free >= lowBytes) return std::nullopt;
  return m->free;
}

std::int64_t YorvDiskSpace::needed(std::int64_t free) { return free <= wantedBytes ? wantedBytes - free : 0; }

std::string YorvDiskSpace::gigabytes(std::int64_t bytes) {
  if (bytes < 0) bytes = 0;
  constexpr std::int64_t tenth = 100'000'000;
  // Adding one for a remainder rounds up without overflowing near the maximum: 1,250,000,000 gives
  // 12 + 1 = 13 tenths, "1.3 GB".
  const std::int64_t tenths = bytes / tenth + (bytes % tenth != 0 ? 1 : 0);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GB";
}

std::string YorvDiskSpace::describe(const std::optional<Reading>& reading) {
  if (!reading) return "not measured";
  if (const auto* u = std::get_if<Unknown>(&*reading)) return "unknown \u2014 " + u->reason;
  const auto& m = std::get<Measured>(*reading);
  std::string line = gigabytes(m.free) + " free under " + m.path;
  // Compares the bytes, not the rounded text, so 1,950,000,000 reads "2.0 GB" and is still marked
  // low.
  if (m.free < lowBytes) line += " \u2014 low";
  return line;
}

}  // namespace yorv
