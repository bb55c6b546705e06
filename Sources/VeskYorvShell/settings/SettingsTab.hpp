// The settings window's tabs, by their raw names.
#pragma once
#include <array>
#include <optional>
#include <string_view>

namespace shell {

// rawValue uses the enumerator's number as an index into kSettingsTabNames, so a tab added or
// moved here needs the same change there.
enum class SettingsTab { general, sources, semantic, integrations, updates, library };

inline constexpr std::array<std::string_view, 6> kSettingsTabNames = {"general", "sources", "semantic",
                                                                      "integrations", "updates", "library"};

inline std::string_view rawValue(SettingsTab tab) { return kSettingsTabNames[static_cast<std::size_t>(tab)]; }

// The match is exact and case-sensitive: "semantic" gives the tab at index 2, "Semantic" or an
// empty string gives none.
inline std::optional<SettingsTab> settingsTab(std::string_view raw) {
  for (std::size_t i = 0; i < kSettingsTabNames.size(); ++i)
    if (kSettingsTabNames[i] == raw) return static_cast<SettingsTab>(i);
  return std::nullopt;
}

}  // namespace shell
