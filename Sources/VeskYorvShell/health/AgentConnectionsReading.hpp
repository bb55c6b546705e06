// The agent-connection check of the web process's health report as a value,
// and the latest one for the whole shell.
#pragma once
#include <cstdint>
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

// The latest agent-connection reading for the whole shell. Main queue only.
struct AgentConnectionsStore {
  static constexpr std::string_view didChange = "AgentConnectionsStoreDidChange";
  static constexpr std::string_view freshReadingRequested = "AgentConnectionsFreshReadingRequested";

  static const std::optional<AgentConnectionsReading>& latest();
  // Posts `didChange` synchronously when the reading differs from `latest`.
  static void update(std::optional<AgentConnectionsReading> reading);
  // Whether a reading is on its way: the health poller asks a library that
  // has not answered yet. False while no library is asked (it is stopped,
  // or not yet open) and once the library answered, with a reading or
  // without one. Posts `awaitedDidChange` synchronously when it changes.
  static constexpr std::string_view awaitedDidChange = "AgentConnectionsAwaitedDidChange";
  static bool awaited();
  static void setAwaited(bool awaited);
  // Whether the library answered the poller's last health check, with a
  // reading or without one; false while none is asked or none answered yet.
  // Set before `awaited` changes, whose notice covers it.
  static bool answered();
  static void setAnswered(bool answered);

  // The poller's health checks, numbered from 1 in the order they are sent,
  // and the number of the last one the library answered with its check of
  // the connections: a check asked for after some moment is in once
  // `lastAnswered()` passes what `asked()` was then (an answer already on
  // its way then does not count). `answer` posts `didAnswer` synchronously,
  // whether the reading changed or not.
  static constexpr std::string_view didAnswer = "AgentConnectionsDidAnswer";
  static std::uint64_t asked();
  // The next number, as the poller sends a check.
  static std::uint64_t ask();
  static std::uint64_t lastAnswered();
  static void answer(std::uint64_t ask);
};

}  // namespace shell
