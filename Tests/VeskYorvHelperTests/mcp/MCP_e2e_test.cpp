// The MCP operations of the built helper, asked over its socket by the test
// client in the roles of the app and the launcher. This helper carries no web
// process, so every credential change is refused before the secret store is
// touched; what the store holds and what the status says must agree
// throughout.
#include "HelperProcess.hpp"
#include "YorvJSON.hpp"

#include "SecretStore.hpp"
#include "YorvCoder.hpp"
#include "YorvCopy.hpp"
#include "YorvNames.hpp"
#include "YorvResponse.hpp"
#include "mcp/MCPCredential.hpp"
#include "mcp/MCPStatusRecord.hpp"

#include <gtest/gtest.h>

#include <csignal>

using namespace e2e;

namespace {

const std::string kLibraryNotRunning =
    "the web process is not running, so there is nothing to publish to \u2014 start Ombrel Viraro and try again";

class MCPEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::makeDirs(world.home() + "/.local/share");
    store = platform::makeFileSecretStore(world.home() + "/.local/share/" + world.bundleID() + ".keychain");
  }
  void startHelper() {
    auto failed = helper.start(world);
    ASSERT_FALSE(failed.has_value()) << *failed;
  }

  yorv::YorvResponse ask(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    auto f = run(args, world.environment(false));
    EXPECT_EQ(f.status, 0) << f.err;
    auto r = yorv::YorvCoder::decode<yorv::YorvResponse>(f.out.substr(0, f.out.find('\n')));
    EXPECT_TRUE(r.has_value()) << f.out << f.err;
    lastOutput = f.out;
    return r.value_or(yorv::YorvResponse{});
  }

  std::string service() const {
    return yorv::YorvNames::mcpKeychainService(world.bundleID(), yorv::YorvNames::providerKeychainNamespace);
  }
  std::optional<std::string> stored(const std::string& client) {
    auto data = store->copyData(service(), client);
    if (!data) return std::nullopt;
    return *data;
  }
  yorv::Json statusFile() const {
    return yorv::parseJson(readAll(world.appHome() + "/run/mcp-status.json")).value_or(yorv::Json());
  }

  // Every client the reply calls registered has an item, and the status file
  // lists exactly the identifier of the stored secret for it.
  void expectStoreMatches(const yorv::YorvResponse& r, const std::string& when) {
    ASSERT_TRUE(r.mcpClients.has_value()) << when;
    const auto file = statusFile();
    for (const auto& s : *r.mcpClients) {
      auto text = stored(s.client);
      EXPECT_EQ(s.registered, text.has_value()) << when << " " << s.client;
      EXPECT_EQ(file["clients"][s.client]["registered"], text.has_value()) << when << " " << s.client;
      if (text) {
        auto record = helper::MCPCredential::decode(*text, *yorv::fromRaw<yorv::YorvMCPClient>(s.client));
        ASSERT_TRUE(record.has_value()) << record.error();
        EXPECT_EQ(file["clients"][s.client]["valid_token_ids"],
                  yorv::Json::array({helper::MCPStatusRecord::tokenID(record->secret)}))
            << when;
      } else {
        EXPECT_EQ(file["clients"][s.client]["valid_token_ids"], yorv::Json::array()) << when;
      }
    }
  }

  World world;
  RunningHelper helper;
  std::unique_ptr<platform::SecretStore> store;
  std::string lastOutput;
};

TEST_F(MCPEndToEnd, StatusAndRefusedChangesLeaveTheStoreAsTheStatusSays) {
  startHelper();

  auto status = ask(world.shell(), {"mcp.status"});
  ASSERT_TRUE(status.ok) << status.error.value_or("");
  ASSERT_EQ(status.mcpClients->size(), 3u);
  EXPECT_EQ((*status.mcpClients)[0].client, "claude-code");
  EXPECT_EQ((*status.mcpClients)[0].launcherPath, world.appHome() + "/bin/vesk-mcp");
  expectStoreMatches(status, "first status");
  const auto file = statusFile();
  EXPECT_EQ(file["helper_pid"], helper.pid);
  EXPECT_EQ(file["schema"], 1);

  // Without a web process to try it on, a registration changes nothing.
  auto registered = ask(world.shell(), {"--client", "claude-code", "mcp.register"});
  EXPECT_FALSE(registered.ok);
  EXPECT_EQ(registered.error, "the credential was not changed \u2014 " + kLibraryNotRunning);
  EXPECT_EQ(stored("claude-code"), std::nullopt);
  EXPECT_TRUE(waitForText(world.helperLog(), "mcp.register claude-code: publish failed, the keyring was not touched", 10));
  expectStoreMatches(ask(world.shell(), {"mcp.status"}), "after the refused registration");

  auto unknown = ask(world.shell(), {"--client", "cursor", "mcp.status"});
  EXPECT_EQ(unknown.error, "client unknown: cursor");
}

TEST_F(MCPEndToEnd, AStoredCredentialIsShownKeptAndHandedOnlyToTheLauncher) {
  // A credential registered by an earlier run.
  const std::string secret = "an-earlier-credential-of-claude-code-000000";
  ASSERT_EQ(store->replace(service(), "claude-code", "Vesk Viraro \u2014 MCP credential for Claude Code",
                           R"({"secret":")" + secret + R"(","write":true})"),
            platform::SecretStatusCode::success);
  startHelper();

  auto status = ask(world.shell(), {"mcp.status"});
  ASSERT_TRUE(status.ok);
  EXPECT_TRUE((*status.mcpClients)[0].registered);
  EXPECT_EQ((*status.mcpClients)[0].scopes, (std::vector<std::string>{"read", "agent-write"}));
  EXPECT_EQ(statusFile()["clients"]["claude-code"]["valid_token_ids"],
            yorv::Json::array({helper::MCPStatusRecord::tokenID(secret)}));
  EXPECT_EQ(lastOutput.find(secret), std::string::npos);

  auto rotated = ask(world.shell(), {"--client", "claude-code", "mcp.rotate"});
  EXPECT_EQ(rotated.error, "the credential was not changed \u2014 " + kLibraryNotRunning);
  auto revoked = ask(world.shell(), {"--client", "claude-code", "mcp.revoke"});
  EXPECT_EQ(revoked.error, "the credential was not changed \u2014 " + kLibraryNotRunning);
  EXPECT_EQ(revoked.mcpRevocation, "still-present");
  auto granted = ask(world.shell(), {"--client", "claude-code", "--value", "read", "mcp.grant"});
  EXPECT_EQ(granted.error, "the setting was not changed \u2014 " + kLibraryNotRunning);
  EXPECT_EQ(stored("claude-code"), R"({"secret":")" + secret + R"(","write":true})");
  expectStoreMatches(ask(world.shell(), {"mcp.status"}), "after the refused changes");

  // The app never receives the credential; the launcher is told the library
  // did not start, since this scratch world has no database to start.
  auto fromShell = ask(world.shell(), {"--client", "claude-code", "mcp.connect"});
  EXPECT_FALSE(fromShell.ok);
  EXPECT_EQ(fromShell.mcp, std::nullopt);
  EXPECT_EQ(lastOutput.find(secret), std::string::npos);
  auto fromLauncher = ask(world.launcher(), {"--client", "claude-code", "mcp.connect"});
  EXPECT_EQ(fromLauncher.error, yorv::YorvCopy::mcpFailed);
  EXPECT_TRUE(waitForText(world.helperLog(), "mcp.connect claude-code refused: " + std::string(yorv::YorvCopy::mcpFailed), 10));

  const std::string log = readAll(world.helperLog());
  EXPECT_EQ(log.find(secret), std::string::npos);
}

}  // namespace
