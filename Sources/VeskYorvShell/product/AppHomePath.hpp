// Where the shell keeps its logs, state, markers and run files: the user's
// application-support folder joined with the bundle identifier. Computed once
// per process; computing it creates nothing.
#pragma once
#include <optional>
#include <string>

namespace shell {

struct AppHomePath {
  // "<application support>/<bundle id>", without a trailing slash. Test and
  // harness builds use VESK_YORV_APP_HOME instead when it is set.
  static std::string root();

  // "<root>/run/shell.lock"; creates "<root>/run" (0700) first, ignoring a
  // failure (opening the lock reports it).
  static std::string shellLock();

  // "${XDG_CONFIG_HOME:-~/.config}/<bundle id>": the app's own configuration
  // folder, where every window keeps its place ("window.ini"). Read anew at
  // each call; creates nothing.
  static std::string configFolder();
  static std::string windowPlacesFile() { return configFolder() + "/window.ini"; }

  // The root a test uses in place of the computed one; nothing restores it.
  static void useRootForTesting(std::optional<std::string> root);
};

}  // namespace shell
