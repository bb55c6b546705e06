/*
 * Pins the menu bar: its order, titles, keys and selectors, and which Go items are shown.
 * ShellMenu builds plain command lists, and the helpers below turn them into titles so that a
 * whole menu can be compared at once. For the Go menu, the lists are also run through
 * GoMenuVisibility, which ties the marks on the commands to the hiding rule. Many checks use fixed
 * positions, so inserting an item means updating the indices after it.
 */
#include "menu/GoMenuVisibility.hpp"
#include "menu/ShellMenu.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace shell;

namespace {

// A command with no selector is a separator and appears as "---". A disabled item has an empty
// selector, which is still a value, so it keeps its title.
std::vector<std::string> shmTitles(const std::vector<ShellMenu::Command>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back(c.selector ? c.title : "---");
  return out;
}

// The titles the Go menu shows under the visibility rule.
std::vector<std::string> shmShownGo(bool everyPage, std::function<bool(yorv::YorvFeature)> featureOn) {
  // An item the rule says nothing about has no value and counts as shown. Separators go through
  // the same rule, so one can be hidden together with its group.
  std::vector<std::string> out;
  for (const auto& c : ShellMenu::go()) {
    const auto hidden = GoMenuVisibility::hidden({c.path, c.everyPage}, everyPage, featureOn);
    if (!hidden.value_or(false)) out.push_back(c.selector ? c.title : "---");
  }
  return out;
}

}  // namespace

TEST(ShellMenuTest, TheMenuBarInItsOrder) {
  // No reason is passed for updates being unavailable, so the two update items are present.
  const auto menus = ShellMenu::build("Vesk", std::nullopt);
  std::vector<std::string> titles;
  for (const auto& m : menus) titles.push_back(m.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Vesk", "Edit", "View", "History", "Go", "Window", "Help"}));

  EXPECT_EQ(shmTitles(menus[0].commands),
            (std::vector<std::string>{"About Vesk", "---", "Check for Updates\u2026", "Check for Updates Automatically",
                                      "Settings\u2026", "---", "Diagnostics\u2026", "---", "Uninstall Vesk\u2026", "---",
                                      "Hide Vesk", "Quit Vesk"}));
  const auto& quit = menus[0].commands.back();
  EXPECT_EQ(quit.selector, "terminate:");
  EXPECT_EQ(quit.key, "q");
  EXPECT_EQ(quit.tooltip, "Quitting stops saving new sessions until Vesk starts again. Closing the window does not.");

  const auto edit = ShellMenu::edit();
  EXPECT_EQ(shmTitles(edit), (std::vector<std::string>{"Undo", "Redo", "---", "Cut", "Copy", "Paste", "Select All",
                                                       "---", "Find\u2026", "Find Next", "Find Previous"}));
  // The key stays a lowercase "z", and Shift is carried by its own flag.
  EXPECT_TRUE(edit[1].shift);
  EXPECT_EQ(edit[1].key, "z");
  EXPECT_TRUE(edit[10].shift);
  EXPECT_EQ(edit[10].selector, "findPrevious:");
  const auto view = ShellMenu::view();
  EXPECT_EQ(view[3].selector, "zoomIn:");
  EXPECT_EQ(view[3].key, "+");
  EXPECT_EQ(view[6].key, "");
  EXPECT_EQ(shmTitles(ShellMenu::history()), (std::vector<std::string>{"Back", "Forward"}));
  EXPECT_EQ(shmTitles(ShellMenu::window()),
            (std::vector<std::string>{"Close Window", "Minimize", "Maximize", "---", "Raise Window"}));
  EXPECT_EQ(ShellMenu::help().at(0).selector, "saveDiagnostics:");
}

TEST(ShellMenuTest, UpdatesUnavailableLeaveOneDisabledItem) {
  // With a reason given, one item replaces both update commands. Settings therefore moves up from
  // position 4 to 3.
  const auto app = ShellMenu::application("Vesk", std::string("this build was made from source"));
  EXPECT_EQ(app[2].title, "Updates unavailable \u2014 this build was made from source");
  EXPECT_FALSE(app[2].enabled);
  // The selector is empty but present. Without one, the item would be taken for a separator.
  EXPECT_EQ(app[2].selector, "");
  for (const auto& c : app) EXPECT_NE(c.title, "Check for Updates Automatically");
  EXPECT_EQ(app[3].title, "Settings\u2026");
}

TEST(ShellMenuTest, GoHasEightNumberedPagesTheLibraryAndFourteenEveryPageItems) {
  const auto primary = ShellMenu::primaryDestinations();
  // The size is asserted first because the checks below index up to 8.
  ASSERT_EQ(primary.size(), 9u);
  EXPECT_EQ(shmTitles(primary), (std::vector<std::string>{"Today", "Activity", "Search", "Sessions", "Threads", "Files",
                                                          "Atlas", "Wiki", "Library"}));
  for (std::size_t i = 0; i < primary.size(); ++i) {
    // Positions 0 to 7 get the keys "1" to "8", and Library at position 8 has none.
    EXPECT_EQ(primary[i].key, i < 8 ? std::to_string(i + 1) : "");
    EXPECT_EQ(primary[i].selector, "goToLocation:");
    EXPECT_FALSE(primary[i].everyPage);
  }
  EXPECT_EQ(primary[0].path, "/today");
  EXPECT_EQ(primary[7].path, "/wiki");
  EXPECT_EQ(primary[8].path, "/library");

  const auto every = ShellMenu::everyPageDestinations();
  EXPECT_EQ(shmTitles(every),
            (std::vector<std::string>{"Arc", "Assemble", "Chronicle", "Entities", "Horizon", "Notifications", "Plans",
                                      "Pulse", "Signals", "Stats", "Stream", "Trending", "Usage", "Work in flight"}));
  // The every-page mark is what the visibility rule reads, and the path is what the feature switch
  // is looked up by, so both must be set on these items.
  for (const auto& c : every) {
    EXPECT_TRUE(c.everyPage);
    EXPECT_TRUE(c.key.empty());
    ASSERT_TRUE(c.path);
  }
  // A title does not always match its path: Usage lies below "/activity" and "Work in flight"
  // opens "/worklanes".
  EXPECT_EQ(every[12].path, "/activity/usage");
  EXPECT_EQ(every[13].path, "/worklanes");
  const auto go = ShellMenu::go();
  // The separator sits between the two groups and bears the every-page mark. Without the mark it
  // would stay behind as a stray last line when the setting is off.
  EXPECT_FALSE(go[9].selector);
  EXPECT_TRUE(go[9].everyPage);
}

TEST(ShellMenuTest, TheGoMenuFollowsTheEveryPageSettingAndThePageFeatures) {
  auto allOn = [](yorv::YorvFeature) { return true; };
  // With the setting off the result equals the primary list exactly, so the separator is gone as
  // well.
  const auto off = shmShownGo(false, allOn);
  EXPECT_EQ(off, shmTitles(ShellMenu::primaryDestinations()));
  // The library page is there without the every-page setting.
  EXPECT_EQ(std::ranges::count(off, "Library"), 1);
  const auto on = shmShownGo(true, allOn);
  // 9 primary pages, 1 separator and 14 every-page items make 24.
  ASSERT_EQ(on.size(), 9u + 1 + 14);
  EXPECT_EQ(std::ranges::count(on, "Library"), 1);
  EXPECT_EQ(on[9], "---");
  EXPECT_EQ(on[10], "Arc");
  EXPECT_EQ(on.back(), "Work in flight");

  auto atlasOff = [](yorv::YorvFeature f) { return f != yorv::YorvFeature::atlas; };
  // A page whose feature is off must be gone under both values of the setting, and Wiki is counted
  // to show that the switch affects its own page alone.
  for (bool every : {false, true}) {
    const auto shown = shmShownGo(every, atlasOff);
    EXPECT_EQ(std::ranges::count(shown, "Atlas"), 0) << every;
    EXPECT_EQ(std::ranges::count(shown, "Wiki"), 1) << every;
  }
}
