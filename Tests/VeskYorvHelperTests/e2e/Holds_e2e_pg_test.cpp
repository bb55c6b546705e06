// The built helper holding, republishing, backing up, restoring and switching
// a managed library on a real PostgreSQL, started from a scratch copy of the
// bundle with a scratch home and asked over its socket with the test client.
#include "YorvBackup.hpp"
#include "YorvRequest.hpp"
#include "backup/BackupRecency.hpp"
#include "e2e/ServedHelper.hpp"
#include "postgres/PgTestCluster.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

using namespace e2e;
using yorv::YorvHoldPurpose;
using yorv::YorvOp;
using yorv::YorvPhase;
using yorv::YorvRequest;
using yorv::YorvRole;

namespace {

// Fixture for tests that drive a running helper only through its socket and then judge it by
// status replies, its log, its run files and direct SQL. Each test first calls serveReady, because
// the other helpers need a served socket, and sql also needs a running PostgreSQL and its password
// file. Tests that wait on the log take logSize before the action, so that an older line with the
// same text cannot satisfy the wait.
struct HoldsE2EPg : ServedHelper {
  void SetUp() override { pgtest::requireUnprivileged(); }

  // A failed reply is recorded as a test failure but still yields an empty status, so callers can
  // go on to read fields without dereferencing a missing value.
  yorv::YorvStatus status() {
    auto r = ask(YorvRequest(YorvOp::status));
    EXPECT_TRUE(r.ok) << r.error.value_or("");
    return r.status.value_or(yorv::YorvStatus{});
  }
  void serveReady() {
    serve({"pgsql", "runtime", "payload"});
    awaitLog("runtime ready:");
  }
  // Signal 0 delivers nothing and only asks whether the process exists. ESRCH is required because
  // a refusal for lack of permission would mean the process is still there, and the test on pid
  // keeps out 0 and negative numbers, which kill takes as process groups.
  static bool gone(std::int32_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }
  std::string run(const std::string& file) const { return world.appHome() + "/run/" + file; }
  // Names this test process as the shell behind the hold; the status later has to report the same
  // pid.
  yorv::YorvRequest hold(YorvHoldPurpose purpose) {
    YorvRequest r(YorvOp::prepareUpdate);
    r.hold = yorv::YorvHoldRequest{purpose, static_cast<std::int32_t>(::getpid())};
    return r;
  }

  // SQL on the live library as its superuser over loopback.
  std::string sql(const std::string& statement, const std::string& database = "vesk_viraro") {
    // The port is asked for on each call, so a statement sent after a restart or a switch goes to
    // the server running then.
    const auto port = status().postgres.port.value_or(0);
    std::vector<std::string> env = world.environment(false);
    std::string password = readAll(run("pg.pw"));
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    // The password travels in the environment, which keeps it off the command line and psql from
    // prompting. It is used exactly as given, so a line ending left from the file would make it
    // wrong.
    env.push_back("PGPASSWORD=" + password);
    // With -q, -A and -t psql prints bare values, so a result can be compared directly with a
    // string such as "A". -X keeps a personal psqlrc from changing that.
    auto f = e2e::run({builtBundle() + "/Contents/Resources/pgsql/bin/psql", "-X", "-q", "-A", "-t", "-v",
                       "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p", std::to_string(port), "-U", "veskyorv", "-d",
                       database, "-c", statement},
                      env);
    EXPECT_EQ(f.status, 0) << statement << "\n" << f.err;
    std::string out = f.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

TEST_F(HoldsE2EPg, AnUpdateHoldStopsEverythingOutlivesARestartAndIsEndedByTheSameBuild) {
  serveReady();
  auto ready = status();
  ASSERT_EQ(ready.phase, YorvPhase::ready);
  // PostgreSQL and web run; ingest waits for an approved source.
  std::vector<std::int32_t> pids;
  // Lanes without a pid are skipped, so the waiting ingest adds nothing and two entries are enough
  // below.
  for (const auto& service : ready.services)
    if (service.lane.pid) pids.push_back(*service.lane.pid);
  ASSERT_TRUE(ready.postgres.pid && ready.web.pid);
  ASSERT_GE(pids.size(), 2u);

  auto held = ask(hold(YorvHoldPurpose::update));
  ASSERT_TRUE(held.ok) << held.error.value_or("");
  auto s = status();
  EXPECT_EQ(s.phase, YorvPhase::heldForUpdate);
  ASSERT_TRUE(s.updateHold);
  EXPECT_EQ(s.updateHold->kind(), YorvHoldPurpose::update);
  EXPECT_EQ(s.updateHold->shellPID, ::getpid());
  // There is no wait here: the processes must have ended and been reaped by the time the hold is
  // answered, since a zombie still counts as existing for kill.
  for (auto pid : pids) EXPECT_TRUE(gone(pid)) << pid;
  EXPECT_FALSE(fs::exists(run("env.sh")));  // the command-line environment exists only while ready

  // A restarted helper stays held while the shell holds its lock.
  const std::string build = s.helperBuild;
  // The test plays the living shell by holding this lock. O_CLOEXEC matters because a flock
  // belongs to the open file, and a helper that inherited the descriptor would keep the lock held
  // too.
  int shellLock = ::open(run("shell.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(shellLock, LOCK_EX | LOCK_NB), 0);
  const std::size_t from = logSize();
  restart();
  awaitLog("not starting: held for an update since build " + build + " stopped it", from);
  EXPECT_EQ(status().phase, YorvPhase::heldForUpdate);

  YorvRequest wrong(YorvOp::updateRelease, std::string("41"));
  auto refused = ask(wrong);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "only the app of this helper's build (" + build +
                               ") may end the update hold; this one is 41");
  EXPECT_TRUE(fs::exists(run("update-hold.json")));

  auto released = ask(YorvRequest(YorvOp::updateRelease, build));
  ASSERT_TRUE(released.ok) << released.error.value_or("");
  EXPECT_EQ(status().phase, YorvPhase::ready);
  EXPECT_FALSE(fs::exists(run("update-hold.json")));

  // An export hold is ended by a plain start from the shell.
  ASSERT_TRUE(ask(hold(YorvHoldPurpose::exportLibrary)).ok);
  // An export hold shows the same phase as an update hold; only the hold's kind tells them apart.
  EXPECT_EQ(status().phase, YorvPhase::heldForUpdate);
  const std::size_t before = logSize();
  auto started = ask(YorvRequest(YorvOp::start));
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  awaitLog("export hold released by a start from the shell", before, 5);
  EXPECT_EQ(status().phase, YorvPhase::ready);
  ::close(shellLock);
}

TEST_F(HoldsE2EPg, RegisteringAClientRestartsWebWithANewToken) {
  serveReady();
  auto before = status();
  auto token = ask(YorvRequest(YorvOp::sessionToken));
  ASSERT_TRUE(token.ok && token.sessionToken);
  const auto webPID = before.web.pid;
  ASSERT_TRUE(webPID);

  YorvRequest registration(YorvOp::mcpRegister);
  registration.client = "claude-code";
  auto registered = ask(registration);
  ASSERT_TRUE(registered.ok) << registered.error.value_or("");
  auto after = status();
  EXPECT_EQ(after.phase, YorvPhase::ready);
  ASSERT_TRUE(after.web.pid);
  // A different pid shows that web was really restarted, and the new token below that the old
  // session did not carry over.
  EXPECT_NE(*after.web.pid, *webPID);
  auto newToken = ask(YorvRequest(YorvOp::sessionToken));
  ASSERT_TRUE(newToken.ok && newToken.sessionToken);
  EXPECT_NE(*newToken.sessionToken, *token.sessionToken);
}

// Back up, restore with the recovery key, switch to the restored library at
// the next start; then a switch the backup script cannot clear blocks every start.
TEST_F(HoldsE2EPg, BackupRestoreAndSwitchThroughTheHelper) {
  serveReady();
  const std::string dest = world.root() + "/backups";
  YorvRequest choose(YorvOp::libraryBackupChoose);
  choose.backupPath = dest;
  auto chosen = ask(choose);
  ASSERT_TRUE(chosen.ok) << chosen.error.value_or("");

  // Row A goes in before the backup and row B after it, so the contents tell the libraries apart:
  // the restored one gives "A", while the one left behind would give "A,B".
  sql("create table e2e_rows (v text); insert into e2e_rows values ('A');");
  // The job runs on after its request is answered, so this polls up to 1200 times, 100 ms apart,
  // at least two minutes in all. Not running is not enough by itself, as that is also true before
  // any job; done asks for the result too. On a timeout the empty status makes the caller's next
  // assertion stop the test.
  auto waitIdle = [&](const std::function<bool(const yorv::YorvBackupStatus&)>& done) {
    for (int i = 0; i < 1200; ++i) {
      auto r = ask(YorvRequest(YorvOp::libraryBackupStatus));
      if (r.backup && !r.backup->running && done(*r.backup)) return *r.backup;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the backup job did not end";
    return yorv::YorvBackupStatus{};
  };
  auto ran = ask(YorvRequest(YorvOp::libraryBackupRun));
  ASSERT_TRUE(ran.ok) << ran.error.value_or("");
  auto backedUp = waitIdle([](const auto& b) { return b.lastBackup.has_value(); });
  ASSERT_TRUE(backedUp.lastBackup);
  EXPECT_EQ(backedUp.lastBackup->state, "ok") << backedUp.lastBackup->detail;
  ASSERT_TRUE(backedUp.lastBackup->backupID);
  // Reads the record from the app home without going through the helper, so it checks that what
  // was stored agrees with the backup id in the reply.
  auto today = helper::BackupRecency::completedBackupToday(world.appHome(), static_cast<double>(::time(nullptr)),
                                                           yorv::YorvCalendar::system());
  ASSERT_TRUE(today) << today.error();
  ASSERT_TRUE(*today);
  EXPECT_EQ((*today)->location, dest + "/" + *backedUp.lastBackup->backupID);

  sql("insert into e2e_rows values ('B');");
  auto key = ask(YorvRequest(YorvOp::libraryBackupRecoveryKey));
  ASSERT_TRUE(key.ok && key.recoveryKey) << key.error.value_or("");
  EXPECT_TRUE(key.recoveryKey->starts_with("VESK1 ")) << *key.recoveryKey;

  YorvRequest restore(YorvOp::libraryRestore, *key.recoveryKey);
  restore.backupPath = dest + "/" + *backedUp.lastBackup->backupID;
  auto restoring = ask(restore);
  ASSERT_TRUE(restoring.ok) << restoring.error.value_or("");
  auto restored = waitIdle([](const auto& b) { return b.lastRestore.has_value(); });
  ASSERT_TRUE(restored.lastRestore);
  EXPECT_EQ(restored.lastRestore->state, "ok") << restored.lastRestore->detail;
  ASSERT_TRUE(restored.pendingSwitch);
  // The restored copy is queried under its own name, while the live library is still the one in
  // use.
  EXPECT_EQ(sql("select string_agg(v, ',' order by v) from e2e_rows;", restored.pendingSwitch->database), "A");

  // The log already holds a "runtime ready:" line from the first start; without this offset the
  // wait would end before the switch had happened.
  const std::size_t beforeSwitch = logSize();
  auto switching = ask(YorvRequest(YorvOp::librarySwitch));
  ASSERT_TRUE(switching.ok) << switching.error.value_or("");
  awaitLog("runtime ready:", beforeSwitch);
  auto switched = ask(YorvRequest(YorvOp::libraryBackupStatus)).backup.value_or(yorv::YorvBackupStatus{});
  ASSERT_TRUE(switched.lastSwitch);
  EXPECT_EQ(switched.lastSwitch->state, "ok") << switched.lastSwitch->detail;
  EXPECT_FALSE(switched.pendingSwitch);
  EXPECT_FALSE(fs::exists(run("library-switch.json")));
  EXPECT_NE(readAll(world.appHome() + "/logs/backup.log").find("\"aside\": \"vesk_viraro_before_"), std::string::npos);
  // The usual database name now leads to the restored contents, so row B is no longer in the live
  // library.
  EXPECT_EQ(sql("select string_agg(v, ',' order by v) from e2e_rows;"), "A");

  // Nothing to finish, no lock to clear.
  auto finish = ask(YorvRequest(YorvOp::libraryBackupFinish));
  EXPECT_FALSE(finish.ok);
  EXPECT_EQ(finish.error, "There is no failed backup to finish.");
  auto clear = ask(YorvRequest(YorvOp::libraryBackupClearLock, std::string("CLEAR")));
  EXPECT_TRUE(clear.ok) << clear.error.value_or("");
  EXPECT_FALSE(clear.backup && clear.backup->lock);

  // Neither key reached a log or a run file.
  const std::string recoveryKey = *key.recoveryKey;
  for (const auto& folder : {world.appHome() + "/logs", world.appHome() + "/run"})
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string text = readAll(entry.path().string());
      EXPECT_EQ(text.find(recoveryKey), std::string::npos) << entry.path();
      // The prefix "VESK1 " is six characters long, so this also finds a key written without it.
      EXPECT_EQ(text.find(recoveryKey.substr(6)), std::string::npos) << entry.path();
    }

  // A switch the script can neither finish nor undo blocks this start and the next.
  std::ofstream(world.appHome() + "/.library-switch.json")
      << R"({"live_database":"vesk_viraro","new_database":"vesk_viraro_restore_x","aside":"vesk_viraro_before_x"})";
  // Both files are in place before the stop, so the start that follows is the first to meet them.
  std::ofstream(run("payload-control.json")) << R"({"library_backup":{"keep_switch_marker":true}})";
  ASSERT_TRUE(ask(YorvRequest(YorvOp::stop)).ok);
  auto blocked = ask(YorvRequest(YorvOp::start));
  EXPECT_FALSE(blocked.ok);
  EXPECT_EQ(blocked.error, yorv::YorvBackupCopy::switchBlocked("the switch had not begun; the current library stays"));
  EXPECT_EQ(status().phase, YorvPhase::failed);
  // The marker the script left now names nothing it can find: blocked again.
  auto again = ask(YorvRequest(YorvOp::start));
  EXPECT_FALSE(again.ok);
  // The reason differs from the first one, which shows that the second start examined the marker
  // anew and did not repeat a stored answer.
  EXPECT_EQ(again.error, yorv::YorvBackupCopy::switchBlocked("neither the live nor the earlier database is there"));
  EXPECT_EQ(status().phase, YorvPhase::failed);
  EXPECT_TRUE(fs::exists(world.appHome() + "/.library-switch.json"));
}

}  // namespace
