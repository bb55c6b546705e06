/*
 * Drives the backup runtime and the operations frame above it against a scratch world, and pins
 * the exact sentences a user sees as well as the files left behind. A test sets the stage through
 * world_ (clock, library mode, readiness, steered script answers), calls the runtime, then reads
 * the result, the ledger, the logs and the disk. State builds up inside a test, so the order of
 * steps matters: choosing a folder also creates the key that later steps rely on. Starting a
 * backup or a finish only launches a job, and collect has to take in its end before the ledger is
 * read.
 */
#include "backup/BackupOperations.hpp"
#include "backup/BackupTesting.hpp"

#include "YorvCoder.hpp"
#include "YorvNames.hpp"

#include <csignal>
#include <sys/wait.h>
#include <utime.h>

using helper::BackupOperations;
using helper::BackupRuntime;
using helper::LibraryBackup;
using testsupport::BackupWorld;
using testsupport::collect;
using yorv::YorvOp;

namespace {

// family_ is declared last and so destroyed first, before the world and the schedule state it was
// built from.
class BackupRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    family_ = std::make_unique<BackupRuntime>(world_.host(), amcheck_);
    // A fixed UTC calendar keeps the results independent of the time zone of the machine running
    // the tests.
    family_->calendar = yorv::YorvCalendar::utc();
  }
  void TearDown() override {
    // A test that stops at a failed ASSERT can leave its job running. The negative pid signals the
    // job's whole process group, and waitpid then reaps the child. The check for a pid above zero
    // matters: with 0 the kill would reach the test's own process group.
    if (auto pid = family_->backupState().pid(); pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  BackupRuntime& rt() { return *family_; }

  BackupWorld world_;
  helper::AmcheckScheduleState amcheck_;
  std::unique_ptr<BackupRuntime> family_;
};

TEST_F(BackupRuntimeTest, AnExistingLibraryRefusesEverythingButTheStatus) {
  world_.chooseFolder();
  // The folder is chosen first, so the refusals below come from the library mode and not from a
  // missing folder.
  world_.mode = yorv::YorvLibraryMode::existing;
  std::vector<std::string> lines;
  BackupOperations ops(rt(), [&](const std::string& l) { lines.push_back(l); });
  for (auto op : {YorvOp::libraryBackupChoose, YorvOp::libraryBackupRun, YorvOp::libraryBackupRecoveryKey,
                  YorvOp::libraryRestore, YorvOp::librarySwitch, YorvOp::libraryBackupFinish,
                  YorvOp::libraryBackupClearLock}) {
    // Both a path and a typed word are passed to each operation, so no refusal can be put down to
    // a missing argument. The seven operations share one sentence.
    auto answer = ops.backup(op, std::string("/somewhere"), std::string("x"));
    ASSERT_FALSE(answer) << yorv::rawValue(op);
    EXPECT_EQ(answer.error(), yorv::YorvBackupCopy::existingRefusal) << yorv::rawValue(op);
  }
  // Status still answers in full for an existing library, including the key state and the
  // destination chosen before the mode changed.
  auto status = ops.backup(YorvOp::libraryBackupStatus, std::nullopt, std::nullopt);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status.mode, yorv::YorvLibraryMode::existing);
  EXPECT_EQ(status->status.keyState, "present");
  EXPECT_EQ(status->status.dest, world_.dest());
  EXPECT_EQ(world_.restarts, 0);
}

TEST_F(BackupRuntimeTest, TheFrameChecksPathsAndLogsEveryRequestButTheStatus) {
  std::vector<std::string> lines;
  BackupOperations ops(rt(), [&](const std::string& l) { lines.push_back(l); });
  yorv::YorvRequest status(YorvOp::libraryBackupStatus);
  std::optional<std::string> connection;
  auto done = ops.perform(YorvOp::libraryBackupStatus, {status, "socket", {}, connection});
  EXPECT_FALSE(done.failure);
  ASSERT_TRUE(done.fields.backup);
  // With no folder chosen, a status request succeeds and carries the reason as skip, with no next
  // due time, instead of failing.
  EXPECT_EQ(done.fields.backup->skip, yorv::YorvBackupCopy::noFolder);
  EXPECT_FALSE(done.fields.backup->nextDue);
  EXPECT_TRUE(lines.empty());

  // An absent path, an empty one and a relative one are turned away alike, with a sentence that
  // depends on the operation.
  for (const std::optional<std::string>& path : {std::optional<std::string>(), std::optional<std::string>(""),
                                                 std::optional<std::string>("relative/dir")}) {
    yorv::YorvRequest choose(YorvOp::libraryBackupChoose);
    choose.backupPath = path;
    auto refused = ops.perform(YorvOp::libraryBackupChoose, {choose, "socket", {}, connection});
    EXPECT_EQ(refused.failure, "No folder was named. Click Choose folder\u2026 and pick one.");
    yorv::YorvRequest restore(YorvOp::libraryRestore);
    restore.backupPath = path;
    EXPECT_EQ(ops.perform(YorvOp::libraryRestore, {restore, "socket", {}, connection}).failure,
              "No backup was named. Click Restore\u2026 and pick a backup folder.");
  }
  // Stops here if too little was logged, because the next two checks index into lines. The first
  // choose request yields both entries: the request itself, then its refusal.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "library.backup.choose requested over socket");
  EXPECT_EQ(lines[1], "library.backup.choose refused: No folder was named. Click Choose folder\u2026 and pick one.");
}

TEST_F(BackupRuntimeTest, NextDueComesFromTheScheduleNotFromTheClock) {
  world_.chooseFolder();
  const double now = 1741082400;  // 2025-03-04T10:00:00Z
  world_.setClock(now);
  EXPECT_FALSE(rt().backupStatus().nextDue);  // not armed

  // Armed with 09:50:00Z while the clock stands at 10:00:00Z, the schedule gives 10:00:00Z as the
  // next due time.
  rt().backupState().arm(now - 600);
  EXPECT_EQ(rt().backupStatus().nextDue, yorv::iso8601(now));

  // A failure 40 minutes ago holds the next try back until 20 minutes from now.
  rt().backupState().attemptEnded(now - 2400, true);
  // The failed attempt ended at 09:20:00Z and the next one is due at 10:20:00Z, which is 3600
  // seconds after that end.
  EXPECT_EQ(rt().backupStatus().nextDue, yorv::iso8601(now + 1200));
  // Asked again later, the page is told the same moment.
  world_.setClock(now + 7 * 60 + 13);
  // The clock now reads 10:07:13Z. An answer worked out as a delay from the moment of asking would
  // have slid by 433 seconds.
  EXPECT_EQ(rt().backupStatus().nextDue, yorv::iso8601(now + 1200));

  // While a job is set there is no next due time, and the status carries the job's label instead.
  rt().backupState().setJob(4242, std::string("restore"));
  auto running = rt().backupStatus();
  EXPECT_FALSE(running.nextDue);
  EXPECT_EQ(running.running, "restore");
  // The job must be cleared before the test ends. 4242 is not a child of this process, and
  // TearDown kills the process group of whatever pid is still set.
  rt().backupState().setJob(0, std::nullopt);
}

TEST_F(BackupRuntimeTest, ChoosingAFolderTakesOnlyAFullPathTheScriptSettledOn) {
  const std::string folder = world_.root() + "/chosen";
  // No summary at all: the sentence falls back to the exit status, here 0.
  world_.steer(R"({"summary":null,"verbs":["prepare-dest"]})");
  EXPECT_EQ(rt().chooseBackupFolder(folder).error(), "The folder could not be checked: exit 0.");
  // A reason given by the script is passed on word for word.
  world_.steer(R"({"summary":{"state":"failed","reason":"That disk is read-only."},"status":1,"verbs":["prepare-dest"]})");
  EXPECT_EQ(rt().chooseBackupFolder(folder).error(), "That disk is read-only.");
  // An ok state without a dest still counts as a refusal, and the reason is used as the error
  // text.
  world_.steer(R"({"summary":{"state":"ok","reason":"only a reason"},"verbs":["prepare-dest"]})");
  EXPECT_EQ(rt().chooseBackupFolder(folder).error(), "only a reason");
  // A relative dest is not accepted even with state ok and status 0. No reason was given, so the
  // exit status sentence returns.
  world_.steer(R"({"summary":{"state":"ok","dest":"relative"},"status":0,"verbs":["prepare-dest"]})");
  EXPECT_EQ(rt().chooseBackupFolder(folder).error(), "The folder could not be checked: exit 0.");
  // Four refused choices have left neither a settings file nor a key.
  EXPECT_FALSE(testsupport::exists(world_.home() + "/backup.json"));
  EXPECT_FALSE(helper::BackupKeychain::read().value());

  // The script's own refusal of a folder inside the app home.
  world_.steer("{}");
  auto inside = rt().chooseBackupFolder(world_.home() + "/backups");
  ASSERT_FALSE(inside);
  EXPECT_NE(inside.error().find("inside the app's own folder"), std::string::npos);
  EXPECT_FALSE(testsupport::exists(world_.home() + "/backups"));

  // Through a link: the canonical folder is saved, with a new key.
  ::symlink(world_.root().c_str(), (world_.root() + "/link").c_str());
  auto chosen = rt().chooseBackupFolder(world_.root() + "/link/chosen");
  ASSERT_TRUE(chosen) << chosen.error();
  // The choice was made through root/link/chosen, but the saved destination is root/chosen, so
  // later path comparisons do not depend on the link.
  EXPECT_EQ(chosen->dest, folder);
  EXPECT_EQ(chosen->keyState, "present");
  EXPECT_TRUE(testsupport::exists(folder + "/.vesk-backup-dest"));
  EXPECT_TRUE(world_.logged("backup folder chosen: " + folder));
  EXPECT_TRUE(world_.backupLog().empty());
}

// None of the app's own folders may hold the backup folder, named directly or
// reached through a link; the refusal says which folder it is, and nothing is
// made, saved or keyed.
TEST_F(BackupRuntimeTest, AFolderInsideTheAppsOwnFoldersIsRefused) {
  testsupport::ScratchUserHome user;
  const std::string id = yorv::YorvNames::bundleID();
  const std::string bundle = world_.root() + "/App.bundle";
  testsupport::makeDirs(bundle + "/Contents");
  ASSERT_EQ(::symlink(world_.resources().c_str(), (bundle + "/Contents/Resources").c_str()), 0);
  auto host = world_.host();
  // The resources path runs through a link in a made-up bundle. The real resources stay reachable,
  // while the installed files now count as the whole bundle, two levels above Resources.
  host.resources = [bundle] { return bundle + "/Contents/Resources"; };
  BackupRuntime bundled(host, amcheck_);
  testsupport::makeDirs(user.home() + "/.config/" + id);
  ASSERT_EQ(::symlink((user.home() + "/.config/" + id).c_str(), (user.home() + "/settings-link").c_str()), 0);

  // chosen is the path handed in, and made is the real path that must not appear on disk. They
  // differ where a link is used: settings-link/backups would have been created as backups in the
  // settings folder. words and folder fill in the expected sentence, which names the real folder
  // even when a link was given.
  struct Case {
    std::string chosen, made, words, folder;
  };
  const std::vector<Case> cases = {
      {user.home() + "/.config/" + id + "/backups", user.home() + "/.config/" + id + "/backups",
       "the app's settings folder", user.home() + "/.config/" + id},
      {user.home() + "/settings-link/backups", user.home() + "/.config/" + id + "/backups", "the app's settings folder",
       user.home() + "/.config/" + id},
      {user.home() + "/.cache/" + id + "/b", user.home() + "/.cache/" + id + "/b", "the app's cache folder",
       user.home() + "/.cache/" + id},
      {user.home() + "/.local/share/" + id + ".web/b", user.home() + "/.local/share/" + id + ".web/b",
       "the app's web page data folder", user.home() + "/.local/share/" + id + ".web"},
      {world_.home() + "/b", world_.home() + "/b", "the app's own folder", world_.home()},
      {bundle + "/backups", bundle + "/backups", "the app's installed files", bundle},
  };
  for (const auto& c : cases) {
    auto refused = bundled.chooseBackupFolder(c.chosen);
    ASSERT_FALSE(refused) << c.chosen;
    EXPECT_EQ(refused.error(), "The backup folder cannot be inside " + c.words + " (" + c.folder +
                                   "): backups kept with the app's own files go with them. Choose a folder "
                                   "elsewhere, ideally on another disk.")
        << c.chosen;
    // The refusal has to come before any folder is created, not after one has been made and found
    // unsuitable.
    EXPECT_FALSE(testsupport::exists(c.made)) << c.chosen;
  }
  EXPECT_FALSE(testsupport::exists(world_.home() + "/backup.json"));
  EXPECT_FALSE(helper::BackupKeychain::read().value());

  // Beside them, in the same home, a folder is taken.
  auto chosen = bundled.chooseBackupFolder(user.home() + "/Backups");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->dest, user.home() + "/Backups");
}

TEST_F(BackupRuntimeTest, TheRecoveryKeyGoesOnlyIntoTheAnswer) {
  // Asking for the recovery key does not create one. Without a chosen folder the request is
  // refused.
  EXPECT_EQ(rt().backupRecoveryKey().error(), "There is no backup key yet. Choose a backup folder first.");
  world_.chooseFolder();
  auto key = rt().backupRecoveryKey();
  ASSERT_TRUE(key) << key.error();
  EXPECT_TRUE(key->starts_with("VESK1 "));
  // Handing out the key is noted in the ledger as a flag, without the key itself.
  EXPECT_EQ(world_.ledger().recoveryKeyOffered, true);
  // "VESK1 " is six characters long, so substr(6, 8) takes the first eight characters after the
  // prefix. Searching for that piece also catches a line that holds just the start of the key.
  for (const auto& line : world_.logLines()) EXPECT_EQ(line.find(key->substr(6, 8)), std::string::npos) << line;
  EXPECT_EQ(testsupport::readFile(world_.home() + "/run/backup-state.json").find(key->substr(6, 8)),
            std::string::npos);

  // A key that exists but cannot be read gets its own sentence, so the user is not told to choose
  // a folder again.
  world_.store().fail(testsupport::FaultyStore::Op::copy, "backup.key", -25308);
  EXPECT_EQ(rt().backupRecoveryKey().error(), "This computer's keyring is locked, so the backup key cannot be read. Unlock it (for example in Passwords and Keys, or by logging in again), then try again.");
}

TEST_F(BackupRuntimeTest, FinishSentences) {
  world_.chooseFolder();
  EXPECT_EQ(rt().finishBackup().error(), "There is no failed backup to finish.");
  const std::string attempt = world_.dest() + "/.failed-20250304T030000Z";
  testsupport::makeDirs(attempt);
  // The handmade attempt has the right format and library but an empty artifact list, so none of
  // the required parts counts as done and it cannot be finished.
  testsupport::writeFile(attempt + "/run-state.json", std::string(R"({"library_id":")") +
                                                          testsupport::kBackupLibraryID +
                                                          R"(","format":"vesk-app-backup/1","artifacts":[]})");
  EXPECT_EQ(rt().finishBackup().error(),
            "That attempt cannot be finished: the run finished only  of context, files, pg. Click Back up now.");
  // The unfinishable attempt is still in place, yet the answer changes, which shows that readiness
  // is checked before the attempt is looked at.
  world_.ready = false;
  EXPECT_EQ(rt().finishBackup().error(), "The library is not running. Wait for it to start, then try again.");
  EXPECT_EQ(rt().backupNow().error(), "The library is not running. Wait for it to start, then click Back up now.");
  world_.ready = true;

  // A finishable attempt runs, and the operation runs it again however often it is asked.
  world_.steer(R"({"skip_database":true,"stop_after":"files"})");
  ASSERT_TRUE(rt().backupNow());
  ASSERT_TRUE(collect(rt().jobs(), rt().backupState()));
  EXPECT_EQ(world_.ledger().lastBackup->state, "failed");
  EXPECT_TRUE(rt().backupState().schedule().lastFailed);
  // Kept in a local because its id is needed after the finish, when the attempt is no longer a
  // failed one.
  auto failed = rt().currentFailedAttempt();
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->finishable);
  // The same steering without stop_after, so the run can now reach its end.
  world_.steer(R"({"skip_database":true})");
  ASSERT_TRUE(rt().finishBackup());
  // The id is recorded when the finish starts, before its job has been collected.
  EXPECT_TRUE(rt().backupState().finishTried.contains(failed->backupID));
  ASSERT_TRUE(collect(rt().jobs(), rt().backupState()));
  auto run = world_.ledger().lastBackup;
  EXPECT_EQ(run->state, "ok") << run->detail;
  // The finished attempt is published under its own backup id, so the failed run's id becomes the
  // backup's folder name.
  EXPECT_EQ(run->detail, "Finished the failed attempt, checked every artifact again, and published it at " +
                             world_.dest() + "/" + failed->backupID + ".");
}

TEST_F(BackupRuntimeTest, ClearingALockNeedsItsWordAndItsAge) {
  EXPECT_EQ(rt().clearBackupLock("CLEAR").error(), yorv::YorvBackupCopy::noFolder);
  // A settings file that does not parse is reported as such, and not treated as if no folder had
  // been chosen.
  testsupport::writeFile(world_.home() + "/backup.json", "{");
  EXPECT_EQ(rt().clearBackupLock("CLEAR").error(),
            "the backup setting " + world_.home() + "/backup.json does not parse");
  world_.chooseFolder();
  EXPECT_TRUE(rt().clearBackupLock("anything"));  // no lock: nothing to clear

  const std::string lock = world_.dest() + "/.vesk-backup.lock";
  testsupport::makeDirs(lock);
  const double now = world_.clock();
  // The lock is one hour old by the world's clock. The right host name is given and still refused,
  // because the two hour limit comes first.
  testsupport::writeFile(lock + "/owner", "host=studio\npid=77\ntoken=t\nstarted=" + yorv::iso8601(now - 3600) + "\n");
  EXPECT_EQ(rt().clearBackupLock("studio").error(),
            "Another computer (studio) is backing up to this folder. Its lock can be cleared two hours after it was taken.");
  // At three hours old the age no longer blocks, and the typed word decides. With a readable owner
  // that word is the host name, matched by case, so both CLEAR and Studio fail.
  testsupport::writeFile(lock + "/owner", "host=studio\npid=77\ntoken=t\nstarted=" + yorv::iso8601(now - 3 * 3600) + "\n");
  EXPECT_EQ(rt().clearBackupLock("CLEAR").error(), "That does not match. Type studio to clear the lock.");
  EXPECT_EQ(rt().clearBackupLock("Studio").error(), "That does not match. Type studio to clear the lock.");
  auto cleared = rt().clearBackupLock("studio");
  ASSERT_TRUE(cleared) << cleared.error();
  // The status returned by the clearing call already shows the lock gone, with no second request
  // needed.
  EXPECT_FALSE(cleared->lock);
  EXPECT_FALSE(testsupport::exists(lock));
  EXPECT_TRUE(world_.logged("backup lock cleared on confirmation (studio)"));

  // An owner that cannot be read asks for CLEAR once the folder is two hours old.
  testsupport::makeDirs(lock);
  struct utimbuf old {};
  // With no owner file to give a start time, the age comes from the folder's modification time. It
  // is set after the folder is made, since making it stamps the current time.
  old.actime = old.modtime = static_cast<time_t>(now - 3 * 3600);
  ASSERT_EQ(::utime(lock.c_str(), &old), 0);
  // Without a readable owner the earlier host name no longer works, and CLEAR takes its place.
  EXPECT_EQ(rt().clearBackupLock("studio").error(), "That does not match. Type CLEAR to clear the lock.");
  EXPECT_TRUE(rt().clearBackupLock("CLEAR"));
  EXPECT_FALSE(testsupport::exists(lock));
}

TEST_F(BackupRuntimeTest, SwitchRecordsTheRestoredLibraryAndRestarts) {
  EXPECT_EQ(rt().switchLibrary().error(), "There is no restored library to switch to. Restore a backup first.");
  helper::BackupLedger ledger;
  // Written straight into the ledger, so a switch can be tested without running a restore first.
  ledger.pendingSwitch = yorv::YorvRestoredLibrary{world_.home() + "/libraries/restore-20250304T050607Z",
                                                   "vesk_viraro_restore_20250304t050607z", "20250301T000000Z", "t"};
  LibraryBackup::writeLedger(ledger, world_.home());
  // A running job blocks the switch even though a restored library is waiting. Pid 7 is made up
  // and is cleared again below, before TearDown could signal it.
  rt().backupState().setJob(7, std::string("backup"));
  EXPECT_EQ(rt().switchLibrary().error(), "A backup or restore is running. Wait for it to finish.");
  rt().backupState().setJob(0, std::nullopt);
  auto answered = rt().switchLibrary();
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->pendingSwitch, ledger.pendingSwitch);
  // The switch writes the same record to run/library-switch.json that the ledger holds as pending.
  EXPECT_EQ(yorv::YorvCoder::decode<yorv::YorvRestoredLibrary>(
                testsupport::readFile(world_.home() + "/run/library-switch.json")),
            ledger.pendingSwitch);
  // The restart may come after the answer, so this polls for up to a second, 100 waits of 10 ms,
  // and stops at the first restart seen.
  for (int i = 0; i < 100 && world_.restarts == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(world_.restarts, 1);
}

TEST_F(BackupRuntimeTest, RestoreRefusals) {
  world_.chooseFolder();
  // A typed key of nothing but white space counts as no key, so the stored one is looked up and
  // its absence is reported.
  const std::string typed = "   \n";
  world_.store().fail(testsupport::FaultyStore::Op::copy, "backup.key", -25300);
  EXPECT_EQ(rt().restoreLibrary("/b", typed).error(), "This computer has no backup key. Type the printed recovery key.");
  // With the fault gone the stored key is found again, and the next refusals come from the folders
  // and the library.
  world_.store().clearFaults();
  // A folder that holds no backup, and a backup folder that holds none either.
  const std::string empty = world_.home() + "/nothing";
  testsupport::makeDirs(empty);
  EXPECT_EQ(rt().restoreLibrary(empty, std::nullopt).error(),
            empty + " holds no complete backup of this app. Pick the backup folder you chose for backups, or one "
                    "backup inside it: a folder named like 20261113T031500Z.");
  // A manifest marked complete is enough for the backup folder to be accepted as a source. The
  // parent folder is passed below, not the backup itself, and the refusal moves on to the library
  // that is not running.
  const std::string backup = world_.dest() + "/20250301T000000Z";
  testsupport::makeDirs(backup);
  testsupport::writeFile(backup + "/manifest.json",
                         R"({"format":"vesk-app-backup/1","backup_id":"20250301T000000Z","complete":true,)"
                         R"("encryption":"aes-256-gcm-chunked/1","library_id":"x"})");
  world_.port = 0;
  EXPECT_EQ(rt().restoreLibrary(world_.dest(), std::nullopt).error(),
            "The library is not running. Wait for it to start, then try again.");
}

TEST_F(BackupRuntimeTest, SweepRunsOnlyWhenThereIsSomethingToSweep) {
  // With no leftover folders the script is not started at all, which the empty backup log shows.
  rt().sweepDeadWorkFolders(world_.home());
  EXPECT_TRUE(world_.backupLog().empty());
  testsupport::makeDirs(world_.home() + "/run/vesk-restore-20250304T050607Z/files");
  // A link named like a work folder must be removed as a link. Following it would delete the
  // folder outside the app home.
  testsupport::makeDirs(world_.root() + "/outside");
  ::symlink((world_.root() + "/outside").c_str(), (world_.home() + "/run/vesk-backup-x").c_str());
  // A killed restore's folder noting the database it made: only the note
  // stays (no server here to drop the database), the password file goes.
  const std::string noted = world_.home() + "/run/vesk-restore-20250304T050608Z";
  testsupport::makeDirs(noted + "/library");
  testsupport::writeFile(noted + "/made-database", "vesk_viraro_restore_20250304t050608z");
  testsupport::writeFile(noted + "/pgpass", "*:*:*:veskyorv:secret\n");
  // The folder without a database note goes completely. The noted one keeps its note, the sole
  // record of which database is still to be dropped, and loses its library folder and password
  // file.
  rt().sweepDeadWorkFolders(world_.home());
  EXPECT_FALSE(testsupport::exists(world_.home() + "/run/vesk-restore-20250304T050607Z"));
  EXPECT_FALSE(testsupport::exists(world_.home() + "/run/vesk-backup-x"));
  EXPECT_TRUE(testsupport::exists(world_.root() + "/outside"));
  EXPECT_EQ(testsupport::readFile(noted + "/made-database"), "vesk_viraro_restore_20250304t050608z");
  EXPECT_FALSE(testsupport::exists(noted + "/pgpass"));
  EXPECT_FALSE(testsupport::exists(noted + "/library"));
  // The summary line shows that this time the script did run.
  EXPECT_NE(world_.backupLog().find("backup-summary: "), std::string::npos);
}

}  // namespace
