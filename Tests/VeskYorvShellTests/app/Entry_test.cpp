#include "app/Entry.hpp"
#include "app/SystemRequirements.hpp"

#include "log/AppLog.hpp"

#include <gtest/gtest.h>

using namespace shell;

TEST(EntryTest, ModeSwitchesAreWholeArgumentsTestedInTheirOrder) {
  struct Row {
    std::vector<std::string> args;
    std::optional<std::string> mode;
  };
  const Row rows[] = {
      {{}, std::nullopt},
      {{"--export-library", "/tmp/x", "--unregister"}, "--export-library"},
      {{"--unregister", "--uninstall"}, "--uninstall"},
      {{"--remove-library", "--export-library"}, "--remove-library"},
      {{"--unregister"}, "--unregister"},
      {{"--uninstall=yes", "--export-library=/x"}, std::nullopt},
      {{"-psn_0_1", "uninstall"}, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(Entry::modeSwitch(r.args), r.mode);
}

TEST(EntryTest, TheThreeRemovalModesGoToTheUninstallWithTheEntrysStreams) {
  std::string out, err;
  Entry::Ports ports;
  ports.standardOutput = [&](const std::string& t) { out += t; };
  ports.standardError = [&](const std::string& t) { err += t; };
  ports.startApplication = [] { FAIL() << "no application for a mode switch"; };
  EXPECT_EQ(Entry::run({"--unregister", "--export-library", "--include-derived"}, ports), 2);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "REFUSED: --export-library needs a destination directory\n");
  EXPECT_TRUE(AppLog::suppressed());
  AppLog::resume();
}

TEST(SystemRequirementsTest, TheRuleKeepsItsTextsAndTheLiveProbeIsSupported) {
  using S = SystemRequirements::Silicon;
  struct Row {
    SystemRequirements::Probe probe;
    std::optional<std::string> reason;
  };
  const Row rows[] = {
      {{13, 0, 0, S::appleSilicon, ""}, std::nullopt},
      {{14, 2, 1, S::intel, ""}, "N runs on Apple Silicon processors only. This computer has an Intel processor."},
      {{12, 6, 3, S::intel, ""}, "N needs system version 13 or newer. This computer is running version 12.6.3."},
      {{13, 1, 0, S::unknown, "sysctlbyname(hw.optional.arm64) returned 8 bytes, expected 4"},
       "N could not confirm this computer's processor, so it will not start. The check that failed: "
       "sysctlbyname(hw.optional.arm64) returned 8 bytes, expected 4."},
  };
  for (const auto& r : rows) EXPECT_EQ(SystemRequirements::unmetReason(r.probe, "N"), r.reason);
  EXPECT_EQ(SystemRequirements::unmetReason(SystemRequirements::live(), "N"), std::nullopt);
}
