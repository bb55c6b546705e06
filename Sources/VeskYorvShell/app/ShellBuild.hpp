// The running application's build number and version, from its bundle.
#pragma once
#include "Bundle.hpp"

#include <optional>
#include <string>

namespace shell {

struct ShellBuild {
  // CFBundleVersion, or "unknown".
  static std::string number();
  // CFBundleShortVersionString, or "0".
  static std::string shortVersion();

  // The same rules for a given bundle.
  static std::string numberOf(const std::optional<platform::BundleInfo>& bundle);
  static std::string shortVersionOf(const std::optional<platform::BundleInfo>& bundle);
};

}  // namespace shell
