// Shared scaffolding of the MCP tests: a scratch app home with a secret store
// whose operations can be made to fail, and a web process stand-in that does
// what the runtime promises when it restarts the web process: it drops what
// the old process served, builds a fresh registry and records what the new
// process serves.
#pragma once
#include "YorvJSON.hpp"
#include "core/Clock.hpp"
#include "mcp/MCPCredential.hpp"
#include "mcp/MCPRuntime.hpp"
#include "core/KeychainStore.hpp"
#include "passes/KeychainTesting.hpp"
#include "support/Scratch.hpp"

#include "YorvMCPClient.hpp"
#include "YorvNames.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mcptest {

inline constexpr double kNow = 1797235200.0;  // 2026-12-14T08:00:00Z
inline constexpr const char* kNowText = "2026-12-14T08:00:00Z";

inline void clearTables() {
  helper::MCPCredential::setServed(std::nullopt);
  for (auto c : yorv::allCases<yorv::YorvMCPClient>()) {
    helper::MCPCredential::unstage(c);
    helper::MCPCredential::unstageGrant(c);
  }
}

// A store that behaves like a locked keyring towards callers that may not
// involve the user: their reads fail with interactionNotAllowed.
class LockedForSilentReads final : public platform::SecretStore {
 public:
  explicit LockedForSilentReads(std::shared_ptr<platform::SecretStore> inner) : inner_(std::move(inner)) {}
  std::string description() const override { return "a locked test store"; }
  platform::SecretStatus add(std::string_view s, std::string_view a, std::string_view l, std::string_view d,
                             platform::SecretInteraction i) override {
    return inner_->add(s, a, l, d, i);
  }
  std::expected<std::string, platform::SecretStatus> copyData(std::string_view s, std::string_view a,
                                                              platform::SecretInteraction i) override {
    if (i == platform::SecretInteraction::notAllowed)
      return std::unexpected(platform::SecretStatusCode::interactionNotAllowed);
    return inner_->copyData(s, a, i);
  }
  platform::SecretStatus exists(std::string_view s, std::string_view a, platform::SecretInteraction i) override {
    return inner_->exists(s, a, i);
  }
  platform::SecretStatus remove(std::string_view s, std::string_view a, platform::SecretInteraction i) override {
    return inner_->remove(s, a, i);
  }
  platform::SecretStatus replace(std::string_view s, std::string_view a, std::string_view l, std::string_view d,
                                 platform::SecretInteraction i) override {
    return inner_->replace(s, a, l, d, i);
  }

 private:
  std::shared_ptr<platform::SecretStore> inner_;
};

class MCPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::makeDirs(home_.appHome() + "/run");
    testsupport::makeDirs(home_.appHome() + "/logs");
    store_ = std::make_shared<testsupport::FaultyStore>(home_.home() + "/keychain");
    helper::KeychainStore::useForTesting(store_);
    helper::Clock::set([] { return kNow; });
    clearTables();
  }
  void TearDown() override {
    helper::KeychainStore::useForTesting(nullptr);
    helper::Clock::set(nullptr);
    clearTables();
  }

  static std::string service() { return yorv::YorvNames::mcpKeychainService(); }
  const std::string& root() const { return home_.appHome(); }

  // Puts a stored text in place, as an earlier or a newer build left it.
  void put(const std::string& client, const std::string& text) {
    ASSERT_EQ(store_->replace(service(), client, "an item", text), platform::SecretStatusCode::success);
  }
  // The stored text, or nothing when there is no item.
  std::optional<std::string> stored(const std::string& client) {
    auto data = store_->copyData(service(), client);
    if (!data) return std::nullopt;
    return *data;
  }
  std::string log() const {
    std::string path = home_.appHome() + "/logs/helper.log";
    return testsupport::exists(path) ? testsupport::readFile(path) : "";
  }
  std::string statusFile() const { return home_.appHome() + "/run/mcp-status.json"; }

  testsupport::ScratchHome home_;
  std::shared_ptr<testsupport::FaultyStore> store_;
};

// The web process as the MCP operations meet it through the runtime.
class WebStandIn : public helper::MCPRuntime {
 public:
  bool running = true;
  yorv::YorvLibraryMode mode = yorv::YorvLibraryMode::managed;
  yorv::YorvPhase currentPhase = yorv::YorvPhase::ready;
  std::optional<std::string> sessionToken = std::string("the-session-token");
  std::string serverScript = "/nonexistent/payload/mcp_server.py";
  std::string wikiScript = "/nonexistent/payload/wiki_sync.py";
  Identity identity;
  std::optional<std::string> moved;
  // Makes the restart with this reason fail with the sentence.
  std::map<std::string, std::string> failures;
  // Clients the new web process keeps accepting whatever its registry says.
  std::vector<yorv::YorvMCPClient> sticky;

  std::vector<std::string> reasons;
  yorv::Json tokens = yorv::Json::array();  // what the running process was given
  std::function<void()> duringRestart;
  int endpointAsks = 0;
  int identityAsks = 0;

  yorv::YorvLibraryMode modeForStatus() override { return mode; }
  yorv::YorvPhase phase() override { return currentPhase; }
  std::optional<Endpoints> mcpEndpoints(yorv::YorvMCPClient client) override {
    ++endpointAsks;
    if (!running) return std::nullopt;
    Endpoints e;
    e.port = 48211;
    e.python = "/payload/runtime/bin/python3";
    e.server = client == yorv::YorvMCPClient::wiki ? wikiScript : serverScript;
    if (client == yorv::YorvMCPClient::wiki) e.wikiHome = "/home/someone/.local/share/Ombrel Wiki";
    return e;
  }
  std::expected<void, std::string> republishRegistry(const std::string& reason) override {
    reasons.push_back(reason);
    if (!running) return std::unexpected(helper::nothingToPublishTo());
    if (duringRestart) duringRestart();
    // The old process stops: it serves nothing any more.
    helper::MCPCredential::setServed(std::nullopt);
    tokens = yorv::Json::array();
    if (auto f = failures.find(reason); f != failures.end()) return std::unexpected(f->second);
    auto snapshot = helper::MCPCredential::registrySnapshot(sessionToken, {"read", "write"}, mode);
    if (!snapshot) return std::unexpected(snapshot.error());
    tokens = snapshot->tokens;
    auto served = snapshot->clients;
    for (auto c : sticky) served[c] = helper::MCPCredential::scopes(c, false);
    helper::MCPCredential::setServed(served);
    return {};
  }
  Identity ensureLibraryIdentity() override {
    ++identityAsks;
    return identity;
  }
  std::string helperBuild() override { return "4711"; }
  std::optional<std::string> wikiConnectRefusal() override { return moved; }

  // The digest the running process holds for a client, when it holds one.
  std::optional<std::string> digestServed(const std::string& client) const {
    for (const auto& t : tokens)
      if (t.value("name", "") == "mcp:" + client) return t.value("sha256", "");
    return std::nullopt;
  }
};

}  // namespace mcptest
