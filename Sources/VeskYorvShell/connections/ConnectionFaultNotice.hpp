// The rules behind the "agent connection isn't working" notice: from the latest
// reading, the notice record, the time, whether notices are wanted and this
// computer's identity, which clients to announce and how the record changes.
// Pure: nothing here touches files or the notifier.
//
// A fault counts once it was seen in two scans at least 24 hours apart on this
// computer for the same profile; a pause of more than 16 hours between scans
// needs one more scan; an unreachable client must have been active on two of the
// last seven days; each fault and each client is announced at most once a week.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "YorvJSON.hpp"
#include "connections/AgentConnections.hpp"
#include "notify/YorvDeliveryOutcome.hpp"

namespace shell {

struct ConnectionFaultNotice {
  struct Fire {
    std::string client;
    std::string state;
    bool operator==(const Fire&) const = default;
    std::string faultKey() const { return client + ":" + state; }
  };

  struct Decision {
    std::vector<Fire> fires;  // by client identifier
    yorv::Json record;
    bool changed = false;
  };

  struct Observation {
    std::int64_t firstScanGen = 0;
    std::string firstScannedAt;
    std::int64_t lastScanGen = 0;
    std::string lastScannedAt;
    std::vector<std::int64_t> scanGens;  // arrival order, the last 20
    std::string machineKey;
    std::optional<std::string> profileId;
    std::optional<std::vector<std::int64_t>> afterGap;
    bool operator==(const Observation&) const = default;

    yorv::Json object() const;
  };

  static Decision decide(const AgentConnectionsReading& reading, const yorv::Json& record, double now, bool enabled,
                         const std::optional<std::string>& machineKey);
  static yorv::Json settle(yorv::Json record, const Fire& fire, YorvDeliveryOutcome outcome, double now);
  static yorv::Json answered(yorv::Json record, bool granted);

  static std::optional<Observation> observation(const yorv::Json& value);
  static std::optional<Observation> advance(const Observation& observation, std::int64_t gen, const std::string& text,
                                            double at);
  static bool cooled(const yorv::Json* value, double now);
  static std::optional<std::int64_t> integer(const yorv::Json* value) { return jsonInteger(value); }

  static constexpr double gapSeconds = 57600;       // 16 hours
  static constexpr double spanSeconds = 86400;      // 24 hours
  static constexpr double cooldownSeconds = 604800;  // 7 days
  static constexpr std::size_t keptGenerations = 20;
};

}  // namespace shell
