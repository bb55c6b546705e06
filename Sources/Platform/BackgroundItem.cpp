/*
 * Turns a unit file state, or the D-Bus error that came in its place, into a status code. The
 * overload for a whole reply looks at the bus first, then the state, then the error's name, and
 * leaves a state to the string overload.
 */
#include "BackgroundItem.hpp"

namespace platform {

std::int64_t backgroundItemStatus(std::optional<std::string_view> unitFileState) {
  if (!unitFileState) return 3;
  const std::string_view s = *unitFileState;
  if (s == "enabled" || s == "enabled-runtime") return 1;
  if (s == "disabled" || s == "masked" || s == "masked-runtime") return 0;
  return -1;
}

}  // namespace platform

namespace platform {

bool noManagerOnBus(std::string_view errorName) {
  return errorName == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         errorName.starts_with("org.freedesktop.DBus.Error.Spawn.");
}

BackgroundItemReading backgroundItemStatus(const UnitFileStateReply& reply) {
  if (!reply.busConnected) return {3, false};
  if (reply.state) return {backgroundItemStatus(std::optional<std::string_view>(*reply.state)), true};
  const std::string& e = reply.errorName;
  if (noManagerOnBus(e) || e == "org.freedesktop.DBus.Error.NoReply") return {3, false};
  // The manager did answer here, which tells this 3 from the one above.
  if (e == "org.freedesktop.DBus.Error.FileNotFound") return {reply.bundleCanRegister ? 0 : 3, true};
  return {-1, true};
}

}  // namespace platform
