/*
 * Reads and writes the two update settings as JSON and decides from them whether a scheduled check
 * is due. A load starts with nothing set and takes over only values of the right type, so a
 * damaged file reads like a missing one. A change to one setting is a load, an edit and a save of
 * both.
 */
#include "updates/UpdateSchedule.hpp"

#include "state/ShellState.hpp"

#include "Files.hpp"
#include "YorvJSON.hpp"

#include <cmath>

namespace shell {

std::string UpdateSettings::path(const std::string& root) { return root + "/state/updates.json"; }

UpdateSettings UpdateSettings::load(const std::string& root) {
  UpdateSettings s;
  auto bytes = platform::readFileBounded(path(root), 1 << 16, false);
  if (!bytes) return s;
  auto json = yorv::parseJson(*bytes);
  if (!json || !json->is_object()) return s;
  if (auto it = json->find("automaticChecks"); it != json->end() && it->is_boolean()) s.automaticChecks = it->get<bool>();
  if (auto it = json->find("lastCheckAt"); it != json->end() && it->is_number() && std::isfinite(it->get<double>()))
    s.lastCheckAt = it->get<double>();
  return s;
}

bool UpdateSettings::save(const std::string& root) const {
  yorv::Json json = yorv::Json::object();
  if (automaticChecks) json["automaticChecks"] = *automaticChecks;
  if (lastCheckAt) json["lastCheckAt"] = *lastCheckAt;
  return ShellStateStore::publish(json.dump(2) + "\n", path(root));
}

bool UpdateSchedule::enforce(bool allowed, const std::string& root) {
  if (allowed) return false;
  auto settings = UpdateSettings::load(root);
  // An unset switch is not equal to false, and since unset means on, it too has to be written as
  // off.
  if (settings.automaticChecks == false) return false;
  settings.automaticChecks = false;
  settings.save(root);
  return true;
}

bool UpdateSchedule::due(const UpdateSettings& settings, double now) {
  if (!automaticChecks(settings)) return false;
  // With a last check at 1000, a look at 87399 is one second early and a look at 87400 is due.
  return !settings.lastCheckAt || now - *settings.lastCheckAt >= interval;
}

}  // namespace shell
