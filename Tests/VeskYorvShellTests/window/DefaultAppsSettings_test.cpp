#include "window/DefaultAppsSettings.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "../integrations/IntegrationsSupport.hpp"
#include "Process.hpp"
#include "TestScratch.hpp"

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

// The settings program is no client tool: a home others may change does
// not keep it from being offered, and it starts there, and is collected
// once it ends.
TEST(DefaultAppsSettingsTest, AHomeOthersMayChangeStillOffersAndStartsTheSettings) {
  testsupport::ScratchDir dir;
  const std::string home = dir / "home", bin = dir / "bin", record = dir / "started";
  testsupport::makeDirs(home);
  testsupport::makeDirs(bin);
  ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
  const std::string program = bin + "/gnome-control-center";
  testsupport::writeFile(program,
                         "#!/bin/sh\nprintf '%s\\n' \"$$\" \"$(pwd)\" \"$@\" > '" + record + ".part' && /bin/mv '" +
                             record + ".part' '" + record + "'\n",
                         0755);
  testsupport::ScopedEnvironment env;
  env.set("HOME", home);
  env.set("PATH", bin);
  env.set("XDG_CURRENT_DESKTOP", "GNOME");

  const auto found = DefaultAppsSettings::here();
  ASSERT_EQ(found, (Opener{program, {"gnome-control-center", "default-apps"}}));
  ASSERT_TRUE(DefaultAppsSettings::start(*found));
  const auto until = [](const std::function<bool()>& done) {
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  ASSERT_TRUE(until([&] { return testsupport::exists(record); }));
  const std::string said = testsupport::readFile(record);
  const pid_t pid = static_cast<pid_t>(std::stol(said));
  EXPECT_EQ(said.substr(said.find('\n') + 1), home + "\ndefault-apps\n");
  // Collected once it ends: nothing of it is left behind.
  EXPECT_TRUE(until([&] { return !platform::processFacts(pid); }));
}

}  // namespace
