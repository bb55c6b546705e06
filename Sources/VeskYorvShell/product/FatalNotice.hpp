// How this process was started, which decides whether a start-up failure
// also gets an alert or only a line on standard error.
#pragma once
#include <string>
#include <vector>

namespace shell {

struct FatalNotice {
  struct Launch {
    std::vector<std::string> arguments;  // program path first
    bool hasTerminal = false;            // descriptor 0, 1 or 2 is a terminal
    bool fromAppBundle = false;          // started through the desktop entry, from a ".app" bundle
    bool appHomeOverride = false;        // VESK_YORV_APP_HOME is present (its value is not read)

    // Read fresh from the process.
    static Launch current();
  };

  // Whether a lock failure may show its alert: never with a "--" argument,
  // only from the bundle, without a terminal and without an app-home override.
  static bool alertsLockFailure(const Launch& launch);
};

}  // namespace shell
