// The connection-notice record as a file and this computer's identity key,
// beside the agent-connection reading they are about (health/) and the
// local notifications that announce changes (queues/).
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "YorvJSON.hpp"
#include "queues/LocalNotifications.hpp"
#include "health/AgentConnectionsReading.hpp"

namespace shell {

// `state/connection-notice.json` under the app home, read and written whole.
struct AgentConnectionNoticeFile {
  static constexpr std::string_view didChange = "AgentConnectionNoticeDidChange";

  enum class LoadKind { missing, unreadable, object };
  struct Load {
    LoadKind kind = LoadKind::missing;
    yorv::Json record = yorv::Json::object();  // for `object`
  };

  static Load load(const std::string& path);
  // Compact JSON with sorted keys, published atomically (0600).
  static std::expected<void, std::string> write(const yorv::Json& record, const std::string& path);
  // "notify" when it is a JSON boolean, else true.
  static bool notifyEnabled(const yorv::Json& record);
  // Sets "notify", keeping every other key of a readable record.
  static std::expected<void, std::string> setNotifyEnabled(bool on, const std::string& path);
};

struct AgentConnectionFiles {
  // This computer's identity from `<app home>/.machine_key`, when it is a UUID.
  static std::optional<std::string> readMachineKey(const std::string& path);
};

}  // namespace shell
