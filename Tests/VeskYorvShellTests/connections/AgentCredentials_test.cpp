// The watch that asks the helper for its clients again when the record it
// publishes of them changes (as the kernel reports it to the watch's thread,
// which hands it to the main queue), and the store the tray, the
// Integrations pane and the connection notice read.
#include "connections/AgentCredentials.hpp"

#include "clock/ShellClock.hpp"
#include "queues/LocalNotifications.hpp"
#include "queues/MainTimer.hpp"
#include "support/ShellWorld.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <thread>

using namespace shell;

namespace {

yorv::YorvMCPClientStatus credentialClient(std::string name, bool registered,
                                           std::optional<std::string> credential = std::nullopt) {
  yorv::YorvMCPClientStatus s;
  s.client = std::move(name);
  s.registered = registered;
  s.credential = std::move(credential);
  return s;
}

class AgentCredentialWatchTest : public ::testing::Test {
 protected:
  AgentCredentialWatchTest() {
    changes = LocalNotifications::center().addObserver(std::string(AgentCredentialStore::didChange), [this] { ++changed; });
    ShellClock::setUptime([this] { return now; });
    MainTimer::install(timers);
  }
  ~AgentCredentialWatchTest() override {
    LocalNotifications::center().removeObserver(changes);
    AgentCredentialStore::update({});
    watch.reset();
    MainTimer::install(nullptr);
    ShellClock::setUptime({});
  }

  // The helper's record, published as the helper publishes it: written under
  // another name and renamed into place.
  void publish(const std::string& clients) {
    world.home.write("run/.mcp-status.json.tmp", R"({"clients":)" + clients + R"(,"schema":1,"updated_at":"2026-12-14T08:00:0)" +
                                                     std::to_string(writes++ % 10) + R"(Z"})");
    std::filesystem::rename(world.home.path() + "/run/.mcp-status.json.tmp", world.home.path() + "/run/mcp-status.json");
  }
  // The watch's thread has the main queue look when the kernel reports the
  // status file: waits for that (a guard, not a time to meet) and runs the
  // main queue, as the event loop would.
  bool news() {
    for (int i = 0; i < 6000 && world.main->pending() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return world.main->runPending() > 0;
  }
  void settle() {
    while (background->pending() || world.main->pending()) {
      background->runPending();
      world.main->runPending();
    }
  }

  shelltest::ShellWorld world;
  double now = 1000;
  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
  std::shared_ptr<ManualExecutor> background = std::make_shared<ManualExecutor>();
  std::expected<yorv::YorvResponse, std::string> reply = std::unexpected(std::string("not scripted"));
  std::vector<yorv::YorvOp> asked;
  std::shared_ptr<AgentCredentialWatch> watch = AgentCredentialWatch::make(
      world.home.path(),
      [this](const yorv::YorvRequest& request) {
        asked.push_back(request.op);
        return reply;
      },
      background);
  LocalNotifications::Token changes = 0;
  int changed = 0;
  int writes = 0;
};

yorv::YorvResponse listing(std::vector<yorv::YorvMCPClientStatus> clients) {
  yorv::YorvResponse r;
  r.ok = true;
  r.mcpClients = std::move(clients);
  return r;
}

}  // namespace

TEST_F(AgentCredentialWatchTest, ItAsksOnlyWhenTheClientsTheHelperPublishedChangeAndOneAskAtATime) {
  // No record and no run/ yet: no client was ever registered, nothing to ask;
  // until run/ is there, the status poll looks for it.
  watch->tick();
  settle();
  EXPECT_TRUE(asked.empty());

  reply = listing({credentialClient("claude-code", true), credentialClient("codex", false)});
  publish(R"({"claude-code":{"registered":true},"codex":{"registered":false}})");
  watch->tick();
  settle();
  ASSERT_EQ(asked, std::vector<yorv::YorvOp>{yorv::YorvOp::mcpStatus});
  EXPECT_EQ(AgentCredentialStore::latest(), reply->mcpClients);
  EXPECT_EQ(changed, 1);

  // Rebuilt with the same clients (every "mcp.status" answer rebuilds it):
  // read, and nothing asked.
  publish(R"({"claude-code":{"registered":true},"codex":{"registered":false}})");
  EXPECT_TRUE(news());
  settle();
  EXPECT_EQ(asked.size(), 1u);

  // Two changes while one ask runs make one more ask after it, not two.
  reply = listing({credentialClient("claude-code", false, "missing"), credentialClient("codex", false)});
  publish(R"({"claude-code":{"registered":false},"codex":{"registered":false}})");
  EXPECT_TRUE(news());
  publish(R"({"claude-code":{"registered":false},"codex":{"registered":true}})");
  EXPECT_TRUE(news());
  publish(R"({"claude-code":{"registered":false},"codex":{"registered":null}})");
  EXPECT_TRUE(news());
  EXPECT_EQ(background->pending(), 1u);
  settle();
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(changed, 2);  // the same answer twice is one change
  ASSERT_TRUE(AgentCredentialStore::latest());
  EXPECT_EQ(AgentCredentialStore::flagged(*AgentCredentialStore::latest()),
            (std::vector<std::pair<std::string, std::string>>{{"claude-code", "missing"}}));
  EXPECT_EQ(world.count("agent credentials: claude-code=missing"), 1u);
}

TEST_F(AgentCredentialWatchTest, ALauncherConnectionTheHelperRecordsIsAskedAboutAndItsTimeReachesTheStore) {
  auto connectedAt = [](std::optional<std::string> at) {
    auto s = credentialClient("claude-code", true);
    s.lastConnect = std::move(at);
    return s;
  };
  reply = listing({connectedAt(std::nullopt)});
  publish(R"({"claude-code":{"registered":true}})");
  watch->tick();
  settle();
  ASSERT_EQ(asked.size(), 1u);

  // The launcher connected: the helper writes its record (beside itself,
  // renamed into place) and rebuilds no status file; its answer now carries
  // the time.
  auto record = [&](const std::string& at) {
    world.home.write("run/.mcp-connects.json.tmp", R"({"claude-code":")" + at + R"("})");
    std::filesystem::rename(world.home.path() + "/run/.mcp-connects.json.tmp",
                            world.home.path() + "/run/mcp-connects.json");
  };
  reply = listing({connectedAt("2026-12-17T13:50:21Z")});
  record("2026-12-17T13:50:21Z");
  EXPECT_TRUE(news());
  settle();
  ASSERT_EQ(asked.size(), 2u);
  ASSERT_TRUE(AgentCredentialStore::latest());
  EXPECT_EQ(AgentCredentialStore::latest()->at(0).lastConnect, std::optional<std::string>("2026-12-17T13:50:21Z"));
  EXPECT_EQ(changed, 2);

  // The same record written again, and the status file the answer rebuilt:
  // nothing new to ask about.
  record("2026-12-17T13:50:21Z");
  EXPECT_TRUE(news());
  publish(R"({"claude-code":{"registered":true}})");
  EXPECT_TRUE(news());
  settle();
  EXPECT_EQ(asked.size(), 2u);

  // The next connection is asked about again.
  reply = listing({connectedAt("2026-12-17T14:02:09Z")});
  record("2026-12-17T14:02:09Z");
  EXPECT_TRUE(news());
  settle();
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(AgentCredentialStore::latest()->at(0).lastConnect, std::optional<std::string>("2026-12-17T14:02:09Z"));
}

TEST_F(AgentCredentialWatchTest, AtRestNothingIsReadUntilTheKernelReportsTheStatusFile) {
  reply = listing({credentialClient("claude-code", true)});
  publish(R"({"claude-code":{"registered":true}})");
  watch->tick();
  settle();
  ASSERT_EQ(asked.size(), 1u);

  // The status poll no longer looks: a change the watch's thread has not
  // handed to the main queue yet is not seen by any number of polls.
  reply = listing({credentialClient("claude-code", false, "missing")});
  publish(R"({"claude-code":{"registered":false}})");
  for (int i = 0; i < 5; ++i) watch->tick();
  EXPECT_EQ(background->pending(), 0u);
  EXPECT_TRUE(news());
  settle();
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(changed, 2);

  // run/ replaced (an app home set up again): the new folder is watched.
  std::filesystem::rename(world.home.path() + "/run", world.home.path() + "/run.old");
  EXPECT_TRUE(news());
  settle();
  publish(R"({"claude-code":{"registered":true}})");
  watch->tick();  // not watched while it was away: the poll looks again
  settle();
  EXPECT_EQ(asked.size(), 3u);
  publish(R"({"claude-code":{"registered":false}})");
  EXPECT_TRUE(news());
  settle();
  EXPECT_EQ(asked.size(), 4u);
}

TEST_F(AgentCredentialWatchTest, AnAskThatFailsIsAskedAgainEverMoreSlowlyAndKeepsWhatWasKnown) {
  reply = listing({credentialClient("claude-code", false, "missing")});
  publish(R"({"claude-code":{"registered":false}})");
  watch->tick();
  settle();
  ASSERT_EQ(changed, 1);

  // The file changes, and the helper cannot say why: each way of failing is
  // logged, the file is asked about again after 5 s, then 10 s, then 20 s,
  // and in between nothing is asked however the loop turns.
  const std::vector<std::pair<std::expected<yorv::YorvResponse, std::string>, std::string>> failures{
      {std::unexpected(std::string("no reply on its socket within 20s")), "no reply on its socket within 20s"},
      {[] {
         yorv::YorvResponse r;
         r.ok = false;
         r.error = "client unknown: (none)";
         return r;
       }(),
       "client unknown: (none)"},
      {yorv::YorvResponse{}, "the helper listed no clients"}};
  reply = failures[0].first;
  publish(R"({"claude-code":{"registered":true}})");
  EXPECT_TRUE(news());
  settle();
  ASSERT_EQ(asked.size(), 2u);
  double wait = AgentCredentialWatch::firstRetry;
  for (const auto* next : {&failures[1].first, &failures[2].first, &failures[2].first}) {
    reply = *next;
    const auto before = asked.size();
    for (int i = 0; i < 3; ++i) {
      watch->tick();
      timers->fireDue();
      settle();
    }
    now += wait - 0.5;
    timers->fireDue();
    settle();
    EXPECT_EQ(asked.size(), before) << "before " << wait << " s";
    now += 0.5;
    timers->fireDue();
    settle();
    EXPECT_EQ(asked.size(), before + 1) << "after " << wait << " s";
    wait *= 2;
  }
  EXPECT_EQ(asked.size(), 5u);
  for (const auto& [answer, why] : failures)
    EXPECT_EQ(world.count("agent credentials: not answered \u2014 " + why + "; asking again while it is not"), 1u) << why;
  // What was known stands meanwhile.
  EXPECT_EQ(changed, 1);
  ASSERT_TRUE(AgentCredentialStore::latest());
  EXPECT_EQ(AgentCredentialStore::latest()->front().credential, "missing");

  // The waits stop growing at the longest one, and the first answer ends them.
  for (int i = 0; i < 8; ++i) {
    now += AgentCredentialWatch::longestRetry;
    timers->fireDue();
    settle();
  }
  EXPECT_EQ(asked.size(), 13u);
  reply = listing({credentialClient("claude-code", true)});
  now += AgentCredentialWatch::longestRetry;
  timers->fireDue();
  settle();
  EXPECT_EQ(asked.size(), 14u);
  EXPECT_EQ(changed, 2);
  EXPECT_EQ(world.count("agent credentials: the helper answered again"), 1u);
  now += 10 * AgentCredentialWatch::longestRetry;
  timers->fireDue();
  settle();
  EXPECT_EQ(asked.size(), 14u);
  EXPECT_EQ(timers->armed(), 0u);
}
