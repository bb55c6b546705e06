/*
 * Takes a snapshot of how the process was started, from its command line, descriptors, executable
 * path and environment; the alert decision then rests on that snapshot alone.
 */
#include "product/FatalNotice.hpp"

#include "Bundle.hpp"
#include "Files.hpp"

#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace shell {

FatalNotice::Launch FatalNotice::Launch::current() {
  Launch l;
  if (auto cmdline = platform::readFileBounded("/proc/self/cmdline", 1 << 20)) {
    std::string arg;
    // Arguments are separated by NUL bytes, so an empty one is kept as an empty string.
    std::istringstream in(*cmdline);
    while (std::getline(in, arg, '\0')) l.arguments.push_back(arg);
  }
  l.hasTerminal = ::isatty(0) || ::isatty(1) || ::isatty(2);
  auto bundle = platform::bundlePathOfExecutable(platform::selfExecutablePath());
  l.fromAppBundle = std::getenv("__CFBundleIdentifier") != nullptr && bundle && bundle->ends_with(".app");
  l.appHomeOverride = std::getenv("VESK_YORV_APP_HOME") != nullptr;
  return l;
}

bool FatalNotice::alertsLockFailure(const Launch& launch) {
  // Index 0 is the program path; an empty list skips the loop.
  for (std::size_t i = 1; i < launch.arguments.size(); ++i)
    if (launch.arguments[i].starts_with("--")) return false;
  return !launch.hasTerminal && launch.fromAppBundle && !launch.appHomeOverride;
}

}  // namespace shell
