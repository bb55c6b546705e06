/*
 * Drives the maintenance schedules tick by tick and checks which job starts, is collected, is held
 * back or is cancelled. Time comes from a fake clock that tests move forward, so no delay is
 * waited out. The derive, embed and index-check jobs are recorders that append a name to calls,
 * while backups run as real child processes steered by JSON. Schedules are armed before the ticks
 * that depend on due times, and a job's pid tells a tick whether to start it or collect it.
 */
#include "runtime/BackupTesting.hpp"
#include "runtime/Schedules.hpp"

#include "runtime/RuntimeCore.hpp"
#include "runtime/SidePasses.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

using namespace helper;
using yorv::YorvLibraryMode;
using yorv::YorvPhase;

namespace {

// The schedules on a core, the real backup family and side passes, with the
// other jobs' members as recorders.
class SchedulesTest : public ::testing::Test {
 protected:
  // Starts from the system environment and replaces what a test must control. Wall time and uptime
  // both come from the one fake clock, so setClock() moves due times and recorded times together.
  void SetUp() override {
    auto env = RuntimeEnvironment::system(world.home(), "17", std::nullopt);
    env.now = [this] { return world.clock(); };
    env.uptime = [this] { return world.clock(); };
    env.log = [this](const std::string& line) { world.host().log(line); };
    env.resources = [this] { return world.resources(); };
    core = std::make_unique<RuntimeCore>(env);
    backup = std::make_unique<BackupRuntime>(world.host(), amcheck);
    // UTC keeps the backup times independent of the time zone of the machine that runs the test.
    backup->calendar = yorv::YorvCalendar::utc();
    // The passes are told managed by a fixed answer; setMode() changes the mode in the core alone.
    passes = std::make_unique<RuntimeSidePasses>(*core, [] { return YorvLibraryMode::managed; });
    schedules = std::make_unique<MaintenanceSchedules>(*core, *backup, amcheck, *passes);
    auto& s = *schedules;
    // The recorders start no process and set no pid, so a test that wants a job to look running
    // has to set its pid by hand.
    s.startDerivePassLocked = [this] { calls.push_back("derive.start"); };
    s.finishDerivePassLocked = [this] { calls.push_back("derive.finish"); };
    // The schedules work on the fixture's own state, which lets tests read and change it directly.
    s.embedState = &embed;
    s.startEmbedPassLocked = [this] { calls.push_back("embed.start"); };
    s.finishEmbedPassLocked = [this] { calls.push_back("embed.finish"); };
    s.cancelEmbedPassLocked = [this] { calls.push_back("embed.cancel"); };
    s.startAmcheckLocked = [this] { calls.push_back("amcheck.start"); };
    s.finishAmcheckLocked = [this] { calls.push_back("amcheck.finish"); };
  }
  void TearDown() override {
    // A test that stops halfway can leave a real backup running. The negative pid signals its
    // whole process group, children included. The test for a pid above 0 matters, since kill with
    // 0 would hit the test's own group.
    if (auto pid = backup->backupState().pid(); pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  void setMode(YorvLibraryMode mode) { core->withState([&](LockedState& st) { st.libraryMode = mode; }); }

  testsupport::ScratchHome scratch;  // the passes' own folders
  testsupport::BackupWorld world;
  AmcheckScheduleState amcheck;
  // The schedules are built from the three objects above them, so of these four they are declared
  // last and destroyed first.
  std::unique_ptr<RuntimeCore> core;
  std::unique_ptr<BackupRuntime> backup;
  std::unique_ptr<RuntimeSidePasses> passes;
  std::unique_ptr<MaintenanceSchedules> schedules;
  std::vector<std::string> calls;
  EmbedScheduleState embed;
  // Copies the reason out under the state's lock, which must not be held by the caller.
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
  // Written before arming, because arming is what reads the ledger into the schedule.
  LibraryBackup::writeLedger(remembered, world.home());
  const double now = world.clock();
  schedules->armLocked();
  EXPECT_EQ(core->currentLane(yorv::YorvRole::derive).reason, std::optional<std::string>(MaintenanceSchedules::deriveWaiting));
  EXPECT_EQ(schedules->deriveDue, now);
  // Derive is due at once but embed a minute later, which is why the first tick starts derive
  // alone.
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
  // One second past the embed pass's due time of now + 60.
  world.setClock(now + 61);
  amcheck.setRequested(true);
  schedules->superviseLocked(YorvPhase::starting);
  EXPECT_EQ(calls, (std::vector<std::string>{"derive.start", "embed.start", "amcheck.start"}));

  // Running jobs are collected, not started again.
  calls.clear();
  // Made-up pids stand for running jobs; any value but 0 turns the next tick from starting a job
  // into finishing it.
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
    // Round 0 tests the existing mode and round 1 the pending stop. Each is undone at the end of
    // its round, so the two causes are never mixed.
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
  // Without a due time, no later tick finds the job due until the schedules are armed again.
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
  // The clock has not moved since the refused tick, so the start below shows that the backup was
  // put off and not dropped.
  amcheck.setPID(0);
  schedules->superviseBackupLocked();
  EXPECT_GT(backup->backupState().pid(), 0);
  EXPECT_EQ(backup->backupState().kind(), std::optional<std::string>("backup"));
  // The tick that finds it running collects it.
  for (int i = 0; i < 600 && backup->backupState().pid() > 0; ++i) {
    // Up to 600 polls of 50 ms, about 30 seconds. If the time runs out, the pid check after the
    // loop fails.
    schedules->superviseBackupLocked();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(backup->backupState().pid(), 0);
  EXPECT_EQ(world.ledger().lastBackup->state, "ok");
}

TEST_F(SchedulesTest, AFailedAttemptIsFinishedAutomaticallyOnce) {
  world.chooseFolder();
  schedules->armLocked();
  // Makes the job stop once the files are done, which leaves an attempt that could still be
  // finished.
  world.steer(R"({"skip_database":true,"stop_after":"files"})");
  ASSERT_TRUE(backup->backupNow());
  ASSERT_TRUE(testsupport::collect(backup->jobs(), backup->backupState()));
  auto failed = backup->currentFailedAttempt();
  // An ASSERT, since the attempt's ID is read from it below.
  ASSERT_TRUE(failed && failed->finishable);

  // The finish fails; the next due tick backs up instead of finishing again.
  world.steer(R"({"skip_database":true,"summary":{"state":"failed","reason":"steered"},"status":1})");
  // A second more than an hour, so that the wait after the failure is over.
  world.setClock(world.clock() + 3601);
  schedules->superviseBackupLocked();
  EXPECT_EQ(backup->backupState().kind(), std::optional<std::string>("finish"));
  // The ID is noted when the finish starts, before its result is known. That is what makes the
  // next due tick take a whole new backup even though this one fails.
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
  // A missing folder is a reason to skip and not a failure, so it sets off no back-off.
  EXPECT_EQ(backup->backupState().skip(), std::optional<std::string>(yorv::YorvBackupCopy::noFolder));
  EXPECT_FALSE(backup->backupState().schedule().lastFailed);
  world.chooseFolder();
  // The clock stays where it was: the skipped tick used up no turn, and the backup is still due
  // once a folder is chosen.
  world.port = 0;  // no database to back up
  schedules->superviseBackupLocked();
  EXPECT_TRUE(backup->backupState().skip());
  EXPECT_TRUE(backup->backupState().schedule().lastFailed);
  // An exact match is possible because the fake clock stands still during the tick.
  EXPECT_EQ(backup->backupState().schedule().lastAttemptEnded, world.clock());
}

TEST_F(SchedulesTest, CancellingAnOwnBackupSettlesIt) {
  world.chooseFolder();
  // The sleep keeps the job alive long enough for the cancel to meet a running process.
  world.steer(R"({"skip_database":true,"sleep":30})");
  ASSERT_TRUE(backup->backupNow());
  ASSERT_GT(backup->backupState().pid(), 0);
  EXPECT_EQ(schedules->cancelBackupJob(false), MaintenanceSchedules::BackupCancel::stopped);
  // Everything is settled by the time the cancel returns: the pid is cleared, the job file is gone
  // and the ledger holds a failed backup. No later tick is needed to collect it.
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
  // The file is empty: its being there is what pauses, not what it contains.
  testsupport::writeFile(path, "");
  EXPECT_EQ(EmbedPauseControl::paused(run), true);
  // Time 0 lies far in the past, so the pass is due without arming and the pause alone holds it
  // back.
  embed.due = 0;  // due, but paused
  schedules->superviseEmbedLocked();
  EXPECT_EQ(embedSkip(), "Paused. Click Resume to go on.");
  std::filesystem::remove(path);
  // A folder in the place of the file gives the third answer, an error, which is neither paused
  // nor running.
  testsupport::makeDirs(path);
  EXPECT_EQ(EmbedPauseControl::paused(run),
            (std::expected<bool, std::string>(std::unexpected(std::string(EmbedPauseControl::unreadable)))));
  schedules->superviseEmbedLocked();  // due, but the switch cannot be read
  // A switch that cannot be read holds the pass back just as a pause does, but shows its own
  // reason.
  EXPECT_EQ(embedSkip(), EmbedPauseControl::unreadable);
  EXPECT_TRUE(calls.empty());
}

}  // namespace
