/*
 * Reads the helper's command-line words, works out whether the service manager started it, and
 * turns a refusal into an exit status. The two-argument startedByServiceManager takes the
 * environment and parent as inputs, and the plain one feeds it the real ones.
 */
#include "StartRefusal.hpp"

#include <cstdlib>
#include <unistd.h>

namespace helper {

StartArguments StartArguments::parse(const std::vector<std::string>& arguments) {
  StartArguments a;
  for (const auto& s : arguments) {
    if (s == "--print-app-home") a.printAppHome = true;
    if (s == "--direct") a.direct = true;
  }
  return a;
}

bool startedByServiceManager(const std::function<std::optional<std::string>(const char*)>& env, pid_t parent) {
  if (env("INVOCATION_ID")) return true;
  if (parent == 1) return true;
  if (auto manager = env("MANAGERPID")) {
    char* end = nullptr;
    long v = std::strtol(manager->c_str(), &end, 10);
    // The whole value must be a number: with parent 1234, "1234" matches, but "1234x" leaves `end`
    // on the x and does not.
    if (end && *end == '\0' && !manager->empty() && v > 0 && v == static_cast<long>(parent)) return true;
  }
  return false;
}

bool startedByServiceManager() {
  return startedByServiceManager(
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
      },
      getppid());
}

std::string temporaryRefusalFileName(std::string_view bundleID) {
  return std::string(bundleID) + ".helper.refusal.json";
}

int refusalExitStatus(int code, bool underManager, bool direct) {
  // Lock-held status 75 becomes 0 under the manager, but stays 75 with --direct.
  if (underManager && !direct) return ExitCode::ok;
  return code;
}

}  // namespace helper
