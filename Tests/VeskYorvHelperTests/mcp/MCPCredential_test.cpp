/*
 * Tests MCPCredential from the text of a single keyring item up to the combined status of the
 * three clients. The first tests need no store: decode and encode turn an item's text into a
 * Record and back, and recordWrites derives the write permission from a Record and the library
 * mode. The MCPCredentialStoreTest tests then go through store_, which can be told to fail one
 * operation for one client. Staged grants and the served scope map are state outside the store,
 * and the later tests check how they override or contradict what is stored.
 */
#include "mcp/MCPTesting.hpp"

#include "YorvCopy.hpp"

using helper::MCPCredential;
using mcptest::MCPTest;
using platform::SecretStatusCode;
using yorv::YorvLibraryMode;
using yorv::YorvMCPClient;
using Op = testsupport::FaultyStore::Op;
using Record = MCPCredential::Record;

namespace {

constexpr YorvLibraryMode kManaged = YorvLibraryMode::managed;
constexpr YorvLibraryMode kExisting = YorvLibraryMode::existing;

// The refusal expected for a codex item that opens with a brace but doesn't form a valid record.
// It names the item to delete and the button to press, and it doesn't quote the stored text, which
// might hold a secret.
const std::string kUnreadableCodex =
    "the codex credential in the keyring is not one this build can read; delete the item \"Ombrel Viraro \u2014 MCP "
    "credential for Codex\" from your keyring (for example in Passwords and Keys), then press Connect for Codex";

// Flattens a decode result into one line, so that a single comparison covers the secret, the
// switch, the ignored keys and the error. A missing switch prints as "absent" to keep it apart
// from false: {"secret":"s1"} gives "secret=s1 write=absent ignored=".
std::string show(const std::expected<Record, std::string>& r) {
  if (!r) return "error: " + r.error();
  std::string s = "secret=" + r->secret + " write=" + (r->mayWrite ? (*r->mayWrite ? "true" : "false") : "absent") +
                  " ignored=";
  for (const auto& k : r->ignoredKeys) s += k + ";";
  return s;
}

TEST(MCPCredentialNames, ServiceAccountLabelAndScopes) {
  auto q = MCPCredential::query(YorvMCPClient::claudeCode);
  EXPECT_EQ(q.service, yorv::YorvNames::bundleID() + ".mcp.providers");
  EXPECT_EQ(q.account, "claude-code");
  EXPECT_EQ(MCPCredential::query(YorvMCPClient::wiki).account, "wiki");
  EXPECT_EQ(MCPCredential::label(YorvMCPClient::wiki), "Ombrel Viraro \u2014 MCP credential for Wiki (command line)");

  using V = std::vector<std::string>;
  // The flag adds a write scope after the read scope. The wiki has its own two names, so the
  // scopes of an agent and those of the wiki have nothing in common.
  EXPECT_EQ(MCPCredential::scopes(YorvMCPClient::claudeCode, false), V({"read"}));
  EXPECT_EQ(MCPCredential::scopes(YorvMCPClient::codex, true), V({"read", "agent-write"}));
  EXPECT_EQ(MCPCredential::scopes(YorvMCPClient::wiki, false), V({"wiki-read"}));
  EXPECT_EQ(MCPCredential::scopes(YorvMCPClient::wiki, true), V({"wiki-read", "wiki-write"}));
}

TEST(MCPCredentialDecode, StoredTextsDecodeOrAreRefusedWithTheirSentence) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The switch must be a JSON boolean: 1, "true" and null are refused, not converted, and so is a
  // secret that is empty, missing or not a string. Unknown keys don't spoil an item; they are
  // collected in sorted order, so zeta before alpha in the text comes out as "alpha;zeta;". A text
  // that doesn't open with a brace is taken whole as the secret, a leading space included, and has
  // no switch.
  const std::vector<Case> cases = {
      {"plain-secret-text", "secret=plain-secret-text write=absent ignored="},
      {R"({"secret":"s1","write":true})", "secret=s1 write=true ignored="},
      {R"({"secret":"s1"})", "secret=s1 write=absent ignored="},
      {R"({"secret":"s1","write":false,"scope":"all"})", "secret=s1 write=false ignored=scope;"},
      {R"({"zeta":1,"write":true,"alpha":[2],"secret":"s"})", "secret=s write=true ignored=alpha;zeta;"},
      // Only a text that begins with "{" is read as JSON.
      {R"( {"secret":"s1"})", R"(secret= {"secret":"s1"} write=absent ignored=)"},
      {R"(["s1"])", R"(secret=["s1"] write=absent ignored=)"},
      {R"({"secret":"s1","write":1})", "error: " + kUnreadableCodex},
      {R"({"secret":"s1","write":"true"})", "error: " + kUnreadableCodex},
      {R"({"secret":"s1","write":null})", "error: " + kUnreadableCodex},
      {R"({"secret":""})", "error: " + kUnreadableCodex},
      {R"({"secret":5,"write":true})", "error: " + kUnreadableCodex},
      {R"({"write":true})", "error: " + kUnreadableCodex},
      {R"({"secret":"s1",)", "error: " + kUnreadableCodex},
      {"", "error: the codex credential is empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(MCPCredential::decode(c.text, YorvMCPClient::codex)), c.expected) << c.text;

  // A wiki item with the same fault ends in different advice, because the wiki command is turned
  // on where an agent is connected.
  EXPECT_EQ(show(MCPCredential::decode("{}", YorvMCPClient::wiki)),
            "error: the wiki credential in the keyring is not one this build can read; delete the item \"Ombrel "
            "Viraro \u2014 MCP credential for Wiki (command line)\" from your keyring (for example in Passwords and "
            "Keys), then press Turn on for the wiki command");
}

TEST(MCPCredentialEncode, PlainWithoutSwitchCompactSortedJsonWithOneAndNoUnknownKeys) {
  // The switch chooses the form. Without one the item stays the bare secret, as older items are;
  // with one, true or false, it becomes JSON. Ignored keys are dropped in both forms.
  EXPECT_EQ(MCPCredential::encode(Record{"abc", std::nullopt, {}}), "abc");
  EXPECT_EQ(MCPCredential::encode(Record{"abc", true, {}}), R"({"secret":"abc","write":true})");
  EXPECT_EQ(MCPCredential::encode(Record{"abc", false, {"scope"}}), R"({"secret":"abc","write":false})");
  // What is encoded decodes to the same record, less the unknown keys.
  auto back = MCPCredential::decode(MCPCredential::encode(Record{"x\"y", true, {"k"}}), YorvMCPClient::codex);
  ASSERT_TRUE(back.has_value());
  // The quote inside the secret has to be escaped on the way out, or the JSON string would end
  // after the x and the item would no longer decode.
  EXPECT_EQ(*back, (Record{"x\"y", true, {}}));
  // A secret that opens with a brace and has no switch keeps the JSON form,
  // or it would read back as a broken JSON item.
  EXPECT_EQ(MCPCredential::encode(Record{"{abc", std::nullopt, {}}), R"({"secret":"{abc"})");
  back = MCPCredential::decode(MCPCredential::encode(Record{"{abc", std::nullopt, {"k"}}), YorvMCPClient::codex);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (Record{"{abc", std::nullopt, {}}));
}

TEST(MCPCredentialGrant, RecordWritesRules) {
  struct Case {
    std::optional<Record> record;
    YorvLibraryMode mode;
    bool allowed;
    std::optional<std::string> reason;
  };
  // The unknown keys are listed by name, joined with a comma, so the reason changes with the
  // record.
  const std::string newer =
      "This client's keyring item carries alpha, zeta, which a newer build wrote and this one does not know, so it "
      "may only read. Set its switch to write to allow writing again.";
  // The cases show which rule wins. Existing mode refuses first and without a reason, even with
  // the switch on. In managed mode a client with no record may write, since its first connection
  // will. Unknown keys then refuse with the sentence above when the switch is on or absent, but a
  // switch that is off refuses without a reason, unknown keys or not. An absent switch with no
  // unknown keys has its own sentence.
  const std::vector<Case> cases = {
      {Record{"s", true, {}}, kExisting, false, std::nullopt},
      {std::nullopt, kExisting, false, std::nullopt},
      {std::nullopt, kManaged, true, std::nullopt},
      {Record{"s", true, {"alpha", "zeta"}}, kManaged, false, newer},
      {Record{"s", std::nullopt, {"alpha", "zeta"}}, kManaged, false, newer},
      {Record{"s", false, {"alpha"}}, kManaged, false, std::nullopt},
      {Record{"s", std::nullopt, {}}, kManaged, false, std::string(yorv::YorvCopy::mcpGrantBeforeSwitch)},
      {Record{"s", true, {}}, kManaged, true, std::nullopt},
      {Record{"s", false, {}}, kManaged, false, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto g = MCPCredential::recordWrites(cases[i].record, cases[i].mode);
    EXPECT_EQ(g.allowed, cases[i].allowed) << "case " << i;
    EXPECT_EQ(g.reason, cases[i].reason) << "case " << i;
  }
}

class MCPCredentialStoreTest : public MCPTest {};

TEST_F(MCPCredentialStoreTest, ReadsGiveAbsentTheTextOrTheStatusSentence) {
  auto none = MCPCredential::readBlob(YorvMCPClient::codex, true);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // The literal is split because a hex escape swallows the hex digits after it, and c is one. The
  // item is the four bytes a, b, FF, c; it comes back as six, with the invalid byte replaced by
  // the three bytes of U+FFFD.
  put("codex", std::string("ab\xff" "c", 4));
  auto lossy = MCPCredential::readBlob(YorvMCPClient::codex, true);
  ASSERT_TRUE(lossy && *lossy);
  EXPECT_EQ(**lossy, "ab\xef\xbf\xbd" "c");

  // The fault is tied to codex and outlasts one call: both codex reads below meet it, while the
  // wiki read after them succeeds.
  store_->fail(Op::copy, "codex", SecretStatusCode::interactionNotAllowed);
  auto refused = MCPCredential::readBlob(YorvMCPClient::codex, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the keyring would not return the codex credential: the keyring is locked and may not ask for its password now");
  // read passes on the sentence from readBlob unchanged, so a caller sees the same text whichever
  // of the two it used.
  EXPECT_EQ(MCPCredential::read(YorvMCPClient::codex).error(), refused.error());

  put("wiki", R"({"secret":"w","write":false})");
  auto wiki = MCPCredential::read(YorvMCPClient::wiki);
  ASSERT_TRUE(wiki && *wiki);
  EXPECT_EQ(**wiki, "w");
}

TEST_F(MCPCredentialStoreTest, WriteRecordReplacesTheItem) {
  put("codex", R"({"secret":"old","write":true,"scope":"x"})");
  // The item is written whole, not merged with the old one. The scope key is named in ignoredKeys,
  // but encode leaves it out, so it is gone from the store.
  ASSERT_TRUE(MCPCredential::writeRecord(YorvMCPClient::codex, Record{"new", false, {"scope"}}));
  EXPECT_EQ(stored("codex"), R"({"secret":"new","write":false})");
  // A record without a switch turns the JSON item back into a plain one.
  ASSERT_TRUE(MCPCredential::writeRecord(YorvMCPClient::codex, Record{"plain", std::nullopt, {}}));
  EXPECT_EQ(stored("codex"), "plain");
  EXPECT_EQ(stored("claude-code"), std::nullopt);
}

TEST_F(MCPCredentialStoreTest, AFailedWriteLeavesThePreviousCredential) {
  put("codex", R"({"secret":"previous","write":true})");
  // Every way of putting a new item in fails: a write that removed the old
  // item first would lose it here.
  store_->fail(Op::replace, "codex", SecretStatusCode::ioError);
  store_->fail(Op::add, "codex", SecretStatusCode::ioError);
  auto w = MCPCredential::writeRecord(YorvMCPClient::codex, Record{"next", true, {}});
  ASSERT_FALSE(w.has_value());
  // The store's status is turned into words and put behind "the keyring refused the write", so the
  // caller learns the cause without handling a status code.
  EXPECT_EQ(w.error(), "the keyring refused the write: an item file of the keyring could not be read or written");
  EXPECT_EQ(stored("codex"), R"({"secret":"previous","write":true})");

  // Without a previous item, nothing is left behind either.
  store_->fail(Op::replace, "wiki", SecretStatusCode::notAvailable);
  store_->fail(Op::add, "wiki", SecretStatusCode::notAvailable);
  EXPECT_EQ(MCPCredential::writeRecord(YorvMCPClient::wiki, Record{"w", true, {}}).error(),
            "the keyring refused the write: no keyring answers");
  EXPECT_EQ(stored("wiki"), std::nullopt);
}

TEST_F(MCPCredentialStoreTest, RevokeRemovesAndAMissingItemCountsAsRemoved) {
  // Success means that the item isn't there afterwards, not that something was deleted, so
  // revoking twice is harmless to the caller.
  EXPECT_TRUE(MCPCredential::revoke(YorvMCPClient::codex).has_value());
  put("codex", "secret");
  store_->fail(Op::remove, "codex", SecretStatusCode::interactionNotAllowed);
  auto refused = MCPCredential::revoke(YorvMCPClient::codex);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the keyring refused the removal: the keyring is locked and may not ask for its password now");
  EXPECT_EQ(stored("codex"), "secret");
  // The fault on remove has to be lifted first, or the second attempt would be refused like the
  // one above.
  store_->clearFaults();
  EXPECT_TRUE(MCPCredential::revoke(YorvMCPClient::codex).has_value());
  EXPECT_EQ(stored("codex"), std::nullopt);
}

TEST_F(MCPCredentialStoreTest, WriteGrantInForce) {
  // Existing mode grants nothing and says nothing, whatever is stored.
  put("codex", R"({"secret":"s","write":true})");
  EXPECT_EQ(MCPCredential::writeGrant(YorvMCPClient::codex, kExisting), (MCPCredential::Grant{false, std::nullopt}));
  // The same stored item that granted nothing in existing mode grants writing in managed mode, so
  // the mode is applied at the time of asking and the stored switch isn't changed.
  EXPECT_EQ(MCPCredential::writeGrant(YorvMCPClient::codex, kManaged), (MCPCredential::Grant{true, std::nullopt}));

  // A staged switch overrides the stored one.
  MCPCredential::stageGrant(YorvMCPClient::codex, false);
  EXPECT_EQ(MCPCredential::writeGrant(YorvMCPClient::codex, kManaged), (MCPCredential::Grant{false, std::nullopt}));
  // The staged value lives outside the store and stays until it is taken back. Left in place, it
  // would go on hiding the stored switch of codex.
  MCPCredential::unstageGrant(YorvMCPClient::codex);

  // A legacy plain item may only read and says why.
  put("claude-code", "legacy");
  EXPECT_EQ(MCPCredential::writeGrant(YorvMCPClient::claudeCode, kManaged),
            (MCPCredential::Grant{false, std::string(yorv::YorvCopy::mcpGrantBeforeSwitch)}));

  // A credential that can't be read grants nothing. The reason is built from two parts: what this
  // means for the web process, then the sentence of the failed read.
  store_->fail(Op::copy, "codex", SecretStatusCode::interactionNotAllowed);
  EXPECT_EQ(MCPCredential::writeGrant(YorvMCPClient::codex, kManaged),
            (MCPCredential::Grant{false,
                                  std::string("The web process does not accept this client's credential until it can "
                                              "be read: the keyring would not return the codex credential: the "
                                              "keyring is locked and may not ask for its password now")}));
}

TEST_F(MCPCredentialStoreTest, StoreGrantRewritesTheItemWithExactlyTwoMembers) {
  // storeGrant only changes the switch of an existing item. For a client without one it makes
  // nothing and returns a sentence, worded differently for an agent and for the wiki.
  EXPECT_EQ(MCPCredential::storeGrant(YorvMCPClient::codex, true).error(),
            yorv::YorvCopy::mcpGrantUnregistered("Codex"));
  EXPECT_EQ(MCPCredential::storeGrant(YorvMCPClient::wiki, true).error(), yorv::YorvCopy::wikiPushTurnOnFirst);

  put("claude-code", "legacy");
  // Setting a switch moves a plain item to the JSON form; the secret itself stays the same.
  ASSERT_TRUE(MCPCredential::storeGrant(YorvMCPClient::claudeCode, false));
  EXPECT_EQ(stored("claude-code"), R"({"secret":"legacy","write":false})");

  // Unknown keys grant no write; storing the switch drops them and grants it.
  put("codex", R"({"secret":"s","write":true,"scope":"x"})");
  // Though the item says write true, the unknown scope key holds it to reading, as in the
  // recordWrites cases. Once storeGrant has rewritten the item without that key, the same true
  // counts.
  EXPECT_FALSE(MCPCredential::writeGrant(YorvMCPClient::codex, kManaged).allowed);
  ASSERT_TRUE(MCPCredential::storeGrant(YorvMCPClient::codex, true));
  EXPECT_EQ(stored("codex"), R"({"secret":"s","write":true})");
  EXPECT_EQ(MCPCredential::writeGrant(YorvMCPClient::codex, kManaged), (MCPCredential::Grant{true, std::nullopt}));

  // A switch of 7 doesn't decode. storeGrant then refuses and leaves the item as it was, since it
  // has no secret it could carry over.
  put("wiki", R"({"secret":"w","write":7})");
  // rfind with position 0 can match only at the very start, so the result is 0 exactly when the
  // sentence begins this way.
  EXPECT_EQ(MCPCredential::storeGrant(YorvMCPClient::wiki, true).error().rfind("the wiki credential in the keyring", 0),
            0u);
  EXPECT_EQ(stored("wiki"), R"({"secret":"w","write":7})");
}

TEST_F(MCPCredentialStoreTest, ServedWriteFollowsWhatTheWebProcessWasGiven) {
  // The answer has three values: nullopt when the web process was given nothing for the client,
  // true when its scopes include the write scope, and false when they hold only the read scope.
  EXPECT_EQ(MCPCredential::servedWrite(YorvMCPClient::codex), std::nullopt);
  MCPCredential::setServed(MCPCredential::ScopeMap{{YorvMCPClient::codex, {"read", "agent-write"}},
                                                   {YorvMCPClient::wiki, {"wiki-read"}}});
  EXPECT_EQ(MCPCredential::servedWrite(YorvMCPClient::codex), true);
  EXPECT_EQ(MCPCredential::servedWrite(YorvMCPClient::wiki), false);
  EXPECT_EQ(MCPCredential::servedWrite(YorvMCPClient::claudeCode), std::nullopt);
}

TEST_F(MCPCredentialStoreTest, StatusesOfAnEmptyStore) {
  auto all = MCPCredential::statuses(kManaged, root());
  ASSERT_EQ(all.size(), 3u);
  // statuses reports the clients in this order, and the tests below rely on it when they index the
  // list: 0 is claude-code, 1 is codex, 2 is wiki.
  const std::vector<std::string> names{"claude-code", "codex", "wiki"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(all[i].client, names[i]);
    EXPECT_FALSE(all[i].registered);
    EXPECT_TRUE(all[i].scopes.empty());
    EXPECT_EQ(all[i].launcherPath, root() + "/bin/vesk-mcp");
    EXPECT_EQ(all[i].lastConnect, std::nullopt);
    EXPECT_EQ(all[i].unknownReason, std::nullopt);
    EXPECT_EQ(all[i].mayWrite, true);  // a first connection may write
    EXPECT_EQ(all[i].grantReason, std::nullopt);
  }
}

TEST_F(MCPCredentialStoreTest, StatusesShowRegistrationScopesConnectionsAndUnreadableItems) {
  put("claude-code", "legacy");
  put("codex", R"({"secret":"c","write":true})");
  // An empty secret is refused by decode, so this item exists and still counts as not registered.
  // unknownReason is what tells it from a client that has no item.
  put("wiki", R"({"secret":""})");
  MCPCredential::recordConnect(root(), YorvMCPClient::codex, mcptest::kNow);

  auto all = MCPCredential::statuses(kManaged, root());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[0].registered);
  EXPECT_EQ(all[0].scopes, std::vector<std::string>{"read"});
  EXPECT_EQ(all[0].mayWrite, false);
  EXPECT_EQ(all[0].grantReason, std::string(yorv::YorvCopy::mcpGrantBeforeSwitch));

  EXPECT_TRUE(all[1].registered);
  EXPECT_EQ(all[1].scopes, (std::vector<std::string>{"read", "agent-write"}));
  EXPECT_EQ(all[1].mayWrite, true);
  // The time comes from the connection record under root(), not from the keyring item, and was put
  // there by recordConnect above.
  EXPECT_EQ(all[1].lastConnect, std::string(mcptest::kNowText));

  EXPECT_FALSE(all[2].registered);
  EXPECT_TRUE(all[2].scopes.empty());
  ASSERT_TRUE(all[2].unknownReason.has_value());
  EXPECT_EQ(all[2].unknownReason->rfind("the wiki credential in the keyring is not one this build can read", 0), 0u);

  // A store that cannot be read never stops the statuses.
  store_->fail(Op::copy, "codex", SecretStatusCode::userCanceled);
  all = MCPCredential::statuses(kManaged, root());
  EXPECT_FALSE(all[1].registered);
  EXPECT_EQ(all[1].unknownReason, "the keyring would not return the codex credential: the keyring stayed locked (its password prompt was cancelled or not answered)");
  EXPECT_TRUE(all[0].registered);

  // Locked (as statuses read it, never asking), or cancelled: the client is
  // reported locked, once, without the grant's sentence about an unreadable
  // credential; a keyring that does not answer is not "locked".
  for (auto status : {SecretStatusCode::userCanceled, SecretStatusCode::interactionNotAllowed,
                      SecretStatusCode::notAvailable}) {
    store_->fail(Op::copy, "codex", status);
    all = MCPCredential::statuses(kManaged, root());
    const bool locked = status != SecretStatusCode::notAvailable;
    EXPECT_EQ(all[1].credential, locked ? std::optional<std::string>("locked") : std::nullopt) << status;
    EXPECT_EQ(all[1].grantReason.has_value(), !locked) << status;
    // claude-code is read in the same call as codex, and the fault on codex must not spill over to
    // it.
    EXPECT_EQ(all[0].credential, std::nullopt) << status;
  }
}

TEST_F(MCPCredentialStoreTest, StatusesOfAnAttachedLibraryGrantNoWrite) {
  put("claude-code", R"({"secret":"a","write":true})");
  put("wiki", R"({"secret":"w","write":true})");
  auto all = MCPCredential::statuses(kExisting, root());
  EXPECT_EQ(all[0].scopes, std::vector<std::string>{"read"});
  EXPECT_EQ(all[2].scopes, std::vector<std::string>{"wiki-read"});
  for (const auto& s : all) {
    // In existing mode mayWrite is absent, not false, so that "there is no switch here" can be
    // told from "the switch is off". This holds for codex too, which has no item at all.
    EXPECT_EQ(s.mayWrite, std::nullopt) << s.client;
    EXPECT_EQ(s.grantReason, std::nullopt) << s.client;
  }
}

TEST_F(MCPCredentialStoreTest, StatusesSayWhenTheRunningWebProcessServesOtherwise) {
  put("claude-code", R"({"secret":"a","write":false})");
  put("codex", "legacy");
  put("wiki", R"({"secret":"w","write":true})");
  // Three cases in one map: claude-code is served write against a saved read, codex is served
  // write though its plain item has no switch, and the wiki is served just what its item says.
  MCPCredential::setServed(MCPCredential::ScopeMap{{YorvMCPClient::claudeCode, {"read", "agent-write"}},
                                                   {YorvMCPClient::codex, {"read", "agent-write"}},
                                                   {YorvMCPClient::wiki, {"wiki-read", "wiki-write"}}});
  auto all = MCPCredential::statuses(kManaged, root());
  // mayWrite tells what the running web process allows, while scopes below still follows the
  // stored item. The two can differ until the switch is set again, and grantReason explains the
  // difference.
  EXPECT_EQ(all[0].mayWrite, true);
  EXPECT_EQ(all[0].grantReason,
            "The running web process lets this client write, but its saved switch says read. Set the switch again to "
            "apply it.");
  EXPECT_EQ(all[0].scopes, std::vector<std::string>{"read"});
  EXPECT_EQ(all[1].grantReason, "The running web process lets this client write, but its saved switch says read (" +
                                    std::string(yorv::YorvCopy::mcpGrantBeforeSwitch) +
                                    "). Set the switch again to apply it.");
  // Agreement shows the switch as it is.
  EXPECT_EQ(all[2].mayWrite, true);
  EXPECT_EQ(all[2].grantReason, std::nullopt);

  // The opposite disagreement: the wiki item still says write, but the running web process was
  // given only the read scope.
  MCPCredential::setServed(MCPCredential::ScopeMap{{YorvMCPClient::wiki, {"wiki-read"}}});
  all = MCPCredential::statuses(kManaged, root());
  EXPECT_EQ(all[2].mayWrite, false);
  EXPECT_EQ(all[2].grantReason,
            "The running web process lets this client only read, but its saved switch says write. Set the switch again "
            "to apply it.");
}

}  // namespace
