/*
 * Reads the agent-connection check out of a health body and keeps the shell's shared reading of
 * it. Parsing touches no shared state, so HealthPoller runs it on its worker and hands the result
 * to the store on the main queue. The store is a set of function-local statics with no lock, which
 * is why it must stay on that queue. Its setters write first and post afterwards, so an observer
 * that reads the store during the notice sees the new state.
 */
#include "health/AgentConnectionsReading.hpp"

#include "queues/LocalNotifications.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace shell {

using yorv::Json;

namespace {

// The pointer refers into the object, so it must not outlive the parsed JSON. A key present with a
// JSON null gives a non-null pointer; the type tests that follow reject it.
const Json* agentMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<AgentConnectionsReading>& latestReading() {
  static std::optional<AgentConnectionsReading> latest;
  return latest;
}

bool& awaitedFlag() {
  static bool awaited = false;
  return awaited;
}

bool& answeredFlag() {
  static bool answered = false;
  return answered;
}

std::uint64_t& askedCount() {
  static std::uint64_t asked = 0;
  return asked;
}

std::uint64_t& lastAnsweredAsk() {
  static std::uint64_t answered = 0;
  return answered;
}

}  // namespace

// The match is exact and case-sensitive. A word outside this list gives nothing, and parse() then
// leaves that client out.
std::optional<AgentConnectionSeverity> agentConnectionSeverity(std::string_view raw) {
  if (raw == "fault") return AgentConnectionSeverity::fault;
  if (raw == "unknown") return AgentConnectionSeverity::unknown;
  if (raw == "note") return AgentConnectionSeverity::note;
  if (raw == "green") return AgentConnectionSeverity::green;
  return std::nullopt;
}

std::optional<std::int64_t> jsonInteger(const Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // Truncation makes 2.9 into 2 and -2.9 into -2. The bounds lie just inside the 64-bit range,
  // because casting a double outside it is undefined behaviour.
  double d = std::trunc(value->get<double>());
  if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

const std::set<std::string>& AgentConnectionClientReading::confirmedFaults() {
  static const std::set<std::string> faults = {"fault_config", "fault_unreachable", "fault_unregistered_entry",
                                               "fault_legacy_retired"};
  return faults;
}

std::optional<AgentConnectionsReading> AgentConnectionsReading::parse(std::string_view healthBody) {
  auto json = yorv::parseJson(healthBody);
  if (!json || !json->is_object()) return std::nullopt;
  const Json* success = agentMember(*json, "success");
  // Strictly the boolean true: a 1 or the text "true" is turned down.
  if (!success || !success->is_boolean() || !success->get<bool>()) return std::nullopt;
  const Json* data = agentMember(*json, "data");
  if (!data || !data->is_object()) return std::nullopt;
  const Json* checks = agentMember(*data, "checks");
  if (!checks || !checks->is_object()) return std::nullopt;
  const Json* check = agentMember(*checks, "agent_connections");
  if (!check || !check->is_object()) return std::nullopt;
  return parse(*check);
}

// A member that is missing or of the wrong type leaves its default, so one bad value doesn't cost
// the rest of the reading.
AgentConnectionsReading AgentConnectionsReading::parse(const Json& check) {
  AgentConnectionsReading r;
  if (auto s = text(agentMember(check, "status"))) r.status = healthStatus(*s).value_or(HealthStatus::unknown);
  // A missing or non-text availability compares unequal, so the check counts as available.
  r.unavailable = text(agentMember(check, "availability")) == std::optional<std::string>("unavailable");
  r.code = text(agentMember(check, "code"));
  r.faultCount = jsonInteger(agentMember(check, "fault_count")).value_or(0);
  r.unknownCount = jsonInteger(agentMember(check, "unknown_count")).value_or(0);
  r.noteCount = jsonInteger(agentMember(check, "note_count")).value_or(0);
  // Stays empty when absent, unlike the counts above, so a missing scan number can be told from 0.
  r.scanGen = jsonInteger(agentMember(check, "scan_gen"));
  r.scannedAt = text(agentMember(check, "scanned_at"));
  const Json* clients = agentMember(check, "clients");
  if (clients && clients->is_object()) {
    for (auto it = clients->begin(); it != clients->end(); ++it) {
      const Json& value = it.value();
      if (!value.is_object()) continue;
      auto state = text(agentMember(value, "state"));
      // A client without a state or a known severity is skipped and the others are kept; this
      // upholds the rule that a stored state is never empty.
      if (!state || state->empty()) continue;
      auto severityText = text(agentMember(value, "severity"));
      auto severity = severityText ? agentConnectionSeverity(*severityText) : std::nullopt;
      if (!severity) continue;
      AgentConnectionClientReading entry;
      entry.client = it.key();
      entry.state = *state;
      entry.severity = *severity;
      entry.activeDays7d = jsonInteger(agentMember(value, "active_days_7d")).value_or(0);
      entry.lastReachedAt = text(agentMember(value, "last_reached_at"));
      entry.lastToolOkAt = text(agentMember(value, "last_tool_ok_at"));
      entry.profileId = text(agentMember(value, "profile_id"));
      r.clients.emplace(it.key(), std::move(entry));
    }
  }
  return r;
}

const std::optional<AgentConnectionsReading>& AgentConnectionsStore::latest() { return latestReading(); }

void AgentConnectionsStore::update(std::optional<AgentConnectionsReading> reading) {
  auto& latest = latestReading();
  // The comparison covers every field, so a poll that brings back an equal reading wakes no
  // observer.
  if (latest == reading) return;
  latest = std::move(reading);
  LocalNotifications::center().post(didChange);
}

bool AgentConnectionsStore::awaited() { return awaitedFlag(); }

bool AgentConnectionsStore::answered() { return answeredFlag(); }

void AgentConnectionsStore::setAnswered(bool answered) { answeredFlag() = answered; }

std::uint64_t AgentConnectionsStore::asked() { return askedCount(); }

// Increments before returning, so the first check is 1 and a lastAnswered() of 0 means that none
// has been answered.
std::uint64_t AgentConnectionsStore::ask() { return ++askedCount(); }

std::uint64_t AgentConnectionsStore::lastAnswered() { return lastAnsweredAsk(); }

void AgentConnectionsStore::answer(std::uint64_t ask) {
  // The number never goes back: an answer to check 3 arriving after that to check 5 leaves 5. The
  // notice is posted all the same.
  lastAnsweredAsk() = std::max(lastAnsweredAsk(), ask);
  LocalNotifications::center().post(didAnswer);
}

void AgentConnectionsStore::setAwaited(bool awaited) {
  if (awaitedFlag() == awaited) return;
  awaitedFlag() = awaited;
  LocalNotifications::center().post(awaitedDidChange);
}

}  // namespace shell
