// The automatic-checks switch and the time of the last check, kept in
// `state/updates.json` under the app home ({"automaticChecks": bool,
// "lastCheckAt": Unix seconds}); an absent switch means on. Scheduled checks
// run once a day.
#pragma once
#include <optional>
#include <string>

namespace shell {

struct UpdateSettings {
  std::optional<bool> automaticChecks;
  std::optional<double> lastCheckAt;

  // `<root>/state/updates.json`; a missing or unreadable file gives nothing set.
  static UpdateSettings load(const std::string& root);
  // Published crash-safe; false when it could not be written.
  bool save(const std::string& root) const;
  static std::string path(const std::string& root);
};

struct UpdateSchedule {
  static constexpr double interval = 86400;  // a check is due this long after the last
  static constexpr double lookEvery = 3600;  // how often the schedule is looked at

  // When not allowed, switches automatic checks off in the settings at
  // `root`; answers whether it had to (false when they already were off, and
  // when allowed).
  static bool enforce(bool allowed, const std::string& root);

  static bool automaticChecks(const UpdateSettings& settings) { return settings.automaticChecks.value_or(true); }
  // Automatic checks on, and no check yet or the last one `interval` or more ago.
  static bool due(const UpdateSettings& settings, double now);
};

}  // namespace shell
