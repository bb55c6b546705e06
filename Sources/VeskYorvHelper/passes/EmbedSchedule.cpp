#include "passes/EmbedSchedule.hpp"

#include "passes/EmbedRecords.hpp"

namespace helper {

EmbedSchedule::Decision EmbedSchedule::decide(const std::expected<bool, std::string>& key, bool consentPresent,
                                              bool workInFlight) {
  if (!key) return {false, "the keyring would not say whether a key is stored: " + key.error()};
  if (!*key) return {false, "no OpenAI key is stored"};
  if (!consentPresent && !workInFlight) return {false, "semantic indexing has not been turned on"};
  return {true, {}};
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
