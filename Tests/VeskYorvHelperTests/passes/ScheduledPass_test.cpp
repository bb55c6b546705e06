/*
 * Checks one scheduled pass at a time: start, collection, back-off, deadline, cancel and the
 * clean-up of a record from an earlier helper. A pass advances when tick is called: one tick
 * starts a due child, a later one collects it once it has ended or overrun, and that sets the next
 * due time. The time is passed in as a plain number but the children are real processes, so a test
 * waits for the real end before the tick that should collect it. Results are read from the pid,
 * state and log files and from the helper log.
 */
#include "passes/ScheduledPass.hpp"
#include "passes/SidePassContracts.hpp"

#include "PassTesting.hpp"

#include "core/Spawn.hpp"
#include "ProcessIdentity.hpp"

#include "YorvJSON.hpp"
#include "Process.hpp"
#include "YorvNames.hpp"

#include <csignal>
#include <unistd.h>

using helper::BoardDrainSchedule;
using helper::ChatGPTAPIContract;
using helper::ScheduledPass;
using passtesting::PassTest;

namespace {

class ScheduledPassTest : public PassTest {
 protected:
  std::string product() const { return yorv::YorvNames::productBundleID; }

  void tick(ScheduledPass& pass, double now, bool mayStart = true) {
    pass.tick(mayStart, std::nullopt, payload.python(), payload.script(pass.spec().scriptName), environmentMaker(), now);
  }
  // Ticks once to start, waits for the child to end, ticks once to collect.
  void runOnce(ScheduledPass& pass, double startAt) {
    tick(pass, startAt);
    ASSERT_GT(pass.pid(), 0);
    // The second tick must come after the child's real end, since a tick that finds it running
    // leaves it alone. Collection is at startAt + 2, and the next delay counts from there.
    waitEnded(pass.pid());
    tick(pass, startAt + 2);
    ASSERT_EQ(pass.pid(), 0);
  }
  yorv::Json state(const ScheduledPass& pass) {
    auto parsed = yorv::parseJson(testsupport::readFile(pass.stateFile()));
    return parsed ? *parsed : yorv::Json();
  }
};

}  // namespace

TEST_F(ScheduledPassTest, ALongLivedPassThatDiesAtOnceBacksOffThenIsGivenUp) {
  steer(R"({"chatgpt_api.py":{"exit":1,"line":"no reader login"}})");
  ScheduledPass pass(ChatGPTAPIContract::spec([this] { return home(); }), {}, {}, [this] { return product(); });
  double now = 1'000'000;
  const double delays[] = {60, 120, 240, 480};
  // Each wait is twice the one before. A start at 1000000 is collected at 1000002 and due again at
  // 1000062, so the tick at 1000061 starts nothing and the next round begins at 1000062.
  for (double delay : delays) {
    runOnce(pass, now);
    now += 2;
    ASSERT_EQ(pass.due(), now + delay);
    EXPECT_NE(helperLog().find("chatgpt api: exited 1: no reader login; it starts again in " +
                               std::to_string(static_cast<int>(delay)) + "s"),
              std::string::npos);
    auto s = state(pass);
    EXPECT_EQ(s["state"], "waiting");
    EXPECT_EQ(s["detail"], "chatgpt api: exited 1: no reader login; it starts again in " +
                               std::to_string(static_cast<int>(delay)) + "s");
    tick(pass, now + delay - 1);  // not yet due
    EXPECT_EQ(pass.pid(), 0);
    now += delay;
  }
  // The fifth failure in a row ends the retries: the due time is cleared, so even a much later
  // tick starts nothing, and the state file says what the user has to do.
  runOnce(pass, now);
  EXPECT_TRUE(pass.exhausted());
  EXPECT_EQ(pass.failures(), 5);
  EXPECT_FALSE(pass.due());
  EXPECT_EQ(count(helperLog(), "chatgpt api: stopped after 5 failed starts in a row. Read " + pass.logPath() +
                                   ", fix what it says, then quit and reopen the app."),
            1);
  auto s = state(pass);
  EXPECT_EQ(s["state"], "exhausted");
  EXPECT_EQ(s["failures"], 5);
  EXPECT_EQ(s["detail"], "chatgpt api: exited 1: no reader login");
  EXPECT_EQ(s["action"], "Read " + pass.logPath() + ", fix what it says, then quit and reopen the app.");
  // Compact, with sorted keys.
  EXPECT_EQ(testsupport::readFile(pass.stateFile()).substr(0, 11), "{\"action\":\"");

  tick(pass, now + 100000);
  EXPECT_EQ(pass.pid(), 0);
  EXPECT_NE(testsupport::readFile(pass.logPath()).find("no reader login"), std::string::npos);
}

TEST_F(ScheduledPassTest, ADeathLongAfterTheSpawnStartsTheStreakAgain) {
  steer(R"({"chatgpt_api.py":{"exit":2}})");
  ScheduledPass pass(ChatGPTAPIContract::spec([this] { return home(); }), {}, {}, [this] { return product(); });
  runOnce(pass, 1000);
  runOnce(pass, 1062);
  EXPECT_EQ(pass.failures(), 2);
  // The second failure was collected at 1064 and waits 120 s, which gives 1184.
  tick(pass, 1184);
  ASSERT_GT(pass.pid(), 0);
  waitEnded(pass.pid());
  // The run's length is taken from the spawn to the collecting tick, 1784 - 1184 = 600, although
  // the child ended earlier. That is long enough to make this failure the first of a new streak,
  // so the wait is back to 60 s.
  tick(pass, 1784);  // 600 s after the spawn
  EXPECT_EQ(pass.failures(), 1);
  EXPECT_EQ(pass.due(), 1784 + 60);
}

TEST_F(ScheduledPassTest, APeriodicPassPastItsDeadlineIsKilledDrainedAndRestarted) {
  steer(R"({"board_drain.py":{"line":"draining the board","sleep":60}})");
  BoardDrainSchedule pass;
  tick(pass, 0);
  const std::int32_t pid = pass.pid();
  ASSERT_GT(pid, 0);
  // The child must have written its line before the kill, or there would be nothing to carry over
  // into the pass log.
  ASSERT_TRUE(waitForText(home() + "/run/board-drain.stderr", "draining the board"));
  tick(pass, 300);
  EXPECT_EQ(pass.pid(), pid);  // at the deadline it may still finish
  // One second past the limit, a single tick kills the child, moves its stderr into the pass log,
  // removes the stderr and pid files and sets the next run for 301 + 60 = 361.
  tick(pass, 301);
  EXPECT_EQ(pass.pid(), 0);
  EXPECT_TRUE(procid::ProcessState::waitUntilGone(pid, 1));
  EXPECT_NE(testsupport::readFile(pass.logPath()).find("draining the board"), std::string::npos);
  EXPECT_FALSE(testsupport::exists(home() + "/run/board-drain.stderr"));
  EXPECT_FALSE(testsupport::exists(pass.pidFile()));
  EXPECT_NE(helperLog().find("board drain: a pass did not finish within 300s and was stopped; read " + pass.logPath()),
            std::string::npos);
  EXPECT_EQ(pass.due(), 361);
  // A periodic pass publishes no state.
  EXPECT_FALSE(testsupport::exists(pass.stateFile()));

  steer(R"({"board_drain.py":{"exit":0}})");
  tick(pass, 360);
  EXPECT_EQ(pass.pid(), 0);
  tick(pass, 361);
  ASSERT_GT(pass.pid(), 0);
  waitEnded(pass.pid());
  tick(pass, 363);
  EXPECT_NE(helperLog().find("board drain: pass clean"), std::string::npos);
  // The interval counts from the tick that collected the pass, not from its start at 361.
  EXPECT_EQ(pass.due(), 363 + 60);
  EXPECT_EQ(pass.failures(), 0);
}

TEST_F(ScheduledPassTest, ARepeatedLineIsLoggedOnce) {
  steer(R"({"board_drain.py":{"exit":4}})");
  BoardDrainSchedule pass;
  runOnce(pass, 0);
  // The first run was collected at 2, so 62 is the earliest second start. Its exit code gives the
  // same message, which is held back although a whole pass lies between.
  runOnce(pass, 62);
  EXPECT_EQ(count(helperLog(), "board drain: items still failing; see board_drain.py dead-letters"), 1);
}

TEST_F(ScheduledPassTest, CancelWithoutAChildStillPublishesTheStop) {
  ScheduledPass pass(ChatGPTAPIContract::spec([this] { return home(); }), {}, {}, [this] { return product(); });
  // Cancel succeeds with nothing to stop and still writes the state file, so a reader learns of
  // the stop even when no child was started.
  EXPECT_TRUE(pass.cancel());
  EXPECT_FALSE(pass.due());
  auto s = state(pass);
  EXPECT_EQ(s["state"], "stopped");
  EXPECT_EQ(s["detail"], "the app's services stopped");
  EXPECT_TRUE(s["action"].is_null());
  EXPECT_EQ(s["version"], 1);
}

TEST_F(ScheduledPassTest, CancelStopsARunningLongLivedChild) {
  // The script gets no instruction to exit, so cancel has a live process to end.
  steer("{}");
  ScheduledPass pass(ChatGPTAPIContract::spec([this] { return home(); }), {}, {}, [this] { return product(); });
  tick(pass, 10);
  const std::int32_t pid = pass.pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(testsupport::exists(pass.pidFile()));
  EXPECT_NE(helperLog().find("chatgpt api: started, pid " + std::to_string(pid)), std::string::npos);
  tick(pass, 12);
  EXPECT_EQ(pass.pid(), pid);  // it holds on to its lifeline
  EXPECT_TRUE(pass.cancel());
  EXPECT_EQ(pass.pid(), 0);
  EXPECT_FALSE(testsupport::exists(pass.pidFile()));
  EXPECT_NE(helperLog().find("chatgpt api: pass stopped with the runtime"), std::string::npos);
}

TEST_F(ScheduledPassTest, AHarnessBuildNeverSpawnsAnExternalPass) {
  const std::string harness = std::string(yorv::YorvNames::harnessBundleID) + ".e2e";
  // The lambda holds harness by reference, so the string has to outlive the pass.
  helper::ScheduledPass warner(helper::CacheWarnContract::spec(), {}, {}, [&] { return harness; });
  tick(warner, 0);
  tick(warner, 30);
  tick(warner, 400);
  EXPECT_EQ(warner.pid(), 0);
  EXPECT_EQ(count(helperLog(), std::string("cache warner: not run \u2014 ") + helper::SidePassRules::harnessRefusal), 1);
  EXPECT_EQ(helper::SidePassRules::decide(helper::CacheWarnContract::spec(), true, home(), harness),
            (helper::SidePassRules::Decision{false, std::string(helper::SidePassRules::harnessRefusal)}));
  // The answer depends on the pass's spec: for the same build and the same arguments, the board
  // drain is allowed and the cache warner is not.
  EXPECT_EQ(helper::SidePassRules::decide(helper::BoardDrainContract::spec(), true, home(), harness),
            (helper::SidePassRules::Decision{true, std::nullopt}));
}

TEST_F(ScheduledPassTest, AMissingScriptIsSaidOnce) {
  ScheduledPass pass(helper::PRSyncContract::spec(), {}, {}, [this] { return product(); });
  const std::string missing = home() + "/nowhere/pr_sync.py";
  pass.tick(true, std::nullopt, payload.python(), missing, environmentMaker(), 0);
  pass.tick(true, std::nullopt, payload.python(), missing, environmentMaker(), 300);
  pass.tick(true, std::nullopt, payload.python(), missing, environmentMaker(), 3900);
  EXPECT_EQ(pass.pid(), 0);
  // A missing script does not end the schedule: the try at 3900 sets the next one for 7500. The
  // message is logged once although the script stays missing.
  EXPECT_EQ(count(helperLog(), "pr sync: " + missing + " is not in this payload; PR forge state is not refreshed"), 1);
  EXPECT_EQ(pass.due(), 3900 + 3600);
}

TEST_F(ScheduledPassTest, ReconcileKeepsAnUnparsableRecordAndNeverSignalsAReusedPid) {
  BoardDrainSchedule pass;
  // A record that cannot be read names no process, so reconcile reports success, signals nothing
  // and leaves the file as it was.
  testsupport::writeFile(pass.pidFile(), "not a record\n");
  EXPECT_TRUE(pass.reconcileOrphan());
  EXPECT_EQ(testsupport::readFile(pass.pidFile()), "not a record\n");

  auto sleeper = helper::Spawn::run("/bin/sleep", {"30"}, {});
  ASSERT_TRUE(sleeper);
  const pid_t pid = sleeper->pid;
  auto started = procid::ProcessProbe::system().startTime(pid);
  ASSERT_TRUE(started);
  // The pid now runs another program than the one recorded.
  testsupport::writeFile(pass.pidFile(), procid::DerivePIDRecord{pid, *started, "/usr/bin/python3-other"}.serialized());
  EXPECT_TRUE(pass.reconcileOrphan());
  EXPECT_FALSE(testsupport::exists(pass.pidFile()));
  EXPECT_FALSE(platform::processGoneOrZombie(pid));

  // The recorded program at the recorded time is stopped.
  auto executable = procid::PostmasterIdentity::executablePath(pid);
  ASSERT_TRUE(executable);
  // Now pid, start time and program all agree, and only then is the process taken for a leftover
  // pass and stopped.
  testsupport::writeFile(pass.pidFile(), procid::DerivePIDRecord{pid, *started, *executable}.serialized());
  EXPECT_TRUE(pass.reconcileOrphan());
  EXPECT_FALSE(testsupport::exists(pass.pidFile()));
  EXPECT_TRUE(helper::Spawn::reap(pid, 5));
  EXPECT_NE(helperLog().find("board drain reconcile: "), std::string::npos);
}

TEST_F(ScheduledPassTest, ATornRecordOfALivePassIsNoRecordAndSignalsNothing) {
  // A crash of the machine may leave any prefix of the record, or zeros of its length.
  BoardDrainSchedule pass;
  auto sleeper = helper::Spawn::run("/bin/sleep", {"30"}, {});
  ASSERT_TRUE(sleeper);
  const pid_t pid = sleeper->pid;
  auto started = procid::ProcessProbe::system().startTime(pid);
  auto executable = procid::PostmasterIdentity::executablePath(pid);
  ASSERT_TRUE(started && executable);
  const std::string whole = procid::DerivePIDRecord{pid, *started, *executable}.serialized();
  // The first case has the full length but holds zero bytes. The prefixes added next stop two
  // bytes short of the whole: for a record of 40 bytes, lengths 0 to 38 are tried, because length
  // 39 lacks just the line feed and still names the child.
  std::vector<std::string> torn{std::string(whole.size(), '\0')};
  // Only the last line feed may go missing from a record that still names the child.
  for (std::size_t length = 0; length + 1 < whole.size(); ++length) torn.push_back(whole.substr(0, length));
  for (const auto& text : torn) {
    testsupport::writeFile(pass.pidFile(), text);
    EXPECT_TRUE(pass.reconcileOrphan()) << text.size();
    // This one ends the test at once, because after the sleeper is gone the remaining records
    // would prove nothing.
    ASSERT_FALSE(platform::processGoneOrZombie(pid)) << "signalled by a record of " << text.size() << " bytes";
  }
  EXPECT_EQ(helperLog().find("is still going; stopping it"), std::string::npos);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(helper::Spawn::reap(pid, 5));
}

TEST_F(ScheduledPassTest, TheStateIsRenewedEveryMinuteAndAChangeIsWrittenAtOnce) {
  ScheduledPass pass(ChatGPTAPIContract::spec([this] { return home(); }), {}, {}, [this] { return product(); });
  auto tickOff = [&](double now, const std::string& why) {
    pass.tick(false, why, payload.python(), payload.script(pass.spec().scriptName), environmentMaker(), now);
  };
  const double start = 1'000'000;
  tickOff(start, "it is turned off");
  EXPECT_EQ(state(pass)["at"], start);
  // The state written at start is renewed after 60 s, so 20 s in there are 40 left.
  EXPECT_EQ(pass.nextWork(false, start + 20, 2), 40);
  tickOff(start + 30, "it is turned off");
  EXPECT_EQ(state(pass)["at"], start);  // nothing changed and the minute is not over
  tickOff(start + 60, "it is turned off");
  auto renewed = state(pass);
  EXPECT_EQ(renewed["at"], start + 60);
  EXPECT_EQ(renewed["detail"], "it is turned off");
  // This is just 10 s after the renewal, but the reason differs, so it is written without waiting
  // for the minute.
  tickOff(start + 70, "it is turned off again");
  auto changed = state(pass);
  EXPECT_EQ(changed["at"], start + 70);
  EXPECT_EQ(changed["detail"], "it is turned off again");
  EXPECT_EQ(pass.pid(), 0);
}
