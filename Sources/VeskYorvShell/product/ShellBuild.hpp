// The running application's bundle as the shell started from it, and its
// build number and version.
#pragma once
#include "Bundle.hpp"

#include <optional>
#include <string>

namespace shell {

struct ShellBuild {
  // The running bundle as it was when first asked: after an update has
  // swapped the bundle, /proc/self/exe names a moved or deleted file.
  static const std::optional<platform::BundleInfo>& bundle();

  // CFBundleVersion, or "unknown".
  static std::string number();
  // CFBundleShortVersionString, or "0".
  static std::string shortVersion();

  // The same rules for a given bundle.
  static std::string numberOf(const std::optional<platform::BundleInfo>& bundle);
  static std::string shortVersionOf(const std::optional<platform::BundleInfo>& bundle);
};

}  // namespace shell
