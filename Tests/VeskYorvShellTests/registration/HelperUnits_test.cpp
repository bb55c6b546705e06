#include "registration/HelperUnits.hpp"
#include "registration/HelperActivator.hpp"

#include "support/ShellScratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

using namespace shell;
using namespace shelltest;
namespace fs = std::filesystem;

namespace {

TEST(HelperUnits, ExecStartIsOneQuotedWordWhateverThePathHolds) {
  const std::string helper = "/opt/My \"Odd\" 100% $HOME\\x.app/Contents/MacOS/vesk-yorv-helper";
  auto text = HelperUnits::render("[Service]\nExecStart=@HELPER_EXECUTABLE@\nUMask=0077\n", helper);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "[Service]\nExecStart=\"/opt/My \\\"Odd\\\" 100%% $$HOME\\\\x.app/Contents/MacOS/vesk-yorv-helper\"\n"
            "UMask=0077\n");

  for (const std::string& bad : {std::string("/opt/A\n[Service]\nExecStartPre=/bin/evil.app/h"),
                                 std::string("/opt/A\rB"), std::string("/opt/A\tB"), std::string("/opt/\x7f")}) {
    auto refused = HelperUnits::render("ExecStart=@HELPER_EXECUTABLE@\n", bad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("the helper's path holds a control character")) << refused.error();
  }
}

TEST(HelperUnits, TheBundlesUnitNamesTheHelperOnItsExecStartLineOnly) {
  const std::string unit = std::string(YORV_TEST_BUNDLE_DIR) + "/Contents/Resources/systemd/net.ombrel.vesk.yorv.helper.service";
  const std::string helper = "/opt/Ombrel Viraro.app/Contents/MacOS/vesk-yorv-helper";
  auto text = HelperUnits::render(readFile(unit), helper);
  ASSERT_TRUE(text) << text.error();
  std::vector<std::string> naming;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);)
    if (line.find("vesk-yorv-helper\"") != std::string::npos) naming.push_back(line);
  EXPECT_EQ(naming, std::vector<std::string>{"ExecStart=\"" + helper + "\""});
}

TEST(HelperUnits, PublishesBothUnitsOwnerOnlyAndReadsTheHelperBack) {
  ScratchHome scratch;
  const std::string resources = scratch.home() + "/B.app/Contents/Resources";
  fs::create_directories(resources + "/systemd");
  std::ofstream(resources + "/systemd/l.socket") << "[Socket]\nListenStream=%t/l\n";
  std::ofstream(resources + "/systemd/l.service") << "[Service]\nExecStart=@HELPER_EXECUTABLE@\n";
  const std::string dir = *HelperUnits::directory();
  EXPECT_EQ(dir, scratch.home() + "/.config/systemd/user");
  const std::string helper = scratch.home() + "/My $pace 5%.app/Contents/MacOS/vesk-yorv-helper";
  ASSERT_TRUE(HelperUnits::publish(resources, "l", helper, dir));
  EXPECT_EQ(readFile(dir + "/l.socket"), "[Socket]\nListenStream=%t/l\n");
  EXPECT_EQ(modeOf(dir + "/l.socket"), 0600u);
  EXPECT_EQ(modeOf(dir + "/l.service"), 0600u);
  EXPECT_EQ(HelperUnits::publishedHelper("l", dir), helper);
  EXPECT_FALSE(HelperUnits::bundleCanRegister(resources, "l", helper));

  ASSERT_TRUE(HelperUnits::remove("l", dir));
  EXPECT_FALSE(exists(dir + "/l.service"));
  EXPECT_TRUE(HelperUnits::remove("l", dir));
  EXPECT_FALSE(HelperUnits::publish(resources, "missing", helper, dir));
}

// The helper a service manager starts sees the manager's environment, not
// this session's: the service unit carries the variables that choose the app
// home, each on an Environment= line of its own after ExecStart, and the
// shell's own start passes the same ones.
TEST(HelperUnits, TheServiceCarriesTheSessionsAppHomeVariablesAsTheShellsOwnStartDoes) {
  const std::vector<std::string> environment{"XDG_DATA_HOME=/home/u/My \"data\" 100%\\x", "VESK_YORV_APP_HOME=/srv/$home"};
  auto text = HelperUnits::render("[Service]\nExecStart=@HELPER_EXECUTABLE@\nUMask=0077\n", "/opt/A.app/h", environment);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "[Service]\nExecStart=\"/opt/A.app/h\"\n"
            "Environment=\"XDG_DATA_HOME=/home/u/My \\\"data\\\" 100%%\\\\x\"\n"
            "Environment=\"VESK_YORV_APP_HOME=/srv/$home\"\n"
            "UMask=0077\n");
  auto refused = HelperUnits::render("ExecStart=@HELPER_EXECUTABLE@\n", "/opt/h", {"XDG_DATA_HOME=/a\n[Service]"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "a variable of this session holds a control character, which a unit file cannot carry: XDG_DATA_HOME");

  ScratchHome scratch;
  const std::string data = scratch.home() + "/elsewhere/data";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  const std::string resources = scratch.home() + "/B.app/Contents/Resources";
  fs::create_directories(resources + "/systemd");
  std::ofstream(resources + "/systemd/l.socket") << "[Socket]\nListenStream=%t/l\n";
  std::ofstream(resources + "/systemd/l.service") << "[Service]\nExecStart=@HELPER_EXECUTABLE@\n";
  const std::string dir = *HelperUnits::directory();
  ASSERT_TRUE(HelperUnits::publish(resources, "l", "/opt/h", dir));
  EXPECT_NE(readFile(dir + "/l.service").find("\nEnvironment=\"XDG_DATA_HOME=" + data + "\"\n"), std::string::npos)
      << readFile(dir + "/l.service");
  EXPECT_EQ(readFile(dir + "/l.socket"), "[Socket]\nListenStream=%t/l\n");
  const auto started = HelperActivator::environment();
  EXPECT_NE(std::find(started.begin(), started.end(), "XDG_DATA_HOME=" + data), started.end());
  for (const auto& assignment : HelperUnits::homeEnvironment())
    EXPECT_NE(std::find(started.begin(), started.end(), assignment), started.end()) << assignment;
}

}  // namespace
