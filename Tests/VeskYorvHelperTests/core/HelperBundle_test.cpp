#include "core/HelperBundle.hpp"
#include "core/Spawn.hpp"

#include "Files.hpp"
#include "Process.hpp"
#include "support/Scratch.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

using helper::HelperBundle;
using namespace testsupport;

namespace {

// The full text a user sees when the wiki command is refused.
const std::string wikiMoved =
    "Ombrel Viraro moved while it was running. Quit and reopen Ombrel Viraro, then run the command again.";

// A bundle holding a copy of the test child as its helper, running: the
// kernel reports that process's executable wherever the bundle is moved.
class BundleMoveTest : public ::testing::Test {
 protected:
  ScratchHome scratch;  // no logs folder: log lines reach standard error only
  std::string start, moved;
  pid_t pid = 0;
  bool held = false, hold = false;
  // One entry for each refresh call, holding the bundle path it was given; its size shows how
  // often a move was acted on.
  std::vector<std::optional<std::string>> refreshes;
  // What the refresh hook returns: the link's name on success, which the log line quotes, or the
  // reason for a failure.
  std::expected<std::string, std::string> refreshAnswer = std::string("bin/vesk-mcp");

  void SetUp() override {
    start = scratch.home() + "/Downloads/Ombrel Viraro.app";
    moved = scratch.home() + "/Applications/Ombrel Viraro.app";
    makeDirs(start + "/Contents/MacOS");
    makeDirs(scratch.home() + "/Applications");
    // The limit is 512 * 2^20 bytes, or 512 MiB, for reading the whole test child into memory.
    auto bytes = platform::readFileBounded(YORV_TEST_CHILD, 512u << 20);
    ASSERT_TRUE(bytes);
    writeFile(start + "/Contents/MacOS/vesk-yorv-helper", *bytes, 0700);
    // The child sleeps for 60 seconds, so a test has to finish its moves within that time;
    // TearDown stops it earlier.
    auto r = helper::Spawn::run(start + "/Contents/MacOS/vesk-yorv-helper", {"sleep", "60"}, {});
    ASSERT_TRUE(r) << r.error().message;
    pid = r->pid;
  }
  void TearDown() override {
    if (pid > 0) helper::Spawn::stop(pid, 5);
  }

  // The hooks capture the fixture and read its fields at each call, so a test can change held,
  // hold or refreshAnswer after making the bundle. The bundle must not outlive the fixture.
  HelperBundle make() {
    HelperBundle::Hooks hooks;
    hooks.executablePath = [this] { return platform::processExecutablePath(pid); };
    hooks.heldForUpdate = [this] { return held; };
    hooks.holdRecorded = [this] { return hold; };
    hooks.refreshLauncherLink = [this](const std::optional<std::string>& b) {
      refreshes.push_back(b);
      return refreshAnswer;
    };
    hooks.launcherLinkTarget = [this] { return std::optional<std::string>(moved + "/Contents/MacOS/vesk-mcp"); };
    return HelperBundle(start, hooks);
  }

  // A rename keeps the same file on disk, so the running child goes on and its reported path
  // changes. The new parent folder must already exist.
  void move(const std::string& from, const std::string& to) { ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0); }
};

}  // namespace

TEST_F(BundleMoveTest, NotMovedDoesNothing) {
  auto bundle = make();
  EXPECT_EQ(bundle.currentPath(), start);
  ::testing::internal::CaptureStderr();
  bundle.followMove();
  EXPECT_EQ(bundle.wikiConnectRefusal("wiki"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(refreshes.empty());
}

TEST_F(BundleMoveTest, AMoveIsFollowedOnceAfterAnyHold) {
  auto bundle = make();
  move(start, moved);
  EXPECT_EQ(bundle.currentPath(), moved);
  EXPECT_EQ(bundle.movedPlace(), moved);

  ::testing::internal::CaptureStderr();
  // Each flag is tried alone, and either is enough to put off following. Nothing is logged or
  // remembered meanwhile, so the move is still due once both are clear.
  held = true;
  bundle.followMove();
  held = false;
  hold = true;
  bundle.followMove();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(refreshes.empty());
  EXPECT_EQ(bundle.followed(), std::nullopt);

  hold = false;
  ::testing::internal::CaptureStderr();
  // The second call finds the place already followed, so there is one refresh and one log line.
  bundle.followMove();
  bundle.followMove();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0], moved);
  const std::string line = "this helper's bundle moved from " + start + " to " + moved +
                           " while it ran; mcp launcher link bin/vesk-mcp \u2192 " + moved +
                           "/Contents/MacOS/vesk-mcp. Other paths still name the old place until the helper "
                           "restarts.\n";
  ASSERT_GE(err.size(), line.size());
  // Cuts off the log prefix up to "] " and compares all that remains, so a second line would fail.
  EXPECT_EQ(err.substr(err.find("] ") + 2), line);  // one line only

  // The wiki command is refused from the moved bundle; other clients never.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(bundle.wikiConnectRefusal("claude-code"), std::nullopt);
  EXPECT_EQ(bundle.wikiConnectRefusal("wiki"), wikiMoved);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("] mcp.connect wiki refused: this helper's bundle moved to " + moved + " while it ran\n"),
            std::string::npos);

  // Moved once more: followed again.
  const std::string third = scratch.home() + "/Ombrel Viraro.app";
  move(moved, third);
  ::testing::internal::CaptureStderr();
  bundle.followMove();
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(refreshes.size(), 2u);
  EXPECT_EQ(refreshes[1], third);

  // Back at the start place: nothing is moved any more.
  move(third, start);
  // The place is compared with the start path at each call. The refusal ends without another
  // followMove, although an earlier move was followed.
  EXPECT_EQ(bundle.movedPlace(), std::nullopt);
  EXPECT_EQ(bundle.wikiConnectRefusal("wiki"), std::nullopt);
}

// A failed refresh still marks the place as followed. Without that, each later call would try
// again and repeat the log line.
TEST_F(BundleMoveTest, AFailedRefreshIsLoggedOnce) {
  refreshAnswer = std::unexpected(std::string("the link is a regular file"));
  auto bundle = make();
  move(start, moved);
  ::testing::internal::CaptureStderr();
  bundle.followMove();
  bundle.followMove();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.substr(err.find("] ") + 2),
            "this helper's bundle moved from " + start + " to " + moved +
                " while it ran; mcp launcher link not refreshed: the link is a regular file\n");
  EXPECT_EQ(refreshes.size(), 1u);
}

// The bundle really moves here, but the hook gives no path. An unknown place must not be taken for
// a move, so there is neither a refresh nor a refusal.
TEST_F(BundleMoveTest, UnreadableExecutableChangesNothing) {
  HelperBundle::Hooks hooks;
  hooks.executablePath = [] { return std::optional<std::string>(); };
  hooks.refreshLauncherLink = [this](const std::optional<std::string>& b) {
    refreshes.push_back(b);
    return refreshAnswer;
  };
  HelperBundle bundle(start, hooks);
  move(start, moved);
  bundle.followMove();
  EXPECT_EQ(bundle.wikiConnectRefusal("wiki"), std::nullopt);
  EXPECT_TRUE(refreshes.empty());
}
