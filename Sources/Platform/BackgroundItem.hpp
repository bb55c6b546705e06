// The background-item service's status codes on Linux, where the helper is a
// pair of systemd user units (socket and service) under
// "${XDG_CONFIG_HOME:-~/.config}/systemd/user/".
#pragma once
#include <cstdint>
#include <optional>
#include <string>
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

namespace platform {

// What the user service manager said to GetUnitFileState for the helper's
// service unit.
struct UnitFileStateReply {
  bool busConnected = false;            // the session bus could be reached
  std::optional<std::string> state;     // the answer, when there was one
  std::string errorName;                // the D-Bus error's name otherwise
  bool bundleCanRegister = false;       // this copy carries the units' templates and the helper
};

struct BackgroundItemReading {
  std::int64_t raw = 3;
  bool managerAnswered = false;
};

// Whether a D-Bus error from a call to the manager means that no user service
// manager is on the bus: no one owns its name (ServiceUnknown) or the bus
// could not start one (org.freedesktop.DBus.Error.Spawn.*). That stays so
// until the name gets an owner. A time-out (NoReply) or any other error says
// nothing of the kind.
bool noManagerOnBus(std::string_view errorName);

// "enabled" 1, "disabled" or "masked" 0 (the state table above); no unit file
// 0 when this copy could register one, else 3; no bus, no such service on it,
// a failed activation or no reply: 3 with no manager; any other error -1.
BackgroundItemReading backgroundItemStatus(const UnitFileStateReply& reply);

}  // namespace platform
