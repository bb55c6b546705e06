// The status words of the web process's health report, in their significant
// order: red first (the sort order of lanes and the order comparisons use).
#pragma once
#include <optional>
#include <string_view>

namespace shell {

enum class HealthStatus { red, unknown, yellow, green };

std::string_view rawValue(HealthStatus status);
std::optional<HealthStatus> healthStatus(std::string_view raw);

}  // namespace shell
