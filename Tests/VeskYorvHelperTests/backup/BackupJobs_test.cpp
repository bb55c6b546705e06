#include "backup/BackupTesting.hpp"
#include "service/RuntimeTesting.hpp"
#include "YorvJSON.hpp"

#include "YorvCoder.hpp"

#include <csignal>
#include <sys/wait.h>

using helper::BackupRuntime;
using helper::LibraryBackup;
using testsupport::BackupWorld;
using testsupport::collect;

namespace {

class BackupJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.chooseFolder();
    family_ = std::make_unique<BackupRuntime>(world_.host(), amcheck_);
  }
  void TearDown() override {
    // Nothing a test started outlives it.
    if (auto pid = family_->backupState().pid(); pid > 0 && !family_->backupState().adopted) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  helper::BackupJobs& jobs() { return family_->jobs(); }
  helper::BackupScheduleState& state() { return family_->backupState(); }

  BackupWorld world_;
  helper::AmcheckScheduleState amcheck_;
  std::unique_ptr<BackupRuntime> family_;
};

TEST_F(BackupJobsTest, ABackupRunsRecordsItsJobAndEndsInTheLedger) {
  // The run is recorded while its job record still exists.
  bool recordPresentWhenLogged = false;
  world_.onLog = [&](const std::string& line) {
    if (line.starts_with("backup: "))
      recordPresentWhenLogged = testsupport::exists(LibraryBackup::jobFile(world_.home()));
  };
  ASSERT_EQ(jobs().startBackupLocked(), std::nullopt);
  EXPECT_EQ(state().kind(), "backup");
  auto record = LibraryBackup::readJob(world_.home());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid, state().pid());
  EXPECT_EQ(record->kind, "backup");
  char resolved[PATH_MAX];
  ASSERT_TRUE(::realpath("/usr/bin/python3", resolved));
  EXPECT_EQ(record->executable, resolved);
  EXPECT_FALSE(record->into);
  EXPECT_FALSE(record->database);
  EXPECT_EQ(jobs().startBackupLocked(), "A backup or restore is already running.");

  ASSERT_TRUE(collect(jobs(), state()));
  EXPECT_TRUE(recordPresentWhenLogged);
  EXPECT_FALSE(testsupport::exists(LibraryBackup::jobFile(world_.home())));
  auto ledger = world_.ledger();
  ASSERT_TRUE(ledger.lastBackup);
  EXPECT_EQ(ledger.lastBackup->state, "ok") << ledger.lastBackup->detail;
  ASSERT_TRUE(ledger.lastBackup->path);
  EXPECT_EQ(ledger.lastBackup->detail, "Backed up to " + *ledger.lastBackup->path + ".");
  EXPECT_EQ(ledger.lastSuccessAt, ledger.lastBackup->backupCreatedUTC);
  EXPECT_NE(world_.backupLog().find("backup-summary: "), std::string::npos);
  EXPECT_FALSE(state().schedule().lastFailed);

  auto today = LibraryBackup::completedBackupToday(
      world_.dest(), world_.home(), {testsupport::kBackupLibraryID, testsupport::kBackupGeneration},
      static_cast<double>(::time(nullptr)), yorv::YorvCalendar::utc());
  ASSERT_TRUE(today && *today) << (today ? "none" : today.error());
  EXPECT_EQ((*today)->path, *ledger.lastBackup->path);
  // Neither the key nor its hex is in any log or run file.
  auto key = helper::BackupKeychain::read();
  const std::string hex = helper::BackupKeychain::hex(**key);
  for (const auto& file : {world_.home() + "/logs/backup.log", world_.home() + "/run/backup.out",
                           world_.home() + "/run/backup.stderr", world_.home() + "/run/backup-state.json"})
    EXPECT_EQ(testsupport::readFile(file).find(hex), std::string::npos) << file;
}

TEST_F(BackupJobsTest, AJobKilledBySignalNineIsCollectedAs137) {
  world_.steer(R"({"skip_database":true,"sleep":30})");
  ASSERT_EQ(jobs().startBackupLocked(), std::nullopt);
  ASSERT_EQ(::kill(state().pid(), SIGKILL), 0);
  ASSERT_TRUE(collect(jobs(), state()));
  auto ledger = world_.ledger();
  ASSERT_TRUE(ledger.lastBackup);
  EXPECT_EQ(ledger.lastBackup->state, "failed");
  EXPECT_EQ(ledger.lastBackup->detail, "no summary line; exit 137 ");
  EXPECT_TRUE(state().schedule().lastFailed);
}

TEST_F(BackupJobsTest, AnOwnJobIsStoppedOnlyWhenPastItsSixHoursOnTheBootClock) {
  world_.steer(R"({"skip_database":true,"sleep":30,"ignore_sigterm":true})");
  ASSERT_EQ(jobs().startBackupLocked(), std::nullopt);
  const std::int32_t pid = state().pid();
  ASSERT_TRUE(testsupport::waitIgnoring(pid, SIGTERM));  // the script has set its signals
  // The wall clock stepped a day forwards is not time the job ran.
  world_.setClock(world_.clock() + 86400);
  jobs().finishBackupJobLocked();
  EXPECT_EQ(state().pid(), pid);
  world_.setUptime(world_.uptime() + 21600);
  jobs().finishBackupJobLocked();
  EXPECT_EQ(state().pid(), pid);
  EXPECT_FALSE(world_.ledger().lastBackup);

  world_.setUptime(world_.uptime() + 1);
  jobs().finishBackupJobLocked();
  EXPECT_EQ(state().pid(), 0);
  EXPECT_NE(::kill(pid, 0), 0);  // stopped and reaped, although it ignored SIGTERM
  auto run = world_.ledger().lastBackup;
  ASSERT_TRUE(run);
  EXPECT_EQ(run->state, "deadline");
  EXPECT_EQ(run->detail, "did not finish within 6 hours");
  EXPECT_FALSE(testsupport::exists(LibraryBackup::jobFile(world_.home())));
}

TEST_F(BackupJobsTest, AStoppedBackupReleasesTheFolderLockAndOneLeftByADeadJobIsTakenOver) {
  const std::string lock = world_.dest() + "/.vesk-backup.lock";
  // SIGTERM while it holds the lock: the script lets go of it on the way out.
  world_.steer(R"({"skip_database":true,"sleep":30})");
  ASSERT_EQ(jobs().startBackupLocked(), std::nullopt);
  const std::int32_t pid = state().pid();
  // The owner file written whole: its last line is the start time.
  const auto ownerWritten = [&] {
    const std::string text = testsupport::exists(lock + "/owner") ? testsupport::readFile(lock + "/owner") : "";
    return text.find("\nstarted=") != std::string::npos && text.ends_with("\n");
  };
  for (int i = 0; i < 600 && !ownerWritten(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(ownerWritten());
  ASSERT_EQ(::kill(-pid, SIGTERM), 0);
  ASSERT_TRUE(collect(jobs(), state()));
  EXPECT_FALSE(testsupport::exists(lock));
  auto stopped = world_.ledger().lastBackup;
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->state, "failed");

  // A lock of this host whose job is gone (killed with -9, which no script
  // outlives to clean up) is taken over at once, and the next backup runs.
  world_.steer(R"({"skip_database":true})");
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  testsupport::makeDirs(lock);
  testsupport::writeFile(lock + "/owner", "host=" + LibraryBackup::hostName() + "\npid=" + std::to_string(dead) +
                                              "\ntoken=t\nstarted=" + yorv::iso8601(static_cast<double>(::time(nullptr))) + "\n");
  ASSERT_EQ(jobs().startBackupLocked(), std::nullopt);
  ASSERT_TRUE(collect(jobs(), state()));
  auto ran = world_.ledger().lastBackup;
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->state, "ok") << ran->detail;
  EXPECT_FALSE(testsupport::exists(lock));
  EXPECT_NE(world_.backupLog().find("took over the backup folder's lock left by pid " + std::to_string(dead)),
            std::string::npos)
      << world_.backupLog();

  // One of another host is left alone: the backup is busy.
  testsupport::makeDirs(lock);
  testsupport::writeFile(lock + "/owner", "host=studio\npid=" + std::to_string(dead) + "\ntoken=t\nstarted=" +
                                              yorv::iso8601(static_cast<double>(::time(nullptr))) + "\n");
  ASSERT_EQ(jobs().startBackupLocked(), std::nullopt);
  ASSERT_TRUE(collect(jobs(), state()));
  ASSERT_TRUE(world_.ledger().lastBackup);
  EXPECT_EQ(world_.ledger().lastBackup->state, "busy");
  EXPECT_TRUE(testsupport::exists(lock + "/owner"));
}

TEST_F(BackupJobsTest, ARunningIndexCheckRefusesEverySpawn) {
  amcheck_.setPID(4242);
  const std::string refusal = "An index check of this library is running. Try again when it finishes.";
  EXPECT_EQ(jobs().startBackupLocked(), refusal);
  EXPECT_EQ(jobs().startFinishLocked({"20250304T030000Z", world_.dest() + "/.failed-20250304T030000Z", true}),
            refusal);
  EXPECT_EQ(jobs().spawnBackupJobLocked("restore", "restore", yorv::Json::object()), refusal);
  EXPECT_EQ(state().pid(), 0);
  EXPECT_FALSE(testsupport::exists(world_.home() + "/run/backup.out"));
  EXPECT_FALSE(testsupport::exists(LibraryBackup::jobFile(world_.home())));
}

TEST_F(BackupJobsTest, AStartRefusesWithoutFolderKeyOrDatabase) {
  world_.port = 0;
  EXPECT_EQ(jobs().startBackupLocked(), "The library's database is not running, so there is nothing to back up yet.");
  world_.store().fail(testsupport::FaultyStore::Op::copy, "backup.key", -25308);
  EXPECT_EQ(jobs().startBackupLocked(), "This computer's keyring is locked, so the backup key cannot be read. Unlock it (for example in Passwords and Keys, or by logging in again), then try again.");
  EXPECT_EQ(jobs().startFinishLocked({"x", "/d/.failed-x", true}),
            "The keyring would not return the backup key, so the attempt cannot be checked.");
  ::unlink((world_.home() + "/backup.json").c_str());
  EXPECT_EQ(jobs().startBackupLocked(), yorv::YorvBackupCopy::noFolder);
}

TEST_F(BackupJobsTest, ALiveJobOfAPreviousHelperIsAdoptedAndSettledFromItsOutput) {
  world_.steer(R"({"skip_database":true,"sleep":1.5})");
  ASSERT_EQ(jobs().startBackupLocked(), std::nullopt);
  const std::int32_t pid = state().pid();

  // A new helper process: a fresh family over the same app home.
  helper::AmcheckScheduleState amcheck;
  BackupRuntime next(world_.host(), amcheck);
  next.jobs().reconcileBackupJobLocked();
  EXPECT_EQ(next.backupState().pid(), pid);
  EXPECT_TRUE(next.backupState().adopted);
  EXPECT_TRUE(world_.logged("backup from a previous helper is still running (pid " + std::to_string(pid) + ")"));
  EXPECT_EQ(next.jobs().startBackupLocked(), "A backup or restore is already running.");
  next.jobs().finishBackupJobLocked();
  EXPECT_EQ(next.backupState().pid(), pid);

  // The earlier helper is gone; its child ends (and is reaped here, as init would).
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  state().setJob(0, std::nullopt);
  next.jobs().finishBackupJobLocked();
  EXPECT_EQ(next.backupState().pid(), 0);
  auto run = world_.ledger().lastBackup;
  ASSERT_TRUE(run);
  EXPECT_EQ(run->state, "ok") << run->detail;
  EXPECT_FALSE(testsupport::exists(LibraryBackup::jobFile(world_.home())));
}

TEST_F(BackupJobsTest, AReusedPidIsSettledNotAdopted) {
  LibraryBackup::JobRecord record{static_cast<std::int32_t>(::getpid()), 1000, "/usr/bin/python3", "backup"};
  ASSERT_TRUE(LibraryBackup::writeJob(record, world_.home()));
  jobs().reconcileBackupJobLocked();
  EXPECT_EQ(state().pid(), 0);
  EXPECT_FALSE(state().adopted);
  EXPECT_TRUE(world_.logged("backup reconcile: "));
  EXPECT_TRUE(world_.logged("refusing to signal it"));
  auto run = world_.ledger().lastBackup;
  ASSERT_TRUE(run);
  EXPECT_EQ(run->state, "failed");
  EXPECT_EQ(run->detail, "the app stopped while it ran; nothing it made is in use");
  EXPECT_FALSE(testsupport::exists(LibraryBackup::jobFile(world_.home())));
}

TEST_F(BackupJobsTest, ADeadRestoreIsOkOnlyWithItsOwnReport) {
  const std::string into = world_.home() + "/libraries/restore-20250304T050607Z";
  const std::string database = "vesk_viraro_restore_20250304t050607z";
  testsupport::makeDirs(into);
  testsupport::writeFile(into + "/.restore-report.json",
                         R"({"backup_id":"20250301T000000Z","database":")" + database + R"("})");
  LibraryBackup::JobRecord record{999999, 1000, "/usr/bin/python3", "restore", into, database};
  ASSERT_TRUE(LibraryBackup::writeJob(record, world_.home()));
  jobs().reconcileBackupJobLocked();
  auto ledger = world_.ledger();
  ASSERT_TRUE(ledger.lastRestore);
  EXPECT_EQ(ledger.lastRestore->state, "ok");
  EXPECT_EQ(ledger.lastRestore->detail, "Restored, and checked against its manifest, before the app stopped.");
  EXPECT_EQ(ledger.pendingSwitch,
            (yorv::YorvRestoredLibrary{into, database, "20250301T000000Z", ledger.lastRestore->at}));

  // A report naming another database: the restore is abandoned and fails.
  testsupport::writeFile(into + "/.restore-report.json",
                         R"({"backup_id":"20250301T000000Z","database":"vesk_viraro_restore_other"})");
  ASSERT_TRUE(LibraryBackup::writeJob(record, world_.home()));
  jobs().reconcileBackupJobLocked();
  ledger = world_.ledger();
  EXPECT_EQ(ledger.lastRestore->state, "failed");
  EXPECT_EQ(ledger.lastRestore->detail, "the app stopped while it ran; nothing it made is in use");
  EXPECT_FALSE(testsupport::exists(into));  // abandon-restore removed what it made
  EXPECT_NE(world_.backupLog().find(R"("removed": true)"), std::string::npos) << world_.backupLog();
  EXPECT_FALSE(testsupport::exists(LibraryBackup::jobFile(world_.home())));
}

TEST_F(BackupJobsTest, ARestoreIsNamedByItsStartAndAnOkSummaryFromAFailedExitIsAFailure) {
  ASSERT_EQ(jobs().startBackupLocked(), std::nullopt);
  ASSERT_TRUE(collect(jobs(), state()));
  auto made = world_.ledger().lastBackup;
  ASSERT_TRUE(made && made->path);
  const std::string backup = *made->path;

  world_.steer(R"({"skip_database":true,"status":1,"verbs":["restore"]})");

  world_.setClock(1741064767);  // 2025-03-04T05:06:07Z
  auto started = family_->restoreLibrary(backup, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  // The restore's folder and database are named by the moment it started.
  auto record = LibraryBackup::readJob(world_.home());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->kind, "restore");
  EXPECT_EQ(record->into, world_.home() + "/libraries/restore-20250304T050607Z");
  EXPECT_EQ(record->database, "vesk_viraro_restore_20250304t050607z");
  ASSERT_TRUE(collect(jobs(), state()));
  auto ledger = world_.ledger();
  ASSERT_TRUE(ledger.lastRestore);
  EXPECT_EQ(ledger.lastRestore->state, "failed");
  EXPECT_FALSE(ledger.pendingSwitch);
}

}  // namespace
