// The built helper over its socket, against real PostgreSQL clusters: an
// existing installation waited for and watched, a managed library updated
// behind a pre-update copy, and a skipped ingest worker started late and then
// retried slowly once it keeps crashing.
#include "Crypto.hpp"
#include "YorvCoder.hpp"
#include "YorvCopy.hpp"
#include "YorvLibraryConfig.hpp"
#include "YorvRequest.hpp"
#include "YorvUpgradePolicy.hpp"
#include "e2e/ServedHelper.hpp"
#include "postgres/PgTestCluster.hpp"

#include <gtest/gtest.h>

using namespace e2e;
using yorv::YorvHealth;
using yorv::YorvOp;
using yorv::YorvPhase;
using yorv::YorvRequest;
using yorv::YorvRole;

namespace {

// Runs the built helper as a separate process on real PostgreSQL and judges it from outside by its
// status replies, its log and the files it leaves. A test prepares the files the start will read,
// calls serve() itself because SetUp starts nothing, causes one fault, and waits for the outcome
// through awaitLog or awaitStatus. All runs of one test share one growing log, so the log's size
// is taken before the action to be observed; otherwise a "runtime ready:" from an earlier start
// would satisfy the wait. Tests that start PostgreSQL allow up to 180 seconds for that line, since
// a first start also creates the cluster.
struct RecoveryE2EPg : ServedHelper {
  // Replaces the base class's SetUp. PostgreSQL's initdb and server refuse to run as root, so this
  // comes before anything is started.
  void SetUp() override { pgtest::requireUnprivileged(); }

  // A refused request is recorded as a non-fatal failure and yields a default status, so callers
  // can read the fields without a check. When polled by awaitStatus, one refused reply fails the
  // test even if a later poll passes.
  yorv::YorvStatus status() {
    auto r = ask(YorvRequest(YorvOp::status));
    EXPECT_TRUE(r.ok) << r.error.value_or("");
    return r.status.value_or(yorv::YorvStatus{});
  }
  // Polls the status until `pass` holds it; the last status seen.
  yorv::YorvStatus awaitStatus(const std::function<bool(const yorv::YorvStatus&)>& pass, double seconds) {
    // The steady clock keeps the deadline independent of changes to the wall time. The loop tests
    // it after polling, so there is at least one request even for zero seconds, and a slow reply
    // can carry the wait past the limit.
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    yorv::YorvStatus s;
    do {
      s = status();
      if (pass(s)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < until);
    // This failure does not end the test: the caller gets the last status and goes on, so it must
    // still assert any optional it is about to dereference.
    ADD_FAILURE() << "the status never got there; last: " << yorv::YorvCoder::encode(s);
    return s;
  }
  // Gives a copy of the first service with this role, or nothing when the status does not list it.
  // Callers assert the result before using the arrow on it, as dereferencing an empty optional is
  // undefined.
  static std::optional<yorv::YorvLane> lane(const yorv::YorvStatus& s, YorvRole role) {
    for (const auto& service : s.services)
      if (service.role == role) return service.lane;
    return std::nullopt;
  }
  // The default mode keeps a file private to its owner, which suits the password files written
  // here. Migrations pass 0644, and the initdb wrapper passes 0755 because it has to be
  // executable.
  void write(const std::string& path, const std::string& text, mode_t mode = 0600) {
    fs::create_directories(fs::path(path).parent_path());
    testsupport::writeFile(path, text, mode);
  }
};

// ---------------------------------------------------------------- existing installation

constexpr const char* kInstallation = R"SQL(
create table public.entries (id bigserial primary key, body text);
create table public.schema_migrations (version text primary key);
insert into public.schema_migrations values ('034'), ('035'), ('036');
)SQL";

TEST_F(RecoveryE2EPg, AnExistingInstallationIsWaitedForAttachedAndWatched) {
  fs::create_directories(world.root() + "/installation");
  pgtest::Cluster cluster(world.root() + "/installation");
  ASSERT_NO_FATAL_FAILURE(cluster.initdb());
  // The port is fixed before the server starts, so the configuration can name an address at which
  // nothing answers yet.
  const int port = cluster.choosePort();
  const yorv::YorvPostgresConnection pg{"127.0.0.1", port, "vesk_viraro", pgtest::Cluster::superuser};
  const std::string address = pg.describedForLog();

  const std::string corpus = world.home() + "/vesk-memory";
  write(corpus + "/context.jsonl", "{}\n");
  yorv::YorvLibraryConfig config;
  config.mode = yorv::YorvLibraryMode::existing;
  config.managedRoot = world.appHome();
  config.existingRoot = corpus;
  config.existingPostgres = pg;
  config.recordedAt = "2026-01-01T00:00:00Z";
  // The configuration and the password file have to be in place before serve(), as the helper
  // takes its library mode from them when it starts.
  write(world.appHome() + "/library.json", yorv::YorvCoder::encode(config));
  write(world.appHome() + "/run/existing-pg.pw", pgtest::Cluster::password);

  serve({"pgsql", "runtime", "payload"});
  // Nothing listens: the start waits, checking again 2, 4 and 8 s apart.
  // Each record seen gives its check's time; the log has every check.
  std::map<std::int64_t, yorv::YorvAttachWait> seen;
  // The predicate also collects: polling ten times a second sees the same record many times, and
  // keying by check number keeps one entry for each. Reaching check 4 takes about 2 + 4 + 8 = 14
  // seconds, well inside the limit of 60.
  auto last = awaitStatus(
      [&](const yorv::YorvStatus& st) {
        if (st.attachWait) {
          EXPECT_EQ(st.phase, YorvPhase::starting);
          seen[st.attachWait->checks] = *st.attachWait;
        }
        return st.attachWait && st.attachWait->checks >= 4;
      },
      60);
  ASSERT_TRUE(last.attachWait);
  // Indexed by the check number: after check 1 the next is due in 2 s, after check 2 in 4 s, after
  // check 3 in 8 s, and after check 4 in 16 s. Entry 0 covers a record seen before any check was
  // counted.
  const double delays[] = {2, 2, 4, 8, 16};
  for (const auto& [n, wait] : seen) {
    SCOPED_TRACE(n);
    EXPECT_EQ(wait.address, address);
    EXPECT_DOUBLE_EQ(wait.nextCheck.unix() - wait.lastCheck.unix(), delays[std::min<std::int64_t>(n, 4)]);
    // Compares the announced delay with the time that really passed, where both neighbouring
    // records were seen. For check 2 the delay is 4 s, so check 3 must come between 3 and 7 s
    // later; the upper side is wider because a busy machine makes checks late, not early.
    if (auto next = seen.find(n + 1); next != seen.end() && n < 4) {
      EXPECT_GE(next->second.lastCheck.unix() - wait.lastCheck.unix(), delays[n] - 1);
      EXPECT_LE(next->second.lastCheck.unix() - wait.lastCheck.unix(), delays[n] + 3);
    }
  }
  const std::string log = readAll(world.helperLog());
  EXPECT_NE(log.find("waiting for " + address + ": "), std::string::npos);
  for (const char* line : {"check 2 of ", "check 3 of ", "check 4 of "})
    EXPECT_NE(log.find(line + address + ": still no answer; next in "), std::string::npos) << line;
  EXPECT_NE(log.find("check 3 of " + address + ": still no answer; next in 8s"), std::string::npos);

  // The installation comes up: the next check attaches.
  ASSERT_NO_FATAL_FAILURE(cluster.start());
  ASSERT_EQ(cluster.psql("create database vesk_viraro").status, 0);
  auto made = cluster.psql(kInstallation, "vesk_viraro");
  ASSERT_EQ(made.status, 0) << made.output;
  // The start clears the wait just after it declares ready.
  auto ready = awaitStatus(
      [](const yorv::YorvStatus& st) { return st.phase == YorvPhase::ready && !st.attachWait; }, 60);
  EXPECT_EQ(ready.postgres.health, YorvHealth::ready);
  EXPECT_EQ(ready.postgres.reason, "attached as a client; this app does not run it");
  EXPECT_FALSE(ready.attachWait);

  // It stops answering: two misses are counted, the third stops the web and waits again.
  const auto from = logSize();
  cluster.stop();
  awaitLog("attach watch: " + address + " did not answer (1 of 3)", from, 40);
  awaitLog("attach watch: " + address + " did not answer (2 of 3)", from, 40);
  awaitLog(address + " stopped answering after attach", from, 40);
  awaitLog("waiting for " + address + ": ", from, 10);
  // Cutting the log at the saved size drops the first wait's identical "waiting for" line, which
  // would otherwise be found first and break the comparison of order.
  const std::string after = readAll(world.helperLog()).substr(from);
  EXPECT_LT(after.find("stopped answering after attach"), after.find("waiting for " + address + ": "));
  auto waiting = awaitStatus([](const yorv::YorvStatus& st) { return st.attachWait.has_value(); }, 10);
  EXPECT_EQ(waiting.phase, YorvPhase::starting);
  // The first wait had reached at least 4 checks, so a count carried over would exceed this bound.
  // Two are allowed because the second check follows after 2 s and may be over before the status
  // is read.
  EXPECT_LE(waiting.attachWait->checks, 2);  // a new wait, counted from 1
}

// ---------------------------------------------------------------- managed update

struct ManagedUpdate : RecoveryE2EPg {
  // A copy of the bundle's payload that the test may add migration files to.
  void serveWithOwnPayload() {
    // The payload is copied rather than named in serve()'s list, so that adding migrations leaves
    // the built bundle untouched. The first start runs with the copy unchanged, which makes a file
    // added afterwards the one thing the next start finds new.
    fs::create_directories(world.bundle() + "/Contents/Resources");
    fs::copy(builtBundle() + "/Contents/Resources/payload", world.bundle() + "/Contents/Resources/payload",
             fs::copy_options::recursive);
    serve({"pgsql", "runtime"});
    awaitLog("runtime ready:", 0, 180);
  }
  std::string migrations() { return world.bundle() + "/Contents/Resources/payload/migrations"; }
};

TEST_F(ManagedUpdate, AnUnlistedMigrationIsAppliedBehindACopy) {
  serveWithOwnPayload();
  const std::string env = world.appHome() + "/run/env.sh";
  const std::string pass = world.appHome() + "/run/cli.pgpass";
  EXPECT_TRUE(fs::exists(env));
  EXPECT_TRUE(fs::exists(pass));

  write(migrations() + "/038_notes.sql", "create table public.notes (id bigserial primary key, body text);\n", 0644);
  const auto from = logSize();
  restart();
  awaitLog("runtime ready:", from, 180);
  auto s = status();
  EXPECT_EQ(s.phase, YorvPhase::ready);
  ASSERT_TRUE(s.libraryUpgrade);
  EXPECT_EQ(s.libraryUpgrade->state, yorv::YorvUpgradeState::current);
  // Exact equality also shows that the migrations applied by the first start are not run or
  // reported again.
  EXPECT_EQ(s.libraryUpgrade->done, std::vector<std::string>{"038_notes.sql"});

  auto copies = yorv::YorvCoder::decode<std::vector<yorv::YorvPreUpdateCopy>>(
      readAll(world.appHome() + "/backups/pre-update/copies.json"));
  ASSERT_TRUE(copies);
  // One entry means that the update made its copy and that the first start, which had no earlier
  // data to protect, recorded none.
  ASSERT_EQ(copies->size(), 1u);
  const auto& copy = copies->front();
  EXPECT_EQ(copy.state, yorv::YorvPreUpdateCopy::done);
  // Size and digest are computed again from the file, so the record is checked against what is on
  // disk. pg_restore then reads the table of contents, which shows that the file is an archive it
  // can open and that the table is in it.
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(copy.path)), copy.bytes);
  EXPECT_EQ(platform::sha256Hex(readAll(copy.path)), copy.sha256);
  auto listed = pgtest::runProgram(std::string(YORV_PG_BINDIR) + "/pg_restore", std::vector<std::string>{"--list", copy.path}, {});
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("TABLE public entries"), std::string::npos) << listed.output;
  EXPECT_TRUE(fs::exists(env));

  auto stopped = ask(YorvRequest(YorvOp::stop));
  EXPECT_TRUE(stopped.ok);
  // These files let command-line tools reach the library, so they must go when it stops; they were
  // there after the restart, which rules out that they had vanished earlier.
  EXPECT_FALSE(fs::exists(env));
  EXPECT_FALSE(fs::exists(pass));
}

TEST_F(ManagedUpdate, AMigrationThatNeedsAPersonWaitsWhileTheLibraryOpensAndIsAppliedOnceConfirmed) {
  serveWithOwnPayload();
  // Despite the file's name, its SQL drops nothing: it adds a column. The first line carries the
  // marker asking for confirmation, which the migration in the test above does not have.
  write(migrations() + "/038_drop.sql", "-- vesk: confirm\nalter table public.entries add column note text;\n", 0644);
  const auto from = logSize();
  restart();
  awaitLog("runtime ready:", from, 180);
  auto s = status();
  EXPECT_EQ(s.phase, YorvPhase::ready);
  ASSERT_TRUE(s.libraryUpgrade);
  EXPECT_EQ(s.libraryUpgrade->state, yorv::YorvUpgradeState::waiting);
  EXPECT_TRUE(s.libraryUpgrade->done.empty());
  EXPECT_NE(readAll(world.helperLog()).find("library update: 038_drop.sql waits for a person on the Library page"),
            std::string::npos);

  // The person reads the plan, then confirms it by typing its version: the
  // answer is "applying", and the restart that follows applies the file.
  YorvRequest review(YorvOp::libraryMigrate);
  // Sent without a migrate part, the request changes nothing and returns the plan. The
  // confirmation must send back that plan's digest together with the word derived from it, which
  // ties the consent to what was read.
  auto reviewed = ask(review);
  ASSERT_TRUE(reviewed.ok) << reviewed.error.value_or("");
  ASSERT_TRUE(reviewed.libraryUpgrade && reviewed.libraryUpgrade->plan && reviewed.libraryUpgrade->plan->confirm);
  // A reference into the reply, so `reviewed` must stay alive and unchanged until the confirmation
  // has been built.
  const auto& plan = *reviewed.libraryUpgrade->plan;
  YorvRequest confirm(YorvOp::libraryMigrate);
  confirm.migrate = yorv::YorvMigrateRequest{true, plan.digest, yorv::YorvUpgradePolicy::confirmationWord(*plan.confirm)};
  // Taken before the confirmation is sent, because the restart it causes may already be writing to
  // the log when the answer arrives.
  const auto from2 = logSize();
  auto applying = ask(confirm);
  ASSERT_TRUE(applying.ok) << applying.error.value_or("");
  ASSERT_TRUE(applying.libraryUpgrade);
  EXPECT_EQ(applying.libraryUpgrade->state, yorv::YorvUpgradeState::applying);
  awaitLog("runtime ready:", from2, 180);
  auto applied = status();
  EXPECT_EQ(applied.phase, YorvPhase::ready);
  ASSERT_TRUE(applied.libraryUpgrade);
  EXPECT_EQ(applied.libraryUpgrade->state, yorv::YorvUpgradeState::current);
  EXPECT_EQ(applied.libraryUpgrade->done, std::vector<std::string>{"038_drop.sql"});
  (void)ask(YorvRequest(YorvOp::stop));
}

// ---------------------------------------------------------------- an initdb cut short

TEST_F(RecoveryE2EPg, AnInitdbKilledMidWaySetsItsFolderAsideAndTheNextStartMakesTheCluster) {
  // The bundle's PostgreSQL programs, but the first initdb is killed with -9
  // once it has begun writing the cluster (its PG_VERSION is there).
  const std::string bin = world.bundle() + "/Contents/Resources/pgsql/bin";
  // A real directory of links, so that one program can be replaced while the others remain the
  // built ones. For the same reason "pgsql" is missing from the serve() call below.
  fs::create_directories(bin);
  fs::create_directory_symlink(builtBundle() + "/Contents/Resources/pgsql/lib",
                               world.bundle() + "/Contents/Resources/pgsql/lib");
  for (const auto& entry : fs::directory_iterator(builtBundle() + "/Contents/Resources/pgsql/bin"))
    if (entry.path().filename() != "initdb")
      fs::create_symlink(fs::canonical(entry.path()), bin + "/" + entry.path().filename().string());
  const std::string killed = world.root() + "/initdb-killed";
  // On its first run the wrapper leaves a marker, starts the real initdb and waits up to 3000 × 10
  // ms, about 30 s, for PG_VERSION. Kill -9 denies initdb its usual removal of the folder, and the
  // wrapper then kills itself so that its caller sees a failure and the last line is not reached.
  // Later runs find the marker and exec the real program. The script takes the data directory from
  // the second argument, so a changed order of initdb's arguments would break it.
  write(bin + "/initdb",
        "#!/bin/sh\n"
        "if [ ! -e '" + killed + "' ]; then\n"
        "  : > '" + killed + "'\n"
        "  '" + fs::canonical(builtBundle() + "/Contents/Resources/pgsql/bin/initdb").string() + "' \"$@\" &\n"
        "  child=$!\n"
        "  n=0\n"
        "  while [ ! -e \"$2/PG_VERSION\" ] && [ $n -lt 3000 ]; do sleep 0.01; n=$((n+1)); done\n"
        "  kill -9 $child\n"
        "  kill -9 $$\n"
        "fi\n"
        "exec '" + fs::canonical(builtBundle() + "/Contents/Resources/pgsql/bin/initdb").string() + "' \"$@\"\n",
        0755);

  serve({"runtime", "payload"});
  awaitLog("initdb failed", 0, 120);
  ASSERT_TRUE(fs::exists(killed));
  // PG_VERSION is written early and pg_control later, so a folder with the first but not the
  // second is a cluster that was begun and never completed.
  EXPECT_FALSE(fs::exists(world.appHome() + "/db/global/pg_control"));

  const auto from = logSize();
  restart();
  awaitLog("runtime ready:", from, 180);
  const std::string after = readAll(world.helperLog()).substr(from);
  // The text stops at the folder's original name; the suffix is left to the directory scan below,
  // which looks for ".unfinished-".
  const std::string line = "was left unfinished (initdb never completed) \u2014 set aside as " + world.appHome() + "/db";
  const auto at = after.find(line);
  ASSERT_NE(at, std::string::npos) << after;
  EXPECT_LT(at, after.find("runtime ready:"));
  // The set-aside folder is kept, next to the new cluster.
  std::vector<std::string> aside;
  for (const auto& entry : fs::directory_iterator(world.appHome()))
    if (entry.path().filename().string().find(".unfinished-") != std::string::npos) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  // The version file from the killed run is still inside, so the folder was moved as it was and
  // not emptied.
  EXPECT_TRUE(fs::exists(aside.front() + "/PG_VERSION"));
  EXPECT_TRUE(fs::exists(world.appHome() + "/db/global/pg_control"));
  EXPECT_EQ(status().phase, YorvPhase::ready);
  // The first start asks what was preloaded of a database that exists by then.
  EXPECT_EQ(after.find("could not read what postgres preloaded"), std::string::npos) << after;
  EXPECT_TRUE(fs::exists(world.appHome() + "/run/pg-preload.json"));
}

// ---------------------------------------------------------------- a start that fails in the preparation

TEST_F(RecoveryE2EPg, AStartWhoseRoleCheckFailsLeavesTheWebLaneFailedWithItsReason) {
  // The first start has to succeed so that the role exists with its real password; the file
  // overwritten afterwards then disagrees with the database.
  serve({"pgsql", "runtime", "payload"});
  awaitLog("runtime ready:", 0, 180);
  // The next start hands the web process a password the database never had.
  write(world.appHome() + "/run/role.pw", "not-the-role-password");
  const auto from = logSize();
  restart();
  awaitLog("start failed: runtime role cannot authenticate: ", from, 180);
  // The log line reports the cause and may come before the roll-back is finished, so the failed
  // phase is polled for.
  auto s = awaitStatus([](const yorv::YorvStatus& st) { return st.phase == YorvPhase::failed; }, 30);
  auto web = lane(s, YorvRole::web);
  ASSERT_TRUE(web);
  EXPECT_EQ(web->health, YorvHealth::failed);
  ASSERT_TRUE(web->reason);
  EXPECT_TRUE(web->reason->starts_with("runtime role cannot authenticate: ")) << *web->reason;
  EXPECT_TRUE(web->recovery && !web->recovery->empty());
  EXPECT_FALSE(web->pid);
  // The services the roll-back stopped say so.
  auto pg = lane(s, YorvRole::postgres);
  ASSERT_TRUE(pg);
  // PostgreSQL had to run for the role check to be refused, so its lane reads as stopped, while
  // the failure stays with the web lane.
  EXPECT_EQ(pg->reason, "stopped");
}

// ---------------------------------------------------------------- a backup cut short by a stop

TEST_F(RecoveryE2EPg, ABackupStoppedWithTheHelperLeavesNoLockThatKeepsTheNextOneBusy) {
  serve({"pgsql", "runtime", "payload"});
  awaitLog("runtime ready:", 0, 180);
  const std::string dest = world.home() + "/backups";
  const std::string lock = dest + "/.vesk-backup.lock/owner";
  YorvRequest choose(YorvOp::libraryBackupChoose);
  choose.backupPath = dest;
  auto chosen = ask(choose);
  ASSERT_TRUE(chosen.ok) << chosen.error.value_or("");
  const std::string control = world.appHome() + "/run/payload-control.json";

  // Once a script that lets go of its lock on SIGTERM, once one that ignores
  // it and is killed with -9 when the helper's wait runs out.
  for (const char* steering : {R"({"library_backup":{"sleep":120,"verbs":["backup"]}})",
                               R"({"library_backup":{"sleep":120,"ignore_sigterm":true,"verbs":["backup"]}})"}) {
    SCOPED_TRACE(steering);
    write(control, steering);
    auto ran = ask(YorvRequest(YorvOp::libraryBackupRun));
    ASSERT_TRUE(ran.ok) << ran.error.value_or("");
    // Waits for the token inside the owner file rather than for the lock folder, so the restart
    // hits a backup that fully holds its lock.
    ASSERT_TRUE(waitForText(lock, "token=", 60, 0)) << "the stand-in backup never took the folder's lock";
    const auto from = logSize();
    restart();
    awaitLog("runtime ready:", from, 180);

    // The next backup runs at once instead of being "busy" for two hours.
    write(control, "{}");
    // A new mark is needed here: on the second round the log already holds the first round's
    // "backup: ok".
    const auto before = logSize();
    auto again = ask(YorvRequest(YorvOp::libraryBackupRun));
    ASSERT_TRUE(again.ok) << again.error.value_or("");
    awaitLog("backup: ", before, 120);
    const std::string after = readAll(world.helperLog()).substr(before);
    // The wait above accepts any outcome, so a backup that was refused or failed shows up here
    // with its log text instead of as a timeout.
    EXPECT_NE(after.find("backup: ok"), std::string::npos) << after;
    // This also prepares the next round, whose wait for the token must not be met by an old lock.
    EXPECT_FALSE(fs::exists(dest + "/.vesk-backup.lock"));
  }
}

// ---------------------------------------------------------------- a postmaster killed with -9

TEST_F(RecoveryE2EPg, APostmasterKilledWithMinusNineLeavesNoSocketBehindOnceRestarted) {
  serve({"pgsql", "runtime", "payload"});
  awaitLog("runtime ready:", 0, 180);
  auto s = status();
  ASSERT_TRUE(s.postgres.pid && s.postgres.port) << yorv::YorvCoder::encode(s);
  // PostgreSQL names its socket after its port. The name is built before the kill, because the
  // restarted server reports another port.
  const std::string socket = ".s.PGSQL." + std::to_string(*s.postgres.port);
  const auto from = logSize();
  // SIGKILL gives the postmaster no chance to remove its socket and lock file, as it would in an
  // orderly shutdown.
  ASSERT_TRUE(signalStarted(static_cast<pid_t>(*s.postgres.pid), SIGKILL));
  // The supervisor starts it again on a new port, and clears what the dead one left.
  awaitLog("and its lock file: the postmaster that made them (pid " + std::to_string(*s.postgres.pid) + ") is gone",
           from, 120);
  const std::string after = readAll(world.helperLog()).substr(from);
  const auto removed = after.find("removed ");
  ASSERT_NE(removed, std::string::npos);
  // The folder of the socket is learned from the log. "removed " has 8 characters, so "removed
  // /a/.s.PGSQL.5000 and its lock file" yields "/a/.s.PGSQL.5000".
  const std::string path = after.substr(removed + 8, after.find(" and its lock file", removed) - removed - 8);
  EXPECT_TRUE(path.ends_with("/" + socket)) << path;
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + ".lock"));
}

// ---------------------------------------------------------------- ingest

TEST_F(RecoveryE2EPg, ASkippedIngestStartsOnRequestAndRetriesSlowlyWhenTheDiskIsFull) {
  serve({"pgsql", "runtime", "payload"});
  awaitLog("runtime ready:", 0, 180);
  auto before = status();
  ASSERT_TRUE(lane(before, YorvRole::ingest));
  EXPECT_EQ(lane(before, YorvRole::ingest)->reason, "waiting for source approval");

  fs::create_directories(world.home() + "/.codex/sessions");
  // Written while the helper runs, so the start request below has to notice the approval without a
  // restart.
  write(world.appHome() + "/approved_sources.json",
        R"({"version":1,"roots":[{"kind":"codex","path":")" + world.home() + R"(/.codex/sessions","enabled":true}]})");
  auto started = ask(YorvRequest(YorvOp::ingestStart));
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  ASSERT_TRUE(started.ingest);
  EXPECT_EQ(started.ingest->health, YorvHealth::ready);
  ASSERT_TRUE(started.ingest->pid);
  const auto pid = *started.ingest->pid;
  EXPECT_TRUE(started.status);
  // The roles file follows on the supervisor's next tick.
  EXPECT_TRUE(waitForText(world.appHome() + "/run/roles.json", "\"running\"", 10, 0));
  auto again = ask(YorvRequest(YorvOp::ingestStart));
  ASSERT_TRUE(again.ingest);
  // The same pid shows that a repeated request returns the running worker and does not start a
  // second one.
  EXPECT_EQ(again.ingest->pid, pid);

  // From now on every worker crashes soon after it is ready, naming the full disk.
  write(world.appHome() + "/run/payload-control.json",
        R"({"ingest_worker.py":{"crash_after":0.3,"crash_line":"OSError: [Errno 28] No space left on device"}})");
  // Killing the healthy worker is the first crash. The control file is already in place, so each
  // replacement reads it and dies 0.3 s after it is ready.
  ASSERT_TRUE(signalStarted(static_cast<pid_t>(pid), SIGKILL));
  // A time for the next try appears once the fast restarts are used up, so this wait passes over
  // the quick crashes before it.
  auto s = awaitStatus(
      [](const yorv::YorvStatus& st) {
        auto l = lane(st, YorvRole::ingest);
        return l && l->nextTry.has_value();
      },
      60);
  auto retrying = lane(s, YorvRole::ingest);
  ASSERT_TRUE(retrying);
  EXPECT_EQ(retrying->health, YorvHealth::failed);
  EXPECT_EQ(retrying->reason, "Reading sessions stopped: the disk is full");
  // A failed ingest lane leaves the library as a whole ready.
  EXPECT_EQ(s.phase, YorvPhase::ready);
  EXPECT_NE(readAll(world.appHome() + "/run/roles.json").find("\"retrying\""), std::string::npos);
  EXPECT_NE(readAll(world.helperLog()).find("fast restart budget spent; slow try 1 in 60s (cause disk_full)"),
            std::string::npos);
}

}  // namespace
