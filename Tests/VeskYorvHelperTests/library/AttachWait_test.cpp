// The existing installation's attach wait and watch, on an injected clock with
// the retry timer's handler fired by hand and the database's answers scripted.
#include "library/AttachWait.hpp"

#include "YorvAttachWait.hpp"
#include "service/RuntimeTesting.hpp"

#include <gtest/gtest.h>

using helper::AttachWait;
using helper::LockedState;
using helper::RuntimeCore;
using helper::ServiceRuntime;
using helper::YorvRefusal;
using yorv::YorvHealth;
using yorv::YorvLane;
using yorv::YorvPhase;
using yorv::YorvRole;

namespace {

// The installation the fixture records as attached. Watch answers are matched against this
// connection, so a test that edits the recorded copy makes answers about kPG stale.
const yorv::YorvPostgresConnection kPG{"db.example", 5432, "vesk", "reader"};
// The form in which log lines and lane details name kPG: user@host:port/database. It is written
// out by hand, so it must change together with kPG.
const std::string kAddr = "reader@db.example:5432/vesk";

// A refusal that may clear by itself, marked by the true flag. The last two strings become the
// postgres lane's reason and recovery, while the first goes into the log line and the lane's
// detail.
YorvRefusal waitable(std::string reason = "nothing answers at db.example:5432") {
  return {std::move(reason), "Start that database.", true, std::string("The library is not answering"),
          std::string("Start it.")};
}
// A refusal that the watch does not count as a miss. It carries no separate lane wording, so the
// lane shows this reason and recovery directly.
YorvRefusal badAddress() { return YorvRefusal::plain("no such host db.example", "Check the recorded host."); }

// Assembles a real runtime around two replaced hooks, so a start or a supervisor disarm is only
// recorded. Tests call the Locked methods through the runtime queue and then read the state, the
// log lines and the armed timer.
struct AttachTest : ::testing::Test, testsupport::RuntimeFixture {
  // Uptime in seconds, moved only by a test or by the injected sleep. It is separate from wallNow,
  // which the wait record's timestamps follow.
  double clock = 500;
  std::shared_ptr<ServiceRuntime> rt;
  AttachWait* attach = nullptr;
  // One entry per requested start: whether it was a retry, and the lifecycle it was asked for.
  std::vector<std::pair<bool, std::uint64_t>> starts;
  int disarmed = 0;

  AttachTest() {
    auto e = environment();
    e.uptime = [this] { return clock; };
    e.sleep = [this](double s) { clock += s; };
    rt = ServiceRuntime::assemble(e);
    attach = rt->family<AttachWait>();
    attach->startLocked = [this](bool retrying, std::uint64_t asked) { starts.emplace_back(retrying, asked); };
    attach->disarmSupervisor = [this] { ++disarmed; };
    // The state of a runtime whose library is an existing installation. Without the resolution's
    // connection, a watch answer would have no recorded address to match.
    core().withState([](LockedState& s) {
      s.libraryMode = yorv::YorvLibraryMode::existing;
      yorv::YorvLibraryResolution r;
      r.mode = yorv::YorvLibraryMode::existing;
      r.connection = kPG;
      r.corpusRoot = "/corpus";
      s.libraryResolution = r;
    });
  }
  RuntimeCore& core() { return rt->core(); }
  // A stop moves this number, so a test that needs an outdated value must save it before the stop.
  std::uint64_t lifecycle() { return core().withState([](LockedState& s) { return s.lifecycle; }); }
  // Returns a copy, so a value held by a test does not follow later changes to the state.
  std::optional<yorv::YorvAttachWait> wait() { return core().withState([](LockedState& s) { return s.attachWait; }); }
  YorvLane lane(YorvRole role) { return core().withState([&](LockedState& s) { return s.lanes[role]; }); }
  // Stands for one failed attach check. It passes the current lifecycle, so only a pending stop
  // can turn it away; passing no connection tests the unnamed address.
  void enter(const YorvRefusal& r, std::optional<yorv::YorvPostgresConnection> c = kPG) {
    core().queue().sync([&] { attach->enterAttachWaitLocked(r, c, lifecycle()); });
  }
  // Blocks until the work has run, so the lines after it can assert on its effects at once.
  void onQueue(const std::function<void()>& work) { core().queue().sync(work); }
};

// The delay doubles from 2 seconds and is capped at 30: check 4 waits 16, and check 5 would wait
// 32 but gets 30. The first check has its own log wording, and later ones give their number and
// delay.
TEST_F(AttachTest, ChecksOneToSixBackOffAndLogEachCheck) {
  struct Row {
    double delay;
    std::string line;
  };
  const std::vector<Row> rows = {
      {2, "waiting for " + kAddr + ": nothing answers at db.example:5432 \u2014 checking again with backoff up to 30s"},
      {4, "check 2 of " + kAddr + ": still no answer; next in 4s"},
      {8, "check 3 of " + kAddr + ": still no answer; next in 8s"},
      {16, "check 4 of " + kAddr + ": still no answer; next in 16s"},
      {30, "check 5 of " + kAddr + ": still no answer; next in 30s"},
      {30, "check 6 of " + kAddr + ": still no answer; next in 30s"},
  };
  // Kept because since must stay at the first failure while lastCheck moves on with each pass.
  const double firstWall = wallNow;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i + 1);
    enter(waitable());
    auto w = wait();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->checks, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(w->address, kAddr);
    EXPECT_DOUBLE_EQ(w->since.unix(), firstWall);
    EXPECT_DOUBLE_EQ(w->lastCheck.unix(), wallNow);
    EXPECT_DOUBLE_EQ(w->nextCheck.unix() - w->lastCheck.unix(), rows[i].delay);
    // The third pass, with i = 2, has waited 14 seconds, since 7 seconds go by after each check.
    EXPECT_DOUBLE_EQ(*w->waitedSeconds, 7.0 * static_cast<double>(i));
    EXPECT_EQ(lastLine(), rows[i].line);
    EXPECT_EQ(attach->retry().armedDelay(), rows[i].delay);
    clock += 7;
    wallNow += 7;
  }
  // However many checks fail, the wait is still a start in progress, and the postgres lane is
  // unknown.
  EXPECT_EQ(core().phase(), YorvPhase::starting);
  EXPECT_EQ(lane(YorvRole::postgres).health, YorvHealth::unknown);
  EXPECT_EQ(lane(YorvRole::postgres).reason, "The library is not answering");
  EXPECT_EQ(lane(YorvRole::postgres).recovery, "Start it.");
  EXPECT_EQ(lane(YorvRole::postgres).detail,
            "waiting for PostgreSQL at " + kAddr + " to answer. nothing answers at db.example:5432");
  EXPECT_EQ(lane(YorvRole::web).detail, "not started: waiting for PostgreSQL at " + kAddr + " to answer");

  // Another address starts a new record; no connection is "the recorded database".
  enter(badAddress(), std::nullopt);
  // The count falls from 6 back to 1, and since moves to the present, 42 seconds after the first
  // record began.
  EXPECT_EQ(wait()->checks, 1);
  EXPECT_EQ(wait()->address, "the recorded database");
  EXPECT_DOUBLE_EQ(wait()->since.unix(), wallNow);
  EXPECT_EQ(lane(YorvRole::postgres).reason, "no such host db.example");
  EXPECT_EQ(lane(YorvRole::postgres).recovery, "Check the recorded host.");

  // The logged count covers the current record only, so the six checks of the earlier address are
  // not in it.
  onQueue([&] { attach->clearAttachWait(); });
  EXPECT_EQ(lastLine(), "stopped waiting for the recorded database after 1 check(s)");
  const auto count = lines().size();
  onQueue([&] { attach->clearAttachWait(); });
  EXPECT_EQ(lines().size(), count);  // nothing to clear, nothing logged
}

// Covers the two guards on a wait: a pending stop keeps it from being entered, and a changed
// lifecycle makes a timer that is already armed harmless.
TEST_F(AttachTest, AStopFirstOrAStaleTimerStartsNothing) {
  core().beginStopRequest();
  enter(waitable());
  EXPECT_FALSE(wait());
  EXPECT_FALSE(attach->retry().armed());
  EXPECT_EQ(lastLine(), "not entering the wait for " + kAddr + ": a stop or an update arrived first");
  core().endStopRequest();

  enter(waitable());
  // The lifecycle the timer was armed for. It is kept so that the same number can be used again
  // once a stop has made it old.
  const std::uint64_t asked = *attach->retry().armedFor();
  // The timer fires as the handler it is: the wait is current, so the start runs again.
  onQueue([&] { attach->attachRetryFired(asked); });
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], std::pair(true, asked));

  // A stop moved the lifecycle: the old timer does nothing, and arming for
  // the stale lifecycle still cancels the timer that was there.
  enter(waitable());
  // Without an armed timer here, the later check that it was cancelled would prove nothing.
  ASSERT_TRUE(attach->retry().armed());
  core().beginStopRequest();
  core().endStopRequest();
  onQueue([&] { attach->armAttachRetryLocked(5, asked); });
  EXPECT_FALSE(attach->retry().armed());
  onQueue([&] { attach->attachRetryFired(asked); });
  EXPECT_EQ(starts.size(), 1u);
}

// Starts where a finished attach leaves off, with the phase ready and the postgres lane green, and
// hands answers straight to the watch instead of asking a database.
struct WatchTest : AttachTest {
  std::uint64_t asked = 0;
  WatchTest() {
    core().setPhase(YorvPhase::ready);
    core().setLane(YorvRole::postgres, RuntimeCore::plainLane(YorvHealth::ready, AttachWait::attachedReason));
    asked = lifecycle();
  }
  // An empty result means the database answered, and an unexpected one carries the refusal. The
  // lifecycle defaults to the one saved at construction, so an answer is current unless a test
  // says otherwise.
  void answer(const AttachWait::Check& result, std::optional<std::uint64_t> at = std::nullopt) {
    onQueue([&] { attach->watchAnswerLocked(result, kPG, at.value_or(asked)); });
  }
};

// Two misses stay below the limit of three, so the lane never leaves ready. That is why the answer
// logs the misses but no line about the lane turning green.
TEST_F(WatchTest, TwoMissesThenAnAnswerKeepTheGreenLane) {
  answer(std::unexpected(waitable()));
  EXPECT_EQ(lastLine(), "attach watch: " + kAddr + " did not answer (1 of 3)");
  answer(std::unexpected(waitable()));
  EXPECT_EQ(lastLine(), "attach watch: " + kAddr + " did not answer (2 of 3)");
  EXPECT_EQ(lane(YorvRole::postgres).health, YorvHealth::ready);
  answer({});
  EXPECT_EQ(lastLine(), kAddr + " answered again after 2 miss(es)");
  EXPECT_EQ(attach->misses(), 0);
  EXPECT_FALSE(sawPrefix("attach watch: " + kAddr + " measured again"));
  EXPECT_FALSE(wait());
}

TEST_F(WatchTest, ThreeMissesStopTheServicesAndWaitAfresh) {
  for (int i = 0; i < 3; ++i) answer(std::unexpected(waitable()));
  EXPECT_TRUE(saw(kAddr + " stopped answering after attach \u2014 stopping the web process and waiting for it"));
  EXPECT_EQ(disarmed, 1);
  EXPECT_EQ(attach->misses(), 0);
  // An infinite due time switches the watch off while the attach wait has taken over the checking.
  EXPECT_EQ(attach->due(), std::numeric_limits<double>::infinity());
  ASSERT_TRUE(wait());
  EXPECT_EQ(wait()->checks, 1);
  EXPECT_EQ(core().phase(), YorvPhase::starting);
  // The wait starts its own backoff at 2 seconds; the three misses do not count as checks.
  EXPECT_EQ(attach->retry().armedDelay(), 2);
  EXPECT_EQ(lane(YorvRole::web).detail, "not started: waiting for PostgreSQL at " + kAddr + " to answer");
}

// A refusal that cannot be waited out neither adds to the misses nor clears them, but it does take
// the lane from ready to unknown. The next answer restores the lane and its attached reason.
TEST_F(WatchTest, ARefusalThatCannotWaitShowsThenGreensAgain) {
  answer(std::unexpected(waitable()));
  answer(std::unexpected(badAddress()));
  EXPECT_EQ(attach->misses(), 1);  // left alone
  EXPECT_EQ(lastLine(), "attach watch could not ask " + kAddr + ": no such host db.example");
  EXPECT_EQ(lane(YorvRole::postgres).health, YorvHealth::unknown);
  EXPECT_EQ(lane(YorvRole::postgres).detail, "the attach check could not ask " + kAddr + ": no such host db.example");
  answer({});
  EXPECT_EQ(lastLine(), "attach watch: " + kAddr + " measured again \u2014 postgres lane green");
  EXPECT_EQ(lane(YorvRole::postgres).health, YorvHealth::ready);
  EXPECT_EQ(lane(YorvRole::postgres).reason, AttachWait::attachedReason);
}

// Each case uses a refusal that would turn the lane unknown if applied, so a lane still ready at
// the end shows that all three were dropped.
TEST_F(WatchTest, StaleAnswersChangeNothing) {
  const std::string moved = "dropping a stale attach-watch answer about " + kAddr +
                            ": the runtime stopped or moved on while it was asked";
  const std::string arrived = "dropping a stale attach-watch answer about " + kAddr +
                              ": a stop or an update arrived before it was applied";
  // Asked in an earlier lifecycle.
  answer(std::unexpected(badAddress()), asked - 1);
  EXPECT_EQ(lastLine(), moved);
  // Asked about a connection that is no longer the recorded one.
  core().withState([](LockedState& s) { s.libraryResolution->connection->port = 5433; });
  answer(std::unexpected(badAddress()));
  EXPECT_EQ(lastLine(), moved);
  // Puts the recorded port back, so that the last case can be dropped only because of the pending
  // stop.
  core().withState([](LockedState& s) { s.libraryResolution->connection->port = 5432; });
  // Applied directly while a stop is pending.
  core().beginStopRequest();
  // Reads the lifecycle after the stop request began, so the number itself is current and the
  // other message is expected.
  onQueue([&] { attach->applyAttachWatchLocked(std::unexpected(badAddress()), kPG, lifecycle()); });
  EXPECT_EQ(lastLine(), arrived);
  core().endStopRequest();
  EXPECT_EQ(lane(YorvRole::postgres).health, YorvHealth::ready);
  EXPECT_EQ(attach->misses(), 0);
}

TEST_F(WatchTest, ChecksOnlyWhenDueReadyAndExisting) {
  // Atomic because the check may run on another thread than the test that polls the count.
  std::atomic<int> asks{0};
  attach->reachable = [&](const yorv::YorvPostgresConnection&, double timeout) -> AttachWait::Check {
    EXPECT_EQ(timeout, AttachWait::watchTimeout);
    ++asks;
    return {};
  };
  // Sets the first due time 10 seconds ahead: attached at 500, so 509 is too early and 510 starts
  // a check.
  onQueue([&] { attach->attachedLocked(); });
  clock += 9;
  onQueue([&] { attach->watchAttachedDatabaseLocked(); });
  EXPECT_FALSE(attach->inFlight());
  clock += 1;
  // The polling below gives up after about 2 seconds. It also waits for the flag to clear, because
  // the check's function refers to local variables of this test.
  onQueue([&] { attach->watchAttachedDatabaseLocked(); });
  // The answer comes back through the runtime queue and clears the flag.
  for (int i = 0; i < 400 && (asks == 0 || core().queue().syncResult([&] { return attach->inFlight(); })); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(asks, 1);
  EXPECT_DOUBLE_EQ(attach->due(), clock + 10);
  // A managed library is never watched.
  core().withState([](LockedState& s) { s.libraryMode = yorv::YorvLibraryMode::managed; });
  // The clock is now 530, past the due time of 520, so only the managed mode can hold the check
  // back.
  clock += 20;
  onQueue([&] { attach->watchAttachedDatabaseLocked(); });
  EXPECT_FALSE(attach->inFlight());
}

}  // namespace
