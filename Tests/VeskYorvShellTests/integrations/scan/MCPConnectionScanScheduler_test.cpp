// The scan scheduler on manual queues, a manual clock and manual timers, and
// one real scan's numbering and publishing in a scratch home.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "../IntegrationsSupport.hpp"
#include "clock/ShellClock.hpp"
#include "queues/MainQueue.hpp"
#include "queues/MainTimer.hpp"
#include "integrations/MCPRegistrationModel.hpp"
#include "integrations/scan/MCPConnectionScanScheduler.hpp"

using shell::LocalNotifications;
using shell::MCPConnectionScanScheduler;

namespace schedulertest {

// Nothing here runs by itself: scans wait in `scans`, posts in `main` and delayed requests in
// `timers` until a test drains or fires them, so the test decides the order of events.
struct SchedulerBench : ::testing::Test {
  std::shared_ptr<shell::ManualExecutor> main = std::make_shared<shell::ManualExecutor>();
  std::shared_ptr<shell::ManualExecutor> scans = std::make_shared<shell::ManualExecutor>();
  std::shared_ptr<shell::ManualTimers> timers = std::make_shared<shell::ManualTimers>();
  double uptime = 1000;
  std::vector<bool> ran;  // the manual flag of every scan
  std::vector<std::string> heard;
  std::vector<LocalNotifications::Token> tokens;
  // Looked up through `this` at each scan, so a test may replace it after make() and the scheduler
  // uses the new one.
  std::function<std::expected<void, std::string>(bool)> outcome = [](bool) -> std::expected<void, std::string> {
    return {};
  };

  void SetUp() override {
    shell::MainQueue::install(main);
    shell::MainTimer::install(timers);
    shell::ShellClock::setUptime([this] { return uptime; });
    tokens.push_back(LocalNotifications::center().addObserver(
        MCPConnectionScanScheduler::didScan, [this](const LocalNotifications::UserInfo& info) {
          heard.push_back(info.contains(MCPConnectionScanScheduler::followedKey) ? "published, followed" : "published");
        }));
    tokens.push_back(LocalNotifications::center().addObserver(
        MCPConnectionScanScheduler::didFailToPublish,
        [this](const LocalNotifications::UserInfo& info) { heard.push_back("failed: " + info.at("reason")); }));
  }
  // The observers and the clock hold `this` and must be let go before the fixture dies. Fresh
  // queues and timers keep work left over here out of the next test.
  void TearDown() override {
    for (auto t : tokens) LocalNotifications::center().removeObserver(t);
    shell::ShellClock::setUptime({});
    shell::MainTimer::install(std::make_shared<shell::ManualTimers>());
    shell::MainQueue::install(std::make_shared<shell::ManualExecutor>());
  }
  std::shared_ptr<MCPConnectionScanScheduler> make() {
    return MCPConnectionScanScheduler::make(scans, [this](bool manual) {
      // Recorded before the outcome is asked, so inside `outcome` the size of `ran` is the number
      // of the scan now running.
      ran.push_back(manual);
      return outcome(manual);
    });
  }
  void advance(double seconds) {
    // The clock moves before the timers are fired, so that a timer due exactly at the new time
    // goes off in this call.
    uptime += seconds;
    timers->fireDue();
  }
  void activate() { LocalNotifications::center().post(MCPConnectionScanScheduler::applicationDidBecomeActive); }
};

}  // namespace schedulertest

using schedulertest::SchedulerBench;

// Arming happens at 1000 s, so the first request is due at 1003 s and the repeats at 1900 s and
// 2800 s: the fifteen minutes count from arming, not from the first scan.
TEST_F(SchedulerBench, ArmsOnceOnTheFirstReadyStatusThenScansAfterThreeSecondsAndEveryFifteenMinutes) {
  auto scheduler = make();
  scheduler->statusArrived(false);
  EXPECT_FALSE(scheduler->armed());
  EXPECT_EQ(timers->armed(), 0u);
  scheduler->statusArrived(true);
  scheduler->statusArrived(true);
  EXPECT_EQ(timers->armed(), 2u) << "the first request and the repeating timer, once";

  advance(2.9);
  EXPECT_EQ(scans->pending(), 0u);
  advance(0.1);
  EXPECT_EQ(scans->runPending(), 1u);
  EXPECT_EQ(ran, std::vector<bool>{false});
  // The one-shot request is spent; the repeating timer stays.
  EXPECT_EQ(timers->armed(), 1u);
  // 1003 + 896.9 is 1899.9 s, just short of the repeat at 1900 s.
  advance(896.9);
  EXPECT_EQ(scans->pending(), 0u);
  advance(0.1);
  EXPECT_EQ(scans->runPending(), 1u);
  advance(900);
  EXPECT_EQ(scans->runPending(), 1u);
  EXPECT_EQ(ran, (std::vector<bool>{false, false, false}));
  // The posts of all three scans have waited on the main queue until this drain.
  main->runPending();
  EXPECT_EQ(heard, (std::vector<std::string>{"published", "published", "published"}));
}

TEST_F(SchedulerBench, ActivationScansOnlyBeforeAnyScanOrMoreThanFiveMinutesAfterTheLast) {
  auto scheduler = make();
  activate();
  EXPECT_EQ(scans->pending(), 0u) << "not armed yet";
  scheduler->statusArrived(true);
  activate();
  EXPECT_EQ(scans->runPending(), 1u) << "no scan has finished yet";
  // The scheduled request runs although a scan finished three seconds earlier: the five-minute
  // limit holds back activation, not the timers.
  advance(3);
  EXPECT_EQ(scans->runPending(), 1u) << "the first scheduled scan ends at 1003 s";
  advance(300);
  activate();
  EXPECT_EQ(scans->pending(), 0u) << "300 s is not more than 300 s";
  // At 1304 s the last scan is 301 s old, which passes the strict limit. The repeating timer is
  // not due before 1900 s, so the scan below can only come from activation.
  advance(1);
  activate();
  EXPECT_EQ(scans->runPending(), 1u);
}

TEST_F(SchedulerBench, RequestsDuringAScanFoldIntoOneFollowUpThatIsManualWhenAnyWas) {
  auto scheduler = make();
  outcome = [&](bool) -> std::expected<void, std::string> {
    // Only the first scan asks again. The follow-up finds two entries in `ran`, asks for nothing
    // and so lets the drain end.
    if (ran.size() == 1) {
      // Three requests while the first scan runs, one of them manual.
      scheduler->request(false);
      scheduler->request(true);
      scheduler->request(false);
    }
    return {};
  };
  scheduler->request(false);
  EXPECT_EQ(scans->runPending(), 1u) << "the follow-up runs in the same pass, not as a new task";
  EXPECT_EQ(ran, (std::vector<bool>{false, true}));
  main->runPending();
  // The first may have started before the requests; whoever waits for a
  // scan asked after them waits for the second.
  EXPECT_EQ(heard, (std::vector<std::string>{"published, followed", "published"}));

  // Nothing pending: the next request starts a drain of its own.
  scheduler->request(true);
  EXPECT_EQ(scans->runPending(), 1u);
  EXPECT_EQ(ran.back(), true);
}

TEST_F(SchedulerBench, AFailedScanPostsItsSentenceAndStillCountsAsFinished) {
  auto scheduler = make();
  outcome = [](bool) -> std::expected<void, std::string> { return std::unexpected("cannot write run/"); };
  scheduler->statusArrived(true);
  scheduler->request(false);
  scans->runPending();
  EXPECT_TRUE(heard.empty()) << "posted on the main queue only";
  main->runPending();
  EXPECT_EQ(heard, std::vector<std::string>{"failed: cannot write run/"});
  // 1010 s is past the request due at 1003 s, so a second scan gets queued, and it fails like the
  // first.
  advance(10);
  (void)timers->fireDue();
  scans->runPending();  // the three-second request
  const std::size_t before = ran.size();
  activate();
  EXPECT_EQ(scans->pending(), 0u) << "a failed scan within 300 s holds activation back too";
  EXPECT_EQ(ran.size(), before);
}

TEST_F(SchedulerBench, CallbacksDoNothingOnceTheSchedulerIsGone) {
  auto scheduler = make();
  scheduler->statusArrived(true);
  // This drops the test's own reference. If a timer or an observer kept the scheduler alive, the
  // request due at 1003 s would still queue a scan.
  scheduler.reset();
  advance(3);
  activate();
  EXPECT_EQ(scans->pending(), 0u);
  EXPECT_TRUE(ran.empty());
}

TEST(MCPScanConnectionsTest, EachPublishedScanNumbersAfterTheFileOnDiskAndIsOwnerOnly) {
  testsupport::ShellScratchHome scratch;
  testsupport::ScopedEnvironment env;
  // Unset so that the scan looks below the scratch home and not in folders configured on the
  // machine that runs the test.
  env.set("CLAUDE_CONFIG_DIR", std::nullopt);
  env.set("CODEX_HOME", std::nullopt);
  shell::MCPRegistrationModel model(
      [](const yorv::YorvRequest&) -> std::expected<yorv::YorvResponse, std::string> {
        return std::unexpected(MCPConnectionScanScheduler::noHelper);
      },
      {}, [](const std::string&) { return std::nullopt; });
  const std::string file = scratch.appHome() + "/run/mcp-config-scan.json";
  testsupport::makeDirs(scratch.appHome() + "/run");
  // The model is new and has counted nothing itself, so the 42 below can only come from adding one
  // to the number in this file.
  testsupport::writeFile(file, R"({"schema":2,"scan_gen":41,"clients":{}})");

  ASSERT_TRUE(model.scanConnections(false, {}, 1797115898));
  auto snapshot = nlohmann::json::parse(testsupport::readFile(file));
  EXPECT_EQ(snapshot["scan_gen"], 42);
  // 1797115898 s is 20799 whole days plus 82298 s, and 82298 s is 22 h 51 min 38 s.
  EXPECT_EQ(snapshot["scanned_at"], "2026-12-12T22:51:38Z");
  EXPECT_TRUE(snapshot["clients"].contains("claude-code"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file in the way of the folder: the scan says why and nothing is published.
  testsupport::removeTree(scratch.appHome() + "/run");
  testsupport::writeFile(scratch.appHome() + "/run", "not a folder");
  auto failed = model.scanConnections(true, {}, 1797115898);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
}
