/*
 * Reads two bundle values through one lookup, so a missing bundle and a missing key end in the
 * same fallback. The forms without a parameter pass in the bundle that AppRelaunch gives.
 */
#include "app/ShellBuild.hpp"

#include "app/AppRelaunch.hpp"

namespace shell {

namespace {
std::string valueOr(const std::optional<platform::BundleInfo>& bundle, const char* key, const char* fallback) {
  if (bundle) {
    auto it = bundle->values.find(key);
    // A key that is present but empty is returned as it is, without the fallback.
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

std::string ShellBuild::number() { return numberOf(AppRelaunch::bundle()); }
std::string ShellBuild::shortVersion() { return shortVersionOf(AppRelaunch::bundle()); }

}  // namespace shell
