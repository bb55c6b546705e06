#include "passes/EmbedSchedule.hpp"

#include "passes/EmbedRecords.hpp"
#include "passes/ProviderKeychain.hpp"

#include "Crypto.hpp"

namespace helper {

EmbedSchedule::Decision EmbedSchedule::decide(const std::expected<bool, std::string>& key, bool consentPresent,
                                              bool workInFlight) {
  if (!key) return {false, keyringUnsure + key.error()};
  if (!*key) return {false, noKey};
  if (!consentPresent && !workInFlight) return {false, notTurnedOn};
  return {true, {}};
}

std::expected<bool, std::string> EmbedSchedule::keyStored() { return ProviderKeychain::stored("openai", "embeddings"); }

std::optional<std::string> EmbedSchedule::shownReason(const std::optional<std::string>& lastSkip,
                                                      const std::expected<bool, std::string>& key, bool consented) {
  // Consent and work in flight are the pass's own to judge when it is due;
  // here only the key's part of the decision is asked.
  if (auto now = decide(key, true, true); !now.run) return now.reason;
  if (lastSkip && (*lastSkip == noKey || lastSkip->starts_with(keyringUnsure))) return std::nullopt;
  // Turned on since: the next pass runs, whatever the last one met.
  if (lastSkip && *lastSkip == notTurnedOn && consented) return std::nullopt;
  return lastSkip;
}

bool EmbedSchedule::workInFlight(const std::string& appHome) {
  // Finished batch records stay on disk; only an open one (or one that
  // cannot be read) is a reason to run without consent.
  auto open = EmbedBatches::open(appHome);
  return !open || *open >= 1;
}

std::vector<std::string> EmbedSpawnPlan::arguments(const std::string& script) {
  return {script, "--config-fd", "4", "--report-fd", "6", "run"};
}

Spawn::Environment EmbedSpawnPlan::environment(Spawn::Environment base) {
  for (const char* key : forbiddenEnvironment) base.erase(key);
  return base;
}

}  // namespace helper
