/*
 * Looks up CFBundleName in the bundle and falls back when the bundle or the key is absent.
 */
#include "app/ProductName.hpp"

namespace shell {

std::string ProductName::of(const std::optional<platform::BundleInfo>& bundle) {
  if (bundle) {
    auto it = bundle->values.find("CFBundleName");
    if (it != bundle->values.end()) return it->second;
  }
  return fallback;
}

std::string ProductName::visible() { return of(platform::mainBundle()); }

}  // namespace shell
