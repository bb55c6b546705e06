/*
 * Checks the fixed plan of services, the sentences shown to users and the basic rules of the
 * runtime core. The plan and sentence tests are mostly tables: each row gives an input and the
 * exact result, and the failing row is named or shown by its text. The core tests build a real
 * runtime and look at its locked state, restart counts, ready lanes and saved library state. The
 * last two are death tests, for calls that must end the process instead of hanging it.
 */
#include "service/RuntimeTesting.hpp"
#include "support/RoleNames.hpp"
#include "runtime/ServicePlan.hpp"
#include "service/SuperuserQueries.hpp"

#include <gtest/gtest.h>

using namespace helper;
using namespace yorv;

namespace {

// Reduces the specs to their roles and keeps their order, so a comparison catches a wrong order as
// well as a missing role.
std::vector<YorvRole> roles(const std::vector<ServiceSpec>& specs) {
  std::vector<YorvRole> out;
  for (auto& s : specs) out.push_back(s.role);
  return out;
}

constexpr auto M = YorvLibraryMode::managed;
constexpr auto E = YorvLibraryMode::existing;

TEST(ServicePlanTest, ActiveFromAndChainFollowThePlan) {
  struct Row {
    const char* what;
    std::vector<ServiceSpec> got;
    std::vector<YorvRole> want;
  };
  // A role that the mode does not run gives an empty list, not an error. Starting from a role
  // takes it and the active ones after it: from ingest, managed gives ingest, web and derive. A
  // chain is what goes down together: for postgres that is all four, for any other role just
  // itself.
  const Row rows[] = {
      {"active managed", Plan::active(M), {pg, in, web, dv}},
      {"active existing", Plan::active(E), {web}},
      {"from ingest, existing", Plan::from(in, E), {}},
      {"from ingest, managed", Plan::from(in, M), {in, web, dv}},
      {"chain postgres, managed", Plan::chain(pg, M), {pg, in, web, dv}},
      {"chain postgres, existing", Plan::chain(pg, E), {}},
      {"chain ingest, managed", Plan::chain(in, M), {in}},
      {"chain web, managed", Plan::chain(web, M), {web}},
      {"chain web, existing", Plan::chain(web, E), {web}},
      {"chain derive, managed", Plan::chain(dv, M), {dv}},
  };
  for (const auto& r : rows) EXPECT_EQ(roles(r.got), r.want) << r.what;

  const auto& postgres = Plan::spec(pg);
  // PostgreSQL takes SIGINT as a fast shutdown: it ends open sessions and still closes its files
  // properly. Another signal would change how the database stops.
  EXPECT_EQ(postgres.stopSignal, SIGINT);
  EXPECT_EQ(postgres.startDeadline, 60);
  EXPECT_EQ(postgres.stopGrace, 20);
  EXPECT_EQ(Plan::spec(web).startDeadline, 45);
  EXPECT_EQ(Plan::spec(dv).kind, ServiceKind::scheduled);
}

TEST(ServicePlanTest, TheRoleOrderCheckCatchesALostOrReorderedRole) {
  EXPECT_TRUE(Plan::coversEveryRole());
  // A copy, so changing the order here leaves the real plan untouched.
  auto reordered = Plan::services();
  std::swap(reordered[1], reordered[2]);
  EXPECT_FALSE(Plan::coversEveryRole(reordered));
  auto lost = Plan::services();
  // The remaining roles are still in the right order, so the check has to notice the missing one
  // at the end as well as compare positions.
  lost.pop_back();
  EXPECT_FALSE(Plan::coversEveryRole(lost));
}

TEST(ServicePlanTest, WaitOutcomeSentences) {
  const std::string log = "/home/a/logs/web.log";
  struct Row {
    WaitOutcome outcome;
    YorvRole role;
    double deadline;
    std::string want;
  };
  // The deadline is cut to whole seconds and not rounded: 59.9 is shown as 59s. Even a ready
  // outcome has a sentence, so asking for the error in that case still gives readable text. The
  // log path appears where a process exited or did not answer in time, not for an abandoned or
  // unusable start.
  const Row rows[] = {
      {WaitOutcome::ready(), web, 45, "web reported ready \u2014 this is not an error"},
      {WaitOutcome::exited(), in, 60, "ingest exited before it answered \u2014 see " + log},
      {WaitOutcome::timedOut(), web, 45.0, "web did not answer within 45s \u2014 see " + log},
      {WaitOutcome::timedOut(), pg, 59.9, "postgres did not answer within 59s \u2014 see " + log},
      {WaitOutcome::abandoned(), pg, 60, "postgres start abandoned: a shutdown was requested"},
      {WaitOutcome::unusable("no port"), web, 45, "web is running but cannot serve: no port"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.outcome.error(r.role, r.deadline, log).message, r.want);
}

TEST(ServicePlanTest, RoleAuthVerdicts) {
  // An empty want means that the login was proven and there is nothing to report.
  struct Row {
    std::int32_t status;
    std::string output;
    std::optional<std::string> want;
  };
  // Status 0 is not enough: the output, trimmed of blanks, must be exactly 1. For a positive
  // status the message is the psql error line, so the NOTICE after it is dropped. Negative
  // statuses stand for a check that did not run to its end, each with its own opening words,
  // except -3, whose text is passed on as it is. Empty output becomes "psql said nothing", so no
  // sentence ends in a blank.
  const Row rows[] = {
      {0, "1\n", std::nullopt},
      {0, "  1  \n\n", std::nullopt},
      {0, "2\n", "the login succeeded but the read did not answer (2)"},
      {0, "", "the login succeeded but the read did not answer (psql said nothing)"},
      {2,
       "psql: error: connection to server failed: FATAL:  password authentication failed for user \"vesk\"\n",
       "psql: error: connection to server failed: FATAL:  password authentication failed for user \"vesk\""},
      {3, "ERROR:  relation missing\nNOTICE:  afterwards\n", "ERROR:  relation missing"},
      {2, "", "psql said nothing"},
      {-2, "slow\n", "the check did not finish in time: slow"},
      {-4, "", "the check did not answer: psql said nothing"},
      {-1, "no such file\n", "the check could not be started: no such file"},
      {-3, "the app's own psql is no longer at /x", "the app's own psql is no longer at /x"},
  };
  for (const auto& r : rows) EXPECT_EQ(RoleAuth::verdict(r.status, r.output), r.want) << r.output;
  EXPECT_NE(RoleAuth::recovery().find("run/role.pw inside the app\u2019s library folder"), std::string::npos);
}

TEST(ServicePlanTest, RecoveryDetails) {
  EXPECT_EQ(Recovery::diedDetail(web, "/l/web.log"),
            "The web process exited. The supervisor will restart it up to 2 times; its log is at /l/web.log.");
  EXPECT_EQ(Recovery::startFailedDetail(pg, "/l/postgres.log"),
            "The postgres process did not start. Its log is at /l/postgres.log.");
  // The count comes from the caller. With 2 restarts allowed, as the first sentence says, the
  // third crash is the one that ends the attempts.
  EXPECT_EQ(Recovery::exhaustedDetail(in, 3, "/l/ingest.log"),
            "The ingest process crashed 3 times in a row, so the app stopped restarting it rather than looping. Its "
            "log is at /l/ingest.log.");
}

// Unlike the plain tests above, these need a runtime and a scratch home, which come from the
// second base.
struct CoreTest : ::testing::Test, testsupport::RuntimeFixture {
  // A death test's copy runs the test again from the start, scratch home
  // included, and ends without its destructors: it removes its home itself
  // before the statement that ends it.
  void leaveNothingBehind() { testsupport::removeTree(scratch.home()); }
};

TEST_F(CoreTest, AFreshRuntimeIsIdleWithUntouchedLanes) {
  auto rt = make();
  auto& core = rt->core();
  // The checks run inside the lock and read the state directly. The ASSERT leaves just this
  // lambda, and the test goes on after it.
  core.withState([](LockedState& s) {
    EXPECT_EQ(s.phase, YorvPhase::idle);
    ASSERT_EQ(s.lanes.size(), 4u);
    for (auto& [role, lane] : s.lanes) {
      EXPECT_EQ(lane.health, YorvHealth::unknown);
      EXPECT_EQ(lane.reason, "not started");
      // A lane that was never touched carries no zeros: each of these fields has to be absent, so
      // that "not known" and 0 stay different.
      EXPECT_FALSE(lane.pid || lane.port || lane.recovery || lane.detail || lane.restarts || lane.nextTry);
    }
    EXPECT_EQ(s.libraryMode, YorvLibraryMode::managed);
    EXPECT_EQ(s.libraryState, YorvLibraryState::uninitialized());
    EXPECT_EQ(s.startID.size(), 36u);
  });
  EXPECT_EQ(core.logPath(web), scratch.appHome() + "/logs/web.log");
}

TEST_F(CoreTest, RestartWindowAndCounts) {
  auto rt = make();
  auto& core = rt->core();
  EXPECT_EQ(core.restarts(in), std::nullopt) << "a role that never died has no count, not 0";
  // Times are passed in by the caller, so the window is tested without waiting.
  const double t = 5000;
  EXPECT_EQ(core.recordRestart(in, t - 121), 1);
  EXPECT_EQ(core.recordRestart(in, t - 120), 2);
  // The window reaches back to t - 150 here, so both earlier deaths count and this one makes 3.
  // The next call moves its start to t - 120: one death falls out, one is added, and the count
  // stays 3.
  EXPECT_EQ(core.recordRestart(in, t - 30), 3);
  // The death 121 s before is dropped; the one exactly 120 s before stays.
  EXPECT_EQ(core.recordRestart(in, t), 3);
  EXPECT_EQ(core.restarts(in), 3);
  EXPECT_EQ(core.restarts(web), std::nullopt);
}

TEST_F(CoreTest, ReadyLanes) {
  auto rt = make();
  auto& core = rt->core();
  // Managed: postgres waits for its pgvector check, with pid and port 0 when
  // none is recorded rather than left out.
  auto waiting = core.readyLane(pg);
  EXPECT_EQ(waiting.health, YorvHealth::unknown);
  EXPECT_EQ(waiting.reason, "the database is up, and pgvector has not been checked on it yet");
  EXPECT_TRUE(waiting.recovery && waiting.recovery->starts_with("Nothing is wrong yet and nothing needs doing"));
  EXPECT_EQ(waiting.pid, 0);
  EXPECT_EQ(waiting.port, 0);
  // A version that is present but empty must not pass for a finished check.
  core.withState([](LockedState& s) { s.pgvectorVersionSeen = ""; });
  EXPECT_EQ(core.readyLane(pg).health, YorvHealth::unknown) << "empty is not a version";

  core.withState([](LockedState& s) { s.pgvectorVersionSeen = "0.8.0"; });
  // The pid, port and restart are recorded apart from the lane; readyLane() gathers them into the
  // one it returns.
  core.setPID(pg, 77);
  core.setPort(pg, 5999);
  (void)core.recordRestart(pg, 10);
  auto proven = core.readyLane(pg);
  EXPECT_EQ(proven.health, YorvHealth::ready);
  // A ready lane carries no text left over from the waiting state, since a reader would take it
  // for a problem.
  EXPECT_FALSE(proven.reason || proven.recovery || proven.detail || proven.nextTry);
  EXPECT_EQ(proven.pid, 77);
  EXPECT_EQ(proven.port, 5999);
  EXPECT_EQ(proven.restarts, 1);

  // Existing mode: ready at once.
  core.withState([](LockedState& s) {
    s.libraryMode = YorvLibraryMode::existing;
    s.pgvectorVersionSeen = "unknown";
  });
  EXPECT_EQ(core.readyLane(pg).health, YorvHealth::ready);
  EXPECT_EQ(core.readyLane(web).health, YorvHealth::ready);
}

TEST_F(CoreTest, ALibraryStateAlreadyHeldWritesNothing) {
  auto rt = make();
  const std::string file = scratch.appHome() + "/library.json";
  // A fresh runtime already holds this state, so setting it again must not create the file.
  rt->core().setLibraryState(YorvLibraryState::uninitialized());
  EXPECT_FALSE(testsupport::exists(file));
  rt->core().setLibraryState(YorvLibraryState::ready(3));
  // Searching with the quotes matches the whole JSON string and not a longer word that contains
  // it.
  EXPECT_NE(testsupport::readFile(file).find("\"ready\""), std::string::npos);
}

TEST_F(CoreTest, TheStateLockTakenTwiceOnOneThreadEndsTheProcess) {
  // The threadsafe style starts the test program anew for the child. A plain fork copies just the
  // calling thread, which is unreliable for a runtime that works with other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto rt = make();
  // phase() takes the state lock itself, so calling it inside withState() asks for the lock twice
  // on one thread. Ending with a clear message is the rule here, because waiting for itself would
  // never end.
  EXPECT_DEATH(
      {
        leaveNothingBehind();
        rt->core().withState([&](LockedState&) { (void)rt->core().phase(); });
      },
      "state lock was asked for again by the thread that holds it");
}

TEST_F(CoreTest, AStopAskedForFromTheRuntimeQueueEndsTheProcessNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto rt = make();
  // The call to sync() puts stop() on the runtime's own queue, where it must not be called. The
  // text expected in the output is the queue's name, so that the message tells a maintainer which
  // queue it was.
  EXPECT_DEATH(
      {
        leaveNothingBehind();
        rt->core().queue().sync([&] { rt->stop(); });
      },
      "net.ombrel.vesk.yorv.runtime");
}

}  // namespace
