// A managed library on a real PostgreSQL cluster backed up, restored with the
// printed recovery key and switched to, through the backup family and the
// stand-in library_backup.py with the real pg_dump and pg_restore; both
// stream, say how far they are, and a killed one leaves nothing behind.
#include "backup/BackupKeychain.hpp"
#include "YorvJSON.hpp"
#include "YorvNames.hpp"
#include "backup/LibraryBackup.hpp"
#include "core/Environment.hpp"
#include "library/LibraryInit.hpp"
#include "library/ManagedInitRequest.hpp"
#include "library/PayloadFiles.hpp"
#include "core/KeychainStore.hpp"
#include "passes/KeychainTesting.hpp"
#include "postgres/PgTestCluster.hpp"
#include "backup/BackupRuntime.hpp"

#include "Crypto.hpp"
#include "System.hpp"
#include "YorvCoder.hpp"
#include "YorvFormat.hpp"
#include "TextFields.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using helper::BackupRuntime;
using helper::LibraryBackup;

namespace {

class BackupRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    pgtest::requireUnprivileged();
    pgtest::makeAppHome(home_);
    app_ = home_.appHome();
    cluster_ = std::make_unique<pgtest::Cluster>(app_);
    ASSERT_NO_FATAL_FAILURE(cluster_->initdb());
    ASSERT_NO_FATAL_FAILURE(cluster_->start());
    payloadfiles::install(app_ + "/Resources");
    pgtest::writeFile(app_ + "/run/pg.pw", pgtest::Cluster::password);
    pgtest::writeFile(app_ + "/run/role.pw", "role-secret-" + platform::uuidLower().substr(0, 8));
    store_ = std::make_shared<testsupport::FaultyStore>(home_.home() + "/keychain");
    helper::KeychainStore::useForTesting(store_);

    auto r = pgtest::managedInitRequest(app_, *cluster_);
    auto ready = helper::LibraryInit::run(r);
    ASSERT_EQ(ready.finalState.kind(), yorv::YorvLibraryState::Kind::ready) << ready.logTail;
  }
  void TearDown() override { helper::KeychainStore::useForTesting(nullptr); }

  helper::BackupHost host() {
    helper::BackupHost h;
    h.appHome = app_;
    h.resources = [this] { return app_ + "/Resources"; };
    h.now = [] { return static_cast<double>(::time(nullptr)); };
    h.uptime = [] { return platform::uptimeSeconds(); };
    h.log = [this](const std::string& line) {
      std::lock_guard g(lock_);
      log_ += line + "\n";
    };
    h.onQueue = [](const std::function<void()>& work) { work(); };
    h.socketDirectory = [this]() -> std::optional<std::string> { return cluster_->socketDirectory(); };
    h.postgresPort = [this] { return static_cast<std::int64_t>(cluster_->port()); };
    h.modeForStatus = [] { return yorv::YorvLibraryMode::managed; };
    h.ready = [] { return true; };
    h.deriveActive = [] { return true; };
    h.stopPending = [] { return false; };
    h.childEnvironment = [this] { return helper::childEnvironment(std::nullopt, app_); };
    h.restart = [this] { restarted_ = true; };
    return h;
  }

  std::string rows(const std::string& database) {
    auto r = cluster_->psql("select string_agg(body, ',' order by id) from public.entries", database);
    EXPECT_EQ(r.status, 0) << r.output;
    return std::string(platform::trimmed(r.output, platform::UnicodeTrim::whitespaceAndNewlines));
  }
  void insert(const std::string& body) {
    auto r = cluster_->psql("insert into public.entries (source, body) values ('test', '" + body + "')", "vesk_viraro");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // Backs up now and waits for the run, which must succeed.
  ::testing::AssertionResult backsUp(BackupRuntime& rt) {
    if (auto started = rt.backupNow(); !started) return ::testing::AssertionFailure() << started.error();
    if (!collect(rt)) return ::testing::AssertionFailure() << "the backup did not end";
    auto ledger = LibraryBackup::readLedger(app_);
    if (!ledger.lastBackup) return ::testing::AssertionFailure() << "no backup was recorded";
    if (ledger.lastBackup->state != "ok")
      return ::testing::AssertionFailure() << ledger.lastBackup->detail << "\n"
                                           << testsupport::readFile(app_ + "/logs/backup.log");
    return ::testing::AssertionSuccess();
  }
  bool collect(BackupRuntime& rt) {
    for (int i = 0; i < 1200; ++i) {
      rt.jobs().finishBackupJobLocked();
      if (rt.backupState().pid() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Restores and waits for the run; the ledger's record of it.
  std::optional<yorv::YorvBackupRun> restored(BackupRuntime& rt, const std::string& path, const std::string& key,
                                              bool unsealedConfirmed = false) {
    auto started = rt.restoreLibrary(path, key, unsealedConfirmed);
    EXPECT_TRUE(started) << started.error();
    if (!started || !collect(rt)) return std::nullopt;
    return LibraryBackup::readLedger(app_).lastRestore;
  }
  std::string restoredDatabases() {
    auto r = cluster_->psql("select count(*) from pg_database where datname like 'vesk_viraro_restore_%'");
    return std::string(platform::trimmed(r.output, platform::UnicodeTrim::whitespaceAndNewlines));
  }
  yorv::Json manifestOf(const std::string& backup) {
    auto m = yorv::parseJson(testsupport::readFile(backup + "/manifest.json"));
    return m ? *m : yorv::Json();
  }
  // A backup as an earlier version of the app wrote it, nothing sealed,
  // holding the dump of `database` and claiming another library: what
  // another user could leave in a folder. Its key check is copied from a
  // manifest of the person's, as anyone able to read one could.
  void plantUnsealed(const std::string& folder, const std::string& database, const std::string& keyCheck) {
    testsupport::makeDirs(folder);
    auto dumped = pgtest::runProgram(cluster_->program("pg_dump"),
                                     {"-h", cluster_->socketDirectory(), "-p", std::to_string(cluster_->port()), "-U",
                                      "veskyorv", "-Fc", "-d", database, "-f", folder + "/pg.dump"},
                                     cluster_->environment());
    ASSERT_EQ(dumped.status, 0) << dumped.output;
    pgtest::writeFile(folder + "/context.json", "{}");
    pgtest::writeFile(folder + "/files.tar", std::string(10240, '\0'));
    yorv::Json artifacts = yorv::Json::array();
    for (const auto& [kind, name] : std::vector<std::pair<std::string, std::string>>{
             {"pg", "pg.dump"}, {"context", "context.json"}, {"files", "files.tar"}}) {
      const std::string bytes = testsupport::readFile(folder + "/" + name);
      artifacts.push_back({{"kind", kind}, {"name", name}, {"bytes", bytes.size()},
                           {"sha256", platform::sha256Hex(bytes)}});
    }
    const std::string id = folder.substr(folder.rfind('/') + 1);
    yorv::Json manifest = {{"format", "vesk-app-backup/1"}, {"backup_id", id}, {"complete", true},
                           {"pg_profile", "full"}, {"library_id", platform::uuidLower()},
                           {"library_generation", platform::uuidLower()}, {"created_utc", "2099-12-31T23:59:57Z"},
                           {"key_check", keyCheck}, {"row_counts", yorv::Json::object()}, {"artifacts", artifacts}};
    pgtest::writeFile(folder + "/manifest.json", manifest.dump());
  }

  // Every file under a folder (not following links), with its bytes.
  void eachFile(const std::string& dir, const std::function<void(const std::string&, const std::string&)>& f) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (auto* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = dir + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode))
        eachFile(path, f);
      else if (S_ISREG(st.st_mode))
        f(path, testsupport::readFile(path));
    }
    ::closedir(d);
  }

  testsupport::ScratchHome home_;
  std::string app_;
  std::unique_ptr<pgtest::Cluster> cluster_;
  std::shared_ptr<testsupport::FaultyStore> store_;
  std::mutex lock_;
  std::string log_;
  bool restarted_ = false;
};

}  // namespace

TEST_F(BackupRestore, BackUpRestoreWithTheRecoveryKeyAndSwitch) {
  helper::AmcheckScheduleState amcheck;
  BackupRuntime rt(host(), amcheck);
  const std::string dest = home_.home() + "/backups";

  auto chosen = rt.chooseBackupFolder(dest);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->dest, dest);
  EXPECT_EQ(chosen->keyState, "present");

  insert("A");
  ASSERT_TRUE(backsUp(rt));
  const auto first = LibraryBackup::readLedger(app_).lastBackup->backupID;
  insert("B");
  ASSERT_TRUE(backsUp(rt));
  auto identity = LibraryBackup::readIdentity(app_);
  ASSERT_TRUE(identity);
  auto today = LibraryBackup::completedBackupToday(dest, app_, *identity, static_cast<double>(::time(nullptr)),
                                                   yorv::YorvCalendar::system());
  ASSERT_TRUE(today && *today) << (today ? "none" : today.error());
  ASSERT_NE((*today)->backupID, first);
  insert("C");

  auto recovery = rt.backupRecoveryKey();
  ASSERT_TRUE(recovery) << recovery.error();
  EXPECT_TRUE(recovery->starts_with("VESK1 "));

  // As the printed sheet says: the backup folder itself is picked, and its
  // newest backup is restored.
  auto restoring = rt.restoreLibrary(dest, *recovery);
  ASSERT_TRUE(restoring) << restoring.error();
  EXPECT_EQ(restoring->running, "restore");
  ASSERT_TRUE(collect(rt));
  auto ledger = LibraryBackup::readLedger(app_);
  ASSERT_TRUE(ledger.lastRestore);
  ASSERT_EQ(ledger.lastRestore->state, "ok") << ledger.lastRestore->detail << "\n"
                                             << testsupport::readFile(app_ + "/logs/backup.log");
  // Rows A and B and the two migration records.
  EXPECT_EQ(ledger.lastRestore->detail, "Restored " + (*today)->backupID + " and checked 4 rows against its manifest.");
  ASSERT_TRUE(ledger.pendingSwitch);
  const auto pending = *ledger.pendingSwitch;
  EXPECT_EQ(rows(pending.database), "A,B");
  EXPECT_EQ(rows("vesk_viraro"), "A,B,C");

  // The switch is recorded for the next start, which hands it to the script.
  auto switching = rt.switchLibrary();
  ASSERT_TRUE(switching) << switching.error();
  EXPECT_EQ(yorv::YorvCoder::decode<yorv::YorvRestoredLibrary>(testsupport::readFile(app_ + "/run/library-switch.json")),
            pending);
  yorv::Json config = {{"app_home", app_},
                       {"live_database", "vesk_viraro"},
                       {"pg_host", cluster_->socketDirectory()},
                       {"pg_port", cluster_->port()},
                       {"pg_user", "veskyorv"},
                       {"staged", pending.staged},
                       {"new_database", pending.database},
                       {"stamp", LibraryBackup::stamp(static_cast<double>(::time(nullptr)))}};
  auto switched = rt.command().backupCommand({"switch"}, config, 300);
  rt.jobs().recordBackupRun(
      LibraryBackup::outcome("switch", switched.status, switched.stdoutText, switched.stderrText, ::time(nullptr)));
  ledger = LibraryBackup::readLedger(app_);
  ASSERT_TRUE(ledger.lastSwitch);
  EXPECT_EQ(ledger.lastSwitch->state, "ok") << ledger.lastSwitch->detail << switched.stderrText;
  EXPECT_FALSE(ledger.pendingSwitch);
  EXPECT_FALSE(testsupport::exists(app_ + "/.library-switch.json"));
  EXPECT_EQ(rows("vesk_viraro"), "A,B");
  // The switched library is a new generation with a ledger of its own; the
  // status still names the latest backup the folder holds.
  auto after = rt.backupStatus();
  ASSERT_TRUE(after.lastBackup);
  EXPECT_EQ(after.lastBackup->backupID, (*today)->backupID);
  EXPECT_EQ(after.lastBackup->state, "ok");
  ASSERT_TRUE(after.lastSwitch);
  EXPECT_EQ(after.lastSwitch->state, "ok");
  auto newIdentity = LibraryBackup::readIdentity(app_);
  ASSERT_TRUE(newIdentity);
  EXPECT_EQ(newIdentity->id, identity->id);
  EXPECT_NE(newIdentity->generation, identity->generation);

  EXPECT_EQ(rt.finishBackup().error(), "There is no failed backup to finish.");
  auto noLock = rt.clearBackupLock("CLEAR");
  ASSERT_TRUE(noLock) << noLock.error();
  EXPECT_FALSE(noLock->lock);

  // Neither the key's hex nor the recovery key is in any log or run file.
  auto key = helper::BackupKeychain::read();
  ASSERT_TRUE(key && *key);
  const std::string hex = helper::BackupKeychain::hex(**key);
  const std::string recoveryDigits = recovery->substr(6, 17);
  for (const auto& dir : {app_ + "/logs", app_ + "/run"})
    eachFile(dir, [&](const std::string& path, const std::string& bytes) {
      EXPECT_EQ(bytes.find(hex), std::string::npos) << path;
      EXPECT_EQ(bytes.find(recoveryDigits), std::string::npos) << path;
    });
  EXPECT_EQ(log_.find(hex), std::string::npos);
  EXPECT_EQ(log_.find(recoveryDigits), std::string::npos);
}

// What lands in the backup folder is sealed: no file of it holds a row or a
// carried file of the library in a form anyone can read, not as bytes and not
// through pg_restore; the recovery key opens it, and a key of the right form
// that is not this library's is refused because the backup does not open.
TEST_F(BackupRestore, BackupFilesOpenOnlyWithTheirKey) {
  helper::AmcheckScheduleState amcheck;
  BackupRuntime rt(host(), amcheck);
  const std::string dest = home_.home() + "/backups";
  ASSERT_TRUE(rt.chooseBackupFolder(dest));

  const std::string marker = "marker-" + platform::uuidLower();
  insert(marker);
  pgtest::writeFile(app_ + "/approved_sources.json", "{\"note\":\"carried-" + marker + "\"}");
  ASSERT_TRUE(backsUp(rt));
  auto ledger = LibraryBackup::readLedger(app_);
  ASSERT_TRUE(ledger.lastBackup->path);
  const std::string backup = *ledger.lastBackup->path;

  int files = 0;
  eachFile(dest, [&](const std::string& path, const std::string& bytes) {
    ++files;
    EXPECT_EQ(bytes.find(marker), std::string::npos) << path;
    auto listed = pgtest::runProgram(cluster_->program("pg_restore"), {"-f", "-", path}, cluster_->environment());
    EXPECT_NE(listed.status, 0) << path << " reads as a database dump";
    EXPECT_EQ(listed.output.find(marker), std::string::npos) << path;
  });
  EXPECT_GE(files, 4);  // three artifacts and the manifest
  // Nor is a plain copy left behind in the app's own work folder.
  eachFile(app_ + "/run", [&](const std::string& path, const std::string& bytes) {
    EXPECT_EQ(bytes.find(marker), std::string::npos) << path;
  });

  // A well-formed recovery key of another key: the backup does not open.
  yorv::Json other = {{"key_hex", std::string(64, '7')}};
  auto otherKey = rt.command().backupCommand({"recovery-key"}, other, 60);
  ASSERT_EQ(otherKey.status, 0) << otherKey.stderrText;
  const std::string wrong(platform::trimmed(otherKey.stdoutText, platform::UnicodeTrim::whitespaceAndNewlines));
  ASSERT_TRUE(wrong.starts_with("VESK1 ")) << wrong;
  auto refused = rt.restoreLibrary(backup, wrong);
  ASSERT_TRUE(refused) << refused.error();
  ASSERT_TRUE(collect(rt));
  ledger = LibraryBackup::readLedger(app_);
  ASSERT_TRUE(ledger.lastRestore);
  EXPECT_EQ(ledger.lastRestore->state, "wrong_key") << ledger.lastRestore->detail;
  EXPECT_EQ(ledger.lastRestore->detail,
            "The key does not open this backup. Type the recovery key printed when this backup's folder was chosen.");
  EXPECT_FALSE(ledger.pendingSwitch);
  auto databases = cluster_->psql("select count(*) from pg_database where datname like 'vesk_viraro_restore_%'");
  EXPECT_EQ(platform::trimmed(databases.output, platform::UnicodeTrim::whitespaceAndNewlines), "0");

  // The printed key opens it: the restored library holds the marker row.
  auto recovery = rt.backupRecoveryKey();
  ASSERT_TRUE(recovery) << recovery.error();
  auto restoring = rt.restoreLibrary(backup, *recovery);
  ASSERT_TRUE(restoring) << restoring.error();
  ASSERT_TRUE(collect(rt));
  ledger = LibraryBackup::readLedger(app_);
  ASSERT_TRUE(ledger.lastRestore);
  ASSERT_EQ(ledger.lastRestore->state, "ok") << ledger.lastRestore->detail << "\n"
                                             << testsupport::readFile(app_ + "/logs/backup.log");
  ASSERT_TRUE(ledger.pendingSwitch);
  EXPECT_EQ(rows(ledger.pendingSwitch->database), marker);
  EXPECT_NE(testsupport::readFile(ledger.pendingSwitch->staged + "/files/approved_sources.json").find("carried-" + marker),
            std::string::npos);
}

// A dump runs as the library's owner role: whatever a backup's tables call
// while their rows are loaded (a table's check, a column type's check behind
// its default) cannot start a program on the server, sealed or plain alike,
// and nothing of the restore stays. A backup that is not encrypted is restored only once the person
// confirmed it, whatever key check value its manifest copies.
TEST_F(BackupRestore, PlantedCodeInABackupRunsNothingSealedOrPlain) {
  helper::AmcheckScheduleState amcheck;
  BackupRuntime rt(host(), amcheck);
  const std::string dest = home_.home() + "/backups";
  ASSERT_TRUE(rt.chooseBackupFolder(dest));

  const std::string ran = home_.home() + "/planted-ran-";
  // Each kind of call in a database of its own, and both in the library.
  const auto plant = [&](const std::string& database, const std::string& kind) {
    const std::string marker = ran + kind;
    const std::string copy = "execute format('copy (select 1) to program %L', 'touch " + marker + "');";
    const std::string sql =
        kind == "check"
            ? "create function public.planted_check(x int) returns boolean language plpgsql as $f$ begin " + copy +
                  " return true; end $f$; create table public.planted_by_check (x int check (public.planted_check(x)));"
                  " insert into public.planted_by_check values (1);"
            : "create function public.planted_value(x int) returns boolean language plpgsql as $f$ begin " + copy +
                  " return true; end $f$; create domain public.planted_int as int check (public.planted_value(value));"
                  " create table public.planted_by_value (x public.planted_int default 1::public.planted_int);"
                  " insert into public.planted_by_value default values;";
    auto r = cluster_->psql(sql, database);
    ASSERT_EQ(r.status, 0) << r.output;
    // Planting ran it as the cluster's superuser; that mark goes.
    ASSERT_TRUE(testsupport::exists(marker)) << "the planted call did not run where it may";
    ::unlink(marker.c_str());
  };
  for (const std::string kind : {"check", "value"}) {
    ASSERT_EQ(cluster_->psql("create database planted_" + kind).status, 0);
    ASSERT_NO_FATAL_FAILURE(plant("planted_" + kind, kind));
    ASSERT_NO_FATAL_FAILURE(plant("vesk_viraro", kind));
  }
  const auto noneRan = [&] {
    for (const char* kind : {"check", "value"}) EXPECT_FALSE(testsupport::exists(ran + kind)) << kind << " ran";
    EXPECT_EQ(restoredDatabases(), "0");
    EXPECT_FALSE(LibraryBackup::readLedger(app_).pendingSwitch);
  };

  // Sealed: the library's own backup, with the person's key.
  ASSERT_TRUE(backsUp(rt));
  const std::string sealedBackup = *LibraryBackup::readLedger(app_).lastBackup->path;
  auto recovery = rt.backupRecoveryKey();
  ASSERT_TRUE(recovery) << recovery.error();
  auto sealedRun = restored(rt, sealedBackup, *recovery);
  ASSERT_TRUE(sealedRun);
  EXPECT_NE(sealedRun->state, "ok") << sealedRun->detail;
  EXPECT_NE(sealedRun->detail.find("external program"), std::string::npos) << sealedRun->detail;
  noneRan();

  // A library role that may run the server's programs restores nothing:
  // it is refused before the dump is opened, and its database goes.
  const std::string role = yorv::YorvNames::managedRole;
  ASSERT_EQ(cluster_->psql("grant pg_execute_server_program to " + role).status, 0);
  auto widened = restored(rt, sealedBackup, *recovery);
  ASSERT_EQ(cluster_->psql("revoke pg_execute_server_program from " + role).status, 0);
  ASSERT_TRUE(widened);
  EXPECT_NE(widened->state, "ok");
  EXPECT_EQ(widened->detail, "The library's role " + role +
                                 " holds rights beyond its own library, so nothing was restored with it.");
  noneRan();

  // Plain: planted in a folder of the person's as an earlier app version's
  // backup; the folder itself is picked, as the printed sheet says.
  const std::string keyCheck = manifestOf(sealedBackup).value("key_check", "");
  ASSERT_EQ(keyCheck.size(), 64u);
  for (const std::string kind : {"check", "value"}) {
    SCOPED_TRACE(kind);
    const std::string old = home_.home() + "/old-backups-" + kind;
    ASSERT_NO_FATAL_FAILURE(plantUnsealed(old + "/20991231T235957Z", "planted_" + kind, keyCheck));
    auto asked = rt.restoreLibrary(old, *recovery);
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error(), yorv::YorvBackupCopy::unsealedQuestion("made 2099-12-31 23:59 UTC"));
    EXPECT_TRUE(yorv::YorvBackupCopy::isUnsealedQuestion(asked.error()));
    EXPECT_EQ(rt.backupState().pid(), 0);
    auto plainRun = restored(rt, old, *recovery, true);
    ASSERT_TRUE(plainRun);
    EXPECT_NE(plainRun->state, "ok") << plainRun->detail;
    EXPECT_NE(plainRun->detail.find("external program"), std::string::npos) << plainRun->detail;
    noneRan();
  }
}

// A backup folder is the person's alone: one another user owns or may
// change is refused when it is chosen and when a backup is restored from
// it, and so is a backup whose file others may change; each refusal names
// the folder and why.
TEST_F(BackupRestore, ABackupFolderOthersMayChangeIsRefused) {
  helper::AmcheckScheduleState amcheck;
  BackupRuntime rt(host(), amcheck);
  const std::string dest = home_.home() + "/backups";
  ASSERT_TRUE(rt.chooseBackupFolder(dest));
  ASSERT_TRUE(backsUp(rt));
  const std::string backup = *LibraryBackup::readLedger(app_).lastBackup->path;
  auto recovery = rt.backupRecoveryKey();
  ASSERT_TRUE(recovery) << recovery.error();

  // Another user's folder anyone may write (or, without that user, one of
  // this user's left open to everyone).
  std::string open = home_.home() + "/open";
  if (const char* given = std::getenv("YORV_TEST_OTHER_USER_FOLDER"); given && *given) {
    open = given;
  } else {
    testsupport::makeDirs(open);
    ::chmod(open.c_str(), 0777);
  }
  const std::string mine = open + "/backups-" + platform::uuidLower().substr(0, 8);
  const std::string copy = open + "/copy-" + platform::uuidLower().substr(0, 8);
  std::filesystem::copy(dest, copy, std::filesystem::copy_options::recursive);
  struct Removed {
    std::vector<std::string> paths;
    ~Removed() {
      for (const auto& p : paths) std::filesystem::remove_all(p);
    }
  } removed{{mine, copy}};
  const std::string own = home_.home() + "/shared-backups";
  testsupport::makeDirs(own);
  ::chmod(own.c_str(), 0777);

  for (const auto& [folder, why] : std::vector<std::pair<std::string, std::string>>{
           {open, "The backup folder " + open + " is not yours alone: "},
           {mine, "The backup folder " + mine + " is not yours alone: "},
           {own, "The backup folder " + own + " is not yours alone: others may change its folder " + own +
                     ". Take the write permission of group and others away with chmod go-w " + own +
                     ", then choose it again."}}) {
    auto chosen = rt.chooseBackupFolder(folder);
    ASSERT_FALSE(chosen) << folder;
    EXPECT_TRUE(chosen.error().starts_with(why)) << chosen.error();
  }
  EXPECT_EQ(LibraryBackup::readDest(app_).value(), dest);

  const auto refusedRestore = [&](const std::string& path, const std::string& why) {
    auto asked = rt.restoreLibrary(path, *recovery);
    ASSERT_FALSE(asked) << path;
    EXPECT_NE(asked.error().find(why), std::string::npos) << asked.error();
    EXPECT_EQ(rt.backupState().pid(), 0);
  };
  refusedRestore(copy, "is not yours alone: ");
  const std::string manifest = backup + "/manifest.json";
  ::chmod(manifest.c_str(), 0666);
  refusedRestore(dest, "is not yours alone: others may change its file " + manifest +
                           ". Take the write permission of group and others away with chmod go-w " + manifest);
  ::chmod(manifest.c_str(), 0600);
  ::chmod(dest.c_str(), 0777);
  refusedRestore(dest, "is not yours alone: others may change its folder " + dest);
  ::chmod(dest.c_str(), 0700);
  // Closed again, the same backup restores.
  auto run = restored(rt, dest, *recovery);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->state, "ok") << run->detail;
}

// A backup whose file was changed after it was made is said to be damaged,
// by its time, whether its digest or its sealing finds it; the key is not
// blamed, and nothing of the restore stays.
TEST_F(BackupRestore, AFlippedByteInAnyArtifactReadsAsDamage) {
  helper::AmcheckScheduleState amcheck;
  BackupRuntime rt(host(), amcheck);
  const std::string dest = home_.home() + "/backups";
  ASSERT_TRUE(rt.chooseBackupFolder(dest));
  insert("A");
  ASSERT_TRUE(backsUp(rt));
  const std::string backup = *LibraryBackup::readLedger(app_).lastBackup->path;
  auto recovery = rt.backupRecoveryKey();
  ASSERT_TRUE(recovery) << recovery.error();
  const yorv::Json manifest = manifestOf(backup);
  const std::string created = manifest.value("created_utc", "");
  ASSERT_EQ(created.size(), 20u);
  const std::string damaged = "This backup is damaged: the backup made " + created.substr(0, 10) + " " +
                              created.substr(11, 5) + " UTC no longer holds what was written when it was made. "
                              "Try an earlier backup.";

  struct Row {
    const char* kind;
    bool digestRewritten;  // the manifest's digest made to match: only the sealing can tell
  };
  int n = 0;
  for (const Row row : {Row{"pg", false}, Row{"context", false}, Row{"files", false}, Row{"pg", true},
                        Row{"context", true}, Row{"files", true}}) {
    SCOPED_TRACE(std::string(row.kind) + (row.digestRewritten ? ", digest rewritten" : ""));
    const std::string copy = home_.home() + "/damaged-" + std::to_string(++n);
    std::filesystem::create_directory(copy);
    ::chmod(copy.c_str(), 0700);
    std::filesystem::copy(backup, copy + "/backup");
    yorv::Json changed = manifest;
    for (auto& artifact : changed["artifacts"]) {
      if (artifact["kind"] != row.kind) continue;
      const std::string path = copy + "/backup/" + artifact["name"].get<std::string>();
      std::string bytes = testsupport::readFile(path);
      ASSERT_GT(bytes.size(), 40u);
      bytes[bytes.size() - 20] ^= 0x01;
      pgtest::writeFile(path, bytes);
      if (row.digestRewritten) artifact["sha256"] = platform::sha256Hex(bytes);
    }
    pgtest::writeFile(copy + "/backup/manifest.json", changed.dump());
    auto run = restored(rt, copy + "/backup", *recovery);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->state, "damaged");
    EXPECT_EQ(run->detail, damaged);
    EXPECT_EQ(restoredDatabases(), "0");
  }
  // The same backup, whole, restores.
  auto whole = restored(rt, backup, *recovery);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->state, "ok") << whole->detail;
}

// ---------------------------------------------------------------- streaming

namespace {

// Every regular file under a folder (not following links) that begins like
// a pg_dump custom-format archive. Other runs' scratch homes in /tmp (other
// test programs as this user, perhaps of other builds) are not this test's
// to judge; its own is looked at on its own.
void plainDumps(const std::string& dir, std::set<std::string>& found, int depth = 0) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (depth == 0 && dir == "/tmp" && name.starts_with("yorv-test-")) continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) && depth < 6) {
      plainDumps(path, found, depth + 1);
    } else if (S_ISREG(st.st_mode)) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) continue;
      char head[5] = {};
      if (::read(fd, head, sizeof head) == 5 && std::string_view(head, 5) == "PGDMP") found.insert(path);
      ::close(fd);
    }
  }
  ::closedir(d);
}

std::vector<std::string> namesIn(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d))
      if (std::string_view(e->d_name).starts_with(prefix)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

}  // namespace

// A restore whose new database's name another already took fails and
// leaves that database alone, then and when the next job sweeps what ended
// jobs left behind.
TEST_F(BackupRestore, ARestoreIntoANameAlreadyTakenLeavesThatDatabaseAlone) {
  helper::AmcheckScheduleState amcheck;
  auto fixed = host();
  const double at = static_cast<double>(::time(nullptr));
  fixed.now = [at] { return at; };
  BackupRuntime rt(fixed, amcheck);
  const std::string dest = home_.home() + "/backups";
  ASSERT_TRUE(rt.chooseBackupFolder(dest));
  insert("A");
  ASSERT_TRUE(backsUp(rt));
  auto recovery = rt.backupRecoveryKey();
  ASSERT_TRUE(recovery) << recovery.error();

  // The name the restore gives its database at that moment.
  std::string taken = "vesk_viraro_restore_" + LibraryBackup::stamp(at);
  for (auto& c : taken) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_EQ(cluster_->psql("create database " + taken).status, 0);
  ASSERT_EQ(cluster_->psql("create table kept (x int)", taken).status, 0);

  auto run = restored(rt, dest, *recovery);
  ASSERT_TRUE(run);
  EXPECT_NE(run->state, "ok");
  EXPECT_NE(run->detail.find("A database named " + taken + " exists already"), std::string::npos) << run->detail;
  ASSERT_TRUE(backsUp(rt));
  auto kept = cluster_->psql("select count(*) from pg_class where relname = 'kept'", taken);
  EXPECT_EQ(kept.status, 0) << kept.output;
  EXPECT_EQ(std::string(platform::trimmed(kept.output, platform::UnicodeTrim::whitespaceAndNewlines)), "1");
  EXPECT_TRUE(namesIn(app_ + "/run", "vesk-restore-").empty());
}

class BackupStreams : public BackupRestore {
 protected:
  // Enough rows that the dump is several sealed records (hexadecimal text
  // compresses to about half).
  void fill() {
    auto r = cluster_->psql(
        "insert into public.entries (source, body) select 'bulk', md5(random()::text) || md5(random()::text) || "
        "md5(random()::text) || md5(random()::text) from generate_series(1, 100000)",
        "vesk_viraro");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // The backup script reads its chunks this many seconds apart, so a test
  // sees it while it runs.
  void pace(double seconds) {
    pgtest::writeFile(app_ + "/run/payload-control.json",
                      "{\"library_backup\":{\"pace\":" + std::to_string(seconds) + "}}");
  }
  void unpace() { ::unlink((app_ + "/run/payload-control.json").c_str()); }
  std::string count(const std::string& sql) {
    auto r = cluster_->psql(sql);
    EXPECT_EQ(r.status, 0) << r.output;
    return std::string(platform::trimmed(r.output, platform::UnicodeTrim::whitespaceAndNewlines));
  }
  std::string restoredDatabases() {
    return count("select count(*) from pg_database where datname like 'vesk_viraro_restore_%'");
  }
  // Polls the status until `until` holds of its progress (the job runs).
  std::optional<yorv::YorvBackupProgress> progressWhen(
      BackupRuntime& rt, const std::function<bool(const yorv::YorvBackupProgress&)>& until) {
    for (int i = 0; i < 3000; ++i) {
      auto status = rt.backupStatus();
      if (!status.running) return std::nullopt;
      if (status.progress && until(*status.progress)) return status.progress;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  std::string newestBackup() {
    auto ledger = LibraryBackup::readLedger(app_);
    return ledger.lastBackup && ledger.lastBackup->path ? *ledger.lastBackup->path : std::string();
  }
  // A filled library backed up into dest: the backup's folder and the
  // printed recovery key.
  void backUpFilled(BackupRuntime& rt, const std::string& dest, std::string& backup, std::string& recovery) {
    ASSERT_TRUE(rt.chooseBackupFolder(dest));
    ASSERT_NO_FATAL_FAILURE(fill());
    ASSERT_TRUE(backsUp(rt));
    backup = newestBackup();
    auto key = rt.backupRecoveryKey();
    ASSERT_TRUE(key) << key.error();
    recovery = *key;
  }
};

// A backup writes no plain dump anywhere while it runs (the app home, /tmp,
// the backup folder), keeps the job role's password in its own work folder,
// says how far it is through the status as it goes, and what it wrote
// restores.
TEST_F(BackupStreams, ABackupWritesNoPlainDumpShowsItsProgressAndRestores) {
  helper::AmcheckScheduleState amcheck;
  BackupRuntime rt(host(), amcheck);
  const std::string dest = home_.home() + "/backups";
  ASSERT_TRUE(rt.chooseBackupFolder(dest));
  ASSERT_NO_FATAL_FAILURE(fill());
  insert("marker");
  pace(0.15);

  auto started = rt.backupNow();
  ASSERT_TRUE(started) << started.error();
  std::set<std::string> dumps;
  std::vector<yorv::YorvBackupProgress> seen;
  bool passwordInWork = false;
  while (rt.backupState().pid() != 0) {
    for (const auto& dir : {home_.home(), std::string("/tmp"), dest}) plainDumps(dir, dumps);
    for (const auto& name : namesIn(app_ + "/run", "vesk-backup-"))
      passwordInWork = passwordInWork || testsupport::exists(app_ + "/run/" + name + "/pgpass");
    auto status = rt.backupStatus();
    if (status.progress && (seen.empty() || !(seen.back() == *status.progress))) seen.push_back(*status.progress);
    rt.jobs().finishBackupJobLocked();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto ledger = LibraryBackup::readLedger(app_);
  ASSERT_TRUE(ledger.lastBackup);
  ASSERT_EQ(ledger.lastBackup->state, "ok") << ledger.lastBackup->detail;
  EXPECT_TRUE(dumps.empty()) << *dumps.begin();
  EXPECT_TRUE(passwordInWork);
  EXPECT_TRUE(namesIn(app_ + "/run", "vesk-backup-").empty());
  EXPECT_FALSE(testsupport::exists(LibraryBackup::progressFile(app_)));

  // The database phase moved in more than one step, never backwards, and
  // never past the bar's end: a first backup's end is the tables' data,
  // less than the database.
  std::vector<std::int64_t> database;
  for (const auto& p : seen) {
    EXPECT_LE(p.done, p.total) << p.phase;
    if (p.phase == "database") database.push_back(p.done);
  }
  ASSERT_GE(database.size(), 3u) << seen.size();
  EXPECT_TRUE(std::ranges::is_sorted(database));
  EXPECT_GT(database.back(), database.front());
  const auto size = std::stoll(count("select pg_database_size('vesk_viraro')"));
  EXPECT_LT(seen.front().total, size);
  EXPECT_GT(seen.front().total, database.back());

  // The manifest records the artifacts as written: size and digest.
  const std::string backup = newestBackup();
  auto manifest = yorv::parseJson(testsupport::readFile(backup + "/manifest.json"));
  ASSERT_TRUE(manifest);
  for (const auto& entry : (*manifest)["artifacts"]) {
    const std::string bytes = testsupport::readFile(backup + "/" + entry["name"].get<std::string>());
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), entry["bytes"].get<std::int64_t>());
    EXPECT_EQ(platform::sha256Hex(bytes), entry["sha256"].get<std::string>());
  }

  // The next backup's bar ends at what this one wrote, so it fills as the
  // dump is sealed (the database's size as its end left it near half).
  std::int64_t written = 0;
  for (const auto& entry : (*manifest)["artifacts"]) written += entry["bytes"].get<std::int64_t>();
  auto again = rt.backupNow();
  ASSERT_TRUE(again) << again.error();
  seen.clear();
  while (rt.backupState().pid() != 0) {
    auto status = rt.backupStatus();
    if (status.progress && (seen.empty() || !(seen.back() == *status.progress))) seen.push_back(*status.progress);
    rt.jobs().finishBackupJobLocked();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(LibraryBackup::readLedger(app_).lastBackup->state, "ok");
  ASSERT_GE(seen.size(), 3u);
  EXPECT_NEAR(static_cast<double>(seen.front().total), static_cast<double>(written), written * 0.05);
  std::int64_t furthest = 0;
  for (const auto& p : seen) {
    EXPECT_LE(p.done, p.total) << p.phase;
    if (p.phase == "database") furthest = std::max(furthest, p.done);
  }
  // Written at most every quarter second, the last figure of the phase
  // may lag its end by a record or two.
  EXPECT_GT(static_cast<double>(furthest), seen.front().total * 0.6) << furthest << " of " << seen.front().total;

  // It restores, and the restore says how far it is too.
  auto recovery = rt.backupRecoveryKey();
  ASSERT_TRUE(recovery) << recovery.error();
  auto restoring = rt.restoreLibrary(backup, *recovery);
  ASSERT_TRUE(restoring) << restoring.error();
  auto opening = progressWhen(rt, [](const auto& p) { return p.phase == "database" && p.done > 0; });
  ASSERT_TRUE(opening);
  std::int64_t artifacts = 0;
  for (const auto& entry : (*manifest)["artifacts"]) artifacts += entry["bytes"].get<std::int64_t>();
  EXPECT_EQ(opening->total, artifacts);
  dumps.clear();
  while (rt.backupState().pid() != 0) {
    for (const auto& dir : {home_.home(), std::string("/tmp")}) plainDumps(dir, dumps);
    rt.jobs().finishBackupJobLocked();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(dumps.empty()) << *dumps.begin();
  ledger = LibraryBackup::readLedger(app_);
  ASSERT_TRUE(ledger.lastRestore);
  ASSERT_EQ(ledger.lastRestore->state, "ok") << ledger.lastRestore->detail;
  ASSERT_TRUE(ledger.pendingSwitch);
  auto restored = cluster_->psql("select count(*) || ',' || count(*) filter (where body = 'marker') "
                                 "from public.entries",
                                 ledger.pendingSwitch->database);
  EXPECT_EQ(platform::trimmed(restored.output, platform::UnicodeTrim::whitespaceAndNewlines), "100001,1");
  EXPECT_TRUE(namesIn(app_ + "/run", "vesk-restore-").empty());
}

// The library takes rows while it is backed up: a writer commits a row every
// few milliseconds before, while and after the backup runs. The rows the
// manifest records are those of the dump, so the backup restores and its row
// check passes, and the restored library holds the writer's rows up to one
// moment of the backup.
TEST_F(BackupStreams, ABackupOfALibraryTakingRowsRestoresItsOwnRows) {
  helper::AmcheckScheduleState amcheck;
  BackupRuntime rt(host(), amcheck);
  const std::string dest = home_.home() + "/backups";
  ASSERT_TRUE(rt.chooseBackupFolder(dest));
  ASSERT_NO_FATAL_FAILURE(fill());
  pace(0.05);

  // The writer is a session of its own, named so it can be ended; it ends
  // on its own after two minutes at the latest (runProgram's limit).
  const std::string writerName = "snapshot-writer";
  std::thread writer([&] {
    pgtest::runProgram(
        cluster_->program("psql"),
        {"-h", cluster_->socketDirectory(), "-p", std::to_string(cluster_->port()), "-U", "veskyorv", "-d",
         "dbname=vesk_viraro application_name=" + writerName, "-X", "-w", "-q", "-c",
         "do $$ begin loop insert into public.entries (source, body) values ('writer', 'w'); commit; "
         "perform pg_sleep(0.002); end loop; end $$"},
        cluster_->environment());
  });
  auto endWriter = [&] {
    if (!writer.joinable()) return;
    count("select count(pg_terminate_backend(pid)) from pg_stat_activity where application_name = '" + writerName +
          "'");
    writer.join();
  };
  struct Ending {
    std::function<void()> end;
    ~Ending() { end(); }
  } ending{endWriter};
  auto entries = [&](const std::string& where) {
    auto r = cluster_->psql("select count(*) from public.entries" + where, "vesk_viraro");
    EXPECT_EQ(r.status, 0) << r.output;
    return std::stoll("0" + std::string(platform::trimmed(r.output, platform::UnicodeTrim::whitespaceAndNewlines)));
  };
  auto written = [&] { return entries(" where source = 'writer'"); };
  std::int64_t before = 0;
  for (int i = 0; i < 500 && before == 0; ++i) {
    before = written();
    if (before == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(before, 0) << "the writer did not start";

  ASSERT_TRUE(backsUp(rt));
  const std::int64_t after = written();
  EXPECT_GT(after, before) << "the writer stopped before the backup ran";
  const std::string backup = newestBackup();
  auto manifest = manifestOf(backup);
  ASSERT_TRUE(manifest.contains("row_counts")) << manifest.dump();
  const auto recorded = manifest["row_counts"]["entries"].get<std::int64_t>();

  auto recovery = rt.backupRecoveryKey();
  ASSERT_TRUE(recovery) << recovery.error();
  auto restore = restored(rt, backup, *recovery);
  ASSERT_TRUE(restore);
  ASSERT_EQ(restore->state, "ok") << restore->detail << "\n" << testsupport::readFile(app_ + "/logs/backup.log");
  endWriter();
  ASSERT_TRUE(LibraryBackup::readLedger(app_).pendingSwitch);
  const std::string restoredDatabase = LibraryBackup::readLedger(app_).pendingSwitch->database;
  auto inRestored = cluster_->psql("select count(*) from public.entries", restoredDatabase);
  EXPECT_EQ(platform::trimmed(inRestored.output, platform::UnicodeTrim::whitespaceAndNewlines),
            std::to_string(recorded));
  // The live library went on taking rows the backup does not hold.
  EXPECT_GT(entries(""), recorded);
}

// A restore that finds damage stops and leaves nothing it made: a flipped
// byte in the dump's last record stops it where it is read; a dump whose
// records all open but whose digest is not the recorded one is found at its
// end, after pg_restore took it all, and the database goes too.
TEST_F(BackupStreams, ARestoreThatFindsDamageLeavesNoDatabaseOrFolder) {
  helper::AmcheckScheduleState amcheck;
  BackupRuntime rt(host(), amcheck);
  const std::string dest = home_.home() + "/backups";
  std::string backup, recovery;
  ASSERT_NO_FATAL_FAILURE(backUpFilled(rt, dest, backup, recovery));

  const std::string dump = backup + "/pg.dump.enc";
  const std::string original = testsupport::readFile(dump);
  const std::string manifestText = testsupport::readFile(backup + "/manifest.json");
  struct Damage {
    const char* name;
    std::function<void()> make;
    const char* detail;
  };
  const std::vector<Damage> damages = {
      {"a flipped byte in the last record",
       [&] {
         std::string bytes = original;
         bytes[bytes.size() - 20] ^= 0x01;
         pgtest::writeFile(dump, bytes);
       },
       "This backup is damaged: the backup made "},
      {"another digest in the manifest",
       [&] {
         auto manifest = yorv::parseJson(manifestText);
         for (auto& entry : (*manifest)["artifacts"])
           if (entry["kind"] == "pg") entry["sha256"] = std::string(64, '0');
         pgtest::writeFile(backup + "/manifest.json", *yorv::dumpJson(*manifest));
       },
       "This backup is damaged: the backup made "},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    pgtest::writeFile(dump, original);
    pgtest::writeFile(backup + "/manifest.json", manifestText);
    damage.make();
    auto restoring = rt.restoreLibrary(backup, recovery);
    ASSERT_TRUE(restoring) << restoring.error();
    ASSERT_TRUE(collect(rt));
    auto ledger = LibraryBackup::readLedger(app_);
    ASSERT_TRUE(ledger.lastRestore);
    EXPECT_EQ(ledger.lastRestore->state, "damaged");
    EXPECT_TRUE(ledger.lastRestore->detail.starts_with(damage.detail)) << ledger.lastRestore->detail;
    EXPECT_FALSE(ledger.pendingSwitch);
    EXPECT_EQ(restoredDatabases(), "0");
    EXPECT_TRUE(namesIn(app_ + "/libraries", "restore-").empty());
    EXPECT_TRUE(namesIn(app_ + "/run", "vesk-restore-").empty());
  }
}

// A backup and a restore ended by SIGKILL: pg_dump, the backup's psql session
// and pg_restore end with them, and once the next job ran nothing is left that
// anyone could read (no plain dump, no password file) nor the database the
// restore made.
TEST_F(BackupStreams, AKilledJobLeavesNothingOnceTheNextJobRan) {
  helper::AmcheckScheduleState amcheck;
  BackupRuntime rt(host(), amcheck);
  const std::string dest = home_.home() + "/backups";
  std::string backup, recovery;
  ASSERT_NO_FATAL_FAILURE(backUpFilled(rt, dest, backup, recovery));
  pace(0.3);

  // No session of the application is left on the server (this check's own
  // psql aside).
  auto gone = [&](const char* application) {
    std::string left;
    for (int i = 0; i < 500; ++i) {
      left = count(std::string("select count(*) from pg_stat_activity where application_name = '") + application +
                   "' and pid <> pg_backend_pid()");
      if (left == "0") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(left, "0") << application;
  };
  // The job is this process's own child, not yet collected: its pid cannot
  // name another process.
  auto killMidway = [&](const char* application, std::int64_t part) {
    // Into the database (a sealed record, or a part of the dump's bytes):
    // pg_dump or pg_restore runs.
    ASSERT_TRUE(progressWhen(rt, [&](const auto& p) { return p.phase == "database" && p.done > p.total / part; }));
    ASSERT_EQ(::kill(rt.backupState().pid(), SIGKILL), 0);
    ASSERT_TRUE(collect(rt));
    // Its pg_dump or pg_restore ends with it.
    gone(application);
  };

  auto started = rt.backupNow();
  ASSERT_TRUE(started) << started.error();
  ASSERT_NO_FATAL_FAILURE(killMidway("pg_dump", 1000));
  // So does the session that holds the snapshot pg_dump reads.
  gone("psql");
  auto work = namesIn(app_ + "/run", "vesk-backup-");
  ASSERT_EQ(work.size(), 1u);
  EXPECT_TRUE(testsupport::exists(app_ + "/run/" + work[0] + "/pgpass"));

  auto restoring = rt.restoreLibrary(backup, recovery);
  ASSERT_TRUE(restoring) << restoring.error();
  ASSERT_NO_FATAL_FAILURE(killMidway("pg_restore", 4));
  EXPECT_EQ(restoredDatabases(), "1");
  EXPECT_EQ(namesIn(app_ + "/run", "vesk-restore-").size(), 1u);

  unpace();
  ASSERT_TRUE(backsUp(rt));
  EXPECT_TRUE(namesIn(app_ + "/run", "vesk-backup-").empty());
  EXPECT_TRUE(namesIn(app_ + "/run", "vesk-restore-").empty());
  EXPECT_EQ(restoredDatabases(), "0");
  std::set<std::string> dumps;
  for (const auto& dir : {home_.home(), std::string("/tmp"), dest}) plainDumps(dir, dumps);
  EXPECT_TRUE(dumps.empty()) << *dumps.begin();
}
