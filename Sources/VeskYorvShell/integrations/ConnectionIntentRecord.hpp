// This computer's identity, as the app home's `.machine_key` holds it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct ConnectionIntentRecord {
  // The bytes as UTF-8 (invalid sequences repaired) without surrounding white
  // space, when that is a well-formed UUID (returned as written); nothing when
  // absent, longer than 4,096 bytes or not a UUID.
  static std::optional<std::string> machineKey(const std::optional<std::string>& bytes);
};

}  // namespace shell
