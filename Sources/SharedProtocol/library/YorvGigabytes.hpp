// Byte amounts as the user sees them: decimal gigabytes, rounded up to the
// next tenth, "%.1f GB" (1 byte reads 0.1 GB, 1,500,000,000 bytes 1.5 GB,
// 0 bytes 0.0 GB). Negative counts read as 0.
#pragma once
#include "YorvFormat.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

namespace yorv {

inline std::string gigabytes(std::int64_t bytes) {
  // Tenths of a gigabyte, rounded up, in integers so that no byte is lost to
  // floating-point rounding on large counts.
  const std::int64_t b = std::max<std::int64_t>(bytes, 0);
  const std::int64_t tenths = b / 100'000'000 + (b % 100'000'000 != 0 ? 1 : 0);
  return formatDouble("%.1f GB", static_cast<double>(tenths) / 10.0);
}

// A size a person reads at a glance, in decimal units: "512 bytes",
// "42.7 MB", "1.5 GB" (to the nearest tenth of the largest unit that is at
// least one). Negative counts read as 0 bytes.
inline std::string byteSize(std::int64_t bytes) {
  const std::int64_t b = std::max<std::int64_t>(bytes, 0);
  if (b < 1000) return std::to_string(b) + (b == 1 ? " byte" : " bytes");
  constexpr const char* units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(b) / 1000.0;
  std::size_t unit = 0;
  // 999.95 kB would read "1000.0 kB": it is shown in the next unit.
  while (value >= 999.95 && unit + 1 < std::size(units)) {
    value /= 1000.0;
    ++unit;
  }
  return formatDouble("%.1f ", value) + units[unit];
}

}  // namespace yorv
