/*
 * Checks, as a table of launches, when a failure to get the shell's lock is shown as an alert.
 */
#include "product/FatalNotice.hpp"

#include <gtest/gtest.h>

using namespace shell;

TEST(FatalNoticeTest, ALockFailureAlertsOnlyFromTheBundleWithoutTerminalSwitchesOrOverride) {
  struct Row {
    FatalNotice::Launch launch;
    bool alerts;
  };
  // The first string is the program path and is not read as a switch, even if it begins with
  // dashes; --verbose stops the alert, -v does not. Of the three flags, the middle one must be
  // true and the others false.
  const Row rows[] = {
      {{{"/a/X.app/Contents/MacOS/VeskYorvShell"}, false, true, false}, true},
      {{{"/a/X.app/Contents/MacOS/VeskYorvShell", "--verbose"}, false, true, false}, false},
      {{{"/a/X.app/Contents/MacOS/VeskYorvShell", "-v"}, false, true, false}, true},
      {{{"--program-path-is-not-an-argument"}, false, true, false}, true},
      {{{"/a/X.app/Contents/MacOS/VeskYorvShell"}, true, true, false}, false},
      {{{"/a/X.app/Contents/MacOS/VeskYorvShell"}, false, false, false}, false},
      {{{"/a/X.app/Contents/MacOS/VeskYorvShell"}, false, true, true}, false},
  };
  for (const auto& r : rows) EXPECT_EQ(FatalNotice::alertsLockFailure(r.launch), r.alerts);
}
