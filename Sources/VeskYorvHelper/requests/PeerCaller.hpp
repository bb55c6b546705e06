// The role a connected peer proved when it was admitted.
#pragma once
#include <string_view>

namespace helper {

enum class PeerCaller { shell, launcher, onboardingDriver, unknown };

// The caller's name in log lines.
constexpr std::string_view rawValue(PeerCaller c) {
  switch (c) {
    case PeerCaller::shell: return "shell";
    case PeerCaller::launcher: return "the MCP launcher";
    case PeerCaller::onboardingDriver: return "the onboarding driver";
    case PeerCaller::unknown: return "unknown";
  }
  return "unknown";
}

}  // namespace helper
