// The built helper on a GNOME Keyring of the test's own, with Claude Code's
// credential in its login keyring: the keyring locked, unlocked and the item
// deleted behind the app's back (as in the keyring's own manager), and with
// no request of the app's for the clients, the helper's record of them
// (run/mcp-status.json) and its status follow each change by themselves.
#include "HelperProcess.hpp"
#include "YorvJSON.hpp"

#include "SecretStore.hpp"
#include "YorvCoder.hpp"
#include "YorvMCPClient.hpp"
#include "YorvNames.hpp"
#include "YorvResponse.hpp"
#include "support/OwnKeyring.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace e2e;

namespace {

const std::string kLabel = "Ombrel Viraro \u2014 MCP credential for Claude Code";
const std::string kItem = R"({"secret":"claude-code-credential-of-an-earlier-run-0000","write":false})";

struct KeyringWatchEndToEnd : ::testing::Test {
  World world;
  RunningHelper helper;

  // A member of the client's entry in the record; null while there is none.
  yorv::Json inFile(const std::string& client, const std::string& member) const {
    auto document = yorv::parseJson(readAll(world.appHome() + "/run/mcp-status.json"));
    if (!document || !document->is_object()) return yorv::Json();
    const auto clients = document->find("clients");
    if (clients == document->end() || !clients->is_object()) return yorv::Json();
    const auto entry = clients->find(client);
    if (entry == clients->end() || !entry->is_object()) return yorv::Json();
    return entry->value(member, yorv::Json());
  }

  yorv::YorvResponse ask(std::vector<std::string> args) {
    args.insert(args.begin(), world.shell());
    auto f = run(args, world.environment(false));
    EXPECT_EQ(f.status, 0) << f.err;
    return yorv::YorvCoder::decode<yorv::YorvResponse>(f.out.substr(0, f.out.find('\n'))).value_or(yorv::YorvResponse{});
  }
  std::optional<std::vector<std::string>> lockedInStatus() {
    auto r = ask({"status"});
    return r.status ? r.status->lockedCredentials : std::nullopt;
  }

  // A bounded poll: whether `holds` came true within the time a change may
  // take to reach the file under load.
  static bool eventually(const std::function<bool()>& holds, const std::function<void()>& nudge = {}) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (holds()) return true;
      if (nudge) nudge();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return holds();
  }
};

}  // namespace

TEST_F(KeyringWatchEndToEnd, ALockAnUnlockAndADeletedItemReachTheRecordAndTheStatusWithoutAsking) {
  if (testsupport::rerunOnABusOfItsOwn()) return;
  testsupport::OwnKeyring keyring;
  auto store = platform::makeSecretServiceStore();
  ASSERT_TRUE(store) << "the keyring of the test's own does not answer";
  const std::string service =
      yorv::YorvNames::mcpKeychainService(world.bundleID(), yorv::YorvNames::providerKeychainNamespace);
  const auto failed = helper.start(world, {.environment = {"DBUS_SESSION_BUS_ADDRESS=" + keyring.bus()}});
  ASSERT_FALSE(failed) << *failed;

  // Claude Code connected (here written straight to the keyring): once the
  // helper's watch hears of the new item, the record says so. Written again
  // until then, as the watch subscribes on a thread of its own.
  ASSERT_TRUE(eventually([&] { return inFile("claude-code", "registered") == true; },
                         [&] { (void)store->replace(service, "claude-code", kLabel, kItem); }))
      << readAll(world.appHome() + "/run/mcp-status.json") << readAll(world.helperLog());
  EXPECT_EQ(lockedInStatus(), std::nullopt);

  // Locked: the client is marked locked at once, nothing asks to unlock.
  ASSERT_TRUE(keyring.lock());
  EXPECT_TRUE(eventually(
      [&] { return inFile("claude-code", "unknown_reason_code") == "keychain_unreadable"; }))
      << readAll(world.appHome() + "/run/mcp-status.json") << readAll(world.helperLog());
  EXPECT_EQ(lockedInStatus(), (std::vector<std::string>{"claude-code"}));
  EXPECT_EQ(keyring.locked(), std::optional<bool>(true));

  // Unlocked: readable again.
  ASSERT_TRUE(keyring.unlock());
  EXPECT_TRUE(eventually([&] {
    return inFile("claude-code", "registered") == true && inFile("claude-code", "unknown_reason_code").is_null();
  })) << readAll(world.appHome() + "/run/mcp-status.json");
  EXPECT_EQ(lockedInStatus(), std::nullopt);

  // Deleted: missing, not readable.
  ASSERT_EQ(store->remove(service, "claude-code"), platform::SecretStatusCode::success);
  EXPECT_TRUE(eventually([&] { return inFile("claude-code", "registered") == false; }))
      << readAll(world.appHome() + "/run/mcp-status.json");
  EXPECT_TRUE(waitForText(world.helperLog(), "mcp credential of claude-code is gone from the keyring (keyring changed)", 60))
      << readAll(world.helperLog());
  EXPECT_EQ(lockedInStatus(), std::nullopt);
  // What the app reads once it sees the record change.
  const auto clients = ask({"mcp.status"}).mcpClients.value_or(std::vector<yorv::YorvMCPClientStatus>{});
  ASSERT_FALSE(clients.empty());
  EXPECT_EQ(clients[0].client, "claude-code");
  EXPECT_EQ(clients[0].credential, std::optional<std::string>(yorv::YorvMCPCredentialState::missing));

  // Nothing of the credential reached the log; no library ran to restart.
  const std::string log = readAll(world.helperLog());
  EXPECT_EQ(log.find("claude-code-credential-of-an-earlier-run"), std::string::npos);
  EXPECT_EQ(log.find("to publish a new registry"), std::string::npos) << log;
}
