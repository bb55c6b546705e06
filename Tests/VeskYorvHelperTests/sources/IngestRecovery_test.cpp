// The ingest worker after the start: its late start, its slow retry and the
// watch over its approved folders, with sleeping test children as services,
// an injected clock and the retry timer's handler fired by hand; and the
// command-line environment that follows readiness.
#include "sources/IngestRecovery.hpp"

#include "YorvCopy.hpp"
#include "YorvFormat.hpp"
#include "core/Spawn.hpp"
#include "sources/CLIEnvironmentSync.hpp"
#include "service/RuntimeTesting.hpp"
#include "support/RoleNames.hpp"
#include "service/SleepingServices.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <thread>

using helper::CLIEnvironmentSync;
using helper::IngestRecovery;
using helper::IngestRetryWait;
using helper::LockedState;
using helper::RuntimeCore;
using helper::ServiceLauncher;
using helper::ServiceRuntime;
using helper::ServiceSpec;
using helper::Spawn;
using helper::YorvResult;
using yorv::YorvHealth;
using yorv::YorvLane;
using yorv::YorvPhase;
using yorv::YorvRole;

namespace {


// Builds a runtime whose three roles are sleeping children, so pids and kills are real while the
// services do no work. Two times are in play and move separately: clock is the uptime, which paces
// the source checks, and wallNow is the wall time, which dates the slow tries and measures the gap
// since a recovery.
struct IngestTest : ::testing::Test, testsupport::RuntimeFixture, testsupport::SleepingServices {
  double clock = 1000;
  IngestRecovery* ingest = nullptr;
  // Returned by skipReason for whichever role asks. Empty means nothing holds the worker back; a
  // value makes the next start report that skip.
  std::optional<helper::Skip> skip;

  IngestTest() {
    testsupport::makeDirs(scratch.appHome() + "/logs");
    auto e = environment();
    e.uptime = [this] { return clock; };
    // Sleeping advances the uptime instead of blocking, so code that waits against the uptime
    // reaches its deadline at once.
    e.sleep = [this](double s) { clock += s; };
    e.timing.stopGrace = {{pg, 1}, {in, 1}, {web, 1}};
    rt = ServiceRuntime::assemble(e);
    ingest = rt->family<IngestRecovery>();
    // The real disk of the test machine must not decide the cause of a stop. With the reading
    // unknown, the disk-full test gets its cause from the log line alone.
    ingest->diskReading = [] { return yorv::YorvDiskSpace::Reading(yorv::YorvDiskSpace::Unknown{"not measured"}); };
    auto& c = rt->core();
    // Replaced after assembly and before any start, so no real service is launched.
    for (auto role : {pg, in, web}) c.launchers()[role] = sleeper(role);
    c.slots().skipReason = [this](const ServiceSpec&) { return skip; };
    // Keeps phase changes in these tests from writing the command-line files. The test of those
    // files calls the family member directly instead.
    c.slots().syncCLIEnvironment = nullptr;
    c.withState([](LockedState& s) { s.libraryMode = yorv::YorvLibraryMode::managed; });
  }
  // The runtime reads `skip` from its queue: it goes before this fixture's members.
  ~IngestTest() override { rt.reset(); }
  // Returns a copy taken under the state lock, so a test can compare it later while the runtime
  // moves on.
  YorvLane lane(YorvRole role) { return core().withState([&](LockedState& s) { return s.lanes[role]; }); }
  std::uint64_t lifecycle() { return core().withState([](LockedState& s) { return s.lifecycle; }); }
  // Enters the slow retry directly, as if the fast restarts had been used up. The pid and the text
  // are only material for the messages; 3 is the failure count, reported as 3 failures and 2
  // restarts. The call goes through the queue, as do the other calls here to methods ending in
  // Locked.
  void exhaust() {
    core().queue().sync([&] { ingest->enterIngestRetryLocked(helper::Plan::spec(in), "pid 77 exited", 3); });
  }
  // The armed slow try, fired as its timer would fire it.
  void fire() {
    // The armed value is what the handler compares with the present state, so it is handed back as
    // it was armed. ASSERT_TRUE returns from this helper only; the calling test carries on with
    // the failure recorded.
    const auto asked = ingest->retry().armedFor();
    ASSERT_TRUE(asked);
    core().queue().sync([&] { ingest->ingestRetryFired(*asked); });
  }
  // The record can outlive the retry: after a recovery it stays but is no longer active, and after
  // a new start it is gone.
  std::optional<IngestRetryWait> record() { return ingest->ingestRetry(); }
};

// The wait doubles from 60 s through 120, 240 and 480, then stops at 600 where doubling would give
// 960. The tries counter holds the failed slow tries, so the messages name the coming try as that
// count plus one.
TEST_F(IngestTest, SlowTriesAreSpacedFromAMinuteToTenAndStoryTellsWhen) {
  bringUp();
  core().setPhase(YorvPhase::starting);  // as death handling leaves it
  exhaust();
  EXPECT_EQ(core().phase(), YorvPhase::ready);  // postgres and web are up
  EXPECT_EQ(core().pid(in), 0);
  ASSERT_TRUE(record());
  EXPECT_EQ(record()->tries, 0);
  EXPECT_EQ(ingest->retry().armedDelay(), 60);
  // The announced time comes from the wall clock, not from the uptime: the moment of entering plus
  // the 60 s delay.
  const double next = wallNow + 60;
  const YorvLane entered = lane(in);
  EXPECT_EQ(entered.health, YorvHealth::failed);
  EXPECT_EQ(entered.reason, yorv::YorvCopy::readerStoppedCrashing);
  // Three failures mean two restarts, since the first failure ended the original start.
  EXPECT_EQ(entered.restarts, 2);
  EXPECT_EQ(entered.nextTry->unix(), next);
  // The lane's detail joins what happened, the cause, the time of the next try and the place of
  // the log. The log line checked below has the same facts in another wording, with the delay in
  // place of the time.
  EXPECT_EQ(entered.detail, "ingest pid 77 exited; 3 failures and 2 restarts in the last 120s. ingest stopped after "
                            "the fast restart budget (cause crashing); slow try 1 at " +
                                yorv::iso8601(next) + ". Its log is at " + scratch.appHome() + "/logs/ingest.log.");
  EXPECT_TRUE(yorv::iso8601(next).ends_with("Z"));
  EXPECT_TRUE(saw("ingest pid 77 exited; 3 failures and 2 restarts in the last 120s \u2014 fast restart budget spent; "
                  "slow try 1 in 60s (cause crashing)"));
  // The retry is also written to roles.json, so it can be seen outside this process.
  EXPECT_NE(testsupport::readFile(scratch.appHome() + "/run/roles.json").find("\"retrying\""), std::string::npos);

  // From here each fired try fails. At i = 0 the first try fails, the counter becomes 1, the delay
  // becomes 120 and the detail already speaks of slow try 2.
  failLaunch[in] = true;
  const std::vector<double> spacing = {120, 240, 480, 600, 600};
  for (std::size_t i = 0; i < spacing.size(); ++i) {
    SCOPED_TRACE(i + 1);
    fire();
    EXPECT_EQ(record()->tries, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(ingest->retry().armedDelay(), spacing[i]);
    EXPECT_EQ(lastLine(), "ingest slow try " + std::to_string(i + 1) + " failed; next in " +
                              std::to_string(static_cast<int>(spacing[i])) + "s (cause crashing)");
    EXPECT_TRUE(lane(in).detail->starts_with("ingest would not come up. "));
    EXPECT_NE(lane(in).detail->find("ingest stopped again (cause crashing); slow try " + std::to_string(i + 2)),
              std::string::npos);
  }
  // Failed slow tries must not pull the whole runtime down while the other two roles are up.
  EXPECT_EQ(core().phase(), YorvPhase::ready);
}

// Follows one record through a recovery, a relapse inside ten minutes, another recovery and a
// relapse after them. Inside the window the escalation goes on where it was; outside it starts
// over at 60 s.
TEST_F(IngestTest, ARecoveryContinuesTheEscalationOnlyWithinTenMinutes) {
  bringUp();
  exhaust();
  failLaunch[in] = true;
  fire();
  fire();
  failLaunch[in] = false;
  // Two tries have failed, so the closing line says "after 2 slow tries" although the worker came
  // back on the third.
  fire();  // slow try 3 brings it back
  EXPECT_TRUE(saw("ingest back on slow try 3: pid " + std::to_string(core().pid(in))));
  EXPECT_TRUE(saw("ingest slow retry ended after 2 slow tries: ingest started"));
  ASSERT_TRUE(record());
  EXPECT_FALSE(record()->active());
  EXPECT_EQ(lane(in).health, YorvHealth::ready);

  // 300 s is inside the window. The try that succeeded now counts as used, so the counter goes
  // from 2 to 3 and the delay is 480, the fourth step of 60, 120, 240, 480.
  wallNow += 300;
  exhaust();
  EXPECT_EQ(record()->tries, 3);
  EXPECT_EQ(ingest->retry().armedDelay(), 480);
  EXPECT_NE(lane(in).detail->find("ingest stopped again (cause crashing); slow try 4 at"), std::string::npos);

  fire();  // back at once
  EXPECT_TRUE(saw("ingest slow retry ended after 3 slow tries: ingest started"));
  // One second past the 600 s window, so the old record no longer counts and the text is again
  // that of a first entry.
  wallNow += 601;
  exhaust();
  EXPECT_EQ(record()->tries, 0);
  EXPECT_EQ(ingest->retry().armedDelay(), 60);
  EXPECT_NE(lane(in).detail->find("after the fast restart budget"), std::string::npos);

  // A new start ends it for good: one failed slow try reads "1 slow try".
  failLaunch[in] = true;
  fire();
  // The false argument drops the record, where the recovery above kept it for a possible relapse.
  // The timer is disarmed as well, so no slow try is left to fire after the new start.
  core().queue().sync([&] { ingest->endIngestRetryLocked(false, "a new start"); });
  EXPECT_EQ(lastLine(), "ingest slow retry ended after 1 slow try: a new start");
  EXPECT_FALSE(record());
  EXPECT_FALSE(ingest->retry().armed());
}

// First the cause is taken from the log's last line, which changes the lane's reason and its
// recovery step. Then two ways for a fired timer to start nothing are checked: a failed runtime,
// which is logged, and an outdated lifecycle, which is silent.
TEST_F(IngestTest, ADiskFullLineNamesTheDiskAndAFailedRuntimeSkipsTheTry) {
  bringUp();
  testsupport::writeFile(scratch.appHome() + "/logs/ingest.log", "reading\nOSError: [Errno 28] No space left on device\n");
  exhaust();
  EXPECT_EQ(lane(in).reason, yorv::YorvCopy::readerStoppedDiskFull);
  EXPECT_EQ(lane(in).recovery, yorv::YorvCopy::readerDiskFullStep);
  EXPECT_NE(lane(in).detail->find("(cause disk_full)"), std::string::npos);
  EXPECT_NE(lane(in).detail->find("Last line of its log: OSError: [Errno 28] No space left on device"),
            std::string::npos);

  // The try is skipped without arming another, yet the record stays active. So an active record
  // does not prove that a timer is waiting.
  core().setPhase(YorvPhase::failed);
  fire();
  EXPECT_EQ(lastLine(), "ingest slow try skipped: the runtime is failed");
  EXPECT_FALSE(ingest->retry().armed());
  EXPECT_TRUE(record()->active());

  // A timer of an older lifecycle does nothing at all.
  core().setPhase(YorvPhase::ready);
  // Arms with the present lifecycle and copies the armed value before the stop request begins and
  // ends. That request moves the lifecycle on, which makes the copy outdated when it is fired
  // below.
  core().queue().sync([&] { ingest->armIngestRetryLocked(60, lifecycle()); });
  const auto old = *ingest->retry().armedFor();
  core().beginStopRequest();
  core().endStopRequest();
  const auto count = lines().size();
  core().queue().sync([&] { ingest->ingestRetryFired(old); });
  // Compares the number of log lines, since a stale timer must not even leave the "skipped" line
  // that a failed runtime gets.
  EXPECT_EQ(lines().size(), count);
}

// The cases share one runtime and build on each other: the first four must leave no worker
// running, then one is started, asked for again, killed and replaced. The Locked entry is called
// on the queue; the other entry is called from outside it and also looks at the phase first.
TEST_F(IngestTest, StartingASkippedWorkerPaintsEachCase) {
  // An attached library runs no ingest worker.
  core().withState([](LockedState& s) { s.libraryMode = yorv::YorvLibraryMode::existing; });
  // The refusal is returned as a lane with unknown health, not failed, because nothing went wrong.
  // The same holds for a gate that says wait; a launch that fails reads failed.
  auto got = core().queue().syncResult([&] { return ingest->startIngestIfSkippedLocked(); });
  EXPECT_EQ(got.health, YorvHealth::unknown);
  EXPECT_EQ(got.reason,
            "this library is one the app attached to and does not own, so it runs no ingest worker");
  core().withState([](LockedState& s) { s.libraryMode = yorv::YorvLibraryMode::managed; });

  // The gate says wait.
  skip = helper::Skip{"waiting for source approval", "no approved_sources.json here", "Approve a source."};
  got = core().queue().syncResult([&] { return ingest->startIngestIfSkippedLocked(); });
  EXPECT_EQ(got.reason, "waiting for source approval");
  EXPECT_EQ(got.recovery, "Approve a source.");
  EXPECT_EQ(lastLine(), "ingest still not started: no approved_sources.json here");
  skip.reset();

  // The launch fails.
  failLaunch[in] = true;
  got = core().queue().syncResult([&] { return ingest->startIngestIfSkippedLocked(); });
  EXPECT_EQ(got.health, YorvHealth::failed);
  EXPECT_EQ(got.reason, yorv::YorvCopy::didNotStart(in));
  EXPECT_TRUE(got.detail->starts_with("ingest would not come up. "));
  EXPECT_EQ(lastLine(), "ingest start refused: ingest would not come up");
  failLaunch[in] = false;

  // Outside starting and ready the request entry starts nothing.
  core().setPhase(YorvPhase::stopped);
  // Nothing would hold the worker back now, as the skip and the launch failure are both cleared,
  // so the stopped phase alone accounts for the refusal.
  got = ingest->startIngestIfSkipped();
  EXPECT_EQ(lastLine(), "ingest not started: the runtime is stopped");
  EXPECT_EQ(core().pid(in), 0);

  // Started, then asked again: the same worker.
  core().setPhase(YorvPhase::ready);
  got = ingest->startIngestIfSkipped();
  const auto pid = core().pid(in);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(got.pid, pid);
  EXPECT_EQ(lastLine(), "ingest ready: pid " + std::to_string(pid));
  // Asking twice must be harmless: the running worker is returned with its pid, and no second one
  // is started beside it.
  EXPECT_EQ(ingest->startIngestIfSkipped().pid, pid);
  EXPECT_EQ(core().pid(in), pid);

  // A worker that died unnoticed is cleared before a new one starts.
  ::kill(pid, SIGKILL);
  // A killed process does not vanish at once. This polls for up to 200 times 5 ms, about one
  // second, so that the next request finds a dead worker while its pid is still recorded.
  for (int i = 0; i < 200 && core().probe().running(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  got = ingest->startIngestIfSkipped();
  EXPECT_TRUE(sawPrefix("stopping ingest pid " + std::to_string(pid) +
                        " (clearing a dead ingest worker before starting one"));
  EXPECT_GT(core().pid(in), 0);
  EXPECT_NE(core().pid(in), pid);
}

// While the worker runs, its approval is emptied and later restored. Only the lane changes; the
// process is left alone throughout, so the pid is the same at the end.
TEST_F(IngestTest, WithdrawnSourcesTurnTheLaneAndTheRepairTurnsItBack) {
  testsupport::writeFile(scratch.appHome() + "/.app-managed", "");
  testsupport::makeDirs(scratch.home() + "/.codex/sessions");
  const std::string approval = scratch.appHome() + "/approved_sources.json";
  const std::string approved = R"({"version":1,"roots":[{"kind":"codex","path":")" + scratch.home() +
                               R"(/.codex/sessions","enabled":true}]})";
  testsupport::writeFile(approval, approved);
  int probes = 0;
  // Counts its calls and reports the folders as readable each time, so the change of the lane
  // below can come only from the approval file.
  ingest->sourceHealthProbe = [&](const yorv::YorvSourcesDocument&) {
    ++probes;
    return helper::SourceHealthVerdict::Value(helper::SourceHealthVerdict::Readable{});
  };
  core().setPhase(YorvPhase::ready);
  (void)ingest->startIngestIfSkipped();
  const auto pid = core().pid(in);
  ASSERT_GT(pid, 0);
  // Runs one supervision tick. A tick does nothing unless a check is due by the uptime, which is
  // why the test moves clock between ticks.
  auto check = [&] { core().queue().sync([&] { ingest->superviseSourcesLocked(); }); };

  check();  // the first tick after a start checks at once
  EXPECT_EQ(probes, 1);
  testsupport::writeFile(approval, R"({"version":1,"roots":[]})");
  clock += 100;
  check();  // not due yet
  EXPECT_EQ(lane(in).health, YorvHealth::ready);
  // 100 + 200 puts the uptime 300 s after the first check, and now the withdrawal is noticed. At
  // 100 s the lane still read ready although the file had already changed.
  clock += 200;
  check();
  EXPECT_EQ(lane(in).health, YorvHealth::unknown);
  EXPECT_EQ(lane(in).reason, "no sources are approved any more, so nothing is being read");
  // The lane turns unknown but keeps its pid, because the worker is still alive with nothing
  // approved to read.
  EXPECT_EQ(lane(in).pid, pid);
  EXPECT_EQ(lastLine(), "every source root was withdrawn while ingest is running");
  const auto count = lines().size();
  clock += 300;
  check();
  EXPECT_EQ(lines().size(), count);  // logged once
  EXPECT_EQ(core().pid(in), pid);    // never stopped

  // "ingest.start" in between finds the worker running and changes nothing.
  EXPECT_EQ(ingest->startIngestIfSkipped().health, YorvHealth::unknown);

  // Restoring the same text is enough for the next due check to turn the lane back, with no
  // restart.
  testsupport::writeFile(approval, approved);
  clock += 300;
  check();
  EXPECT_EQ(lastLine(), "source approval and roots readable again");
  EXPECT_EQ(lane(in).health, YorvHealth::ready);
  EXPECT_EQ(lane(in).pid, pid);
}

// A table over library mode, phase, database port and role password. Only the managed, ready row
// with both a port and a password may leave the two files in place; in the others they must be
// gone afterwards.
TEST_F(IngestTest, CommandLineFilesExistExactlyWhileAManagedLibraryIsReady) {
  auto* cli = rt->family<CLIEnvironmentSync>();
  const std::string env = scratch.appHome() + "/run/env.sh";
  const std::string pass = scratch.appHome() + "/run/cli.pgpass";
  struct Row {
    yorv::YorvLibraryMode mode;
    YorvPhase phase;
    std::int64_t pgPort;
    std::string password;
    bool written;
    // Empty means that the call must log nothing, which the loop checks by counting lines. The
    // unknown port or password is logged because a ready managed library should have both.
    std::optional<std::string> line;
  };
  const std::string notKnown = "run/env.sh not written: the database port or the role password is not known yet";
  const std::vector<Row> rows = {
      {yorv::YorvLibraryMode::existing, YorvPhase::ready, 5432, "pw", false, std::nullopt},
      {yorv::YorvLibraryMode::managed, YorvPhase::ready, 5432, "", false, notKnown},
      {yorv::YorvLibraryMode::managed, YorvPhase::ready, 0, "pw", false, notKnown},
      {yorv::YorvLibraryMode::managed, YorvPhase::ready, 5432, "pw", true, std::nullopt},
      {yorv::YorvLibraryMode::managed, YorvPhase::stopping, 5432, "pw", false, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(yorv::rawValue(row.mode)) + " " + std::string(yorv::rawValue(row.phase)));
    // Both files are planted in each row, so a row that expects none proves they are removed and
    // not merely left unwritten. In the written row the planted text must be replaced.
    testsupport::writeFile(env, "stale");
    testsupport::writeFile(pass, "stale");
    core().withState([&](LockedState& s) {
      s.libraryMode = row.mode;
      s.rolePassword = row.password;
    });
    core().setPort(pg, row.pgPort);
    const auto count = lines().size();
    // The phase is handed over as an argument and the runtime's own phase is not set to match, so
    // the result must follow the argument.
    core().queue().sync([&] { cli->syncCLIEnvironment(row.phase); });
    EXPECT_EQ(testsupport::exists(env), row.written);
    EXPECT_EQ(testsupport::exists(pass), row.written);
    if (row.line) EXPECT_EQ(lastLine(), *row.line);
    else EXPECT_EQ(lines().size(), count);
    if (row.written) {
      const std::string text = testsupport::readFile(env);
      EXPECT_NE(text.find("5432"), std::string::npos);
      EXPECT_EQ(text.find("stale"), std::string::npos);
      // No web port is recorded: the web's port reads 0.
      EXPECT_EQ(helper::CLIEnvironment::render({scratch.appHome(), 5432, 0, "vesk_viraro", "vesk",
                                                scratch.appHome() + "/run/role.pw", pass, 4242}),
                text);
    }
  }
}

}  // namespace
