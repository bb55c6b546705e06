/*
 * Starts a runtime on a scratch app home and checks how its side passes treat what is already on
 * disk. The first test goes through start and stop: pid records of an earlier run must go without
 * harm to an unrelated process, and the stop must leave a state file that gives its reason. The
 * second calls the pass family directly, with no start, and shows that the topics switch depends
 * on the recorded library mode.
 */
#include "runtime/SidePasses.hpp"

#include "runtime/RuntimeTesting.hpp"

#include "core/AppHome.hpp"
#include "core/Spawn.hpp"
#include "postgres/ProcessIdentity.hpp"

#include "Process.hpp"
#include "YorvCoder.hpp"
#include "YorvJSON.hpp"

#include <gtest/gtest.h>

using namespace helper;

namespace {

struct SidePassesTest : ::testing::Test, testsupport::RuntimeFixture {
  void recordManagedLibrary() {
    testsupport::writeFile(scratch.appHome() + "/library.json",
                           yorv::YorvCoder::encode(AppHome::defaultLibraryConfig(scratch.appHome())));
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
  // Pid and start time are the sleeper's real ones, so the program path alone tells that this
  // record is not about it.
  const std::string record = DerivePIDRecord{pid, *started, "/usr/bin/not-sleep"}.serialized();
  for (const char* stem : {"board-drain", "chatgpt-api", "entities"})
    testsupport::writeFile(scratch.appHome() + "/run/" + stem + ".pid", record);

  (void)rt->start();
  for (const char* stem : {"board-drain", "chatgpt-api", "entities"})
    EXPECT_FALSE(testsupport::exists(scratch.appHome() + "/run/" + stem + ".pid")) << stem;
  // Checked before the test's own kill; after that it would prove nothing.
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
  // wallNow is the fixture's clock, so the due time compares exactly: two seconds after the
  // switch.
  EXPECT_EQ(passes->entities.due(), wallNow + 2);
  auto status = passes->entitiesControl(yorv::YorvOp::entitiesStatus, std::nullopt);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->enabled, true);
  // Enabled does not mean running: the pass is only due later.
  EXPECT_FALSE(status->running);
}
