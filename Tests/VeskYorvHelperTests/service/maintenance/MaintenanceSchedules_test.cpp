#include "backup/BackupTesting.hpp"
#include "service/RuntimeTesting.hpp"
#include "service/maintenance/MaintenanceSchedules.hpp"

#include "service/maintenance/RuntimeDerivePass.hpp"
#include "service/maintenance/RuntimeIndexCheck.hpp"
#include "runtime/RuntimeCore.hpp"
#include "runtime/ServiceLogs.hpp"
#include "passes/RuntimeSidePasses.hpp"

#include "Files.hpp"
#include "YorvBackup.hpp"
#include "YorvCopy.hpp"
#include "YorvIntegrityCheck.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <sys/wait.h>

using procid::DerivePIDRecord;
using procid::ProcessProbe;

using namespace helper;
using yorv::YorvLibraryMode;
using yorv::YorvPhase;

namespace {

// The schedules on a core, the real backup family and side passes, with the
// other jobs' members as recorders.
class SchedulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = RuntimeEnvironment::system(world.home(), "17", std::nullopt);
    env.now = [this] { return world.clock(); };
    env.uptime = [this] { return world.clock(); };
    env.log = [this](const std::string& line) { world.host().log(line); };
    env.resources = [this] { return world.resources(); };
    core = std::make_unique<RuntimeCore>(env);
    backup = std::make_unique<BackupRuntime>(world.host(), amcheck);
    backup->calendar = yorv::YorvCalendar::utc();
    passes = std::make_unique<RuntimeSidePasses>(*core, [] { return YorvLibraryMode::managed; });
    schedules = std::make_unique<MaintenanceSchedules>(*core, *backup, amcheck, *passes);
    auto& s = *schedules;
    s.startDerivePassLocked = [this] { calls.push_back("derive.start"); };
    s.finishDerivePassLocked = [this] { calls.push_back("derive.finish"); };
    s.embedState = &embed;
    s.startEmbedPassLocked = [this] { calls.push_back("embed.start"); };
    s.finishEmbedPassLocked = [this] { calls.push_back("embed.finish"); };
    s.cancelEmbedPassLocked = [this] { calls.push_back("embed.cancel"); };
    s.startAmcheckLocked = [this] { calls.push_back("amcheck.start"); };
    s.finishAmcheckLocked = [this] { calls.push_back("amcheck.finish"); };
  }
  void TearDown() override {
    if (auto pid = backup->backupState().pid(); pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  void setMode(YorvLibraryMode mode) { core->withState([&](LockedState& st) { st.libraryMode = mode; }); }

  testsupport::ScratchHome scratch;  // the passes' own folders
  testsupport::BackupWorld world;
  AmcheckScheduleState amcheck;
  std::unique_ptr<RuntimeCore> core;
  std::unique_ptr<BackupRuntime> backup;
  std::unique_ptr<RuntimeSidePasses> passes;
  std::unique_ptr<MaintenanceSchedules> schedules;
  std::vector<std::string> calls;
  EmbedScheduleState embed;
  std::optional<std::string> embedSkip() {
    std::lock_guard g(embed.lock);
    return embed.skipReason;
  }
};

TEST_F(SchedulesTest, ArmingThenTicksRunEachJobInItsTurn) {
  // The ledger remembers a failed backup: its back-off holds from the first tick.
  BackupLedger remembered;
  remembered.libraryID = testsupport::kBackupLibraryID;
  remembered.generation = testsupport::kBackupGeneration;
  remembered.lastBackup = yorv::YorvBackupRun{"backup", "failed", "2026-01-01T00:00:00Z", "x"};
  LibraryBackup::writeLedger(remembered, world.home());
  const double now = world.clock();
  schedules->armLocked();
  EXPECT_EQ(core->currentLane(yorv::YorvRole::derive).reason, std::optional<std::string>(MaintenanceSchedules::deriveWaiting));
  EXPECT_EQ(schedules->deriveDue, now);
  EXPECT_EQ(embed.due, now + 60);
  EXPECT_EQ(embedSkip(), "the first pass has not run yet");
  EXPECT_EQ(backup->backupState().schedule().armedAt, now);
  EXPECT_TRUE(backup->backupState().schedule().lastFailed);
  EXPECT_EQ(backup->backupState().schedule().lastAttemptEnded, yorv::parseISO8601("2026-01-01T00:00:00Z"));
  EXPECT_EQ(amcheck.armedAt, now);

  // First tick: only the derive pass is due.
  schedules->superviseLocked(YorvPhase::starting);
  EXPECT_EQ(calls, (std::vector<std::string>{"derive.start"}));

  // Everything due, a check asked for: derive, embed, then the index check last.
  calls.clear();
  world.setClock(now + 61);
  amcheck.setRequested(true);
  schedules->superviseLocked(YorvPhase::starting);
  EXPECT_EQ(calls, (std::vector<std::string>{"derive.start", "embed.start", "amcheck.start"}));

  // Running jobs are collected, not started again.
  calls.clear();
  schedules->derivePID = 4001;
  embed.setPID(4002);
  amcheck.setPID(4003);
  schedules->superviseLocked(YorvPhase::starting);
  EXPECT_EQ(calls, (std::vector<std::string>{"derive.finish", "embed.finish", "amcheck.finish"}));
  amcheck.setPID(0);
  schedules->derivePID = 0;
  embed.setPID(0);

  // An existing library, or a pending stop: nothing at all.
  for (int round = 0; round < 2; ++round) {
    calls.clear();
    if (round == 0) setMode(YorvLibraryMode::existing);
    if (round == 1) core->beginStopRequest();
    schedules->superviseLocked(YorvPhase::ready);
    EXPECT_TRUE(calls.empty()) << round;
    if (round == 0) setMode(YorvLibraryMode::managed);
    if (round == 1) core->endStopRequest();
  }

  // Cancelling: the embedding pass's own cancel, the index check disarmed.
  calls.clear();
  schedules->cancelAllLocked();
  EXPECT_EQ(calls, (std::vector<std::string>{"embed.cancel"}));
  EXPECT_FALSE(schedules->deriveDue);
  EXPECT_FALSE(embed.due);
  EXPECT_FALSE(amcheck.armedAt);
}

TEST_F(SchedulesTest, ABackupWaitsForARunningIndexCheck) {
  world.chooseFolder();
  schedules->armLocked();
  world.setClock(world.clock() + 3600);  // past the first delay
  amcheck.setPID(4003);
  schedules->superviseBackupLocked();
  EXPECT_EQ(backup->backupState().pid(), 0);
  amcheck.setPID(0);
  schedules->superviseBackupLocked();
  EXPECT_GT(backup->backupState().pid(), 0);
  EXPECT_EQ(backup->backupState().kind(), std::optional<std::string>("backup"));
  // The tick that finds it running collects it.
  for (int i = 0; i < 600 && backup->backupState().pid() > 0; ++i) {
    schedules->superviseBackupLocked();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(backup->backupState().pid(), 0);
  EXPECT_EQ(world.ledger().lastBackup->state, "ok");
}

TEST_F(SchedulesTest, AFailedAttemptIsFinishedAutomaticallyOnce) {
  world.chooseFolder();
  schedules->armLocked();
  world.steer(R"({"skip_database":true,"stop_after":"files"})");
  ASSERT_TRUE(backup->backupNow());
  ASSERT_TRUE(testsupport::collect(backup->jobs(), backup->backupState()));
  auto failed = backup->currentFailedAttempt();
  ASSERT_TRUE(failed && failed->finishable);

  // The finish fails; the next due tick backs up instead of finishing again.
  world.steer(R"({"skip_database":true,"summary":{"state":"failed","reason":"steered"},"status":1})");
  world.setClock(world.clock() + 3601);
  schedules->superviseBackupLocked();
  EXPECT_EQ(backup->backupState().kind(), std::optional<std::string>("finish"));
  EXPECT_TRUE(backup->backupState().finishTried.contains(failed->backupID));
  ASSERT_TRUE(testsupport::collect(backup->jobs(), backup->backupState()));
  EXPECT_EQ(world.ledger().lastBackup->state, "failed");

  world.setClock(world.clock() + 3601);
  schedules->superviseBackupLocked();
  EXPECT_EQ(backup->backupState().kind(), std::optional<std::string>("backup"));
  ASSERT_TRUE(testsupport::collect(backup->jobs(), backup->backupState()));
}

TEST_F(SchedulesTest, ABackupThatCannotStartIsAFailedAttempt) {
  schedules->armLocked();
  world.setClock(world.clock() + 3600);
  schedules->superviseBackupLocked();
  EXPECT_EQ(backup->backupState().skip(), std::optional<std::string>(yorv::YorvBackupCopy::noFolder));
  EXPECT_FALSE(backup->backupState().schedule().lastFailed);
  world.chooseFolder();
  world.port = 0;  // no database to back up
  schedules->superviseBackupLocked();
  EXPECT_TRUE(backup->backupState().skip());
  EXPECT_TRUE(backup->backupState().schedule().lastFailed);
  EXPECT_EQ(backup->backupState().schedule().lastAttemptEnded, world.clock());
}

// What the supervisor sleeps until: the soonest job due on the injected
// clock, a job that runs on the regular tick, and nothing for a job that
// cannot start however often the tick looks (a backup due with no folder,
// a paused embedding pass); choosing the folder makes the backup due.
TEST_F(SchedulesTest, TheNextWorkIsTheSoonestDueJobAndNothingWaitsForWhatCannotStart) {
  const double armed = world.clock();
  schedules->armLocked();
  // The derive pass is due at once.
  EXPECT_EQ(schedules->nextWorkLocked(), 0.0);
  schedules->deriveDue = armed + 500;
  // The embedding pass's first run, 60 s after arming, comes first.
  EXPECT_EQ(schedules->nextWorkLocked(), 60.0);
  testsupport::writeFile(world.home() + "/run/embed-paused", "");
  // Then the index check, 300 s after arming (the backup comes 600 s after
  // it, the derive pass 500 s).
  EXPECT_EQ(schedules->nextWorkLocked(), yorv::YorvAmcheckPolicy::firstDelay);
  // A job of its own that runs is looked at on the regular tick.
  schedules->derivePID = 4001;
  EXPECT_EQ(schedules->nextWorkLocked(), supervisorInterval);
  schedules->derivePID = 0;
  amcheck.setRequested(true);
  EXPECT_EQ(schedules->nextWorkLocked(), 0.0);
  amcheck.setRequested(false);
  world.setClock(armed + 450);
  EXPECT_EQ(schedules->nextWorkLocked(), 0.0);  // the index check's first run is past due
  amcheck.lastAttemptEnded = armed + 450;
  amcheck.lastRetryAfter = yorv::YorvAmcheckPolicy::retryAfterBusy;
  EXPECT_EQ(schedules->nextWorkLocked(), 50.0);  // the derive pass

  // A backup that is due with no folder to write to is not waited for.
  schedules->deriveDue = armed + 100000;
  world.setClock(armed + yorv::YorvBackupPolicy::firstDelay + 5);
  schedules->superviseBackupLocked();
  ASSERT_EQ(backup->backupState().skip(), std::optional<std::string>(yorv::YorvBackupCopy::noFolder));
  EXPECT_EQ(schedules->nextWorkLocked(), armed + 450 + yorv::YorvAmcheckPolicy::retryAfterBusy - world.clock());
  world.chooseFolder();
  EXPECT_EQ(schedules->nextWorkLocked(), 0.0);

  // Nothing may run in an existing library but the side passes.
  setMode(YorvLibraryMode::existing);
  EXPECT_FALSE(schedules->nextWorkLocked());
}

TEST_F(SchedulesTest, CancellingAnOwnBackupSettlesIt) {
  world.chooseFolder();
  world.steer(R"({"skip_database":true,"sleep":30})");
  ASSERT_TRUE(backup->backupNow());
  ASSERT_GT(backup->backupState().pid(), 0);
  EXPECT_EQ(schedules->cancelBackupJob(false), MaintenanceSchedules::BackupCancel::stopped);
  EXPECT_EQ(backup->backupState().pid(), 0);
  EXPECT_FALSE(testsupport::exists(LibraryBackup::jobFile(world.home())));
  EXPECT_EQ(world.ledger().lastBackup->state, "failed");
  EXPECT_TRUE(world.logged("backup stopped with the runtime"));
  EXPECT_EQ(schedules->cancelBackupJob(false), MaintenanceSchedules::BackupCancel::nothingRunning);
}

TEST_F(SchedulesTest, ThePauseSwitch) {
  const std::string path = world.home() + "/run/embed-paused";
  const std::string run = world.home() + "/run";
  EXPECT_EQ(EmbedPauseControl::paused(run), false);
  testsupport::writeFile(path, "");
  EXPECT_EQ(EmbedPauseControl::paused(run), true);
  embed.due = 0;  // due, but paused
  schedules->superviseEmbedLocked();
  EXPECT_EQ(embedSkip(), "Paused. Click Resume to go on.");
  std::filesystem::remove(path);
  testsupport::makeDirs(path);
  EXPECT_EQ(EmbedPauseControl::paused(run),
            (std::expected<bool, std::string>(std::unexpected(std::string(EmbedPauseControl::unreadable)))));
  schedules->superviseEmbedLocked();  // due, but the switch cannot be read
  EXPECT_EQ(embedSkip(), EmbedPauseControl::unreadable);
  EXPECT_TRUE(calls.empty());
}

// ------------------------------------------------------------------ the index check's night window

// The supervisor's step asks the policy with the report's age, the arming
// time and the local hour of an injected zone five and a half hours east.
TEST_F(SchedulesTest, TheIndexCheckKeepsToTheNightWindowOfTheLocalZone) {
  backup->calendar = yorv::YorvCalendar::fixedOffset(19800);
  const std::string report = world.home() + "/" + yorv::YorvAmcheckPolicy::reportName;
  auto local = [&](int hour, int minute) {
    yorv::CivilTime t;
    t.year = 2026, t.month = 12, t.day = 14, t.hour = hour, t.minute = minute;
    return backup->calendar.unixFromCivil(t);
  };
  struct Row {
    int hour, minute;
    double reportAge;
    bool due;
  };
  const Row rows[] = {
      {0, 59, 21 * 3600, false}, {1, 0, 21 * 3600, true},   {5, 59, 21 * 3600, true},
      {6, 0, 21 * 3600, false},  {12, 0, 21 * 3600, false}, {12, 0, 37 * 3600, true},
  };
  for (const auto& row : rows) {
    calls.clear();
    const double at = local(row.hour, row.minute);
    world.setClock(at);
    testsupport::writeFile(report, R"({"finished_at":)" + std::to_string(static_cast<long long>(at - row.reportAge)) +
                                       "}");
    amcheck.armedAt = at - 86400;
    schedules->superviseAmcheckLocked();
    EXPECT_EQ(calls == std::vector<std::string>{"amcheck.start"}, row.due)
        << row.hour << ":" << row.minute << " with a report " << row.reportAge / 3600 << " h old";
  }

  // Without a report the first check waits 300 s after arming: the tick
  // before stays quiet, the first one at 300 s starts it.
  std::filesystem::remove(report);
  const double armed = local(14, 0);
  world.setClock(armed);
  schedules->armLocked();
  calls.clear();
  for (double t = armed; t < armed + 300; t += 2) {
    world.setClock(t);
    schedules->superviseAmcheckLocked();
  }
  EXPECT_TRUE(calls.empty());
  world.setClock(armed + 300);
  schedules->superviseAmcheckLocked();
  EXPECT_EQ(calls, (std::vector<std::string>{"amcheck.start"}));
}

TEST_F(SchedulesTest, ARunningBackupBlocksTheIndexCheckEvenWhenOneWasAskedFor) {
  schedules->armLocked();
  world.setClock(world.clock() + 301);
  amcheck.setRequested(true);
  backup->backupState().setJob(4242, std::string("backup"));
  schedules->superviseAmcheckLocked();
  EXPECT_TRUE(calls.empty());
  backup->backupState().setJob(0, std::nullopt);
  schedules->superviseAmcheckLocked();
  EXPECT_EQ(calls, (std::vector<std::string>{"amcheck.start"}));
}

// The entries of a folder opened by anyone, as the kernel reports them.
class OpenCounter {
 public:
  explicit OpenCounter(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
  }
  ~OpenCounter() { ::close(fd_); }
  // The opens of each entry since the last call.
  std::map<std::string, int> take() {
    std::map<std::string, int> opens;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) ++opens[event->name];
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    return opens;
  }

 private:
  int fd_;
};

// At rest the tick reads the index check's report, the backup setting and
// the library's identity once, then only when the home watch names them,
// and it notices each change.
TEST_F(SchedulesTest, TheTickReadsItsFilesAgainOnlyWhenTheyChange) {
  const std::string report = world.home() + "/" + yorv::YorvAmcheckPolicy::reportName;
  const std::string setting = world.home() + "/" + yorv::YorvBackupPolicy::configName;
  schedules->armLocked();
  world.setClock(world.clock() + 3600);
  testsupport::writeFile(report, R"({"finished_at":)" + std::to_string(static_cast<long long>(world.clock() - 60)) + "}");
  testsupport::writeFile(setting, "not a setting");
  OpenCounter opens(world.home());
  const auto tick = [&] {
    schedules->superviseBackupLocked();
    schedules->superviseAmcheckLocked();
  };
  for (int i = 0; i < 10; ++i) tick();
  EXPECT_EQ(opens.take(), (std::map<std::string, int>{{yorv::YorvAmcheckPolicy::reportName, 1},
                                                      {yorv::YorvBackupPolicy::configName, 1},
                                                      {"init.json", 1}}));
  EXPECT_EQ(backup->backupState().skip(), "the backup setting " + setting + " does not parse");
  EXPECT_TRUE(calls.empty());

  // Another file of the home and of run/ written: still nothing read.
  testsupport::writeFile(world.home() + "/pages.json", "{}");
  testsupport::writeFile(world.home() + "/run/roles.json", "{}");
  for (int i = 0; i < 10; ++i) tick();
  EXPECT_EQ(opens.take(), (std::map<std::string, int>{{"pages.json", 1}}));

  // Each change is read once and acted on.
  std::filesystem::remove(setting);
  tick();
  EXPECT_EQ(backup->backupState().skip(), std::optional<std::string>(yorv::YorvBackupCopy::noFolder));
  testsupport::writeFile(report, R"({"finished_at":)" + std::to_string(static_cast<long long>(world.clock() - 40 * 3600)) + "}");
  // (The kernel merges two like events in a row: the test's own open is
  // taken first.)
  EXPECT_EQ(opens.take(), (std::map<std::string, int>{{yorv::YorvAmcheckPolicy::reportName, 1}}));
  tick();
  EXPECT_EQ(calls, (std::vector<std::string>{"amcheck.start"}));
  EXPECT_EQ(opens.take(), (std::map<std::string, int>{{yorv::YorvAmcheckPolicy::reportName, 1}}));
}

// ------------------------------------------------------------------ the passes themselves

// The schedules with the real derive pass and index check, spawning the
// stand-ins with the world's Python; the passes run on the runtime queue.
class MaintenancePassesTest : public SchedulesTest {
 protected:
  void SetUp() override {
    SchedulesTest::SetUp();
    logs = std::make_unique<ServiceLogs>(*core);
    auto connection = [this] {
      WorkerConnection c;
      c.appHome = world.home();
      c.host = "127.0.0.1";
      c.port = 1;
      c.user = "yorv_runtime";
      c.database = "yorv";
      c.passwordFile = world.home() + "/run/role.pw";
      return c;
    };
    derive = std::make_unique<RuntimeDerivePass>(*core, *schedules, backup->records(), *logs, connection);
    check = std::make_unique<RuntimeIndexCheck>(*core, amcheck, backup->records(), connection);
    auto& s = *schedules;
    s.startDerivePassLocked = [this] { derive->startDerivePassLocked(); };
    s.finishDerivePassLocked = [this] { derive->finishDerivePassLocked(); };
    s.startAmcheckLocked = [this] { check->startAmcheckLocked(); };
    s.finishAmcheckLocked = [this] { check->finishAmcheckLocked(); };
    core->withState([](LockedState& st) { st.phase = YorvPhase::ready; });
  }
  void TearDown() override {
    for (std::int32_t pid : {schedules->derivePID, amcheck.pid()})
      if (pid > 0) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    SchedulesTest::TearDown();
  }
  void onQueue(const std::function<void()>& work) { core->queue().sync(work); }
  void steer(const std::string& members) { testsupport::writeFile(world.home() + "/run/payload-control.json", members); }
  // Holds a lock file the way the stand-ins take theirs; closed by the caller.
  int holdLock(const std::string& name) {
    int fd = ::open((world.home() + "/" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
  }
  // Ticks the derive step until the pass is collected.
  bool collectDerive() {
    for (int i = 0; i < 400; ++i) {
      onQueue([&] { schedules->superviseDeriveLocked(); });
      if (schedules->derivePID == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  bool collectCheck() {
    for (int i = 0; i < 400; ++i) {
      onQueue([&] { schedules->superviseAmcheckLocked(); });
      if (amcheck.pid() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  yorv::YorvLane deriveLane() {
    return core->withState([](LockedState& st) { return st.lanes[yorv::YorvRole::derive]; });
  }
  std::string derivePIDFile() const { return world.home() + "/run/derive.pid"; }
  std::string logPath() const { return world.home() + "/logs/derive.log"; }
  // Helper log lines after the first `from`.
  std::vector<std::string> linesAfter(std::size_t from) {
    auto all = world.logLines();
    return {all.begin() + static_cast<long>(std::min(from, all.size())), all.end()};
  }
  // The pid file of a started job names it with the start time the process
  // probe reads for it and the interpreter it runs, resolved. The job may
  // already have ended (a zombie keeps its start time but no longer shows its
  // executable), so the interpreter is resolved here rather than read back.
  void expectRecorded(const std::string& file, std::int32_t pid) {
    auto record = DerivePIDRecord::parse(testsupport::readFile(file));
    ASSERT_TRUE(record) << file;
    EXPECT_EQ(record->pid, pid);
    EXPECT_EQ(record->startTime, ProcessProbe::system().startTime(pid));
    EXPECT_EQ(record->executable,
              std::filesystem::canonical(world.resources() + "/runtime/bin/python3").string());
  }

  std::unique_ptr<ServiceLogs> logs;
  std::unique_ptr<RuntimeDerivePass> derive;
  std::unique_ptr<RuntimeIndexCheck> check;
};

TEST_F(MaintenancePassesTest, EachDerivePassEndsInItsLane) {
  struct Row {
    const char* name;
    const char* steering;  // the "derive" member
    bool holdLock;
    enum { none, kill, reap } action;
    yorv::YorvHealth health;
    std::string reason;
  };
  const std::string lockSentence =
      "another pass holds the lock; this one reported no summary, so what it derived first is unknown";
  const Row rows[] = {
      {"clean", R"({"summary":"completed=a,b skipped=-"})", false, Row::none, yorv::YorvHealth::ready, "derived a, b"},
      {"skipped", R"({"summary":"completed=- skipped=x"})", false, Row::none, yorv::YorvHealth::ready,
       "nothing to derive, nothing changed; skipped x"},
      {"locked", R"({"summary":"completed=a skipped=-"})", true, Row::none, yorv::YorvHealth::ready, lockSentence},
      {"failed", R"({"summary":null,"exit":2,"stderr":"first\n\tboom \n\n \t\n"})", false, Row::none,
       yorv::YorvHealth::failed, "derive.py exited 2: boom"},
      {"blank", R"({"summary":null,"exit":2,"stderr":" \n\t\n"})", false, Row::none, yorv::YorvHealth::failed,
       "derive.py exited 2"},
      {"killed", R"({"sleep":30})", false, Row::kill, yorv::YorvHealth::failed, "derive.py exited 137"},
      {"uncollected", R"({"sleep":30})", false, Row::reap, yorv::YorvHealth::unknown,
       "a derivation pass could not be collected: " + platform::errnoText(ECHILD)},
  };
  onQueue([&] { schedules->armLocked(); });
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    steer(std::string(R"({"derive":)") + row.steering + "}");
    const int lock = row.holdLock ? holdLock(".derive-job.lock") : -1;
    schedules->deriveDue = world.clock();
    const std::size_t before = world.logLines().size();
    onQueue([&] { schedules->superviseDeriveLocked(); });
    const std::int32_t pid = schedules->derivePID;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(deriveLane().reason, std::optional<std::string>(RuntimeDerivePass::runningReason));
    EXPECT_EQ(deriveLane().pid, pid);
    EXPECT_EQ(core->pid(yorv::YorvRole::derive), pid);
    expectRecorded(derivePIDFile(), pid);
    EXPECT_EQ(linesAfter(before), std::vector<std::string>{"derive pass started: pid " + std::to_string(pid)});
    if (row.action != Row::none) ::kill(pid, SIGKILL);
    if (row.action == Row::reap) {
      ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);  // behind the runtime's back
    }
    ASSERT_TRUE(collectDerive());
    if (lock >= 0) ::close(lock);

    const auto lane = deriveLane();
    EXPECT_EQ(lane.health, row.health);
    EXPECT_EQ(lane.reason, row.reason);
    EXPECT_FALSE(lane.pid);
    EXPECT_EQ(core->pid(yorv::YorvRole::derive), 0);
    EXPECT_EQ(schedules->deriveDue, world.clock() + 900);
    EXPECT_FALSE(testsupport::exists(derivePIDFile()));
    if (row.action == Row::reap) {
      EXPECT_EQ(lane.recovery, "Read " + logPath() + ". The next pass runs in 900s.");
    }
    if (row.health == yorv::YorvHealth::failed) {
      EXPECT_EQ(lane.recovery, "Read " + logPath() + ". The next pass runs in 900s; the app is otherwise unaffected, "
                               "but derived data stops moving until this is fixed.");
    }
    // Collecting adds nothing to the helper log.
    EXPECT_EQ(world.logLines().size(), before + 1);
  }
  // The outputs went to the pass log, standard output before standard error.
  const std::string log = testsupport::readFile(logPath());
  EXPECT_NE(log.find("derive-summary: completed=a,b skipped=-\n"), std::string::npos) << log;
  EXPECT_NE(log.find("another derive pass holds the lock\n"), std::string::npos) << log;
  EXPECT_NE(log.find("first\n\tboom \n"), std::string::npos) << log;
}

TEST_F(MaintenancePassesTest, ADerivePassIsKilledOnlyPastItsDeadline) {
  steer(R"({"derive":{"sleep":30,"ignore_term":true}})");
  onQueue([&] { schedules->armLocked(); });
  const double started = world.clock();
  onQueue([&] { schedules->superviseDeriveLocked(); });
  const std::int32_t pid = schedules->derivePID;
  ASSERT_GT(pid, 0);
  // What it printed before the kill is kept in the pass log.
  for (int i = 0; i < 400 && testsupport::readFile(world.home() + "/run/derive.out").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  world.setClock(started + 600);
  onQueue([&] { schedules->superviseDeriveLocked(); });
  EXPECT_EQ(schedules->derivePID, pid);
  EXPECT_EQ(::kill(pid, 0), 0);

  world.setClock(started + 601);
  onQueue([&] { schedules->superviseDeriveLocked(); });
  EXPECT_EQ(schedules->derivePID, 0);
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
  const auto lane = deriveLane();
  EXPECT_EQ(lane.health, yorv::YorvHealth::failed);
  EXPECT_EQ(lane.reason, "a derivation pass did not finish within 600s and was stopped");
  EXPECT_EQ(lane.recovery, "Read " + logPath() + ". The next pass runs in 900s regardless.");
  EXPECT_EQ(schedules->deriveDue, started + 601 + 900);
  EXPECT_FALSE(testsupport::exists(derivePIDFile()));
  EXPECT_NE(testsupport::readFile(logPath()).find("derive-summary: completed=- skipped=-"), std::string::npos);
}

TEST_F(MaintenancePassesTest, ADerivePassThatCannotStartFailsItsLaneAndWaits) {
  const std::string python = world.resources() + "/runtime/bin/python3";
  ASSERT_EQ(::unlink(python.c_str()), 0);
  onQueue([&] { schedules->armLocked(); });
  const std::size_t before = world.logLines().size();
  onQueue([&] { schedules->superviseDeriveLocked(); });
  ::symlink("/usr/bin/python3", python.c_str());

  const auto lane = deriveLane();
  EXPECT_EQ(lane.health, yorv::YorvHealth::failed);
  EXPECT_EQ(lane.reason, yorv::YorvCopy::didNotStart(yorv::YorvRole::derive));
  EXPECT_EQ(lane.recovery, std::string(yorv::YorvCopy::quitAndReopen) + " " + yorv::YorvRecovery::supportStep());
  EXPECT_TRUE(lane.detail.value_or("").starts_with("derive did not start: ")) << lane.detail.value_or("");
  EXPECT_TRUE(lane.detail.value_or("").ends_with(". The derive process did not start. Its log is at " + logPath() +
                                                 "."))
      << lane.detail.value_or("");
  EXPECT_EQ(schedules->derivePID, 0);
  EXPECT_EQ(schedules->deriveDue, world.clock() + 900);
  EXPECT_FALSE(testsupport::exists(derivePIDFile()));
  EXPECT_EQ(world.logLines().size(), before);

  // Not before its due time, then the next pass starts.
  world.setClock(world.clock() + 899);
  onQueue([&] { schedules->superviseDeriveLocked(); });
  EXPECT_EQ(schedules->derivePID, 0);
  world.setClock(world.clock() + 1);
  onQueue([&] { schedules->superviseDeriveLocked(); });
  EXPECT_GT(schedules->derivePID, 0);
  EXPECT_TRUE(collectDerive());
  EXPECT_EQ(deriveLane().health, yorv::YorvHealth::ready);
}

TEST_F(MaintenancePassesTest, ALaneCollectedWhileStoppingIsDroppedButThePassIsForgotten) {
  for (auto phase : {YorvPhase::stopping, YorvPhase::stopped}) {
    core->withState([](LockedState& st) { st.phase = YorvPhase::ready; });
    onQueue([&] { schedules->armLocked(); });
    onQueue([&] { schedules->superviseDeriveLocked(); });
    const std::int32_t pid = schedules->derivePID;
    ASSERT_GT(pid, 0);
    core->withState([&](LockedState& st) { st.phase = phase; });
    // The supervisor does not tick while stopping: the collection is called as it stands.
    for (int i = 0; i < 400 && schedules->derivePID > 0; ++i) {
      onQueue([&] { derive->finishDerivePassLocked(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(schedules->derivePID, 0);
    EXPECT_EQ(core->pid(yorv::YorvRole::derive), 0);
    EXPECT_FALSE(testsupport::exists(derivePIDFile()));
    EXPECT_EQ(schedules->deriveDue, world.clock() + 900);
    EXPECT_EQ(deriveLane().reason, std::optional<std::string>(RuntimeDerivePass::runningReason));
  }
}

TEST_F(MaintenancePassesTest, TheNextStartStopsAPassThisOneRecorded) {
  steer(R"({"derive":{"sleep":30}})");
  onQueue([&] { schedules->armLocked(); });
  onQueue([&] { schedules->superviseDeriveLocked(); });
  const std::int32_t pid = schedules->derivePID;
  ASSERT_GT(pid, 0);
  schedules->derivePID = 0;  // this helper is gone; its record stays
  backup->records().reconcileOrphanedDeriveLocked();
  EXPECT_TRUE(world.logged("derive reconcile: a derivation pass from a previous run (pid " + std::to_string(pid) +
                           ") is still going; stopping it before this one starts"));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(testsupport::exists(derivePIDFile()));
}

// ------------------------------------------------------------------ the index check

TEST_F(MaintenancePassesTest, EachIndexCheckOutcomeWithItsBackOff) {
  const std::string report = world.home() + "/" + yorv::YorvAmcheckPolicy::reportName;
  const std::string earlier = R"({"finished_at":1000})";
  struct Row {
    const char* name;
    const char* steering;  // the "amcheck_job" member
    std::optional<std::string> reportBefore;
    enum { none, holdLock, terminate, deadline, uncollected } action;
    std::string outcome;
    double retryAfter;
  };
  const std::string again = "but published no new report; trying again in an hour";
  const Row rows[] = {
      {"first report", R"({"skip_database":true})", std::nullopt, Row::none, "finished: every checkable index passed", 0},
      {"newer report", R"({"skip_database":true})", earlier, Row::none, "finished: every checkable index passed", 0},
      {"same report", R"({"skip_database":true,"no_report":true})", earlier, Row::none, "exited 0 " + again, 3600},
      {"no report", R"({"skip_database":true,"no_report":true})", std::nullopt, Row::none, "exited 0 " + again, 3600},
      {"found", R"({"skip_database":true,"exit":1})", earlier, Row::none,
       "finished and found something (the Indexes panel names it)", 0},
      {"found, no report", R"({"skip_database":true,"exit":1,"no_report":true})", earlier, Row::none,
       "exited 1 " + again, 3600},
      {"held", R"({"skip_database":true})", std::nullopt, Row::holdLock,
       "did not run: a rebuild, backup or restore holds the library \u2014 another library job holds the lock", 600},
      {"unwritten", R"({"skip_database":true,"exit":4})", std::nullopt, Row::none,
       "ran but could not write its report; trying again in an hour", 3600},
      {"failed", R"({"skip_database":true,"exit":2,"stderr":"first\n x \n\n\n"})", std::nullopt, Row::none,
       "wrote nothing (exit 2) \u2014  x ", 3600},
      {"terminated", R"({"skip_database":true,"sleep":30})", std::nullopt, Row::terminate, "wrote nothing (exit 143)",
       3600},
      {"overdue", R"({"skip_database":true,"sleep":30,"ignore_term":true})", std::nullopt, Row::deadline,
       "was stopped at its deadline", 3600},
      {"uncollected", R"({"skip_database":true,"sleep":30})", std::nullopt, Row::uncollected, "could not be collected",
       3600},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    steer(std::string(R"({"amcheck_job":)") + row.steering + "}");
    if (row.reportBefore)
      testsupport::writeFile(report, *row.reportBefore);
    else
      std::filesystem::remove(report);
    const int lock = row.action == Row::holdLock ? holdLock(".library-job.lock") : -1;
    const std::size_t before = world.logLines().size();
    const double started = world.clock();
    onQueue([&] { check->startAmcheckLocked(); });
    const std::int32_t pid = amcheck.pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(amcheck.reportAtStart, yorv::YorvAmcheckPolicy::finishedAt(row.reportBefore));
    EXPECT_EQ(linesAfter(before),
              std::vector<std::string>{"index check started (scheduled): pid " + std::to_string(pid)});
    expectRecorded(world.home() + "/run/amcheck.pid", pid);

    if (row.action == Row::terminate) ::kill(pid, SIGTERM);
    if (row.action == Row::deadline) {
      ASSERT_TRUE(testsupport::waitIgnoring(pid, SIGTERM));
      world.setClock(started + 21600);
      onQueue([&] { schedules->superviseAmcheckLocked(); });
      EXPECT_EQ(amcheck.pid(), pid);  // not yet
      world.setClock(started + 21601);
    }
    if (row.action == Row::uncollected) {
      // Reaped behind the runtime's back: asking about it fails.
      ::kill(pid, SIGKILL);
      ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    }
    ASSERT_TRUE(collectCheck());
    if (lock >= 0) ::close(lock);

    const auto lines = linesAfter(before);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "index check " + row.outcome);
    if (row.action == Row::deadline) {
      EXPECT_TRUE(world.logged("index check pid " + std::to_string(pid) + " passed its 6 h deadline \u2014 stopping it"));
    }
    EXPECT_EQ(amcheck.lastRetryAfter, row.retryAfter);
    EXPECT_EQ(amcheck.lastAttemptEnded, world.clock());
    EXPECT_FALSE(testsupport::exists(world.home() + "/run/amcheck.pid"));
    EXPECT_NE(::kill(pid, 0), 0);
    world.setClock(started);
  }
  // Each check's output stays in its run files and is appended to its log,
  // standard output before standard error.
  EXPECT_TRUE(testsupport::exists(world.home() + "/run/amcheck.stderr"));
  const std::string log = testsupport::readFile(world.home() + "/logs/amcheck.log");
  EXPECT_NE(log.find("another library job holds the lock\nfirst\n x \n\n\n"), std::string::npos) << log;
  struct stat st{};
  ASSERT_EQ(::stat((world.home() + "/logs/amcheck.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MaintenancePassesTest, ACheckAskedForDuringAnotherIsMarkedWhenItStarts) {
  steer(R"({"amcheck_job":{"skip_database":true,"sleep":30}})");
  onQueue([&] { schedules->armLocked(); });
  world.setClock(world.clock() + 300);
  onQueue([&] { schedules->superviseAmcheckLocked(); });
  const std::int32_t first = amcheck.pid();
  ASSERT_GT(first, 0);
  EXPECT_TRUE(world.logged("index check started (scheduled): pid " + std::to_string(first)));
  // Asked for while it runs: kept until the next check starts.
  amcheck.setRequested(true);
  ::kill(first, SIGKILL);
  ASSERT_TRUE(collectCheck());
  EXPECT_TRUE(amcheck.requested());

  // A check that cannot start keeps the request and backs off an hour.
  const std::string python = world.resources() + "/runtime/bin/python3";
  ASSERT_EQ(::unlink(python.c_str()), 0);
  world.setClock(world.clock() + 3600);
  onQueue([&] { schedules->superviseAmcheckLocked(); });
  ::symlink("/usr/bin/python3", python.c_str());
  EXPECT_EQ(amcheck.pid(), 0);
  EXPECT_TRUE(amcheck.requested());
  EXPECT_EQ(amcheck.lastRetryAfter, 3600);
  EXPECT_TRUE(world.logged("index check did not start: "));
  world.setClock(world.clock() + 3599);
  onQueue([&] { schedules->superviseAmcheckLocked(); });
  EXPECT_EQ(amcheck.pid(), 0);

  world.setClock(world.clock() + 1);
  onQueue([&] { schedules->superviseAmcheckLocked(); });
  const std::int32_t second = amcheck.pid();
  ASSERT_GT(second, 0);
  EXPECT_TRUE(world.logged("index check started (asked for after a stuck statement): pid " + std::to_string(second)));
  EXPECT_FALSE(amcheck.requested());
  onQueue([&] { schedules->cancelAllLocked(); });
  EXPECT_EQ(amcheck.pid(), 0);
  EXPECT_TRUE(world.logged("index check stopped with the runtime"));
}

}  // namespace
