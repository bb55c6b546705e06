// The agent-connection check of the web process's health report as a value,
// the latest one for the whole shell, the local notifications that announce
// its changes, the connection-notice record as a file, and this computer's
// identity key.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "YorvJSON.hpp"
#include "health/HealthStatus.hpp"

namespace shell {

enum class AgentConnectionSeverity { fault, unknown, note, green };
std::optional<AgentConnectionSeverity> agentConnectionSeverity(std::string_view raw);

// The integer rule: a JSON number (never true or false), a fraction truncated
// toward zero; nothing for anything else.
std::optional<std::int64_t> jsonInteger(const yorv::Json* value);

struct AgentConnectionClientReading {
  std::string client;
  std::string state;  // never empty
  AgentConnectionSeverity severity = AgentConnectionSeverity::unknown;
  std::int64_t activeDays7d = 0;
  std::optional<std::string> lastReachedAt;
  std::optional<std::string> lastToolOkAt;
  std::optional<std::string> profileId;
  bool operator==(const AgentConnectionClientReading&) const = default;

  // The state words that count as confirmed faults.
  static const std::set<std::string>& confirmedFaults();
};

struct AgentConnectionsReading {
  HealthStatus status = HealthStatus::unknown;
  bool unavailable = false;
  std::optional<std::string> code;
  std::int64_t faultCount = 0;
  std::int64_t unknownCount = 0;
  std::int64_t noteCount = 0;
  std::optional<std::int64_t> scanGen;
  std::optional<std::string> scannedAt;
  std::map<std::string, AgentConnectionClientReading> clients;
  bool operator==(const AgentConnectionsReading&) const = default;

  // From a whole health body: nothing unless "success" is true and
  // data › checks › agent_connections is an object.
  static std::optional<AgentConnectionsReading> parse(std::string_view healthBody);
  // From the "agent_connections" object; never fails.
  static AgentConnectionsReading parse(const yorv::Json& check);
};

// The shell's local notifications: observers registered by name and called
// synchronously, in registration order, by `post`. Main queue only.
class LocalNotifications {
 public:
  using Token = std::uint64_t;
  // What a notification carries besides its name, by key.
  using UserInfo = std::map<std::string, std::string>;
  static LocalNotifications& center();

  Token addObserver(std::string name, std::function<void()> block);
  Token addObserver(std::string name, std::function<void(const UserInfo&)> block);
  void removeObserver(Token token);
  void post(std::string_view name, const UserInfo& userInfo = {});

 private:
  struct Entry {
    std::string name;
    std::function<void(const UserInfo&)> block;
  };
  std::map<Token, Entry> observers_;
  Token next_ = 1;
};

// The latest agent-connection reading for the whole shell. Main queue only.
struct AgentConnectionsStore {
  static constexpr std::string_view didChange = "AgentConnectionsStoreDidChange";
  static constexpr std::string_view freshReadingRequested = "AgentConnectionsFreshReadingRequested";

  static const std::optional<AgentConnectionsReading>& latest();
  // Posts `didChange` synchronously when the reading differs from `latest`.
  static void update(std::optional<AgentConnectionsReading> reading);
};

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
