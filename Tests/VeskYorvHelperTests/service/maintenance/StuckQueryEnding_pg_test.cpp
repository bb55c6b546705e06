// Ending a stuck statement on a managed library the runtime brought to ready
// in process against a real cluster, with a pg_sleep backend standing for the
// stuck statement and the age threshold and waits shortened: the preview, the
// end, the restart of a statement that stays, and a lock held elsewhere.
#include "YorvJSON.hpp"
#include "YorvNames.hpp"
#include "core/AppHome.hpp"
#include "service/maintenance/StuckQueryEnding.hpp"
#include "runtime/maintenance/MaintenanceLog.hpp"
#include "service/ManagedRuntimePg.hpp"
#include "service/DeathHandling.hpp"
#include "service/SuperuserQueries.hpp"

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace helper;
using namespace yorv;

namespace {

// The client runs this text, and sleeper() looks for a row whose whole query equals it. The lookup
// statement only contains the text as a quoted literal, so it does not match itself.
constexpr const char* kSleep = "select pg_sleep(3600)";

// Each test calls start(), then sleeper() for a request naming one backend by pid and start time,
// and hands that request to endStuckQuery. The server, the clients and the job lock are real. Only
// the timing seams and, where a test calls terminateAnswersTrue(), the answer to the terminate
// statement are replaced.
struct EndQueryPg : testsupport::ManagedRuntimePg {
  std::shared_ptr<ServiceRuntime> rt;
  StuckQueryEnding* ending = nullptr;
  std::vector<pid_t> clients;

  void start() {
    rt = runtime();
    auto started = rt->start();
    ASSERT_TRUE(started) << started.error();
    ending = rt->family<StuckQueryEnding>();
    ASSERT_NE(ending, nullptr);
    // These values tie in with others in the fixture: the 2.2 s sleep in sleeper() must stay above
    // this threshold of 1 s, and the grace of 2 s is the "2s" in the log line the restart test
    // waits for.
    ending->seams.afterSeconds = 1;
    ending->seams.grace = 2;
    ending->seams.poll = 0.1;
  }
  void TearDown() override {
    // The clients are children of the test process, so each one is reaped after the kill. One
    // whose backend was ended may have exited by itself already, which is why the result of the
    // kill is not looked at.
    for (pid_t p : clients) {
      ::kill(p, SIGKILL);
      Spawn::reap(p, 5);
    }
    // rt is still null when a test ends before start() has set it.
    if (rt) rt->stop();
  }

  // The port is read from the runtime on each call, so a psql run after a restart asks for the
  // port in use then. -X keeps a personal psqlrc from changing the output, and a directory given
  // to -h makes psql use the Unix socket there.
  std::vector<std::string> superuserArgs() {
    auto socket = AppHome::pgSocketDirectory();
    EXPECT_TRUE(socket);
    return {"-X", "-h", socket.value_or(""), "-p", std::to_string(rt->core().port(YorvRole::postgres)), "-U",
            YorvNames::managedSuperuser, "-d", YorvNames::managedDatabase};
  }
  std::string psql(const std::string& sql) {
    auto args = superuserArgs();
    // Unaligned, rows-only output leaves a bare value and a newline, such as "0\n", which
    // backendGone compares as a whole.
    for (const char* a : {"-A", "-t", "-c"}) args.emplace_back(a);
    args.push_back(sql);
    return pgtest::runProgram(resources + "/pgsql/bin/psql", args).output;
  }
  // A client whose statement sleeps for an hour, and its backend (pid, start),
  // once that statement has run longer than the threshold.
  YorvEndQueryRequest sleeper() {
    // Call this once in a test: with two sleepers the lookup returns two rows, and sscanf reads
    // whichever comes first.
    auto args = superuserArgs();
    args.emplace_back("-c");
    args.emplace_back(kSleep);
    auto child = Spawn::run(resources + "/pgsql/bin/psql", args, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_TRUE(child);
    if (child) clients.push_back(child->pid);
    YorvEndQueryRequest request;
    // At most 200 tries with 50 ms between them, so about 10 s plus the time the psql runs take. A
    // pid of 0 means not found yet.
    for (int i = 0; i < 200 && request.pid == 0; ++i) {
      // The start time goes with the pid because the system can give a pid to a later process. The
      // float8 cast yields a plain number that %lf can read.
      const std::string row = psql(std::string("select pid || ' ' || extract(epoch from backend_start)::float8 from "
                                               "pg_stat_activity where query = '") +
                                   kSleep + "'");
      // Both fields must parse. Empty output matches nothing, and a row cut after the pid would
      // leave a pid without its start time, so the pid goes back to 0 and the loop tries again.
      if (std::sscanf(row.c_str(), "%d %lf", &request.pid, &request.backendStart) != 2) request.pid = 0;
      if (request.pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GT(request.pid, 0);
    // The statement has to be older than the 1 s threshold before the request is used, and this
    // also makes the logged age_s at least 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    return request;
  }
  // The index check is asked for: the request is still waiting, or a tick
  // has already started the check and taken it.
  bool checkAskedFor(AmcheckScheduleState& amcheck) {
    return amcheck.requested() || sawPrefix("index check started (asked for after a stuck statement): pid ");
  }
  bool backendGone(std::int32_t pid) {
    return psql("select count(*) from pg_stat_activity where pid = " + std::to_string(pid)) == "0\n";
  }
  std::vector<Json> records() { return testsupport::maintenanceRecords(scratch.appHome()); }
  // Polls 20 times for each second given, so 10 means 200 tries, and the time done() itself takes
  // comes on top. The last call after the loop catches a change during the final sleep.
  template <class F>
  bool eventually(F&& done, double seconds = 60) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }
  // The terminate statement answered "t" without running: the backend stays.
  void terminateAnswersTrue() {
    // Needs start() first, since it writes through ending. Only the terminate statement is faked,
    // by its text; the other statements go to the real server, so the reads during the wait keep
    // finding the living backend until the grace runs out.
    ending->seams.psql = [this](const std::string& sql, double timeout) -> std::optional<Spawn::Capture> {
      if (sql.find("pg_terminate_backend") != std::string::npos) return Spawn::Capture{0, "t\n"};
      return rt->family<SuperuserQueries>()->superuserPsql(sql, timeout);
    };
  }
};

TEST_F(EndQueryPg, APreviewWritesNothingAndAConfirmEndsTheStatement) {
  start();
  auto& amcheck = *rt->family<AmcheckScheduleState>();
  auto request = sleeper();

  // confirm has not been set yet, and that alone makes this call a preview.
  auto preview = ending->endStuckQuery(request);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->state, YorvEndQuery::State::preview);
  EXPECT_EQ(preview->pid, request.pid);
  EXPECT_EQ(preview->query, kSleep);
  EXPECT_EQ(preview->role, YorvNames::managedSuperuser);
  EXPECT_TRUE(preview->text.starts_with("End process " + std::to_string(request.pid) + ", which has been running for"))
      << preview->text;
  EXPECT_FALSE(testsupport::exists(MaintenanceLog::path(scratch.appHome())));
  EXPECT_FALSE(amcheck.requested());

  // The same request goes back with only confirm changed, so the statement ended is the one that
  // was previewed.
  request.confirm = true;
  auto ended = ending->endStuckQuery(request);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->state, YorvEndQuery::State::ended);
  EXPECT_EQ(ended->text, "Ended.");
  EXPECT_EQ(ended->query, kSleep);
  EXPECT_TRUE(backendGone(request.pid));
  EXPECT_TRUE(checkAskedFor(amcheck));
  EXPECT_TRUE(sawPrefix("ending pid " + std::to_string(request.pid) + " (running "));
  EXPECT_TRUE(saw("pid " + std::to_string(request.pid) + " ended"));

  auto logged = records();
  // A fatal check, because entries 0 and 1 are indexed below.
  ASSERT_EQ(logged.size(), 2u) << testsupport::readFile(MaintenanceLog::path(scratch.appHome()));
  EXPECT_EQ(logged[0]["phase"], "start");
  EXPECT_EQ(logged[0]["action"], "end-query");
  EXPECT_EQ(logged[0]["pid"], request.pid);
  // The start time has been through text and back, so it is compared to within a millisecond.
  EXPECT_NEAR(logged[0]["backend_start"].get<double>(), request.backendStart, 0.001);
  EXPECT_GE(logged[0]["age_s"].get<std::int64_t>(), 1);
  EXPECT_EQ(logged[1]["phase"], "end");
  EXPECT_EQ(logged[1]["result"], "ended");
  EXPECT_EQ(logged[1]["exit"], 0);
  EXPECT_FALSE(logged[1].contains("holder"));

  // A backend that is already gone is answered from the first read.
  auto again = ending->endStuckQuery(request);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->state, YorvEndQuery::State::gone);
  // Still two: the answer "gone" adds no record, even to a confirmed request.
  EXPECT_EQ(records().size(), 2u);
}

TEST_F(EndQueryPg, AStatementThatStaysRestartsPostgresThroughDeathHandling) {
  start();
  terminateAnswersTrue();
  auto request = sleeper();
  request.confirm = true;
  // Taken before the call, so that a different pid afterwards proves a new server was started.
  const pid_t postmaster = rt->core().pid(YorvRole::postgres);

  // The answer says a restart is under way, not that it is done, so what follows is polled.
  auto answer = ending->endStuckQuery(request);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->state, YorvEndQuery::State::restarting);
  EXPECT_EQ(answer->text, "Restarting the database.");
  const std::string pid = std::to_string(request.pid);
  EXPECT_TRUE(eventually([&] { return saw("pid " + pid + " ignored pg_terminate_backend for 2s \u2014 restarting the "
                                          "managed PostgreSQL through the supervisor"); }));
  EXPECT_TRUE(eventually([&] { return saw(DeathHandling::restartLine(YorvRole::postgres, 0, 1, 1)); }));
  EXPECT_FALSE(saw("pid " + pid + " ended"));
  // Fatal, since the phase, pid and backend checks below only mean something once the new server
  // is up; backendGone asks that server.
  ASSERT_TRUE(eventually([&] { return sawPrefix("postgres restarted: pid"); }));
  EXPECT_EQ(rt->phase(), YorvPhase::ready);
  EXPECT_NE(rt->core().pid(YorvRole::postgres), postmaster);
  EXPECT_TRUE(backendGone(request.pid));
  // The lock is let go once the restart returned.
  EXPECT_TRUE(eventually([&] {
    // A successful take proves the lock is free. The descriptor is closed at once so that this
    // probe does not keep the lock itself.
    auto fd = LibraryJobLock::take(scratch.appHome(), "test");
    if (fd) ::close(*fd);
    return fd.has_value();
  }, 10));
  auto logged = records();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1]["result"], "restarting");
  EXPECT_EQ(logged[1]["exit"], 0);
}

TEST_F(EndQueryPg, ALockHeldElsewhereBlocksTheRestartAndReArmsTheIndexCheck) {
  start();
  terminateAnswersTrue();
  auto request = sleeper();
  request.confirm = true;
  auto& amcheck = *rt->family<AmcheckScheduleState>();

  // Another process holds the library job lock.
  const std::string lockPath = LibraryJobLock::path(scratch.appHome());
  // The holder's name in the answer comes from this text, not from the process that has the lock:
  // the child forked below has another pid, yet the answer says "library setup (pid 42)".
  testsupport::writeFile(lockPath, R"({"holder":"library setup","pid":42})");
  // The pipe holds the test back until the child has the lock; without it, endStuckQuery could run
  // first and find the lock free.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // An flock belongs to the open file description, so the child opens the file itself. The lock
    // is then the child's own and goes away when it is killed. The child leaves by _exit, never
    // returning into the test or its teardown.
    int fd = ::open(lockPath.c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);

  // Moves the wall clock on, so an arming time left from start() would be 500 behind wallNow and
  // fail the armedAt check below.
  wallNow += 500;
  const pid_t postmaster = rt->core().pid(YorvRole::postgres);
  // The holder is killed only after this returns, as the lock has to be held for the whole call.
  auto answer = ending->endStuckQuery(request);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->state, YorvEndQuery::State::blocked);
  EXPECT_EQ(answer->text, "The statement is still running, and library setup (pid 42) holds the library, so the "
                          "database was not restarted. Try again when it finishes.");
  EXPECT_TRUE(checkAskedFor(amcheck));
  std::optional<double> armedAt;
  // Read on the runtime's queue, so that it cannot overlap work running there; sync returns once
  // the value is copied.
  rt->core().queue().sync([&] { armedAt = amcheck.armedAt; });
  EXPECT_EQ(armedAt, wallNow);  // disarmed with the jobs, then armed again
  EXPECT_EQ(rt->core().pid(YorvRole::postgres), postmaster);
  EXPECT_EQ(rt->phase(), YorvPhase::ready);
  // The terminate was faked and no restart followed, so the sleeping backend must still be there.
  EXPECT_FALSE(backendGone(request.pid));

  auto logged = records();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1]["result"], "blocked");
  EXPECT_EQ(logged[1]["exit"], 3);
  EXPECT_EQ(logged[1]["holder"], "library setup (pid 42)");
}

}  // namespace
