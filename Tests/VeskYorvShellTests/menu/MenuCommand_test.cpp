/*
 * Covers two sets of rules that decide how menu items appear. The first computes zoom steps and
 * tells whether a command is enabled for a given window context. The second decides whether an
 * item of the Go menu is hidden, from its path, its every-page mark and the feature switches.
 * Apart from the last check on the shared instance, the answers depend on the arguments alone.
 */
#include "menu/GoMenuVisibility.hpp"
#include "menu/MenuCommand.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace shell;

TEST(MenuCommandTest, ZoomStepsWalkTheLadderAndStopAtItsEnds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    double from, in, out;
  };
  // A zoom between two steps goes to the nearest step in the asked direction: 0.7 goes in to 0.75
  // and out to 0.67. A zoom past the end counts as the end, so 5.0 goes out to 2.5 and not to 3.0.
  // NaN counts as 1.0.
  const Row rows[] = {
      {1.0, 1.1, 0.9}, {0.67, 0.75, 0.5}, {0.7, 0.75, 0.67}, {3.0, 3.0, 2.5},
      {5.0, 3.0, 2.5}, {0.5, 0.67, 0.5},  {0.52, 0.67, 0.5}, {nan, 1.1, 0.9},
  };
  for (const auto& row : rows) {
    EXPECT_DOUBLE_EQ(MenuCommand::zoomInTarget(row.from), row.in) << row.from;
    EXPECT_DOUBLE_EQ(MenuCommand::zoomOutTarget(row.from), row.out) << row.from;
  }
}

TEST(MenuCommandTest, ConditionalCommandsFollowTheWindowAndEveryOtherIsEnabled) {
  // The window can go back but not forward, has no find text and stands at zoom 1.0, so there is
  // nothing to find next and no size to reset.
  MenuCommand::Context at1{true, false, "", 1.0};
  EXPECT_TRUE(MenuCommand::isEnabled("goBack:", at1));
  EXPECT_FALSE(MenuCommand::isEnabled("goForward:", at1));
  EXPECT_FALSE(MenuCommand::isEnabled("findNext:", at1));
  EXPECT_FALSE(MenuCommand::isEnabled("findPrevious:", at1));
  EXPECT_FALSE(MenuCommand::isEnabled("actualSize:", at1));
  EXPECT_TRUE(MenuCommand::isEnabled("zoomIn:", at1));
  EXPECT_TRUE(MenuCommand::isEnabled("reloadPage:", at1));
  EXPECT_FALSE(MenuCommand::isConditional("reloadPage:"));

  // At 3.0 zooming in has no higher step to reach, so the command is off.
  MenuCommand::Context top{false, true, "term", 3.0};
  EXPECT_TRUE(MenuCommand::isEnabled("findNext:", top));
  EXPECT_FALSE(MenuCommand::isEnabled("zoomIn:", top));
  EXPECT_TRUE(MenuCommand::isEnabled("zoomOut:", top));
  EXPECT_TRUE(MenuCommand::isEnabled("actualSize:", top));

  MenuCommand::Context bottom{false, false, "", 0.2};
  EXPECT_FALSE(MenuCommand::isEnabled("zoomOut:", bottom));
  // NaN is read as 1.0 here too: the size already counts as actual, and zooming in is still
  // possible.
  MenuCommand::Context notANumber{false, false, "", std::numeric_limits<double>::quiet_NaN()};
  EXPECT_FALSE(MenuCommand::isEnabled("actualSize:", notANumber));
  EXPECT_TRUE(MenuCommand::isEnabled("zoomIn:", notANumber));
}

TEST(GoMenuVisibilityTest, FeaturePagesFollowTheirSwitchAndTheEveryPagePartFollowsTheSetting) {
  const auto wikiOff = [](yorv::YorvFeature f) { return f != yorv::YorvFeature::wiki; };
  using Item = GoMenuVisibility::Item;
  // The answer has three values: true hides, false shows, and no value means that no rule applies
  // to the item, as with "/today".
  EXPECT_EQ(GoMenuVisibility::hidden(Item{"/wiki", false}, true, wikiOff), true);
  EXPECT_EQ(GoMenuVisibility::hidden(Item{"/atlas", false}, false, wikiOff), false);
  EXPECT_EQ(GoMenuVisibility::hidden(Item{"/today", false}, false, wikiOff), std::nullopt);
  EXPECT_EQ(GoMenuVisibility::hidden(Item{std::nullopt, true}, false, wikiOff), true);
  EXPECT_EQ(GoMenuVisibility::hidden(Item{std::nullopt, true}, true, wikiOff), false);
  EXPECT_EQ(GoMenuVisibility::hidden(Item{"/pulse", true}, true, wikiOff), false);
  // The switch also covers pages below "/wiki", and it wins over the every-page setting being on.
  EXPECT_EQ(GoMenuVisibility::hidden(Item{"/wiki/page", true}, true, wikiOff), true);

  // Expects the shared instance in its initial state, so a test that changes it in the same
  // process would break these checks.
  auto& shared = GoMenuVisibility::shared();
  EXPECT_EQ(shared.hidden(Item{"/arc", true}), true) << "every page is off until the window says otherwise";
  EXPECT_EQ(shared.hidden(Item{"/wiki", false}), false);
}
