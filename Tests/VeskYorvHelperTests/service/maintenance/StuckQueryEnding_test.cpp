// Ending a stuck statement where the database's answers are faults a real
// server does not give on demand: psql failing or answering nothing, a
// backend that goes only by the last read, the runtime moving on mid-wait,
// and a maintenance log that cannot be written. The real cluster's paths are
// in EndQuery_pg_test.cpp.
#include "YorvJSON.hpp"
#include "YorvNames.hpp"
#include "backup/BackupRuntime.hpp"
#include "service/maintenance/StuckQueryEnding.hpp"
#include "runtime/maintenance/MaintenanceLog.hpp"
#include "service/RuntimeTesting.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <unistd.h>

using procid::ProcessProbe;

using namespace helper;
using namespace yorv;

namespace {

// No process is needed behind this pid, as the rows that carry it are made up here.
constexpr std::int32_t kPid = 4711;
// The fraction .25 is exact in binary, so the value survives being written as text and read back,
// and can be compared for equality.
constexpr double kStart = 1799990000.25;

// Builds one row as the psql seam hands it over: pid, start, age in seconds, role, state, backend
// type, database, query. Seventeen digits keep the start time whole; the stream's default of six
// would print 1.79999e+09, which no longer matches kStart.
std::string row(double backendStart) {
  const char sep = YorvBackendRow::separator;
  std::ostringstream out;
  out.precision(17);
  out << kPid << sep << backendStart << sep << 900 << sep << "vesk" << sep << "active" << sep << "client backend"
      << sep << YorvNames::managedDatabase << sep << "select pg_sleep(3600)\n";
  return out.str();
}

// No server runs here. The psql seam picks a prepared answer by the kind of statement, the call
// count and the fake clock, so a test sets first, terminate, during and after and then calls
// ask(). The clock moves on only when the runtime sleeps, so the wait takes no real time.
struct EndQueryTest : ::testing::Test, testsupport::RuntimeFixture {
  // The runtime's boot clock, moved only by its sleeps.
  double clock = 1000;
  std::shared_ptr<ServiceRuntime> rt;
  StuckQueryEnding* ending = nullptr;
  // The first read's answer, then those of the reads while the wait lasts and
  // after it; nothing stands for no server to ask.
  std::optional<Spawn::Capture> first = Spawn::Capture{0, row(kStart)};
  std::optional<Spawn::Capture> during = Spawn::Capture{0, row(kStart)};
  std::optional<Spawn::Capture> after = Spawn::Capture{0, row(kStart)};
  std::optional<Spawn::Capture> terminate = Spawn::Capture{0, "t\n"};
  // Runs before each read made during the wait is answered, which lets a test change the runtime
  // in the middle of it.
  std::function<void()> onWaitRead;
  // The point on the fake clock that divides the reads answered with during from those answered
  // with after.
  double deadline = 0;
  // Counts the terminate statement as well as the reads. ask() sets it back to 0, as the seam
  // knows the first read by the count 1.
  int calls = 0;

  EndQueryTest() {
    // The clock and sleep are replaced before assemble, so the runtime is built with them.
    auto e = environment();
    e.uptime = [this] { return clock; };
    e.sleep = [this](double seconds) { clock += seconds; };
    rt = ServiceRuntime::assemble(e);
    ending = rt->family<StuckQueryEnding>();
    // With the clock at 1000 the deadline is 1002, which is four sleeps of 0.5 away.
    ending->seams.grace = 2;
    ending->seams.poll = 0.5;
    ending->seams.psql = [this](const std::string& sql, double timeout) -> std::optional<Spawn::Capture> {
      EXPECT_EQ(timeout, 10);
      ++calls;
      // Checked before the clock, so the terminate statement gets its own answer whenever it is
      // sent.
      if (sql.find("pg_terminate_backend") != std::string::npos) return terminate;
      if (calls == 1) return first;
      // At the deadline itself the answer is already after: a read at 1002 counts as the final
      // one, a read at 1001.5 as part of the wait.
      if (clock >= deadline) return after;
      if (onWaitRead) onWaitRead();
      return during;
    };
    // Nothing is started, so the phase is set by hand; in another phase endStuckQuery refuses
    // before it asks the database.
    rt->core().withState([](LockedState& s) { s.phase = YorvPhase::ready; });
  }
  std::expected<YorvEndQuery, std::string> ask(bool confirm = true) {
    calls = 0;
    // Worked out anew on each call, because the clock keeps the time that earlier calls slept.
    deadline = clock + ending->seams.grace;
    return ending->endStuckQuery(YorvEndQueryRequest{kPid, kStart, confirm});
  }
  std::vector<Json> records() { return testsupport::maintenanceRecords(scratch.appHome()); }
};

TEST_F(EndQueryTest, RefusalsComeBeforeAnyQueryOrRecord) {
  // The phase is still ready here, so the refusal can only come from the library mode.
  rt->core().withState([](LockedState& s) { s.libraryMode = YorvLibraryMode::existing; });
  EXPECT_EQ(ask().error(), "This library is attached read-only, so the app never ends a statement in it. Its operator "
                           "runs pg_terminate_backend.");
  // The mode goes back to managed, which leaves the phase as the one reason to refuse.
  rt->core().withState([](LockedState& s) {
    s.libraryMode = YorvLibraryMode::managed;
    s.phase = YorvPhase::starting;
  });
  EXPECT_EQ(ask().error(), "The library is not running. Wait for it to start, then try again.");
  EXPECT_EQ(calls, 0);

  rt->core().withState([](LockedState& s) { s.phase = YorvPhase::ready; });
  first = std::nullopt;
  EXPECT_EQ(ask().error(), "The app could not ask the database about that statement: the database is not running");
  // Success with no output means that no backend matched, which is an answer, unlike the missing
  // result just above.
  first = Spawn::Capture{0, ""};
  auto gone = ask();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->state, YorvEndQuery::State::gone);
  // There is no row to take the start time from, so it is the one in the request, and the query
  // stays unset.
  EXPECT_EQ(gone->backendStart, kStart);
  EXPECT_FALSE(gone->query);
  EXPECT_FALSE(testsupport::exists(MaintenanceLog::path(scratch.appHome())));

  // A log that cannot be written stops the operation before anything is asked.
  first = Spawn::Capture{0, row(kStart)};
  // A directory at the log's path makes opening it as a file fail, whatever rights the test runs
  // with.
  testsupport::makeDirs(MaintenanceLog::path(scratch.appHome()));
  auto unwritten = ask();
  ASSERT_FALSE(unwritten);
  EXPECT_TRUE(unwritten.error().starts_with("The maintenance log could not be written (")) << unwritten.error();
  EXPECT_TRUE(unwritten.error().ends_with("), so nothing was ended. Free some space on this computer, then try again."));
  // Only the first read ran. The terminate statement would have been the second call, so nothing
  // was sent to the backend.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(rt->family<AmcheckScheduleState>()->requested());
}

TEST_F(EndQueryTest, OutcomesAfterTheStartRecord) {
  using State = YorvEndQuery::State;
  // Three kinds of read: the same backend is still there, no backend matches, and psql itself
  // failed, which says nothing about the backend.
  const std::optional<Spawn::Capture> same = Spawn::Capture{0, row(kStart)}, none = Spawn::Capture{0, ""},
                                      failed = Spawn::Capture{1, "psql: error: connection refused"};
  struct Case {
    const char* name;
    std::optional<Spawn::Capture> terminate, during, after;
    bool moveOn;  // the runtime restarts during the wait
    State state;
    const char* result;
    // In this table 0 goes with ended or gone, 1 with an outcome that could not be told, and 3
    // with a wait that was abandoned.
    int exit;
    const char* line;  // a log line expected, or nullptr
    bool endedLine;    // "pid N ended" logged
  };
  // A backend is known by pid and start time together. A row with pid 4711 and a start of kStart +
  // 5 is a new one, so the old one has ended. A failed read during the wait settles nothing and
  // leaves it to the final read. When only that final read finds the backend gone, the state is
  // ended but the line "pid 4711 ended" is not logged.
  const Case cases[] = {
      {"psql fails", Spawn::Capture{2, "ERROR:  permission denied\n"}, same, same, false, State::unknown, "unknown", 1,
       "pg_terminate_backend did not run: ERROR:  permission denied", false},
      {"psql does not run", std::nullopt, same, same, false, State::unknown, "unknown", 1, nullptr, false},
      {"nothing matched", none, same, same, false, State::gone, "gone", 0, nullptr, false},
      {"a new backend on the pid", Spawn::Capture{0, "t\n"}, Spawn::Capture{0, row(kStart + 5)}, same, false,
       State::ended, "ended", 0, "pid 4711 ended", true},
      {"gone only by the final read", Spawn::Capture{0, "t\n"}, same, none, false, State::ended, "ended", 0, nullptr,
       false},
      {"unreadable while waiting, gone at the end", Spawn::Capture{0, "t\n"}, failed, none, false, State::ended,
       "ended", 0, nullptr, false},
      {"the final read fails", Spawn::Capture{0, "t\n"}, same, std::nullopt, false, State::unknown, "unknown", 1,
       "could not tell whether pid 4711 ended: the database is not running \u2014 not restarting", false},
      {"the runtime moves on", Spawn::Capture{0, "t\n"}, same, same, true, State::unknown, "abandoned", 3, nullptr,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(MaintenanceLog::path(scratch.appHome()).c_str());
    // Together with removing the maintenance log, this lets each case see only its own lines and
    // records.
    logged.clear();
    terminate = c.terminate;
    during = c.during;
    after = c.after;
    onWaitRead = nullptr;
    // A changed lifecycle number is how a wait notices that the runtime was stopped or restarted
    // under it.
    if (c.moveOn) onWaitRead = [this] { rt->core().withState([](LockedState& s) { ++s.lifecycle; }); };
    auto answer = ask();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->state, c.state);
    EXPECT_EQ(answer->pid, kPid);
    // Age, role and query come from the first read, which is the same in each case, so they are
    // filled in even when later reads fail.
    EXPECT_EQ(answer->ageSeconds, 900);
    EXPECT_EQ(answer->role, "vesk");
    EXPECT_EQ(answer->query, "select pg_sleep(3600)");
    if (c.moveOn) {
      EXPECT_EQ(answer->text, "The library restarted while the app waited for that statement to end. Reload the "
                              "Library page.");
    }
    // These are the maintenance records; the name hides the fixture's logged, which was cleared
    // above.
    auto logged = records();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0]["phase"], "start");
    EXPECT_EQ(logged[0]["pid"], kPid);
    EXPECT_EQ(logged[0]["age_s"], 900);
    EXPECT_EQ(logged[1]["phase"], "end");
    EXPECT_EQ(logged[1]["result"], c.result);
    EXPECT_EQ(logged[1]["exit"], c.exit);
    EXPECT_FALSE(logged[1].contains("holder"));
    if (c.line) {
      EXPECT_TRUE(saw(c.line)) << lastLine();
    }
    EXPECT_EQ(saw("pid 4711 ended"), c.endedLine);
    EXPECT_TRUE(saw("ending pid 4711 (running 900s as vesk) with pg_terminate_backend"));
    // The index check is asked for in each case here, also when the terminate statement failed or
    // matched nothing. It is reset afterwards so that the next case has to ask for it again.
    EXPECT_TRUE(rt->family<AmcheckScheduleState>()->requested());
    rt->family<AmcheckScheduleState>()->setRequested(false);
  }
}

TEST_F(EndQueryTest, AnAdoptedBackupThatCannotBeProvedIsLeftRunningAndNoLockIsTaken) {
  // A backup an earlier helper started, adopted without a record to prove it.
  auto child = Spawn::run("/bin/sleep", {"30"}, {{"PATH", "/bin"}});
  ASSERT_TRUE(child);
  auto& backup = rt->family<BackupRuntime>()->backupState();
  // The job is set on the runtime's queue, and sync makes sure it is in place before ask() runs.
  rt->core().queue().sync([&] {
    backup.setJob(child->pid, "backup");
    backup.adopted = true;
  });
  // The default answers say the terminate was sent and the backend stayed, so the operation gets
  // as far as the restart, where the backup stands in its way.
  auto answer = ask();
  ASSERT_TRUE(answer) << answer.error();
  // The state here is unknown, while a lock held by another process gives blocked; both are
  // recorded with exit 3 and a holder.
  EXPECT_EQ(answer->state, YorvEndQuery::State::unknown);
  const std::string holder =
      "a backup or restore an earlier helper started, which cannot be proved to be the one it recorded";
  EXPECT_EQ(answer->text, "The statement is still running, and " + holder +
                              " holds the library, so the database was not restarted. Try again when it finishes.");
  EXPECT_EQ(backup.pid(), child->pid);
  EXPECT_TRUE(ProcessProbe::system().running(child->pid));
  auto logged = records();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1]["result"], "unknown");
  EXPECT_EQ(logged[1]["exit"], 3);
  EXPECT_EQ(logged[1]["holder"], holder);
  // The library job lock was never taken.
  auto fd = LibraryJobLock::take(scratch.appHome(), "test");
  EXPECT_TRUE(fd);
  if (fd) ::close(*fd);
  ::kill(child->pid, SIGKILL);
  Spawn::reap(child->pid, 5);
}

TEST_F(EndQueryTest, ARestartQueuedAfterTheRuntimeMovedOnDoesNothing) {
  // The increment hands back the old number: if lifecycle was 4, asked is 4 and the runtime is now
  // at 5, as if it had moved on after the restart was queued.
  const auto asked = rt->core().withState([](LockedState& s) { return s.lifecycle++; });
  const pid_t before = rt->core().pid(YorvRole::postgres);
  // Runs on the queue, and sync waits for it, so the checks below see its full effect. The 7 only
  // has to turn up in the log line.
  rt->core().queue().sync([&] { ending->restartForStuckQueryLocked(7, asked); });
  EXPECT_TRUE(saw("not restarting for pid 7: the runtime stopped or moved on"));
  EXPECT_EQ(rt->phase(), YorvPhase::ready);
  EXPECT_EQ(rt->core().pid(YorvRole::postgres), before);
}

}  // namespace
