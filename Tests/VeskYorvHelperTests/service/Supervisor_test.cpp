#include "service/Supervisor.hpp"

#include "YorvCopy.hpp"
#include "core/Spawn.hpp"
#include "service/RuntimeTesting.hpp"
#include "service/SleepingServices.hpp"
#include "support/Scratch.hpp"

#include "System.hpp"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using helper::DeathHandling;
using helper::LockedState;
using helper::RuntimeCore;
using helper::ServiceLauncher;
using helper::ServiceRuntime;
using helper::ServiceSpec;
using helper::Spawn;
using helper::Supervisor;
using helper::VectorProbing;
using helper::YorvResult;
using yorv::YorvHealth;
using yorv::YorvLane;
using yorv::YorvPhase;
using yorv::YorvRole;

namespace {

const auto kPostgres = YorvRole::postgres;
const auto kIngest = YorvRole::ingest;
const auto kWeb = YorvRole::web;

// A managed runtime whose services are sleeping test children, driven tick by
// tick on its queue with a clock that the back-off's sleeps move.
struct SupervisionTest : ::testing::Test, testsupport::RuntimeFixture, testsupport::SleepingServices {
  double clock = 1000;
  int disarmed = 0;
  int armedSchedules = 0;
  std::atomic<int> startReads = 0;  // asks for a process's start tick

  SupervisionTest() { build(false); }
  void build(bool tickOnChildExit) {
    std::filesystem::create_directories(scratch.appHome() + "/logs");
    auto e = environment();
    e.tickOnChildExit = tickOnChildExit;
    e.uptime = [this] { return clock; };
    e.sleep = [this](double s) { clock += s; };
    e.probe.startTicks = [this, read = e.probe.startTicks](pid_t pid) {
      ++startReads;
      return read(pid);
    };
    e.timing.stopGrace = {{kPostgres, 1}, {kIngest, 1}, {kWeb, 1}};
    rt = ServiceRuntime::assemble(e);
    auto& c = rt->core();
    for (auto role : {kPostgres, kIngest, kWeb}) c.launchers()[role] = sleeper(role);
    c.slots().skipReason = nullptr;
    c.slots().armSchedules = [this] { ++armedSchedules; };
    rt->family<DeathHandling>()->disarmSupervisor = [this] { ++disarmed; };
    // The database's proof answers as this app home's cluster.
    rt->family<VectorProbing>()->runClient = [this](double) {
      return Spawn::Capture{0, "0.8.0\n[1]\n7312\n" + scratch.appHome() + "/db\n"};
    };
    c.withState([](LockedState& s) { s.libraryMode = yorv::YorvLibraryMode::managed; });
  }
  void writeJournal() {
    std::filesystem::create_directories(scratch.appHome() + "/db");
    std::ofstream(scratch.appHome() + "/init.json")
        << R"({"version": 1, "schema_version": "041", "phases": {"role": {"state": "done"}, "database": {"state": "done"},
        "extensions": {"state": "done"}, "migrations": {"state": "done"}, "machine": {"state": "done"},
        "files": {"state": "done"}, "verify": {"state": "done"}}, "target": {"host": "127.0.0.1", "port": "ephemeral",
        "db_name": "vesk_viraro", "db_user": "vesk", "system_identifier": "7312", "data_directory": ")"
        << scratch.appHome() << "/db\"}}";
  }
  void kill(YorvRole role) {
    const pid_t p = core().pid(role);
    ASSERT_GT(p, 0);
    ::kill(p, SIGKILL);
    for (int i = 0; i < 200 && core().probe().running(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void tick() {
    core().queue().sync([&] { rt->family<Supervisor>()->superviseLocked(); });
  }
  YorvLane lane(YorvRole role) {
    return core().withState([&](LockedState& s) { return s.lanes[role]; });
  }
  bool supervisedWithoutPID(YorvRole role) {
    const bool sup = core().queue().syncResult([&] { return core().queueState().supervised.contains(role); });
    return sup && core().pid(role) == 0;
  }
};

// As in the helper: a supervised child's end runs a tick at once.
struct SupervisionOnExitTest : SupervisionTest {
  SupervisionOnExitTest() {
    rt.reset();
    build(true);
  }
};

}  // namespace

TEST_F(SupervisionOnExitTest, AKilledWebIsRestartedBeforeTheRegularTick) {
  bringUp();
  const auto armed = std::chrono::steady_clock::now();
  core().queue().sync([&] { rt->family<Supervisor>()->armSupervisor(); });
  const pid_t first = core().pid(web);
  ::kill(first, SIGKILL);
  // No tick is driven here; the first regular one is two seconds after arming.
  const std::string restarted = "web pid " + std::to_string(first) + " exited \u2014 restart 1 of 2 in 1.0s";
  for (int i = 0; i < 1000 && !saw(restarted); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(saw(restarted));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - armed).count(), Supervisor::interval);
  for (int i = 0; i < 1000 && !sawPrefix("web restarted: pid "); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(sawPrefix("web restarted: pid "));
  const pid_t second = core().pid(web);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  // The restart delay was taken, on the runtime's clock.
  EXPECT_GE(clock, 1001.0);

  // The new web is watched too, from the end of the tick that restarted it;
  // a disarmed supervisor lets go of it.
  core().queue().sync([] {});
  EXPECT_EQ(rt->family<Supervisor>()->childrenEnded({second}), (std::map<std::int32_t, bool>{{second, false}}));
  core().queue().sync([&] { rt->family<Supervisor>()->disarmSupervisor(); });
  EXPECT_TRUE(rt->family<Supervisor>()->childrenEnded({second}).empty());
}

// The watch holds each child by the key taken when it was started: the ticks
// that follow ask nothing of /proc for it, and a restarted child is keyed
// once, at its own start.
TEST_F(SupervisionOnExitTest, EachChildIsKeyedAtItsStartAndNotAtEveryTick) {
  bringUp();
  EXPECT_EQ(startReads, 3);
  core().queue().sync([&] { rt->family<Supervisor>()->armSupervisor(); });
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_EQ(startReads, 3);
  // Held as the children they are: a wrong key would be reported as ended.
  const std::vector<std::int32_t> pids = {core().pid(kPostgres), core().pid(kIngest), core().pid(kWeb)};
  EXPECT_EQ(rt->family<Supervisor>()->childrenEnded(pids),
            (std::map<std::int32_t, bool>{{pids[0], false}, {pids[1], false}, {pids[2], false}}));

  ::kill(pids[2], SIGKILL);
  for (int i = 0; i < 1000 && !sawPrefix("web restarted: pid "); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(sawPrefix("web restarted: pid "));
  core().queue().sync([] {});
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_EQ(startReads, 4);
  const std::int32_t web = core().pid(kWeb);
  EXPECT_EQ(rt->family<Supervisor>()->childrenEnded({web}), (std::map<std::int32_t, bool>{{web, false}}));
  core().queue().sync([&] { rt->family<Supervisor>()->disarmSupervisor(); });
}

// At rest the tick sleeps until its soonest deadline: the roles heartbeat
// (30 s) once it has written, on the runtime's clock; a start or a pending
// stop is looked at on the regular interval; an item on the queue that
// gives a step work (here a new postmaster for the vector probe) brings the
// tick forward without one driven by the test.
TEST_F(SupervisionOnExitTest, AtRestTheTickSleepsUntilItsNextDeadline) {
  std::atomic<int> probes = 0;
  rt->family<VectorProbing>()->runClient = [&](double) {
    ++probes;
    return Spawn::Capture{0, "0.8.0\n[1]\n7312\n" + scratch.appHome() + "/db\n"};
  };
  bringUp();
  auto& supervisor = *rt->family<Supervisor>();
  core().queue().sync([&] { supervisor.armSupervisor(); });
  tick();
  for (int i = 0; i < 2000 && probes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  core().queue().sync([] {});
  ASSERT_EQ(probes, 1);
  // What the first tick changed after its roles document (the approved
  // folders' check paints the ingest lane) is written by the next one.
  tick();
  const auto next = [&] { return core().queue().syncResult([&] { return supervisor.nextTickLocked(); }); };
  EXPECT_EQ(next(), Supervisor::longestRest);
  // Armed on the queue's own clock that far ahead, not on the regular interval.
  const auto armedAt = core().queue().syncResult([&] { return supervisor.nextTickAt(); });
  ASSERT_TRUE(armedAt);
  EXPECT_GT(*armedAt - platform::uptimeSeconds(), Supervisor::interval);

  clock += 29;
  EXPECT_EQ(next(), 1.0);
  clock += 1;
  EXPECT_EQ(next(), 0.0);
  tick();
  EXPECT_EQ(next(), Supervisor::longestRest);

  core().beginStopRequest();
  EXPECT_EQ(next(), Supervisor::interval);
  core().endStopRequest();
  core().setPhase(YorvPhase::starting);
  EXPECT_EQ(next(), Supervisor::interval);
  core().setPhase(YorvPhase::ready);

  // A new postmaster 31 s after the last verdict: the item that records it
  // plans the tick at once, and that tick probes it.
  clock += 1;
  core().queue().sync([&] { core().withState([](LockedState& s) { ++s.postgresGeneration; }); });
  for (int i = 0; i < 2000 && probes == 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(probes, 2);
  core().queue().sync([&] { supervisor.disarmSupervisor(); });
  EXPECT_FALSE(core().queue().syncResult([&] { return supervisor.nextTickAt(); }));
}

TEST_F(SupervisionTest, TheWebRestartsTwiceAlongThenGivesUp) {
  bringUp();
  const pid_t postgres = core().pid(kPostgres);
  tick();
  EXPECT_FALSE(sawPrefix("web"));

  const pid_t first = core().pid(kWeb);
  kill(kWeb);
  tick();
  EXPECT_TRUE(saw("web pid " + std::to_string(first) + " exited \u2014 restart 1 of 2 in 1.0s"));
  const pid_t second = core().pid(kWeb);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(saw("web restarted: pid " + std::to_string(second)));
  EXPECT_EQ(core().phase(), YorvPhase::ready);
  EXPECT_EQ(lane(kWeb).health, YorvHealth::ready);
  EXPECT_EQ(lane(kWeb).restarts, 1);
  EXPECT_EQ(core().pid(kPostgres), postgres);  // the web does not cascade

  clock += 10;
  kill(kWeb);
  tick();
  EXPECT_TRUE(saw("web pid " + std::to_string(second) + " exited \u2014 restart 2 of 2 in 2.0s"));

  std::ofstream(core().logPath(kWeb), std::ios::app) << "Traceback: boom\n\n";
  const pid_t third = core().pid(kWeb);
  clock += 10;
  kill(kWeb);
  tick();
  EXPECT_EQ(core().phase(), YorvPhase::failed);
  EXPECT_EQ(disarmed, 1);
  const YorvLane gaveUp = lane(kWeb);
  EXPECT_EQ(gaveUp.health, YorvHealth::failed);
  EXPECT_EQ(gaveUp.reason, yorv::YorvCopy::keptCrashing(kWeb, 3));
  EXPECT_EQ(gaveUp.restarts, 2);
  EXPECT_TRUE(gaveUp.detail->starts_with("web pid " + std::to_string(third) +
                                         " exited: Traceback: boom; 3 failures and 2 restarts in the last 120s. "));
  EXPECT_EQ(core().pid(kWeb), 0);
  EXPECT_EQ(core().pid(kPostgres), postgres);
  // A failed runtime's tick does nothing.
  const auto before = lines().size();
  tick();
  EXPECT_EQ(lines().size(), before);
}

TEST_F(SupervisionTest, DeathsOlderThanTheWindowAreForgotten) {
  bringUp();
  kill(kIngest);
  tick();
  clock += 121;
  kill(kIngest);
  tick();
  EXPECT_TRUE(sawPrefix("ingest pid ") && saw("ingest restarted: pid " + std::to_string(core().pid(kIngest))));
  int firsts = 0;
  for (const auto& l : lines()) firsts += l.ends_with("restart 1 of 2 in 1.0s");
  EXPECT_EQ(firsts, 2);
}

TEST_F(SupervisionTest, APostgresDeathRestartsTheChainAndProvesTheCluster) {
  writeJournal();
  bringUp();
  const pid_t ingest = core().pid(kIngest), webPID = core().pid(kWeb);
  kill(kPostgres);
  tick();
  EXPECT_EQ(core().phase(), YorvPhase::ready);
  EXPECT_NE(core().pid(kIngest), ingest);
  EXPECT_NE(core().pid(kWeb), webPID);
  EXPECT_TRUE(saw("pgvector 0.8.0 answered a live query \u2014 postgres lane green again") ||
              saw("pgvector 0.8.0 answered a live query"));
  EXPECT_TRUE(saw("library stamped: build 17, schema 41"));
  EXPECT_EQ(armedSchedules, 1);  // derive is part of the chain
  EXPECT_TRUE(sawPrefix("postgres restarted: pid "));
}

TEST_F(SupervisionTest, AFailedRestartIsRetriedThroughTheBudgetAndItsRolesStaySupervised) {
  // No journal: the restarted database cannot be recognised.
  bringUp();
  const pid_t first = core().pid(kPostgres);
  kill(kPostgres);
  tick();
  EXPECT_TRUE(sawPrefix("restart of postgres failed at postgres: this app cannot tell which library this database is"));
  EXPECT_EQ(core().phase(), YorvPhase::starting);
  EXPECT_EQ(lane(kPostgres).health, YorvHealth::failed);
  EXPECT_EQ(lane(kPostgres).reason, yorv::YorvCopy::restarting(kPostgres));
  for (auto role : {kPostgres, kIngest, kWeb}) EXPECT_TRUE(supervisedWithoutPID(role)) << yorv::rawValue(role);
  (void)first;

  tick();
  EXPECT_TRUE(saw("postgres is not running \u2014 restart 2 of 2 in 2.0s"));
  tick();
  EXPECT_EQ(core().phase(), YorvPhase::failed);
  EXPECT_EQ(lane(kPostgres).reason, yorv::YorvCopy::keptCrashing(kPostgres, 3));
}

TEST_F(SupervisionTest, AChainThatFailedAtIngestGetsItsScheduleBackWhenIngestReturns) {
  writeJournal();
  bringUp();
  failLaunch[kIngest] = true;
  kill(kPostgres);
  tick();
  EXPECT_TRUE(saw("restart of postgres failed at ingest: ingest would not come up"));
  EXPECT_GT(core().pid(kPostgres), 0);  // the database stays up
  EXPECT_EQ(armedSchedules, 0);
  EXPECT_EQ(lane(YorvRole::derive).reason, "stopped");

  failLaunch[kIngest] = false;
  tick();  // ingest, found without a pid, restarts alone
  EXPECT_TRUE(sawPrefix("ingest is not running \u2014 restart 1 of 2"));
  tick();  // then the web
  EXPECT_TRUE(sawPrefix("web is not running \u2014 restart 1 of 2"));
  EXPECT_EQ(core().phase(), YorvPhase::ready);
  EXPECT_EQ(armedSchedules, 1);
  EXPECT_EQ(lane(YorvRole::derive).health, YorvHealth::starting);
}

TEST_F(SupervisionTest, ADeathDuringAStopIsNeitherCountedNorLogged) {
  bringUp();
  kill(kWeb);
  core().beginStopRequest();
  tick();
  core().endStopRequest();
  EXPECT_EQ(core().restarts(kWeb), std::nullopt);
  EXPECT_FALSE(sawPrefix("web pid"));
}

TEST_F(SupervisionTest, LateReadyPipeOutputIsDrainedAndLogged) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
  core().queue().sync([&] { core().queueState().workerReadyChannels[kIngest] = ends[0]; });
  (void)!::write(ends[1], "abcde", 5);
  core().queue().sync([&] { rt->family<Supervisor>()->drainReadyChannels(); });
  EXPECT_TRUE(saw("ingest wrote 5 more bytes on its ready pipe"));
  ::close(ends[1]);
}

// The tick's vector probe asks again only what may have changed: a usable
// verdict holds while the postmaster and the payload's PostgreSQL files are
// the same, however long; a new postmaster or a change in those files is
// probed, and so is a client moved away from where it was recorded, still
// no sooner than 30 s after the last verdict; a verdict that is not usable
// is asked again on the cadence.
TEST_F(SupervisionTest, TheVectorProbeRunsAgainForANewServerOrFilesAndNotForTheClock) {
  const std::string bin = core().resources() + "/pgsql/bin";
  std::filesystem::create_directories(bin);
  // The folders the server loads extensions from lie outside the payload
  // (the system's), as the pg_config beside the server names them.
  const std::string share = scratch.appHome() + "/system/share", lib = scratch.appHome() + "/system/lib";
  std::filesystem::create_directories(share + "/extension");
  std::filesystem::create_directories(lib);
  std::ofstream(bin + "/pg_config") << "#!/bin/sh\nprintf '%s\\n%s\\n' '" << share << "' '" << lib << "'\n";
  std::filesystem::permissions(bin + "/pg_config", std::filesystem::perms::owner_all);
  std::atomic<int> probes = 0;
  std::atomic<bool> usable = true;
  rt->family<VectorProbing>()->runClient = [&](double) {
    ++probes;
    if (!usable) return Spawn::Capture{2, "psql: error: connection to server failed: No such file or directory\n"};
    return Spawn::Capture{0, "0.8.0\n[1]\n7312\n" + scratch.appHome() + "/db\n"};
  };
  bringUp();
  // A tick, then the verdict it started (if any) applied; the probes so far.
  const auto probesAfterTick = [&] {
    tick();
    for (int i = 0; i < 2000 && core().withState([](LockedState& s) { return s.vectorProbeInFlight; }); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    core().queue().sync([] {});
    EXPECT_FALSE(core().withState([](LockedState& s) { return s.vectorProbeInFlight; }));
    return probes.load();
  };
  const auto newPostmaster = [&] { core().withState([](LockedState& s) { ++s.postgresGeneration; }); };

  EXPECT_EQ(probesAfterTick(), 1);
  for (int minute = 0; minute < 10; ++minute) {
    clock += 31;
    EXPECT_EQ(probesAfterTick(), 1) << "the clock alone probed again";
  }

  newPostmaster();
  EXPECT_EQ(probesAfterTick(), 2);
  // Never sooner than 30 s after the last verdict.
  clock += 10;
  newPostmaster();
  EXPECT_EQ(probesAfterTick(), 2);
  clock += 21;
  EXPECT_EQ(probesAfterTick(), 3);
  clock += 31;
  EXPECT_EQ(probesAfterTick(), 3);

  // A change where the client and the server's programs lie.
  std::ofstream(bin + "/psql") << "replaced";
  clock += 31;
  EXPECT_EQ(probesAfterTick(), 4);
  clock += 31;
  EXPECT_EQ(probesAfterTick(), 4);

  // The app moved: the client recorded when postgres started is no longer
  // where it was, whatever the payload root says now.
  const std::string recorded = scratch.appHome() + "/recorded-psql";
  std::ofstream(recorded) << "psql";
  core().withState([&](LockedState& s) { s.recordedClientPath = recorded; });
  newPostmaster();
  clock += 31;
  EXPECT_EQ(probesAfterTick(), 5);
  clock += 31;
  EXPECT_EQ(probesAfterTick(), 5);
  std::filesystem::rename(recorded, recorded + ".moved");
  clock += 31;
  EXPECT_EQ(probesAfterTick(), 6);

  // A verdict that is not usable is asked again while it stays so, and the
  // lane turns green on the first usable one.
  usable = false;
  newPostmaster();
  clock += 31;
  EXPECT_EQ(probesAfterTick(), 7);
  EXPECT_EQ(lane(kPostgres).health, YorvHealth::unknown);
  clock += 31;
  EXPECT_EQ(probesAfterTick(), 8);
  usable = true;
  clock += 31;
  EXPECT_EQ(probesAfterTick(), 9);
  EXPECT_EQ(lane(kPostgres).health, YorvHealth::ready);
  clock += 31;
  EXPECT_EQ(probesAfterTick(), 9);

  // A change where the server loads the extension from: its scripts, then
  // its module.
  std::ofstream(share + "/extension/vector--0.8.1.sql") << "-- a newer script";
  clock += 31;
  EXPECT_EQ(probesAfterTick(), 10);
  clock += 31;
  EXPECT_EQ(probesAfterTick(), 10);
  std::ofstream(lib + "/vector.so") << "module";
  clock += 31;
  EXPECT_EQ(probesAfterTick(), 11);
}
