/*
 * Checks, with one table row per case, how an optional reason and three flags become the pane's
 * three flags and its one sentence.
 */
#include "settings/UpdatesPaneState.hpp"

#include <gtest/gtest.h>

using shell::UpdatesPaneState;

TEST(UpdatesPaneStateTest, TheFourRowsInTheirOrder) {
  struct Row {
    const char* name;
    std::optional<std::string> unavailable;
    bool updater, official, automatic;
    UpdatesPaneState state;
  };
  // The first rule that applies decides. Row two keeps official and automatic on, yet the missing
  // updater alone turns all three result flags off. Each later row lets one more flag through, up
  // to the last with all three.
  const Row rows[] = {
      {"unavailable wins over everything", std::string("no feed address in this build"), true, true, true,
       {false, false, false, "Software Update unavailable \u2014 no feed address in this build."}},
      {"no updater", std::nullopt, false, true, true,
       {false, false, false, "This build does not check for updates on a schedule."}},
      {"not the official build", std::nullopt, true, false, true,
       {true, false, false, "This build does not check for updates on a schedule."}},
      {"automatic checks off", std::nullopt, true, true, false,
       {true, true, false, "Automatic checks are off. Check for Updates looks once, when you ask."}},
      {"otherwise", std::nullopt, true, true, true, {true, true, true, "Vesk looks for a new version once a day."}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(UpdatesPaneState::of(row.unavailable, row.updater, row.official, row.automatic, "Vesk"), row.state)
        << row.name;
}
