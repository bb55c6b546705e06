// The background-item service's status codes on Linux, where the helper is a
// pair of systemd user units (socket and service) under
// "${XDG_CONFIG_HOME:-~/.config}/systemd/user/".
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// The status code for the unit file state that the user service manager
// reports (its GetUnitFileState answer):
//   0 not registered  "disabled", "masked", "masked-runtime"
//   1 enabled         "enabled", "enabled-runtime"
//   3 not found       no answer: no unit file, or no user service manager
//  -1                 any other state
// Approval is never required on Linux, so code 2 does not occur.
std::int64_t backgroundItemStatus(std::optional<std::string_view> unitFileState);

}  // namespace platform
