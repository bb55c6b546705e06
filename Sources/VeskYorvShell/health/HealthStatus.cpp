/*
 * Maps a health status to its report word and back through one table indexed by the enum's value,
 * so both must keep the same order.
 */
#include "HealthStatus.hpp"

#include <array>

namespace shell {

namespace {
constexpr std::array<std::string_view, 4> kNames = {"red", "unknown", "yellow", "green"};
}

std::string_view rawValue(HealthStatus status) { return kNames[static_cast<std::size_t>(status)]; }

std::optional<HealthStatus> healthStatus(std::string_view raw) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == raw) return static_cast<HealthStatus>(i);
  return std::nullopt;
}

}  // namespace shell
