// The settings window's tabs: their raw names (kept in notifications), the
// toolbar identifiers, the labels and the theme icons.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The values serve as indexes into the name, label and icon arrays. A new or moved tab must change
// all of them in the same order, and `kSettingsTabs` too.
enum class SettingsTab { general, sources, semantic, integrations, updates, library };

inline constexpr std::array<std::string_view, 6> kSettingsTabNames = {"general", "sources", "semantic",
                                                                      "integrations", "updates", "library"};

inline std::string_view rawValue(SettingsTab tab) { return kSettingsTabNames[static_cast<std::size_t>(tab)]; }

// Matches the whole name, case included: "semantic" is found at index 2 and becomes
// SettingsTab::semantic, while "Semantic" gives nothing.
inline std::optional<SettingsTab> settingsTab(std::string_view raw) {
  for (std::size_t i = 0; i < kSettingsTabNames.size(); ++i)
    if (kSettingsTabNames[i] == raw) return static_cast<SettingsTab>(i);
  return std::nullopt;
}

// "net.ombrel.vesk.settings." + the raw name.
inline constexpr std::string_view kSettingsToolbarPrefix = "net.ombrel.vesk.settings.";
inline std::string identifier(SettingsTab tab) { return std::string(kSettingsToolbarPrefix) + std::string(rawValue(tab)); }

// Builds each tab's identifier and compares it whole, so the result always reverses `identifier`.
// The bare prefix or a raw name without it gives nothing.
inline std::optional<SettingsTab> settingsTabFromIdentifier(std::string_view id) {
  for (std::size_t i = 0; i < kSettingsTabNames.size(); ++i)
    if (identifier(static_cast<SettingsTab>(i)) == id) return static_cast<SettingsTab>(i);
  return std::nullopt;
}

// The toolbar label, tool tip and window title.
inline std::string_view label(SettingsTab tab) {
  // In enum order: semantic has value 2 and so reads "Semantic Search", which differs from its raw
  // name.
  constexpr std::array<std::string_view, 6> labels = {"General", "Sources", "Semantic Search",
                                                      "Integrations", "Updates", "Library"};
  return labels[static_cast<std::size_t>(tab)];
}

// The icon theme's name for the toolbar image.
inline std::string_view iconName(SettingsTab tab) {
  // Also in enum order; semantic, value 2, takes "edit-find".
  constexpr std::array<std::string_view, 6> icons = {"preferences-system", "folder", "edit-find",
                                                     "application-x-addon", "view-refresh", "folder-documents"};
  return icons[static_cast<std::size_t>(tab)];
}

// Nothing derives this list from the enum. If the size is raised without adding the tab, the spare
// element becomes value 0, a second general.
inline constexpr std::array<SettingsTab, 6> kSettingsTabs = {SettingsTab::general,      SettingsTab::sources,
                                                             SettingsTab::semantic,     SettingsTab::integrations,
                                                             SettingsTab::updates,      SettingsTab::library};

}  // namespace shell
