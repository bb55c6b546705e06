// The start walk and the stop with stand-in launchers: each role's service is
// the test child program, so signals, graces and lifelines act on real
// processes while the runtime's own sequencing is what is tested.
#include "YorvCoder.hpp"
#include "YorvCopy.hpp"
#include "core/Spawn.hpp"
#include "service/RuntimeStart.hpp"
#include "library/LibraryChecks.hpp"
#include "service/RuntimeTesting.hpp"
#include "support/RoleNames.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

using namespace helper;
using namespace yorv;

namespace {


// Drives a runtime through start, rollback and stop with harmless child processes, then checks the
// lanes, the recorded pids and the order of the log lines. Launchers made by child() spawn a
// process and record its pid and port in the core, where the stop finds them; the fixture keeps a
// pid list of its own so that its destructor can kill whatever a test left behind. Launchers and
// slots have to be in place before start() walks the plan. A pid needed after a stop is copied
// beforehand, because the stop sets the recorded one back to 0.
struct StartStopTest : ::testing::Test, testsupport::RuntimeFixture {
  // make() hands out callbacks that capture the fixture; the base class is built before this
  // member, so the scratch home and the log already exist.
  std::shared_ptr<ServiceRuntime> rt = make();
  RuntimeCore& core() { return rt->core(); }
  std::vector<pid_t> spawned;
  // Guards the pid list, since a launcher may run on another thread than the test body, as when
  // start() is called from a second thread.
  std::mutex spawnedLock;

  // The runtime goes first, while the pid list and its lock still exist: its launchers reach both
  // through `this`, and rt, declared before them, would otherwise be destroyed after them.
  ~StartStopTest() override {
    rt.reset();
    for (pid_t p : spawned) {
      ::kill(p, SIGKILL);
      (void)Spawn::reap(p, 1);
    }
  }

  // A launcher that runs the test child with `args`, records its pid (and a
  // port), and with `lifeline` hands it a pipe on descriptor 4 whose write
  // end the runtime keeps as the worker's lifeline.
  ServiceLauncher child(YorvRole role, std::vector<std::string> args, std::int64_t port = 0, bool lifeline = false) {
    // Role, arguments and port are captured by value because the launcher runs long after child()
    // has returned.
    return [this, role, args, port, lifeline](const ServiceSpec&) -> YorvResult<> {
      int ends[2] = {-1, -1};
      std::map<int, int> fds;
      if (lifeline) {
        // Close-on-exec keeps both ends out of programs executed later. A stray copy of the write
        // end would hold the pipe open after the runtime closed its own, and the worker would
        // never see end of file.
        if (::pipe2(ends, O_CLOEXEC) != 0) return yorvFail("pipe failed");
        fds[4] = ends[0];
      }
      auto r = Spawn::run(YORV_TEST_CHILD, args, {}, std::nullopt, fds);
      // The parent's read end is closed whether or not the spawn worked; the child reads from its
      // own copy on descriptor 4.
      if (lifeline) {
        ::close(ends[0]);
        core().queueState().workerChannels[role] = ends[1];
      }
      if (!r) return std::unexpected(r.error());
      {
        std::lock_guard g(spawnedLock);
        spawned.push_back(r->pid);
      }
      // A launcher's result carries only success or an error, so pid and port reach the runtime
      // through these calls. Port 0 means the service has none, and nothing is recorded.
      core().setPID(role, r->pid);
      if (port) core().setPort(role, port);
      return {};
    };
  }
  // Sleepers stand in for the services; the library's preparation, the
  // ingest gate and the supervisor are tested with their own families.
  void installSleepers() {
    core().slots().prepareManagedLibrary = nullptr;
    core().slots().skipReason = nullptr;
    core().slots().armSupervisor = nullptr;
    // This overwrites the launchers of all three roles, so a test that wants a different one
    // assigns it after installSleepers().
    core().launchers()[pg] = child(pg, {"sleep", "30"}, 5433);
    core().launchers()[in] = child(in, {"sleep", "30"});
    core().launchers()[web] = child(web, {"sleep", "30"}, 8123);
  }
  // The check for a positive pid matters: kill(0, 0) addresses the caller's own process group and
  // would succeed for a role with no child. Signal 0 also succeeds for an exited child nobody has
  // reaped, so the probe is asked as well.
  bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0 && core().probe().running(pid); }
  std::size_t indexOf(const std::string& prefix) {
    auto all = lines();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].starts_with(prefix)) return i;
    return std::string::npos;
  }
  // Returns a copy taken under the state lock, so the fields checked afterwards cannot change
  // underneath the test.
  YorvLane laneOf(YorvRole role) {
    return core().withState([&](LockedState& s) { return s.lanes[role]; });
  }
};

TEST_F(StartStopTest, AManagedStartWalksThePlanToReadyAndAStopUndoesIt) {
  installSleepers();
  ASSERT_TRUE(rt->start());
  EXPECT_EQ(rt->phase(), YorvPhase::ready);
  const auto p = core().pid(pg), i = core().pid(in), w = core().pid(web);
  ASSERT_TRUE(p > 0 && i > 0 && w > 0);
  EXPECT_TRUE(alive(p) && alive(i) && alive(w));
  EXPECT_TRUE(saw("runtime ready: pg pid " + std::to_string(p) + " port 5433, ingest pid " + std::to_string(i) +
                  ", web pid " + std::to_string(w) + " port 8123"));
  EXPECT_TRUE(saw("derive scheduled every 900s"));
  EXPECT_TRUE(saw("library mode managed, data " + YorvLibrary::managedDataDirectory(scratch.appHome())));
  // The database waits for its pgvector check; the others are ready; derive
  // waits for its first pass.
  EXPECT_EQ(laneOf(pg).reason, "the database is up, and pgvector has not been checked on it yet");
  EXPECT_EQ(laneOf(in).health, YorvHealth::ready);
  EXPECT_EQ(laneOf(web).port, 8123);
  EXPECT_EQ(laneOf(YorvRole::derive).reason, "waiting for the first derivation pass");
  // The supervised set belongs to the queue's state and is therefore read on the queue, not
  // through withState. Derive has a lane but is not in the set.
  EXPECT_EQ(core().queue().syncResult([&] { return core().queueState().supervised; }), (std::set<YorvRole>{pg, in, web}));

  // Already ready: nothing is touched.
  const auto before = lines().size();
  ASSERT_TRUE(rt->start());
  EXPECT_EQ(core().pid(web), w);
  // An unchanged line count shows that the second start logged nothing at all, not even a skipped
  // step.
  EXPECT_EQ(lines().size(), before);

  rt->stop();
  EXPECT_EQ(rt->phase(), YorvPhase::stopped);
  for (auto pid : {p, i, w}) EXPECT_FALSE(alive(pid));
  for (auto role : {pg, in, web, YorvRole::derive}) {
    EXPECT_EQ(laneOf(role).reason, "stopped");
    EXPECT_EQ(core().pid(role), 0);
  }
  EXPECT_TRUE(core().queue().syncResult([&] { return core().queueState().supervised; }).empty());
  // Reverse plan order, each with its signal's grace.
  const auto sw = indexOf("stopping web pid " + std::to_string(w) + " (stop requested, grace 5s)");
  const auto si = indexOf("stopping ingest pid " + std::to_string(i) + " (stop requested, grace 10s)");
  const auto sp = indexOf("stopping postgres pid " + std::to_string(p) + " (stop requested, grace 20s)");
  // The presence checks come before the comparisons because npos is the largest size_t: with the
  // ingest line missing, "sw < si" would hold and prove nothing.
  ASSERT_NE(sw, std::string::npos);
  ASSERT_NE(si, std::string::npos);
  ASSERT_NE(sp, std::string::npos);
  EXPECT_LT(sw, si);
  EXPECT_LT(si, sp);
}

TEST_F(StartStopTest, AStaleTokenDropsTheStartAndTouchesNothing) {
  installSleepers();
  auto* start = rt->family<RuntimeStart>();
  ASSERT_NE(start, nullptr);
  // A stop that was asked for and has already finished: none is pending any more, so the start
  // below can be refused only for its outdated token, the 0.
  core().beginStopRequest();
  core().endStopRequest();
  auto r = core().queue().syncResult([&] { return start->startLocked(false, 0); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "superseded by a later stop or update");
  EXPECT_EQ(lastLine(), "dropping a start asked for before the latest stop or update");
  EXPECT_EQ(rt->phase(), YorvPhase::idle);
  EXPECT_EQ(core().pid(pg), 0);
}

TEST_F(StartStopTest, ARollbackKeepsExplainedLanesAndFailsStuckOnes) {
  installSleepers();
  // Ingest is skipped for want of approval; web fails without painting.
  core().slots().skipReason = [](const ServiceSpec&) {
    // The three texts go to different places: the first becomes the lane's reason, the second ends
    // the log line "ingest not started: ...", the third is the lane's recovery. The hook answers
    // alike for whatever spec it is given, yet postgres and web are still expected to be launched.
    return std::optional<Skip>(Skip{"waiting for source approval", "no source approved", "Approve a source."});
  };
  core().launchers()[web] = [](const ServiceSpec&) -> YorvResult<> {
    return yorvFail("web did not answer within 45s \u2014 see /x/web.log");
  };
  auto r = rt->start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "web did not answer within 45s \u2014 see /x/web.log");
  EXPECT_EQ(rt->phase(), YorvPhase::failed);
  EXPECT_TRUE(saw("ingest not started: no source approved"));
  EXPECT_TRUE(saw("start failed: web did not answer within 45s \u2014 see /x/web.log"));
  EXPECT_TRUE(sawPrefix("stopping postgres pid "));

  auto w = laneOf(web);
  EXPECT_EQ(w.health, YorvHealth::failed);
  // A launcher that failed without painting its lane gets the general reason; its own error text
  // moves into the detail, followed by the pointer to the log.
  EXPECT_EQ(w.reason, YorvCopy::didNotStart(web));
  EXPECT_EQ(w.recovery, std::string(YorvCopy::quitAndReopen) + " " + YorvRecovery::supportStep());
  EXPECT_EQ(w.detail, "web did not answer within 45s \u2014 see /x/web.log. " +
                          Recovery::startFailedDetail(web, core().logPath(web)));
  EXPECT_FALSE(w.pid || w.port || w.restarts || w.nextTry);
  auto i = laneOf(in);
  EXPECT_EQ(i.health, YorvHealth::unknown);
  EXPECT_EQ(i.reason, "waiting for source approval");
  EXPECT_EQ(i.recovery, "Approve a source.");
  // The database's lane was neither a launcher failure nor a skip: it stays as
  // the stop left it, not "up and waiting for its pgvector check".
  EXPECT_EQ(laneOf(pg).reason, "stopped");
  EXPECT_EQ(core().pid(pg), 0);
}

TEST_F(StartStopTest, ALauncherThatPaintsItsLaneOnFailureKeepsIt) {
  installSleepers();
  core().launchers()[web] = [this](const ServiceSpec&) -> YorvResult<> {
    YorvLane own = RuntimeCore::plainLane(YorvHealth::failed, "runtime role cannot authenticate: no");
    own.recovery = "Restore the library.";
    // A pid planted only to show that the rollback keeps the launcher's words but strips the
    // traces of a process.
    own.pid = 9;
    core().setLane(web, own);
    return yorvFail("runtime role cannot authenticate: no");
  };
  ASSERT_FALSE(rt->start());
  auto w = laneOf(web);
  EXPECT_EQ(w.reason, "runtime role cannot authenticate: no");
  EXPECT_EQ(w.recovery, "Restore the library.");
  EXPECT_FALSE(w.pid) << "an explained lane comes back without pid and port";
}

TEST_F(StartStopTest, AStopAskedForDuringAStartAbandonsIt) {
  installSleepers();
  std::atomic<bool> waiting{false};
  core().launchers()[web] = [this, &waiting](const ServiceSpec& spec) -> YorvResult<> {
    // Raised from inside the web launcher, the last in the walk, so postgres and ingest are
    // already running when the stop arrives.
    waiting = true;
    while (!core().stopPending()) core().sleep(0.01);
    return std::unexpected(WaitOutcome::abandoned().error(web, spec.startDeadline, core().logPath(web)));
  };
  // Written by the starter thread and read only after join(), so it needs no lock.
  std::expected<void, std::string> started;
  std::thread starter([&] { started = rt->start(); });
  while (!waiting) ::usleep(1000);
  // The web launcher returns only once a stop is pending. stop() must therefore announce itself
  // before it waits for the running start, or the two would wait for each other forever.
  rt->stop();
  starter.join();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "web start abandoned: a shutdown was requested");
  EXPECT_TRUE(saw("start abandoned: web start abandoned: a shutdown was requested"));
  EXPECT_TRUE(sawPrefix("stopping postgres pid "));
  EXPECT_NE(indexOf("stopping ingest pid "), std::string::npos);
  // An abandoned start ends as stopped, not failed, and logs no "start failed" line.
  EXPECT_EQ(rt->phase(), YorvPhase::stopped);
  EXPECT_FALSE(sawPrefix("start failed"));
  EXPECT_EQ(core().withState([](LockedState& s) { return s.pendingStops; }), 0);
}

TEST_F(StartStopTest, AStartThatFindsChildrenRecordedClearsThemFirst) {
  installSleepers();
  ASSERT_TRUE(rt->start());
  const auto oldIngest = core().pid(in);
  // A later failure left the phase failed with the children still recorded.
  core().queue().sync([&] { core().setPhase(YorvPhase::failed); });
  // Only the phase ready lets a start return early; with failed it walks the plan again, and must
  // first end the recorded children or they would run beside the new ones.
  ASSERT_TRUE(rt->start());
  EXPECT_TRUE(saw("stopping ingest pid " + std::to_string(oldIngest) +
                  " (clearing what an earlier start left running, grace 10s)"));
  EXPECT_FALSE(alive(oldIngest));
  EXPECT_NE(core().pid(in), oldIngest);
  EXPECT_EQ(rt->phase(), YorvPhase::ready);
}

TEST_F(StartStopTest, AWorkerLeavesByItsLifelineBeforeAnySignalCouldMatter) {
  installSleepers();
  // The worker ignores SIGTERM: only its lifeline can end it in time.
  core().launchers()[in] = child(in, {"lifeline", "4", "30"}, 0, true);
  ASSERT_TRUE(rt->start());
  const auto i = core().pid(in);
  // Without this wait the stop's SIGTERM could reach the child before it ignores the signal, and
  // the test would pass even if the lifeline did nothing.
  ASSERT_TRUE(testsupport::waitIgnoring(i, SIGTERM));
  rt->stop();
  const auto closing = indexOf("closing ingest's lifeline (stop requested)");
  const auto stopping = indexOf("stopping ingest pid " + std::to_string(i));
  ASSERT_NE(closing, std::string::npos);
  ASSERT_NE(stopping, std::string::npos);
  EXPECT_LT(closing, stopping);
  EXPECT_FALSE(sawPrefix("ingest pid " + std::to_string(i) + " outlived"));
  EXPECT_FALSE(alive(i));
}

TEST_F(StartStopTest, AServiceThatIgnoresItsSignalIsForcedAfterItsGrace) {
  auto e = environment();
  // Graces are in seconds and are set before assembly; the first test shows the usual ones, 5 for
  // web and 20 for postgres, which would make this test slow.
  e.timing.stopGrace[web] = 1;
  e.timing.stopGrace[pg] = 1;
  // Replaces the fixture's runtime. Launchers from child() still work, because they call core()
  // when they run and so reach the new one.
  rt = ServiceRuntime::assemble(e);
  RuntimeCore& c = core();
  c.slots().prepareManagedLibrary = nullptr;
  c.slots().skipReason = nullptr;
  c.slots().armSupervisor = nullptr;
  // Postgres ignores its fast and immediate shutdown signals, web its SIGTERM.
  c.launchers()[pg] = child(pg, {"ignore", "2,3", "30"}, 5433);
  c.launchers()[in] = child(in, {"sleep", "30"});
  c.launchers()[web] = child(web, {"ignore-term", "30"}, 8123);
  ASSERT_TRUE(rt->start());
  const auto w = c.pid(web), p = c.pid(pg);
  ASSERT_TRUE(testsupport::waitIgnoring(w, SIGTERM));
  // The child is told to ignore signals 2 (SIGINT) and 3 (SIGQUIT), which set the mask bits binary
  // 110. For SIGQUIT waitIgnoring shifts right by 2 and finds the lowest bit set.
  ASSERT_TRUE(testsupport::waitIgnoring(p, SIGQUIT));
  rt->stop();
  EXPECT_TRUE(saw("web pid " + std::to_string(w) + " outlived its 1s grace \u2014 forcing"));
  const auto quit = indexOf("postgres pid " + std::to_string(p) + " outlived its 1s fast-shutdown grace \u2014 immediate "
                            "shutdown (SIGQUIT); a backend is not answering");
  const auto forced = indexOf("postgres pid " + std::to_string(p) + " outlived its 1s grace \u2014 forcing");
  ASSERT_NE(quit, std::string::npos);
  ASSERT_NE(forced, std::string::npos);
  EXPECT_LT(quit, forced);
  // A failing kill with signal 0 means the pid is gone altogether: a forced child that was not
  // reaped would still answer 0.
  EXPECT_EQ(::kill(w, 0), -1);
  EXPECT_EQ(::kill(p, 0), -1);
}

TEST_F(StartStopTest, AnExistingInstallationRunsTheWebAloneAndReleasesTheDatabaseLane) {
  const std::string corpus = scratch.home() + "/library";
  testsupport::makeDirs(corpus);
  YorvLibraryConfig c;
  c.mode = YorvLibraryMode::existing;
  c.managedRoot = scratch.appHome();
  c.existingRoot = corpus;
  c.existingPostgres = YorvPostgresConnection{"127.0.0.1", 5432, "lib", "owner"};
  c.recordedAt = "2026-01-01T00:00:00Z";
  // The fixture assembled its runtime before this file existed, so the test also relies on the
  // library mode being read no earlier than the start.
  testsupport::writeFile(scratch.appHome() + "/library.json", YorvCoder::encode(c));
  installSleepers();
  // The installation answers every check as a recorded, reachable one does.
  auto* checks = rt->family<helper::LibraryChecks>();
  checks->corpus = [](const std::string&) { return helper::LibraryChecks::Check(); };
  checks->reachable = [](const YorvPostgresConnection&, double) { return helper::LibraryChecks::Check(); };
  checks->identityAndLedger = checks->reachable;
  ASSERT_TRUE(rt->start());
  EXPECT_EQ(laneOf(pg).reason, "attached as a client; this app does not run it");
  const auto w = core().pid(web);
  EXPECT_TRUE(saw("runtime ready: pg pid 0 port 0, ingest pid 0, web pid " + std::to_string(w) + " port 8123"));
  EXPECT_EQ(core().pid(pg), 0);
  EXPECT_EQ(core().pid(in), 0);
  rt->stop();
  // The lane does not say "stopped", since the app never ran this database and its stop says
  // nothing about whether the server is still up.
  EXPECT_EQ(laneOf(pg).reason, "not checked since the app's services stopped");
  EXPECT_EQ(laneOf(web).reason, "stopped");
  EXPECT_EQ(rt->status("socket").libraryMode, YorvLibraryMode::existing);
}

TEST_F(StartStopTest, OverlappingStopsLeaveNoStopPending) {
  installSleepers();
  ASSERT_TRUE(rt->start());
  std::vector<std::thread> stoppers;
  // Only one of the six can find running children; the others overlap it or arrive when nothing is
  // left to stop.
  for (int n = 0; n < 6; ++n) stoppers.emplace_back([&] { rt->stop(); });
  for (auto& t : stoppers) t.join();
  core().withState([](LockedState& s) {
    EXPECT_EQ(s.pendingStops, 0);
    // Each stop counts once, even one with nothing to do, so that starts asked for earlier are
    // recognised as outdated. A pending count left above 0 would make later launchers give up as
    // if a stop were under way.
    EXPECT_EQ(s.lifecycle, 6u);
  });
  EXPECT_EQ(rt->phase(), YorvPhase::stopped);
}

TEST_F(StartStopTest, IngestAsksTheGateBeforeAnythingIsSpawned) {
  // installSleepers() is left out on purpose: the runtime's own gate and ingest launcher are under
  // test, on a scratch home where no source was approved.
  ServiceSpec spec = Plan::spec(in);
  auto r = core().queue().syncResult([&] { return core().startService(spec); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "waiting for source approval \u2014 refusing to start the ingest worker");
  EXPECT_EQ(core().pid(in), 0);
  // The gate gives the same reason when asked directly, so a skipped lane and a refused launch
  // tell the user the same thing.
  EXPECT_EQ(core().skipReason(spec)->reason, "waiting for source approval");
}

}  // namespace
