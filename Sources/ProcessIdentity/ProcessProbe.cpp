// The process table as the identity checks see it.
#include "ProcessIdentity.hpp"

#include "Files.hpp"
#include "Process.hpp"

#include <cmath>

namespace procid {

ProcessProbe ProcessProbe::system() {
  ProcessProbe p;
  // The guard keeps zero and negative numbers from reaching the process table; waitUntilGone and
  // verifyText rely on this answer.
  p.running = [](pid_t pid) { return pid > 0 && !platform::processGoneOrZombie(pid); };
  p.executable = [](pid_t pid) { return PostmasterIdentity::executablePath(pid); };
  p.startTime = [](pid_t pid) -> std::optional<std::int64_t> {
    if (pid <= 0) return std::nullopt;
    auto facts = platform::processFacts(pid);
    if (!facts) return std::nullopt;
    // Rounded down to whole seconds, the unit of the pid files: 1000.9 becomes 1000. The callers'
    // tolerances absorb the lost fraction.
    return static_cast<std::int64_t>(std::floor(facts->startTime));
  };
  p.startTicks = [](pid_t pid) -> std::optional<std::uint64_t> {
    auto key = platform::processKey(pid);
    if (!key) return std::nullopt;
    return key->startTicks;
  };
  return p;
}

std::optional<std::string> PostmasterIdentity::executablePath(pid_t pid) {
  auto path = platform::processExecutablePath(pid);
  if (!path) return std::nullopt;
  // A path that no longer resolves is returned as reported, so callers can still compare it.
  return platform::realPath(*path).value_or(*path);
}

}  // namespace procid
