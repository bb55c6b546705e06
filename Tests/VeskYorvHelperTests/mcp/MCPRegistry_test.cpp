/*
 * Checks how stored keyring items, staged changes, an optional session token and the library mode
 * combine into the registry snapshot. Tests write raw items with `put`, may stage a secret, a
 * removal or a write switch for a client, then take a snapshot and compare its token JSON and
 * per-client scopes. Staging lives in static `MCPCredential` calls, so it carries over from one
 * snapshot to the next within a test until it is replaced or unstaged. Injected store faults
 * likewise stay until they are cleared or replaced.
 */
#include "mcp/MCPTesting.hpp"
#include "YorvJSON.hpp"

#include "Crypto.hpp"

#include <set>

using helper::MCPCredential;
using mcptest::MCPTest;
using platform::SecretStatusCode;
using yorv::Json;
using yorv::YorvLibraryMode;
using yorv::YorvMCPClient;
using Op = testsupport::FaultyStore::Op;
using Staging = MCPCredential::Staging;

namespace {

constexpr YorvLibraryMode kManagedMode = YorvLibraryMode::managed;

// A failed dump becomes "?", which is not valid JSON, so a comparison with expected JSON fails
// instead of throwing.
std::string text(const Json& j) { return yorv::dumpJson(j).value_or("?"); }

class MCPRegistryTest : public MCPTest {
 protected:
  // The session scopes are fixed at read and write, so differences between snapshots come from the
  // token, the mode, the store and the staging. A failure is recorded without ending the test, and
  // an empty snapshot is returned so that later lines still have a value to work on.
  MCPCredential::RegistrySnapshot snapshot(std::optional<std::string> token = std::nullopt,
                                           YorvLibraryMode mode = kManagedMode) {
    auto s = MCPCredential::registrySnapshot(token, {"read", "write"}, mode);
    EXPECT_TRUE(s.has_value()) << s.error();
    return s.value_or(MCPCredential::RegistrySnapshot{});
  }
  // Builds the exact text expected from a dump, so key order and spacing matter. `scopes` is
  // pasted in as a ready JSON array, and `client` is not escaped; the secret appears just as its
  // hash.
  static std::string clientEntry(const std::string& client, const std::string& secret, const std::string& scopes) {
    return R"({"harness":")" + client + R"(","name":"mcp:)" + client + R"(","projects":["*"],"scopes":)" + scopes +
           R"(,"sha256":")" + platform::sha256Hex(secret) + R"("})";
  }
};

TEST(MCPRegistryDigest, LowerCaseHexOfTheUTF8Bytes) {
  EXPECT_EQ(MCPCredential::sha256("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  // These two bytes are one non-ASCII character in UTF-8. Whatever the input length, the 32-byte
  // digest gives 64 hex digits.
  EXPECT_EQ(MCPCredential::sha256("\xc3\xa9").size(), 64u);
}

TEST_F(MCPRegistryTest, NothingStoredGivesAnEmptyListOrJustTheSession) {
  auto none = snapshot();
  EXPECT_EQ(text(none.tokens), "[]");
  EXPECT_TRUE(none.clients.empty());
  // An empty session token counts as no token: no entry is made with the hash of an empty string.
  EXPECT_EQ(text(snapshot(std::string()).tokens), "[]");

  auto session = snapshot(std::string("tok"));
  EXPECT_EQ(text(session.tokens), R"([{"name":"session","projects":["*"],"scopes":["read","write"],"sha256":")" +
                                      platform::sha256Hex("tok") + R"("}])");
  EXPECT_TRUE(session.clients.empty());
}

TEST_F(MCPRegistryTest, SessionFirstThenClientsInOrderWithTheirScopes) {
  put("wiki", R"({"secret":"w","write":true})");
  // An item that is a bare string rather than JSON is taken as the secret itself, and it grants no
  // write: codex gets just read below.
  put("codex", "legacy");
  put("claude-code", R"({"secret":"a","write":false})");
  auto s = snapshot(std::string("tok"));
  ASSERT_EQ(s.tokens.size(), 4u);
  EXPECT_EQ(s.tokens[0]["name"], "session");
  EXPECT_EQ(text(s.tokens[1]), clientEntry("claude-code", "a", R"(["read"])"));
  EXPECT_EQ(text(s.tokens[2]), clientEntry("codex", "legacy", R"(["read"])"));
  EXPECT_EQ(text(s.tokens[3]), clientEntry("wiki", "w", R"(["wiki-read","wiki-write"])"));
  EXPECT_EQ(s.clients.at(YorvMCPClient::wiki), (std::vector<std::string>{"wiki-read", "wiki-write"}));
  // Four tokens but three clients, because the session has an entry in `tokens` and none in
  // `clients`.
  EXPECT_EQ(s.clients.size(), 3u);
  // Never the secret itself.
  EXPECT_EQ(text(s.tokens).find("\"legacy\""), std::string::npos);
}

TEST_F(MCPRegistryTest, ARegistrationInProgressCarriesTheStagedSecret) {
  MCPCredential::stage(YorvMCPClient::codex, Staging::withSecret("fresh"));
  auto s = snapshot();
  ASSERT_EQ(s.tokens.size(), 1u);
  // With no stored item there is no switch to keep, so a newly staged client gets write as well as
  // read.
  EXPECT_EQ(text(s.tokens[0]), clientEntry("codex", "fresh", R"(["read","agent-write"])"));

  // A rotation carries the new secret and keeps the stored switch.
  put("codex", R"({"secret":"old","write":false})");
  s = snapshot();
  EXPECT_EQ(text(s.tokens[0]), clientEntry("codex", "fresh", R"(["read"])"));
}

TEST_F(MCPRegistryTest, ARemovalInProgressLeavesTheClientOut) {
  put("claude-code", R"({"secret":"a","write":true})");
  put("codex", R"({"secret":"c","write":true})");
  // The stored item is still in place here, so it is the staged removal alone that hides the
  // client.
  MCPCredential::stage(YorvMCPClient::claudeCode, Staging::removal());
  auto s = snapshot();
  ASSERT_EQ(s.tokens.size(), 1u);
  EXPECT_EQ(s.tokens[0]["name"], "mcp:codex");
  EXPECT_EQ(s.clients.count(YorvMCPClient::claudeCode), 0u);
}

TEST_F(MCPRegistryTest, AStagedSwitchOverridesTheStoredOneButNotAnAttachedLibrary) {
  put("codex", R"({"secret":"c","write":true})");
  MCPCredential::stageGrant(YorvMCPClient::codex, false);
  EXPECT_EQ(snapshot().clients.at(YorvMCPClient::codex), std::vector<std::string>{"read"});
  MCPCredential::stageGrant(YorvMCPClient::codex, true);
  // The stored switch is now the opposite of the staged one, so agent-write in the result can come
  // just from the staging.
  put("codex", R"({"secret":"c","write":false})");
  EXPECT_EQ(snapshot().clients.at(YorvMCPClient::codex), (std::vector<std::string>{"read", "agent-write"}));

  put("wiki", R"({"secret":"w","write":true})");
  // Codex still has its staged grant and wiki its stored one, yet in `existing` mode both drop to
  // their read scope.
  auto attached = snapshot(std::string("tok"), YorvLibraryMode::existing);
  EXPECT_EQ(attached.clients.at(YorvMCPClient::codex), std::vector<std::string>{"read"});
  EXPECT_EQ(attached.clients.at(YorvMCPClient::wiki), std::vector<std::string>{"wiki-read"});
}

TEST_F(MCPRegistryTest, AnUndecodableItemIsLeftOutAndLogged) {
  // `write` must be a boolean; the number 1 makes the whole item unreadable, even though its
  // secret is a proper string.
  put("codex", R"({"secret":"c","write":1})");
  put("wiki", R"({"secret":"w","write":false})");
  auto s = snapshot();
  ASSERT_EQ(s.tokens.size(), 1u);
  EXPECT_EQ(s.tokens[0]["name"], "mcp:wiki");
  EXPECT_EQ(s.clients.count(YorvMCPClient::codex), 0u);
  EXPECT_NE(log().find("mcp registry: codex left out, its credential cannot be read: the codex credential in the "
                       "keyring is not one this build can read"),
            std::string::npos);

  // While a new secret is staged, the unreadable item only takes the write away.
  MCPCredential::stage(YorvMCPClient::codex, Staging::withSecret("fresh"));
  s = snapshot();
  EXPECT_EQ(text(s.tokens[0]), clientEntry("codex", "fresh", R"(["read"])"));
}

TEST_F(MCPRegistryTest, AClientTheKeyringKeepsLockedIsLeftOutMarkedLockedAndTheOthersGoOn) {
  put("codex", R"({"secret":"c","write":true})");
  put("wiki", R"({"secret":"w","write":false})");
  // The snapshot never asks: the keyring answers as a locked one does.
  store_->fail(Op::copy, "codex", SecretStatusCode::interactionNotAllowed);
  auto s = snapshot(std::string("tok"));
  ASSERT_EQ(s.tokens.size(), 2u) << text(s.tokens);
  EXPECT_EQ(s.tokens[0]["name"], "session");
  EXPECT_EQ(s.tokens[1]["name"], "mcp:wiki");
  EXPECT_EQ(s.clients.count(YorvMCPClient::codex), 0u);
  EXPECT_EQ(MCPCredential::locked(), std::set<YorvMCPClient>{YorvMCPClient::codex});
  EXPECT_NE(log().find("mcp registry: codex left out: the keyring would not return the codex credential: the keyring "
                       "is locked and may not ask for its password now"),
            std::string::npos)
      << log();

  // While a new secret is staged, the staged one is served.
  MCPCredential::stage(YorvMCPClient::codex, Staging::withSecret("fresh"));
  // A locked item hides its stored switch, so the staged secret is served with read alone, unlike
  // the case where nothing is stored.
  s = snapshot();
  EXPECT_EQ(text(s.tokens[0]), clientEntry("codex", "fresh", R"(["read"])"));
  MCPCredential::stageGrant(YorvMCPClient::codex, true);
  EXPECT_EQ(snapshot().clients.at(YorvMCPClient::codex), (std::vector<std::string>{"read", "agent-write"}));
  // Both stagings must go before the next part: left in place, they would give codex the same two
  // scopes and hide whether the stored item was read again.
  MCPCredential::unstage(YorvMCPClient::codex);
  MCPCredential::unstageGrant(YorvMCPClient::codex);

  // Unlocked, the next snapshot carries the client again and no longer marks it.
  store_->clearFaults();
  s = snapshot();
  EXPECT_EQ(s.clients.at(YorvMCPClient::codex), (std::vector<std::string>{"read", "agent-write"}));
  EXPECT_TRUE(MCPCredential::locked().empty());

  // A keyring that does not answer at all leaves the client out too, but not as locked.
  store_->fail(Op::copy, "codex", SecretStatusCode::notAvailable);
  // This replaces the earlier success, so the empty locked set below shows that the kind of
  // failure decides the mark, not the absence of the client.
  s = snapshot();
  EXPECT_EQ(s.clients.count(YorvMCPClient::codex), 0u);
  EXPECT_TRUE(MCPCredential::locked().empty());
}

}  // namespace
