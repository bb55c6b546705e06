// Quit and reopen: a small /bin/sh script waits until this process has gone
// and then starts the bundle's shell again; only then is the single-instance
// lock free for it. Every value reaches the script as a parameter, never as
// script text.
#pragma once
#include <expected>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace shell {

struct AppRelaunch {
  static constexpr const char* script =
      "i=0; while kill -0 \"$1\" 2>/dev/null; do i=$((i+1)); [ \"$i\" -ge 600 ] && exit 1; sleep 0.2; done; "
      "exec \"$2\"";

  // The arguments for /bin/sh: "-c", the script, the bundle path ($0), the
  // process id in decimal ($1) and the opener ($2).
  static std::vector<std::string> arguments(const std::string& bundlePath, pid_t pid, const std::string& opener);

  // Starts the script detached (its own process group, descriptors 0-2 on
  // /dev/null) with this process's environment, but the web engine's
  // switches variable as this process was started with it (the engine's
  // set-up took it out of this one): the new shell starts as the person
  // started this one. The child's pid or the error number.
  static std::expected<pid_t, int> start(const std::string& bundlePath, pid_t pid, const std::string& opener);

  // Starts the script for this process with the bundle's own shell as the
  // opener, then calls `terminate`. False, logged, when it could not start
  // (the application keeps running).
  static bool now(const std::function<void()>& terminate);
};

}  // namespace shell
