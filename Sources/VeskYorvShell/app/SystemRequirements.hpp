// Whether this computer may run the shell. The rule is kept whole; on Linux
// the live probe reports a supported system, so it never refuses.
#pragma once
#include <optional>
#include <string>

namespace shell {

struct SystemRequirements {
  enum class Silicon { appleSilicon, intel, unknown };
  struct Probe {
    int major = 13, minor = 0, patch = 0;  // the operating system's version
    Silicon silicon = Silicon::appleSilicon;
    std::string failedCheck;  // for unknown: the check that failed
  };

  static Probe live();

  // Nothing when supported, else the sentence for the user. `name` is the
  // product's visible name.
  static std::optional<std::string> unmetReason(const Probe& probe, const std::string& name);
};

}  // namespace shell
