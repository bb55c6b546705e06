/*
 * Exercises the update and export holds of the runtime built by RuntimeFixture, following phase,
 * status, log and the hold file on disk together. prepareUpdate records a hold,
 * releaseOperationHold is the step a shell's start takes, and releaseUpdateHold ends an update
 * hold for a matching build. The file is the evidence throughout: it must survive each refusal and
 * be gone after a release.
 */
#include "YorvCoder.hpp"
#include "runtime/RuntimeTesting.hpp"

#include <gtest/gtest.h>

using namespace helper;
using namespace yorv;

namespace {

struct HoldsTest : ::testing::Test, testsupport::RuntimeFixture {};

TEST_F(HoldsTest, PrepareUpdateRecordsTheHoldStopsAndHolds) {
  auto rt = make();
  // With no request given, the recorded purpose falls back to update, as the decoded hold shows.
  ASSERT_TRUE(rt->prepareUpdate(std::nullopt));
  EXPECT_EQ(rt->phase(), YorvPhase::heldForUpdate);
  auto hold = YorvCoder::decode<YorvUpdateHold>(testsupport::readFile(holdFile()));
  ASSERT_TRUE(hold);
  EXPECT_EQ(hold->kind(), YorvHoldPurpose::update);
  EXPECT_EQ(hold->helperBuild, "17");
  EXPECT_EQ(hold->helperPID, 4242);
  EXPECT_EQ(hold->at, wallNow);
  EXPECT_EQ(testsupport::modeOf(holdFile()), 0600u);
  EXPECT_EQ(rt->status("xpc").updateHold, hold);
  EXPECT_EQ(lastLine(), "runtime stopped and held for update (hold recorded)");
  // The services were stopped between recording the hold and holding.
  EXPECT_EQ(rt->status("xpc").services[0].lane.reason, "stopped");

  // An update hold keeps a start from the shell out.
  rt->releaseOperationHold();
  // The release call leaves an update hold in place, so the start below is still refused and the
  // phase does not move.
  EXPECT_TRUE(testsupport::exists(holdFile()));
  auto start = rt->start();
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error(), "held for update by build 17");
  EXPECT_EQ(rt->phase(), YorvPhase::heldForUpdate);
  EXPECT_EQ(lastLine(), "not starting: held for update by build 17");
}

TEST_F(HoldsTest, OnlyAShellOfTheSameBuildEndsAnUpdateHold) {
  auto rt = make();
  ASSERT_TRUE(rt->prepareUpdate(YorvHoldRequest{YorvHoldPurpose::update, 77}));
  auto other = rt->releaseUpdateHold(std::string("16"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "only the app of this helper's build (17) may end the update hold; this one is 16");
  // A caller that gives no build is refused like one with the wrong build, and appears as
  // "unnamed" in the sentence.
  auto unnamed = rt->releaseUpdateHold(std::nullopt);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error(), "only the app of this helper's build (17) may end the update hold; this one is unnamed");
  EXPECT_TRUE(testsupport::exists(holdFile()));

  // Released, the start that follows runs (and here finds no database program).
  (void)rt->releaseUpdateHold(std::string("17"));
  EXPECT_FALSE(testsupport::exists(holdFile()));
  EXPECT_NE(rt->phase(), YorvPhase::heldForUpdate);
  EXPECT_TRUE(saw("update hold released by the shell (build 17)"));
  EXPECT_TRUE(saw("app home " + scratch.appHome()));
}

TEST_F(HoldsTest, AStartFromTheShellEndsAnExportHold) {
  auto rt = make();
  ASSERT_TRUE(rt->prepareUpdate(YorvHoldRequest{YorvHoldPurpose::exportLibrary, 77}));
  // The same call that leaves an update hold alone deletes this one, because its purpose is
  // exportLibrary.
  rt->releaseOperationHold();
  EXPECT_FALSE(testsupport::exists(holdFile()));
  EXPECT_EQ(lastLine(), "export hold released by a start from the shell");
}

TEST_F(HoldsTest, UnwritableHoldStopsNothing) {
  // std::filesystem::remove deletes only an empty directory. The plain file then put at that path
  // means no hold file can be created beneath it.
  std::filesystem::remove(scratch.appHome() + "/run");
  testsupport::writeFile(scratch.appHome() + "/run", "a file where the folder belongs");
  auto rt = make();
  auto r = rt->prepareUpdate(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("the hold could not be recorded, so nothing was stopped: ")) << r.error();
  EXPECT_EQ(rt->phase(), YorvPhase::idle);
  EXPECT_TRUE(lastLine().starts_with("not stopping for update: the hold could not be recorded: "));
  // A failed recording must not leave a stop counted as pending.
  EXPECT_EQ(rt->core().withState([](LockedState& s) { return s.pendingStops; }), 0);
}

}  // namespace
