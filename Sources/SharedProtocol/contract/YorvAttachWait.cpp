/*
 * Reads the uptime clock and computes the doubling, capped pause between database checks.
 */
#include "YorvAttachWait.hpp"

#include "System.hpp"

#include <algorithm>
#include <cmath>

namespace yorv {

double YorvAttachWait::monotonicSeconds() { return platform::uptimeSeconds(); }

double YorvAttachWait::delay(std::int64_t afterCheck) {
  std::int64_t m = afterCheck > 1 ? afterCheck : 1;
  // Bounds the exponent for huge counts. Check 4 gives 2 * 8 = 16; check 5 gives 32, cut to 30.
  m = std::min<std::int64_t>(m, 11);
  double d = 2.0 * std::pow(2.0, static_cast<double>(m - 1));
  return d > maxDelay ? maxDelay : d;
}

}  // namespace yorv
