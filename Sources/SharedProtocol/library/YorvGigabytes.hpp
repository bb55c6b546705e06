// Byte amounts as the user sees them: decimal gigabytes, rounded up to the
// next tenth, "%.1f GB" (1 byte reads 0.1 GB, 1,500,000,000 bytes 1.5 GB,
// 0 bytes 0.0 GB). Negative counts read as 0.
#pragma once
#include "YorvFormat.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace yorv {

inline std::string gigabytes(std::int64_t bytes) {
  // Tenths of a gigabyte, rounded up, in integers so that no byte is lost to
  // floating-point rounding on large counts.
  const std::int64_t b = std::max<std::int64_t>(bytes, 0);
  const std::int64_t tenths = b / 100'000'000 + (b % 100'000'000 != 0 ? 1 : 0);
  return formatDouble("%.1f GB", static_cast<double>(tenths) / 10.0);
}

}  // namespace yorv
