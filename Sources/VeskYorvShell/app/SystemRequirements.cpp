/*
 * Turns a probe into a refusal sentence, testing the version before the processor, so only the
 * first failure is reported.
 */
#include "app/SystemRequirements.hpp"

namespace shell {

// The defaults, version 13.0.0 and appleSilicon, pass both tests.
SystemRequirements::Probe SystemRequirements::live() { return Probe{}; }

std::optional<std::string> SystemRequirements::unmetReason(const Probe& p, const std::string& name) {
  // Only the major number decides: 12.6.1 is refused and quoted in full, 13.0.0 goes on to the
  // processor.
  if (p.major < 13)
    return name + " needs system version 13 or newer. This computer is running version " + std::to_string(p.major) + "." +
           std::to_string(p.minor) + "." + std::to_string(p.patch) + ".";
  switch (p.silicon) {
    case Silicon::appleSilicon: return std::nullopt;
    case Silicon::intel: return name + " runs on Apple Silicon processors only. This computer has an Intel processor.";
    case Silicon::unknown:
      return name + " could not confirm this computer's processor, so it will not start. The check that failed: " +
             p.failedCheck + ".";
  }
  return std::nullopt;
}

}  // namespace shell
