/*
 * Runs the runtime's side passes inside a ServiceRuntime, with staged scripts and a clock the test
 * can set. The fixture lays out a payload, marks the runtime ready and runs the supervisor step
 * with a chosen phase; the tests then read a pass's pid and due time. wallNow is the shared clock:
 * a test moves it forward and ticks again, so delays of minutes take no real time. Tests that
 * start a sleeping child end with a cancel on the same queue.
 */
#include "passes/RuntimeSidePasses.hpp"

#include "service/RuntimeTesting.hpp"

#include "core/AppHome.hpp"
#include "core/Spawn.hpp"
#include "ProcessIdentity.hpp"

#include "Process.hpp"
#include "YorvCoder.hpp"
#include "YorvJSON.hpp"
#include "YorvNames.hpp"

#include <gtest/gtest.h>

using procid::DerivePIDRecord;
using procid::ProcessProbe;

using namespace helper;

namespace {

struct SidePassesTest : ::testing::Test, testsupport::RuntimeFixture {
  // Without this record the library mode reads as existing and the topics setting is read-only.
  void recordManagedLibrary() {
    testsupport::writeFile(scratch.appHome() + "/library.json",
                           yorv::YorvCoder::encode(AppHome::defaultLibraryConfig(scratch.appHome())));
  }
  // The stand-in passes in the runtime's payload root, steered by `control`.
  void stagePayload(const std::string& control) {
    const std::string resources = scratch.appHome() + "/no-bundle/Contents/Resources";
    testsupport::makeDirs(resources + "/runtime/bin");
    // create_symlink throws when the link is already there, so a test can stage its payload once.
    std::filesystem::create_symlink(std::string(YORV_SOURCE_DIR) + "/Resources/payload", resources + "/payload");
    std::filesystem::create_symlink("/usr/bin/python3", resources + "/runtime/bin/python3");
    testsupport::writeFile(scratch.appHome() + "/run/payload-control.json", control);
  }
  // A ready managed runtime as the supervisor tick sees it.
  void makeReady(ServiceRuntime& rt) {
    recordManagedLibrary();
    // Managed mode is set in two places, the recorded file and the locked in-memory state, before
    // the phase turns ready.
    rt.core().withState([](LockedState& s) { s.libraryMode = yorv::YorvLibraryMode::managed; });
    rt.core().setPhase(yorv::YorvPhase::ready);
  }
  // superviseLocked runs on the core's queue, and sync returns after it has finished, so the pids
  // and due times read next belong to this tick.
  void tick(ServiceRuntime& rt, RuntimeSidePasses& passes, yorv::YorvPhase phase) {
    rt.core().queue().sync([&] { passes.superviseLocked(phase); });
  }
};

}  // namespace

TEST_F(SidePassesTest, AStartReconcilesWhatAnEarlierHelperLeftAndAStopCancelsThePasses) {
  auto rt = make();
  ASSERT_NE(rt->family<RuntimeSidePasses>(), nullptr);

  // Records naming a live process that runs another program are dropped,
  // and the process is left alone.
  auto sleeper = Spawn::run("/bin/sleep", {"30"}, {});
  ASSERT_TRUE(sleeper);
  const pid_t pid = sleeper->pid;
  auto started = ProcessProbe::system().startTime(pid);
  ASSERT_TRUE(started);
  // The pid and start time are the sleeper's own, so the program path is the one part that does
  // not match. That alone must keep the sleeper from being signalled.
  const std::string record = DerivePIDRecord{pid, *started, "/usr/bin/not-sleep"}.serialized();
  for (const char* stem : {"board-drain", "chatgpt-api", "entities"})
    testsupport::writeFile(scratch.appHome() + "/run/" + stem + ".pid", record);

  (void)rt->start();
  for (const char* stem : {"board-drain", "chatgpt-api", "entities"})
    EXPECT_FALSE(testsupport::exists(scratch.appHome() + "/run/" + stem + ".pid")) << stem;
  EXPECT_FALSE(platform::processGoneOrZombie(pid));
  ::kill(pid, SIGKILL);
  Spawn::reap(pid, 5);

  rt->stop();
  auto state = yorv::parseJson(testsupport::readFile(scratch.appHome() + "/run/chatgpt-api.state.json"));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["state"], "stopped");
  EXPECT_EQ((*state)["detail"], "the app's services stopped");
}

TEST_F(SidePassesTest, TheTopicsOperationsRunOnTheRuntime) {
  auto rt = make();
  auto* passes = rt->family<RuntimeSidePasses>();
  ASSERT_NE(passes, nullptr);
  // With no library recorded the mode reads existing: read-only.
  EXPECT_EQ(passes->entitiesControl(yorv::YorvOp::entitiesSet, std::string("off")).error(),
            yorv::YorvEntitiesCopy::readOnly);
  recordManagedLibrary();
  auto on = passes->entitiesControl(yorv::YorvOp::entitiesSet, std::string("on"));
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(on->libraryMode, yorv::YorvLibraryMode::managed);
  // Turning topics on sets the pass due two seconds from now, not after its usual first delay of
  // 600.
  EXPECT_EQ(passes->entities.due(), wallNow + 2);
  auto status = passes->entitiesControl(yorv::YorvOp::entitiesStatus, std::nullopt);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->enabled, true);
  EXPECT_FALSE(status->running);
}

TEST_F(SidePassesTest, AHarnessBuildRunsOnlyTheBoardDrainAndTopics) {
  stagePayload(R"({"board_drain.py":{"sleep":30},"cache_warn.py":{"sleep":30}})");
  auto rt = make();
  auto& passes = *rt->family<RuntimeSidePasses>();
  // The suffix shows that an id which extends the harness id also counts as a harness build.
  passes.bundleID = [] { return std::string(yorv::YorvNames::harnessBundleID) + ".tests"; };
  makeReady(*rt);
  tick(*rt, passes, yorv::YorvPhase::ready);
  EXPECT_GT(passes.boardDrain.pid(), 0);  // first delay 0
  // After an hour, a pass that was merely waiting would have started or kept a due time. The cache
  // warner has neither, so it was refused.
  wallNow += 3600;
  tick(*rt, passes, yorv::YorvPhase::ready);
  EXPECT_EQ(passes.cacheWarn.pid(), 0);
  EXPECT_FALSE(passes.cacheWarn.due());
  EXPECT_EQ(passes.chatgptAPI.pid(), 0);
  rt->core().queue().sync([&] { passes.cancelAll(); });
}

TEST_F(SidePassesTest, TurningPullRequestSyncOffStopsItsRunningPass) {
  stagePayload(R"({"pr_sync.py":{"sleep":30}})");
  auto rt = make();
  auto& passes = *rt->family<RuntimeSidePasses>();
  passes.bundleID = [] { return std::string("net.ombrel.vesk.yorv"); };
  makeReady(*rt);
  EXPECT_EQ(passes.setPRSync(true), true);
  EXPECT_EQ(lastLine(), "pr sync turned on in Settings");
  tick(*rt, passes, yorv::YorvPhase::ready);
  EXPECT_EQ(passes.prSync.due(), wallNow + 300);  // its first delay, from the first tick that allows it
  EXPECT_EQ(passes.prSync.pid(), 0);
  wallNow += 300;
  tick(*rt, passes, yorv::YorvPhase::ready);
  const auto pid = passes.prSync.pid();
  ASSERT_GT(pid, 0);

  // Switching off has to end the child within the call: the pid is cleared and the process gone
  // with no tick in between.
  EXPECT_EQ(passes.setPRSync(false), false);
  EXPECT_EQ(passes.prSync.pid(), 0);
  EXPECT_TRUE(platform::processGoneOrZombie(pid));
  EXPECT_TRUE(saw("pr sync turned off in Settings"));
  wallNow += 3600;
  tick(*rt, passes, yorv::YorvPhase::ready);
  EXPECT_EQ(passes.prSync.pid(), 0);

  // Not ready, or not managed: nothing starts.
  EXPECT_EQ(passes.setPRSync(true), true);
  // The setting is on again, so it is the starting phase that holds the pass back; the hour
  // between the ticks is far longer than the first delay of 300 seconds.
  tick(*rt, passes, yorv::YorvPhase::starting);
  wallNow += 3600;
  tick(*rt, passes, yorv::YorvPhase::starting);
  EXPECT_EQ(passes.prSync.pid(), 0);
  rt->core().queue().sync([&] { passes.cancelAll(); });
}

TEST_F(SidePassesTest, TopicsAreFirstDueTenMinutesAfterTheFirstTickThatAllowsThem) {
  stagePayload(R"({"entities_job.py":{"sleep":30}})");
  auto rt = make();
  auto& passes = *rt->family<RuntimeSidePasses>();
  makeReady(*rt);
  tick(*rt, passes, yorv::YorvPhase::starting);  // not yet allowed: no due time
  EXPECT_FALSE(passes.entities.due());
  wallNow += 50;
  // The wait counts from the first ready tick, not from the runtime's start. With the clock at T,
  // the starting tick gives no due time, the ready tick at T+50 gives T+650, and T+649 is still
  // too early.
  const double first = wallNow;
  tick(*rt, passes, yorv::YorvPhase::ready);
  EXPECT_EQ(passes.entities.due(), first + 600);
  EXPECT_EQ(passes.entities.pid(), 0);
  wallNow = first + 599;
  tick(*rt, passes, yorv::YorvPhase::ready);
  EXPECT_EQ(passes.entities.pid(), 0);
  wallNow = first + 600;
  tick(*rt, passes, yorv::YorvPhase::ready);
  EXPECT_GT(passes.entities.pid(), 0);
  rt->core().queue().sync([&] { passes.cancelAll(); });
}
