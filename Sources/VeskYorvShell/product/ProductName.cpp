#include "product/ProductName.hpp"

#include "product/ShellBuild.hpp"

namespace shell {

std::string ProductName::of(const std::optional<platform::BundleInfo>& bundle) {
  if (bundle) {
    auto it = bundle->values.find("CFBundleName");
    if (it != bundle->values.end()) return it->second;
  }
  return fallback;
}

// The bundle as the shell started from it: its Info.plist cannot change while
// the shell runs, and the status item asks for the name on every poll.
std::string ProductName::visible() { return of(ShellBuild::bundle()); }

}  // namespace shell
