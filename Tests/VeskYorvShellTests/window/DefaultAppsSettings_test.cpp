#include "window/DefaultAppsSettings.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using shell::DefaultAppsSettings;

namespace {

using Opener = DefaultAppsSettings::Opener;

// Which desktop's settings open, given XDG_CURRENT_DESKTOP and the programs
// installed: the first desktop named with a program of its own that is there.
TEST(DefaultAppsSettingsTest, TheDesktopNamedAndTheProgramThereDecide) {
  struct Row {
    const char* desktop;
    std::set<std::string> installed;
    std::optional<Opener> want;
  };
  const std::vector<Row> rows{
      {"GNOME", {"gnome-control-center"}, Opener{"/bin/gnome-control-center", {"gnome-control-center", "default-apps"}}},
      // The most specific name first; GNOME's settings serve a desktop built on it.
      {"ubuntu:GNOME", {"gnome-control-center"},
       Opener{"/bin/gnome-control-center", {"gnome-control-center", "default-apps"}}},
      {"KDE", {"systemsettings", "kcmshell5"},
       Opener{"/bin/systemsettings", {"systemsettings", "kcm_componentchooser"}}},
      {"KDE", {"kcmshell6"}, Opener{"/bin/kcmshell6", {"kcmshell6", "kcm_componentchooser"}}},
      {"KDE", {"kcmshell5"}, Opener{"/bin/kcmshell5", {"kcmshell5", "componentchooser"}}},
      {"XFCE", {"xfce4-mime-settings"}, Opener{"/bin/xfce4-mime-settings", {"xfce4-mime-settings"}}},
      {"X-Cinnamon", {"cinnamon-settings"}, Opener{"/bin/cinnamon-settings", {"cinnamon-settings", "default"}}},
      {"MATE", {"mate-default-applications-properties"},
       Opener{"/bin/mate-default-applications-properties", {"mate-default-applications-properties"}}},
      // The first desktop named whose program is missing gives way to the next.
      {"KDE:GNOME", {"gnome-control-center"},
       Opener{"/bin/gnome-control-center", {"gnome-control-center", "default-apps"}}},
      // A program of another desktop is never taken for this one.
      {"GNOME", {"systemsettings", "xfce4-mime-settings"}, std::nullopt},
      {"KDE", {"gnome-control-center"}, std::nullopt},
      // Desktops with no known page, an unset or odd name: no button.
      {"LXQt", {"gnome-control-center", "systemsettings"}, std::nullopt},
      {"", {"gnome-control-center"}, std::nullopt},
      {"gnome", {"gnome-control-center"}, std::nullopt},
      {"GNOME-Flashback-ish", {"gnome-control-center"}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.desktop) + " with " + std::to_string(row.installed.size()) + " programs");
    const auto got = DefaultAppsSettings::opener(row.desktop, [&](const std::string& program) {
      return row.installed.contains(program) ? std::optional<std::string>("/bin/" + program) : std::nullopt;
    });
    EXPECT_EQ(got, row.want);
  }
}

}  // namespace
