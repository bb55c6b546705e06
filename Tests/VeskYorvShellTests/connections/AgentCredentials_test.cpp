// The watch that asks the helper for its clients again when the record it
// publishes of them changes, and the store the tray, the Integrations pane
// and the connection notice read.
#include "connections/AgentCredentials.hpp"

#include "queues/LocalNotifications.hpp"
#include "support/ShellWorld.hpp"

#include <gtest/gtest.h>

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
  }
  ~AgentCredentialWatchTest() override {
    LocalNotifications::center().removeObserver(changes);
    AgentCredentialStore::update({});
  }

  // The helper's record, rewritten as every rebuild rewrites it.
  void publish(const std::string& clients) {
    world.home.write("run/mcp-status.json", R"({"clients":)" + clients + R"(,"schema":1,"updated_at":"2026-12-14T08:00:0)" +
                                                std::to_string(writes++ % 10) + R"(Z"})");
  }
  void settle() {
    while (background->pending() || world.main->pending()) {
      background->runPending();
      world.main->runPending();
    }
  }

  shelltest::ShellWorld world;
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
  // No record yet: no client was ever registered, nothing to ask.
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

  // Rebuilt with the same clients (every status answer rebuilds it): nothing.
  publish(R"({"claude-code":{"registered":true},"codex":{"registered":false}})");
  watch->tick();
  watch->tick();
  settle();
  EXPECT_EQ(asked.size(), 1u);

  // Two changes while one ask runs make one more ask after it, not two.
  reply = listing({credentialClient("claude-code", false, "missing"), credentialClient("codex", false)});
  publish(R"({"claude-code":{"registered":false},"codex":{"registered":false}})");
  watch->tick();
  publish(R"({"claude-code":{"registered":false},"codex":{"registered":true}})");
  watch->tick();
  publish(R"({"claude-code":{"registered":false},"codex":{"registered":null}})");
  watch->tick();
  EXPECT_EQ(background->pending(), 1u);
  settle();
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(changed, 2);  // the same answer twice is one change
  ASSERT_TRUE(AgentCredentialStore::latest());
  EXPECT_EQ(AgentCredentialStore::flagged(*AgentCredentialStore::latest()),
            (std::vector<std::pair<std::string, std::string>>{{"claude-code", "missing"}}));
  EXPECT_EQ(world.count("agent credentials: claude-code=missing"), 1u);
}

TEST_F(AgentCredentialWatchTest, AnAskThatFailsKeepsWhatWasKnownAndSaysWhy) {
  reply = listing({credentialClient("claude-code", false, "missing")});
  publish(R"({"claude-code":{"registered":false}})");
  watch->tick();
  settle();
  ASSERT_EQ(changed, 1);

  for (const auto& [answer, why] : std::vector<std::pair<std::expected<yorv::YorvResponse, std::string>, std::string>>{
           {std::unexpected(std::string("no reply on its socket within 20s")), "no reply on its socket within 20s"},
           {[] {
              yorv::YorvResponse r;
              r.ok = false;
              r.error = "client unknown: (none)";
              return r;
            }(),
            "client unknown: (none)"},
           {yorv::YorvResponse{}, "the helper listed no clients"}}) {
    reply = answer;
    publish(R"({"claude-code":{"registered":false},"gen":)" + std::to_string(writes) + "}");
    watch->tick();
    settle();
    EXPECT_EQ(world.count("agent credentials: not asked again \u2014 " + why), 1u) << why;
  }
  EXPECT_EQ(changed, 1);
  ASSERT_TRUE(AgentCredentialStore::latest());
  EXPECT_EQ(AgentCredentialStore::latest()->front().credential, "missing");
}
