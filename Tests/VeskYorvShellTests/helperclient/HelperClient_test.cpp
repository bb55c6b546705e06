#include "helperclient/HelperClient.hpp"
#include "queues/MainTimer.hpp"
#include "support/FakeHelper.hpp"

#include "FailingAllocations.hpp"

#include "SecretStore.hpp"
#include "YorvOp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>
#include <filesystem>
#include <thread>

using namespace shell;
using shelltest::FakeHelper;

namespace {

const yorv::YorvRequest ping{yorv::YorvOp::ping};

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

AgentStatusSource managerSays(std::int64_t raw) {
  return [raw] { return AgentStatus{raw, true}; };
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(HelperClientTest, TheHelperIsAskedOnlyWhenItsItemIsEnabledOrNoManagerAnswers) {
  FakeHelper fake(R"([{"ok": true}])");
  for (auto [raw, words] : {std::pair{0, "its systemd user units are not enabled"},
                            {2, "its systemd user units are in a state this app does not know (requiresApproval)"},
                            {3, "its systemd user units are not installed"},
                            {9, "its systemd user units are in a state this app does not know (unknown(9))"}}) {
    HelperClient client(managerSays(raw), fake.target());
    auto r = client.transport(ping, 5);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::string("cannot reach the helper on its socket; ") + words);
  }
  EXPECT_TRUE(fake.requests().empty());

  HelperClient enabled(managerSays(1), fake.target());
  EXPECT_TRUE(enabled.transport(ping, 5).has_value());
  HelperClient unmanaged(HelperClient::noManager, fake.target());
  auto r = unmanaged.transport(ping, 5);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(fake.requests(), (std::vector<std::string>{"ping", "ping"}));
}

TEST(HelperClientTest, ASlowReplyTimesOutAtItsTimeOutAndNeverReachesTheNextCall) {
  // The late reply comes 6 s after the request, well past the 2 s time-out, so a
  // client that waited for it shows however slow the machine is.
  FakeHelper fake(R"([{"delay": 6.0, "error": "late"}, {"ok": true, "error": "second"}])");
  HelperClient client(HelperClient::noManager, fake.target());
  auto start = std::chrono::steady_clock::now();
  auto first = client.transport(ping, 2.0);
  const double took = secondsSince(start);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "no reply on its socket within 2s");
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 6.0);

  // The fake answers one request at a time: the second waits out the late one.
  auto second = client.transport(ping, 30.0);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->error, "second");

  FakeHelper quick(R"([{"delay": 1.0}])");
  HelperClient truncating(HelperClient::noManager, quick.target());
  EXPECT_EQ(truncating.transport(ping, 0.5).error(), "no reply on its socket within 0s");
}

TEST(HelperClientTest, AClosedConnectionIsReplacedAndBadRepliesLookUnreachable) {
  FakeHelper fake(R"([{"close": true}, {"error": "after the break"}, {"raw": "{\"v\":7,\"error\":\"no ok\"}"},
                     {"raw": "not json"}, {"ok": false, "error": "refused"}])");
  HelperClient client(HelperClient::noManager, fake.target());
  const std::string unreachable =
      "cannot reach the helper on its socket; no user service manager runs, and this app starts the helper itself";
  EXPECT_EQ(client.transport(ping, 5).error(), unreachable);
  auto again = client.transport(ping, 5);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->error, "after the break");
  EXPECT_EQ(client.transport(ping, 5).error(), unreachable);
  EXPECT_EQ(client.transport(ping, 5).error(), unreachable);
  auto refused = HelperClient::checkVersion(client.transport(ping, 5));
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(fake.requests().size(), 5u);
}

// The window's poll sends "status" and "open.page" every two seconds and
// mostly gets the same bytes back: a reply is still read afresh as soon as
// its bytes change, each request keeps its own reply, and a reply that does
// not decode is no reply even after a good one.
TEST(HelperClientTest, ThePollsRepliesFollowTheirBytes) {
  FakeHelper fake(R"([{"phase": "ready"}, {"error": "page one"}, {"phase": "ready"}, {"error": "page one"},
                     {"phase": "starting"}, {"error": "page two"}, {"phase": "starting", "build": "8"},
                     {"phase": "ready"}, {"raw": "not json"}, {"phase": "ready"}])");
  HelperClient client(HelperClient::noManager, fake.target());
  const yorv::YorvRequest status(yorv::YorvOp::status), page(yorv::YorvOp::openPage);
  const yorv::YorvRequest valued(yorv::YorvOp::status, std::string("x"));
  auto phase = [&](const yorv::YorvRequest& request) -> std::string {
    auto r = client.transport(request, 5);
    if (!r) return r.error();
    return r->status ? std::string(yorv::rawValue(r->status->phase)) + "/" + r->status->helperBuild
                     : r->error.value_or("-");
  };
  EXPECT_EQ(phase(status), "ready/7");
  EXPECT_EQ(phase(page), "page one");
  EXPECT_EQ(phase(status), "ready/7");
  EXPECT_EQ(phase(page), "page one");
  EXPECT_EQ(phase(status), "starting/7");
  EXPECT_EQ(phase(page), "page two");
  EXPECT_EQ(phase(status), "starting/8");
  EXPECT_EQ(phase(valued), "ready/7");
  EXPECT_EQ(phase(status), HelperClient::unreachableSentence(HelperClient::noManager()));
  EXPECT_EQ(phase(status), "ready/7");
  EXPECT_EQ(fake.values(), (std::vector<std::string>{"-", "-", "-", "-", "-", "-", "-", "x", "-", "-"}));
}

TEST(HelperClientTest, AnotherWireVersionFailsTheCheckWithOneLogLine) {
  FakeHelper fake(R"([{"v": 6, "ok": true}, {"v": 8, "ok": false}])");
  HelperClient client(HelperClient::noManager, fake.target());
  for (int v : {6, 8}) {
    auto raw = client.transport(ping, 5);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->v, v);
    auto checked = HelperClient::checkVersion(raw);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), yorv::YorvWire::incompatible(v));
    EXPECT_EQ(count(fake.logText(), "helper replied with protocol v" + std::to_string(v) +
                                        "; this shell speaks 7\u20267\n"),
              1u);
  }
}

TEST(HelperClientTest, AMissingHelperFileRefusesEveryCallWithOneLogLineEach) {
  FakeHelper fake("[]", false);
  auto target = fake.target();
  std::filesystem::remove(target.helperExecutable);
  HelperClient client(HelperClient::noManager, target);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(client.transport(ping, 5).error(), "cannot verify the helper's signature \u2014 refusing to connect");
  EXPECT_EQ(count(fake.logText(), "refusing to connect to the helper's socket: "), 2u);
}

// A request that may raise the keyring's password prompt is waited for past
// the ordinary time-out, by the helper's own limits for the prompts a write
// may raise; a reply that comes after the ordinary time-out then still
// arrives, where the ordinary wait gives up.
TEST(HelperClientTest, ARequestThatMayAskTheKeyringWaitsOutTheHelpersPromptLimits) {
  const double extra = 2 * platform::secretPromptLimitSeconds;
  for (auto op : {yorv::YorvOp::mcpRegister, yorv::YorvOp::mcpRotate, yorv::YorvOp::providerStore,
                  yorv::YorvOp::secretStore, yorv::YorvOp::secretDigest})
    EXPECT_EQ(HelperClient::waitFor(yorv::YorvRequest(op), 20), 20 + extra) << yorv::rawValue(op);
  for (auto op : {yorv::YorvOp::status, yorv::YorvOp::mcpStatus, yorv::YorvOp::openPage})
    EXPECT_EQ(HelperClient::waitFor(yorv::YorvRequest(op), 20), 20) << yorv::rawValue(op);

  FakeHelper fake(R"([{"delay": 1.5, "error": "first"}, {"delay": 1.5, "ok": true, "error": "second"}])");
  HelperClient client(HelperClient::noManager, fake.target());
  const yorv::YorvRequest connect(yorv::YorvOp::mcpRegister);
  EXPECT_EQ(client.transport(connect, 0.5).error(), "no reply on its socket within 0s");
  auto waited = client.transportAlone(connect, HelperClient::waitFor(connect, 0.5));
  ASSERT_TRUE(waited.has_value()) << waited.error();
  EXPECT_EQ(waited->error, "second");
}

// The moment the helper connected to ends, killed at once, the client says
// so, once, without a request; a client that goes first says nothing.
TEST(HelperClientTest, TheHelperEndingIsToldAtOnceWithoutARequest) {
  FakeHelper fake(R"([{"ok": true}])");
  std::mutex lock;
  std::condition_variable told;
  int ended = 0;
  {
    HelperClient quiet(HelperClient::noManager, fake.target());
    quiet.helperEnded = [&] { ADD_FAILURE() << "a client that has gone was told"; };
    ASSERT_TRUE(quiet.transport(ping, 5).has_value());
  }
  HelperClient client(HelperClient::noManager, fake.target());
  client.helperEnded = [&] {
    std::lock_guard g(lock);
    ++ended;
    told.notify_all();
  };
  ASSERT_TRUE(client.transport(ping, 5).has_value());
  {
    std::lock_guard g(lock);
    EXPECT_EQ(ended, 0);
  }
  // The fake is this test's own child, not yet waited for: its pid is
  // still its own when the signal goes, through a pidfd.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, fake.pid(), 0));
  ASSERT_GE(pidfd, 0);
  ASSERT_EQ(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0), 0);
  ::close(pidfd);
  std::unique_lock g(lock);
  ASSERT_TRUE(told.wait_for(g, std::chrono::seconds(30), [&] { return ended > 0; }));
  EXPECT_EQ(ended, 1);
}

// A helper that ended and one started under its pid are two helpers: the end
// of each is told once, and from where the client's own calls (which take
// its lock) may be made.
TEST(HelperClientTest, EachHelperProcessEndingIsToldOnceEvenUnderTheSamePid) {
  FakeHelper fake(R"([{"ok": true}])");
  std::mutex lock;
  std::condition_variable told;
  int ended = 0;
  auto client = std::make_unique<HelperClient>(HelperClient::noManager, fake.target());
  client->helperEnded = [&] {
    client->dropConnection();
    std::lock_guard g(lock);
    ++ended;
    told.notify_all();
  };
  auto toldTimes = [&](int n) {
    std::unique_lock g(lock);
    told.wait_for(g, std::chrono::seconds(30), [&] { return ended >= n; });
    return ended;
  };
  ASSERT_TRUE(client->transport(ping, 5).has_value());

  // The first killed and collected, the second started under its pid.
  const pid_t pid = fake.pid();
  if (!fake.restartNumbered(pid)) GTEST_SKIP() << "choosing a pid needs root; this case is not covered in this run";
  ASSERT_EQ(fake.pid(), pid);
  EXPECT_EQ(toldTimes(1), 1);
  ASSERT_TRUE(client->transport(ping, 5).has_value());

  // The fake is this test's own child, not yet waited for: its pid is
  // still its own when the signal goes, through a pidfd.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  ASSERT_EQ(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0), 0);
  ::close(pidfd);
  EXPECT_EQ(toldTimes(2), 2);
  // Gone with its watch's thread: whatever it had still to tell is told.
  client.reset();
  std::lock_guard g(lock);
  EXPECT_EQ(ended, 2);
}

// Memory that runs out on the main thread while the status poll's reply is
// read costs the ticks it falls on: each fails alone (its task caught, its
// line said as able), the shell and its timers go on, and once the run is
// spent the next five ticks each get their reply.
TEST(HelperClientTest, ARunOfFailedAllocationsWhileAStatusReplyIsReadCostsOnlyItsTicks) {
  FakeHelper fake(R"([{"phase": "ready"}])");
  const yorv::YorvRequest status(yorv::YorvOp::status);
  auto timers = std::make_shared<ManualTimers>();
  MainTimer::install(timers);
  for (const int run : {1, 2, 3, 8}) {
    SCOPED_TRACE("a run of " + std::to_string(run));
    HelperClient client(HelperClient::noManager, fake.target());
    ASSERT_TRUE(client.transport(status, 30).has_value()) << "the fake helper did not answer";
    int answered = 0, ticks = 0;
    const auto tick = [&] {
      ++ticks;
      if (client.transport(status, 30)) ++answered;
    };
    // Armed before the run, so that nothing but the ticks and the timers'
    // own work runs while it lasts; each tick it falls on costs at least one
    // of its failures.
    std::vector<MainTimer> armed;
    for (int i = 0; i <= run; ++i) armed.push_back(MainTimer::once(0, tick));
    testsupport::failAllocationsAfterNextReceive(run);
    timers->fireDue();
    const int left = testsupport::allocationFailuresLeft();
    testsupport::endAllocationFailures();
    EXPECT_EQ(left, 0) << "the run outlasted " << run + 1 << " ticks";
    EXPECT_EQ(ticks, run + 1);
    EXPECT_LT(answered, ticks) << "the run fell on no tick";

    answered = ticks = 0;
    armed.clear();
    for (int i = 0; i < 5; ++i) armed.push_back(MainTimer::once(0, tick));
    timers->fireDue();
    EXPECT_EQ(ticks, 5);
    EXPECT_EQ(answered, 5) << "of the next five ticks after the run";
  }
  MainTimer::install(nullptr);
}
