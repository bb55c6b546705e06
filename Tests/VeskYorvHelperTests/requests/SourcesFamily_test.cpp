/*
 * Drives the pull request sync switch through SourcesFamily::perform, with setPRSync wired to the
 * side passes of a fixture runtime. The steps build on each other: refused words first, while no
 * file exists yet, then on, then off, then a save that cannot succeed. Results are read from the
 * reply, the captured log and pr-sync.json in the scratch app home.
 */
#include "requests/SourcesFamily.hpp"

#include "service/RuntimeTesting.hpp"
#include "passes/RuntimeSidePasses.hpp"

#include <gtest/gtest.h>

using namespace helper;
using yorv::YorvOp;

namespace {

struct SourcesFamilyTest : ::testing::Test, testsupport::RuntimeFixture {};

TEST_F(SourcesFamilyTest, PullRequestSyncIsSwitchedOnTheRuntimeWithAnExactWord) {
  auto rt = make();
  auto* passes = rt->family<RuntimeSidePasses>();
  ASSERT_NE(passes, nullptr);
  std::vector<std::string> said;
  SourcesFamily::Dependencies deps;
  deps.appHome = scratch.appHome();
  // The callback keeps a bare pointer obtained from rt, so rt has to stay in scope while family is
  // used.
  deps.setPRSync = [passes](bool on) { return passes->setPRSync(on); };
  deps.log = [&](const std::string& line) { said.push_back(line); };
  SourcesFamily family(deps);
  const std::optional<std::string> connection;
  auto perform = [&](YorvOp op, std::optional<std::string> value) {
    yorv::YorvRequest request(op, std::move(value));
    return family.perform(op, Call{request, "socket", PeerCaller::shell, connection});
  };

  // A missing value, a capital letter, a trailing space and another word are all refused: the
  // value is neither trimmed nor case-folded.
  for (std::optional<std::string> bad : {std::optional<std::string>(), std::optional<std::string>("On"),
                                         std::optional<std::string>("off "), std::optional<std::string>("yes")}) {
    auto refused = perform(YorvOp::prSyncSet, bad);
    EXPECT_EQ(refused.failure, std::optional<std::string>("pr-sync.set needs \"on\" or \"off\""));
  }
  // A refused word must leave no trace, neither a log line nor a settings file.
  EXPECT_TRUE(said.empty());
  EXPECT_FALSE(testsupport::exists(scratch.appHome() + "/pr-sync.json"));

  auto on = perform(YorvOp::prSyncSet, "on");
  ASSERT_FALSE(on.failure) << *on.failure;
  EXPECT_EQ(on.fields.prSyncEnabled, true);
  EXPECT_EQ(said, (std::vector<std::string>{"pr-sync.set on requested over socket"}));
  EXPECT_EQ(perform(YorvOp::prSyncStatus, std::nullopt).fields.prSyncEnabled, true);
  EXPECT_EQ(testsupport::modeOf(scratch.appHome() + "/pr-sync.json"), 0600u);
  EXPECT_TRUE(saw("pr sync turned on in Settings"));

  auto off = perform(YorvOp::prSyncSet, "off");
  EXPECT_EQ(off.fields.prSyncEnabled, false);
  EXPECT_EQ(perform(YorvOp::prSyncStatus, std::nullopt).fields.prSyncEnabled, false);

  // A switch that cannot be saved changes nothing and says why.
  std::filesystem::remove(scratch.appHome() + "/pr-sync.json");
  // A directory at the file's path makes the save fail. The file has to be removed first, because
  // a directory cannot be created over it.
  testsupport::makeDirs(scratch.appHome() + "/pr-sync.json");
  auto failed = perform(YorvOp::prSyncSet, "on");
  ASSERT_TRUE(failed.failure);
  // Only the start is compared, since the rest is the cause of the failure.
  EXPECT_TRUE(failed.failure->starts_with("the setting could not be saved: ")) << *failed.failure;
}

}  // namespace
