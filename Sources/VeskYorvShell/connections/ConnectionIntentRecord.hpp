// The user's per-client choices (Not now, enabled) in
// `state/connection-intent.json`, one per machine, client and configuration
// file, and this computer's identity as the app home's `.machine_key` holds it.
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

  // The file with this machine's choice for the client and file replaced (a
  // damaged file starts empty; other machines' entries stay), sorted by client
  // and configuration path; nothing when it cannot be written down.
  static std::optional<std::string> merge(const std::optional<std::string>& existing, const std::string& machineKey,
                                          const std::string& client, const std::string& configPath,
                                          const std::string& intent, const std::string& at);
};

}  // namespace shell
