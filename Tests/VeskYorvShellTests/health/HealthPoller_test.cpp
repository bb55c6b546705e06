#include "health/HealthPoller.hpp"

#include "clock/ShellClock.hpp"
#include "connections/AgentConnections.hpp"
#include "queues/MainQueue.hpp"
#include "queues/MainTimer.hpp"
#include "../../PlatformTests/support/LoopbackHttpServer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace shell;

namespace {

const std::string kPage = "http://127.0.0.1:8123/sessions?q=1";
const std::string kHealth = "http://127.0.0.1:8123/api/v1/health";

std::string report(const std::string& dbStatus, int faults = 0) {
  return R"({"success": true, "data": {"checks": {"db": {"status": ")" + dbStatus +
         R"("}, "agent_connections": {"status": "green", "fault_count": )" + std::to_string(faults) +
         R"(, "scan_gen": 1, "clients": {}}}}})";
}

class HealthPollerTest : public ::testing::Test {
 protected:
  struct Sent {
    platform::HttpRequest request;
    std::function<void(HealthPoller::Answer)> done;
  };

  void SetUp() override {
    MainQueue::install(main);
    MainTimer::install(timers);
    ShellClock::setUptime([this] { return now; });
    AgentConnectionsStore::update(std::nullopt);
    storeObserver = LocalNotifications::center().addObserver(std::string(AgentConnectionsStore::didChange),
                                                             [this] { ++storeChanges; });
    poller = HealthPoller::make([this](platform::HttpRequest request, std::function<void(HealthPoller::Answer)> done) {
      sent.push_back({std::move(request), std::move(done)});
    });
    poller->onReading = [this](const HealthReading& reading) { readings.push_back(reading); };
  }
  void TearDown() override {
    poller.reset();
    LocalNotifications::center().removeObserver(storeObserver);
    AgentConnectionsStore::update(std::nullopt);
    MainQueue::install(nullptr);
    MainTimer::install(nullptr);
    ShellClock::setUptime({});
  }

  void poll(bool force = false, const std::string& token = "tok-1", const std::string& page = kPage) {
    poller->pollIfDue(page, token, force, now);
  }
  // The transport's answer to request `i`, given on a worker thread, then the
  // main queue run.
  void answer(std::size_t i, HealthPoller::Answer body) {
    std::thread worker([&] { sent.at(i).done(std::move(body)); });
    worker.join();
    main->runPending();
  }
  void requestFresh() { LocalNotifications::center().post(AgentConnectionsStore::freshReadingRequested); }

  std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
  double now = 1000;
  std::shared_ptr<HealthPoller> poller;
  std::vector<Sent> sent;
  std::vector<HealthReading> readings;
  int storeChanges = 0;
  LocalNotifications::Token storeObserver = 0;
};

}  // namespace

TEST_F(HealthPollerTest, OrdinaryPollsRunAtMostOnceAMinuteWithTheBearerAndReachTheStore) {
  poll();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(readings, (std::vector<HealthReading>{HealthReading::checking()}));
  const auto& request = sent[0].request;
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url, kHealth);
  EXPECT_EQ(request.headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"Authorization", "Bearer tok-1"}, {"Accept", "application/json"}}));
  EXPECT_EQ(request.timeoutSeconds, 15);
  ASSERT_TRUE(request.cancelled);
  EXPECT_FALSE(request.cancelled->load());

  // The answer is handed over only on the main queue.
  std::thread worker([&] { sent[0].done(report("green")); });
  worker.join();
  EXPECT_EQ(readings.size(), 1u);
  main->runPending();
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_EQ(readings[1].text, "All good");
  ASSERT_TRUE(AgentConnectionsStore::latest().has_value());
  EXPECT_EQ(AgentConnectionsStore::latest()->scanGen, 1);
  EXPECT_EQ(storeChanges, 1);

  now += 30;
  poll();
  EXPECT_EQ(sent.size(), 1u);
  now += 31;
  poll();
  ASSERT_EQ(sent.size(), 2u);
  // The same answer again changes nothing in the store.
  answer(1, report("green"));
  EXPECT_EQ(readings.size(), 3u);
  EXPECT_EQ(storeChanges, 1);
  // A different one does, once.
  now += 61;
  poll();
  answer(2, report("green", 2));
  EXPECT_EQ(storeChanges, 2);
  EXPECT_EQ(AgentConnectionsStore::latest()->faultCount, 2);
}

TEST_F(HealthPollerTest, AnEndpointChangeCancelsRestartsAtOnceAndDropsTheLateAnswer) {
  poll();
  answer(0, report("green"));
  now += 5;
  poll();  // not due
  now += 60;
  poll();
  ASSERT_EQ(sent.size(), 2u);
  readings.clear();
  const int changesBefore = storeChanges;

  now += 1;
  poll(false, "tok-2");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[1].request.cancelled->load());
  EXPECT_FALSE(sent[2].request.cancelled->load());
  EXPECT_EQ(sent[2].request.headers[0].second, "Bearer tok-2");
  EXPECT_EQ(readings, (std::vector<HealthReading>{HealthReading::checking()}));
  EXPECT_FALSE(AgentConnectionsStore::latest().has_value());
  EXPECT_EQ(storeChanges, changesBefore + 1);

  // The cancelled request's late answer changes nothing at all.
  answer(1, report("red"));
  EXPECT_EQ(readings.size(), 1u);
  EXPECT_EQ(storeChanges, changesBefore + 1);
  // ... and the new request is still the running one: a poll now starts none.
  poll(true, "tok-2");
  EXPECT_EQ(sent.size(), 3u);
  answer(2, report("red"));
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_TRUE(readings[1].hasRed());

  // A page on another port is another endpoint too.
  poll(false, "tok-2", "http://127.0.0.1:8124/");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].request.url, "http://127.0.0.1:8124/api/v1/health");
}

TEST_F(HealthPollerTest, LosingThePageOrTokenReportsCheckingOnceAndOtherPagesAreNeverPolled) {
  poll();
  answer(0, report("green"));
  readings.clear();
  poller->pollIfDue(kPage, std::nullopt, false, now);
  poller->pollIfDue(kPage, std::nullopt, true, now + 1);
  poller->pollIfDue(std::nullopt, "tok-1", false, now + 2);
  EXPECT_EQ(readings, (std::vector<HealthReading>{HealthReading::checking()}));
  EXPECT_FALSE(AgentConnectionsStore::latest().has_value());
  for (const char* page : {"https://127.0.0.1:8123/", "http://192.168.1.4:8123/", "http://LOCALHOST:8123/"})
    poll(true, "tok-1", page);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(readings.size(), 1u);
  // A fresh reading asked for now has nothing to poll.
  requestFresh();
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(HealthPollerTest, AForcedCallDuringARequestIsForgottenButAFreshRequestIsServedAfterIt) {
  poll();
  poll(true);
  EXPECT_EQ(sent.size(), 1u);
  answer(0, report("green"));
  EXPECT_EQ(sent.size(), 1u);  // the forced call was not remembered

  now += 1;
  poll(true);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].request.url, kHealth + "?fresh=1");
  requestFresh();  // in flight: owed
  EXPECT_EQ(sent.size(), 2u);
  now += 12;
  answer(1, report("green"));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].request.url, kHealth + "?fresh=1");
}

// Each check is numbered as it is sent; the library's check of the
// connections is in for a moment once a check sent after it is answered
// with one. A check sent before, answered after, or an answer without the
// library's check (a refusal), is not that.
TEST_F(HealthPollerTest, AnAnswerWithTheLibrarysCheckNotesTheNumberOfTheCheckItAnswers) {
  int heard = 0;
  const auto observer =
      LocalNotifications::center().addObserver(std::string(AgentConnectionsStore::didAnswer), [&] { ++heard; });
  poll();
  const auto before = AgentConnectionsStore::asked();  // the moment: check 0 was sent before it
  now += 1;
  requestFresh();  // owed: check 0 is still out
  answer(0, report("green"));
  EXPECT_EQ(heard, 1);
  EXPECT_LE(AgentConnectionsStore::lastAnswered(), before) << "sent before the moment";
  ASSERT_EQ(sent.size(), 2u);
  answer(1, std::string(R"({"success": false, "error": "unauthorized"})"));
  EXPECT_EQ(heard, 1) << "a refusal carries no check";
  now += 11;
  requestFresh();
  ASSERT_EQ(sent.size(), 3u);
  answer(2, report("green"));
  EXPECT_EQ(heard, 2);
  EXPECT_GT(AgentConnectionsStore::lastAnswered(), before);
  LocalNotifications::center().removeObserver(observer);
}

TEST_F(HealthPollerTest, FreshRequestsAreServedAtMostOnceInTenSeconds) {
  poll();
  answer(0, report("green"));
  now += 1;
  requestFresh();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].request.url, kHealth + "?fresh=1");
  answer(1, report("green"));

  now += 3;
  requestFresh();
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(timers->armed(), 1u);
  EXPECT_EQ(timers->nextDue(), now + 7);
  now += 2;
  requestFresh();  // the delayed attempt is already pending
  EXPECT_EQ(timers->armed(), 1u);
  now += 4.9;
  EXPECT_EQ(timers->fireDue(), 0u);
  now += 0.1;
  EXPECT_EQ(timers->fireDue(), 1u);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].request.url, kHealth + "?fresh=1");
  EXPECT_EQ(timers->armed(), 0u);

  // An endpoint change forgets what was owed.
  answer(2, report("green"));
  now += 1;
  requestFresh();
  EXPECT_EQ(timers->armed(), 1u);
  poll(false, "tok-2");
  ASSERT_EQ(sent.size(), 4u);
  answer(3, report("green"));
  now += 20;
  timers->fireDue();
  EXPECT_EQ(sent.size(), 4u);
}

TEST_F(HealthPollerTest, FailuresBecomeSentencesAndClearTheAgentReading) {
  poll();
  answer(0, report("green"));
  ASSERT_TRUE(AgentConnectionsStore::latest().has_value());
  struct Row {
    HealthPoller::Answer answer;
    std::string sentence;
  };
  const Row rows[] = {
      {std::unexpected(std::string("Failed to connect to 127.0.0.1 port 8123: Connection refused")),
       "The library did not answer (Failed to connect to 127.0.0.1 port 8123: Connection refused)."},
      {std::string(), "The library sent no answer."},
      {std::string(R"({"success": false, "error": "wrong or missing token"})"), "The health check was refused."},
  };
  for (const auto& row : rows) {
    now += 61;
    poll();
    answer(sent.size() - 1, row.answer);
    EXPECT_EQ(readings.back(), HealthReading::unavailable(row.sentence));
    EXPECT_FALSE(AgentConnectionsStore::latest().has_value());
  }
  EXPECT_EQ(storeChanges, 2);
}

TEST_F(HealthPollerTest, ADroppedPollerCancelsAndIgnoresItsLateAnswer) {
  poll();
  poller.reset();
  EXPECT_TRUE(sent[0].request.cancelled->load());
  answer(0, report("green"));
  EXPECT_EQ(readings.size(), 1u);
  EXPECT_FALSE(AgentConnectionsStore::latest().has_value());
}

TEST(HealthPollerHttpTest, AnEndpointChangeEndsAHangingRequestWithinASecond) {
  auto main = std::make_shared<ManualExecutor>();
  MainQueue::install(main);
  testsupport::LoopbackHttpServer server;
  server.setMode(testsupport::LoopbackHttpServer::Mode::hang);
  auto poller = HealthPoller::make(HealthPoller::standardTransport());
  std::vector<HealthReading> readings;
  poller->onReading = [&](const HealthReading& r) { readings.push_back(r); };
  auto waitForRequests = [&](std::size_t n, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (server.requests().size() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return server.requests().size() >= n;
  };
  poller->pollIfDue(server.baseURL() + "/", "tok-1", false, 0);
  ASSERT_TRUE(waitForRequests(1, 10));
  EXPECT_EQ(server.requests()[0].target, "/api/v1/health");
  EXPECT_EQ(server.requests()[0].headers.at("authorization"), "Bearer tok-1");

  // The new request waits behind the old one on the poller's queue, so it
  // reaches the server only once the old one has ended.
  server.setMode(testsupport::LoopbackHttpServer::Mode::answer);
  server.answer(200, report("green"));
  const auto changed = std::chrono::steady_clock::now();
  poller->pollIfDue(server.baseURL() + "/", "tok-2", false, 1);
  ASSERT_TRUE(waitForRequests(2, 10));
  EXPECT_LT(std::chrono::steady_clock::now() - changed, std::chrono::seconds(1));
  EXPECT_EQ(server.requests()[1].headers.at("authorization"), "Bearer tok-2");

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (readings.size() < 3 && std::chrono::steady_clock::now() < until) {
    main->runPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // checking, checking again, then only the new endpoint's answer.
  ASSERT_EQ(readings.size(), 3u);
  EXPECT_EQ(readings[2].text, "All good");
  poller.reset();
  AgentConnectionsStore::update(std::nullopt);
  MainQueue::install(nullptr);
}

// The web process takes a new token when it restarts (after Connect or
// Remove): a refusal asks the helper for the token once and asks the library
// again with it before anything is shown; the page's old token then stands
// for the new one.
TEST_F(HealthPollerTest, ARefusedTokenIsRenewedFromTheHelperOnceBeforeARefusalIsShown) {
  const std::string refused = R"({"success": false, "error": "unauthorized"})";
  const auto refusal = HealthReading::unavailable("The health check was refused.");
  std::optional<std::string> helperToken = "tok-new";
  std::string helperPage = "http://127.0.0.1:8123/";
  int asked = 0;
  poller->renewToken = [&]() -> std::optional<HealthPoller::Page> {
    ++asked;
    if (!helperToken) return std::nullopt;
    return HealthPoller::Page{helperPage, *helperToken};
  };
  poll();
  answer(0, refused);
  ASSERT_EQ(sent.size(), 2u) << "asked again with the helper's token";
  EXPECT_EQ(sent[1].request.url, kHealth);
  EXPECT_EQ(sent[1].request.headers[0].second, "Bearer tok-new");
  EXPECT_EQ(readings, (std::vector<HealthReading>{HealthReading::checking()})) << "nothing shown in between";
  answer(1, report("green"));
  EXPECT_EQ(readings.back().text, "All good");
  EXPECT_EQ(asked, 1);

  // The page still carries tok-1: the poll sends the token the library took,
  // at the same endpoint (no "checking" in between).
  now += 61;
  poll();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].request.headers[0].second, "Bearer tok-new");
  const auto shown = readings.size();

  // A token the helper does not replace is refused at once; a replacement
  // the library refuses too is tried once, then the refusal is shown.
  answer(2, refused);
  EXPECT_EQ(sent.size(), 3u);
  ASSERT_EQ(readings.size(), shown + 1);
  EXPECT_EQ(readings.back(), refusal);
  now += 61;
  poll();
  helperToken = "tok-newer";
  answer(3, refused);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[4].request.headers[0].second, "Bearer tok-newer");
  answer(4, refused);
  EXPECT_EQ(sent.size(), 5u) << "once per answer";
  EXPECT_EQ(readings.back(), refusal);
  EXPECT_EQ(asked, 3);

  // A web process the helper now has on another port (or by name) gets its
  // token from the page's next load, never from this poll: whatever answered
  // on the old port may be another program.
  for (const std::string page : {"http://127.0.0.1:8124/", "http://localhost:8123/", "https://127.0.0.1:8123/"}) {
    helperPage = page;
    helperToken = "tok-elsewhere";
    now += 61;
    poll();
    const auto before = sent.size();
    answer(before - 1, refused);
    EXPECT_EQ(sent.size(), before) << page;
    EXPECT_EQ(readings.back(), refusal) << page;
  }
  for (const auto& request : sent) EXPECT_NE(request.request.headers[0].second, "Bearer tok-elsewhere");

  // Without a helper to ask, the refusal is shown as it came.
  poller->renewToken = nullptr;
  now += 61;
  poll();
  const auto last = sent.size();
  answer(last - 1, refused);
  EXPECT_EQ(sent.size(), last);
  EXPECT_EQ(readings.back(), refusal);
}
