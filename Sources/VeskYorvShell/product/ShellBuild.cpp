/*
 * Looks up version strings in a bundle's values, with a fixed fallback when the bundle or the key
 * is absent. The calls without an argument read one bundle, captured on first use.
 */
#include "product/ShellBuild.hpp"

namespace shell {

namespace {
std::string valueOr(const std::optional<platform::BundleInfo>& bundle, const char* key, const char* fallback) {
  if (bundle) {
    auto it = bundle->values.find(key);
    if (it != bundle->values.end()) return it->second;
  }
  return fallback;
}
}  // namespace

std::string ShellBuild::numberOf(const std::optional<platform::BundleInfo>& bundle) {
  return valueOr(bundle, "CFBundleVersion", "unknown");
}

std::string ShellBuild::shortVersionOf(const std::optional<platform::BundleInfo>& bundle) {
  return valueOr(bundle, "CFBundleShortVersionString", "0");
}

const std::optional<platform::BundleInfo>& ShellBuild::bundle() {
  // A function-local static is initialised once even when threads race for it; an absent bundle is
  // remembered too.
  static const std::optional<platform::BundleInfo> captured = platform::mainBundle();
  return captured;
}

std::string ShellBuild::number() { return numberOf(bundle()); }
std::string ShellBuild::shortVersion() { return shortVersionOf(bundle()); }

}  // namespace shell
