/*
 * Drives MCPOperations through whole requests: register, rotate, revoke, grant, connect and
 * status. A change is staged, the web process is restarted on it, and only then is the keyring
 * written; when a step fails, another restart puts the web process back on what was there before.
 * The tests compare the reply, the keyring item, the status file, the log lines and the reasons
 * given for the restarts. The first fixture calls perform directly, while MCPFrameTest sends
 * encoded requests through helper::Handler, where the kind of caller decides what is allowed.
 */
#include "mcp/MCPOperations.hpp"
#include "YorvJSON.hpp"

#include "mcp/MCPStatusRecord.hpp"
#include "mcp/MCPTesting.hpp"

#include "Crypto.hpp"
#include "YorvCoder.hpp"
#include "YorvCopy.hpp"
#include "YorvRequest.hpp"

using helper::MCPCredential;
using helper::MCPOperations;
using helper::MCPStatusRecord;
using helper::PeerCaller;
using mcptest::MCPTest;
using mcptest::WebStandIn;
using platform::SecretStatusCode;
using yorv::YorvMCPClient;
using yorv::YorvMCPRevocation;
using yorv::YorvOp;
using yorv::YorvResponse;
using Op = testsupport::FaultyStore::Op;

namespace {

// The cause reported while web_.running is false. The tests put an operation's own opening before
// it, such as "the credential was not changed".
const std::string kNotRunning =
    "the web process is not running, so there is nothing to publish to \u2014 start Ombrel Viraro and try again";

class MCPOperationsTest : public MCPTest {
 protected:
  void SetUp() override {
    MCPTest::SetUp();
    // Log lines are kept in lines_, where the tests check their exact text and order, and also
    // that no secret appears in them.
    ops_ = std::make_unique<MCPOperations>(web_, root(), [this](const std::string& line) { lines_.push_back(line); });
  }

  // One request through the operation family, as the frame hands it over.
  YorvResponse ask(YorvOp op, std::optional<std::string> client = std::nullopt,
                   std::optional<std::string> value = std::nullopt) {
    yorv::YorvRequest request(op);
    request.client = std::move(client);
    request.value = std::move(value);
    const std::optional<std::string> connection;
    helper::Call call{request, "socket", PeerCaller::shell, connection};
    helper::Outcome outcome = ops_->perform(op, call);
    YorvResponse r = outcome.fields;
    // Does by hand what is needed to turn an outcome into a reply: the fields are taken over, and
    // ok is true only when there is no failure text.
    r.ok = !outcome.failure;
    r.error = outcome.failure;
    return r;
  }

  // The stored secret of a client, whatever form its item has.
  std::optional<std::string> secret(const std::string& client) {
    auto text = stored(client);
    if (!text) return std::nullopt;
    // The client has to be one of the known raw names, because the conversion's result is used
    // below without a check. A missing item and an item that doesn't decode both end as nullopt.
    auto c = yorv::fromRaw<YorvMCPClient>(client);
    auto record = MCPCredential::decode(*text, *c);
    return record ? std::optional(record->secret) : std::nullopt;
  }

  // Looks at both kinds of staging, secrets and switches, for each client. Something left behind
  // would keep overriding the stored credential after the operation is over.
  bool nothingStaged() {
    for (auto c : yorv::allCases<YorvMCPClient>())
      if (MCPCredential::staged(c) || MCPCredential::stagedGrant(c)) return false;
    return true;
  }

  // Reads the file anew on each call, so it shows what the latest operation left on disk. A file
  // that doesn't parse gives a null value.
  yorv::Json statusClient(const std::string& client) {
    auto j = yorv::parseJson(testsupport::readFile(statusFile()));
    return j ? (*j)["clients"][client] : yorv::Json();
  }

  // A reply without a client list, or with too short a one, gives an empty status, so the checks
  // fail instead of reading past the end. The empty one is static because a reference to it is
  // returned. Otherwise the reference points into the reply, so with a temporary reply it holds
  // only until the end of that expression.
  const yorv::YorvMCPClientStatus& of(const YorvResponse& r, std::size_t index) {
    static const yorv::YorvMCPClientStatus none;
    if (!r.mcpClients || r.mcpClients->size() <= index) return none;
    return (*r.mcpClients)[index];
  }

  // The order matters on the way out: ops_ is declared after web_ and lines_, which it works with,
  // and so is destroyed before them.
  WebStandIn web_;
  std::vector<std::string> lines_;
  std::unique_ptr<MCPOperations> ops_;
};

// ---------------------------------------------------------------- register, rotate, revoke

TEST_F(MCPOperationsTest, RegisterTriesTheNewCredentialOnTheWebProcessThenStoresIt) {
  // While the web process restarts, it is given the staged secret and the
  // store does not hold it yet.
  std::optional<std::string> storedDuringRestart = std::string("unset");
  std::optional<MCPCredential::Staging> stagedDuringRestart;
  // The hook runs inside the restart, which is the one moment when the staged secret can be seen
  // before the keyring is written.
  web_.duringRestart = [&] {
    storedDuringRestart = stored("codex");
    stagedDuringRestart = MCPCredential::staged(YorvMCPClient::codex);
  };

  auto r = ask(YorvOp::mcpRegister, "codex");
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.mcpRevocation, std::nullopt);
  EXPECT_EQ(web_.reasons, std::vector<std::string>{"mcp.register"});
  // The variable started as "unset", so nullopt shows two things: the hook ran, and the keyring
  // held nothing for codex at that time.
  EXPECT_EQ(storedDuringRestart, std::nullopt);
  ASSERT_TRUE(stagedDuringRestart.has_value());

  // A new registration in a managed library may write.
  auto s = secret("codex");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->size(), 43u);
  EXPECT_EQ(stagedDuringRestart->secret, *s);
  EXPECT_EQ(stored("codex"), R"({"secret":")" + *s + R"(","write":true})");
  // digestServed gives the SHA-256 of the credential the web process accepts, so a match shows
  // that the secret it serves and the stored one are the same.
  EXPECT_EQ(web_.digestServed("codex"), platform::sha256Hex(*s));
  EXPECT_TRUE(nothingStaged());

  EXPECT_TRUE(of(r, 1).registered);
  EXPECT_EQ(of(r, 1).scopes, (std::vector<std::string>{"read", "agent-write"}));
  EXPECT_FALSE(of(r, 0).registered);
  // The credential never reaches the shell.
  EXPECT_EQ(yorv::YorvCoder::encode(r).find(*s), std::string::npos);

  // The status file identifies a credential by an ID that tokenID derives from the secret, so the
  // test can compute the expected entry from the stored item.
  EXPECT_EQ(statusClient("codex")["valid_token_ids"], yorv::Json::array({MCPStatusRecord::tokenID(*s)}));
  EXPECT_EQ(lines_, std::vector<std::string>{"mcp.register codex: claude-code=false codex=true wiki=false"});
  for (const auto& line : lines_) EXPECT_EQ(line.find(*s), std::string::npos);

  // A second registration changes nothing and restarts nothing.
  auto again = ask(YorvOp::mcpRegister, "codex");
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(secret("codex"), s);
  // Still the one restart from the first registration. Registering again must keep the secret, or
  // a launcher already using it would be cut off.
  EXPECT_EQ(web_.reasons.size(), 1u);
}

TEST_F(MCPOperationsTest, RegisterWhileTheWebProcessIsNotRunningStoresNothing) {
  web_.running = false;
  auto r = ask(YorvOp::mcpRegister, "claude-code");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the credential was not changed \u2014 " + kNotRunning);
  EXPECT_EQ(r.mcpClients, std::nullopt);
  EXPECT_EQ(stored("claude-code"), std::nullopt);
  EXPECT_TRUE(nothingStaged());
  // The rollback is tried even though the publish itself failed, and the error sentence above
  // names only the failed publish.
  EXPECT_EQ(web_.reasons, (std::vector<std::string>{"mcp.register", "mcp.register rollback"}));
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "mcp.register claude-code: publish failed, the keyring was not touched",
                        "mcp.register failed: the credential was not changed \u2014 " + kNotRunning}));
  // The status file is rebuilt on the way out all the same.
  EXPECT_EQ(statusClient("claude-code")["registered"], false);
}

TEST_F(MCPOperationsTest, RotateReplacesTheSecretAndKeepsTheSwitch) {
  // One client has the plain form and the other the JSON form with its switch off, so that both
  // can be seen to survive a rotation.
  put("claude-code", "legacy-secret");
  put("codex", R"({"secret":"codex-old","write":false})");
  auto r = ask(YorvOp::mcpRotate, "claude-code");
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  auto fresh = stored("claude-code");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(*fresh, "legacy-secret");
  EXPECT_EQ(fresh->size(), 43u);  // still the plain form
  EXPECT_EQ(web_.digestServed("claude-code"), platform::sha256Hex(*fresh));

  ASSERT_TRUE(ask(YorvOp::mcpRotate, "codex").ok);
  auto codex = secret("codex");
  ASSERT_TRUE(codex.has_value());
  EXPECT_NE(*codex, "codex-old");
  EXPECT_EQ(stored("codex"), R"({"secret":")" + *codex + R"(","write":false})");

  // An item with unknown keys comes back read-only.
  put("wiki", R"({"secret":"w","write":true,"scope":"x"})");
  ASSERT_TRUE(ask(YorvOp::mcpRotate, "wiki").ok);
  // The unknown key had already kept this item from writing. The rewrite drops that key, so
  // storing true again would turn a rotation into a new permission to write; the item therefore
  // comes back with false.
  EXPECT_EQ(stored("wiki"), R"({"secret":")" + *secret("wiki") + R"(","write":false})");

  auto none = ask(YorvOp::mcpRotate, "codex");
  ASSERT_TRUE(none.ok);
  // Removed directly from the store and not through an operation, so that the rotation below meets
  // a client with no item.
  ASSERT_TRUE(MCPCredential::revoke(YorvMCPClient::codex));
  auto missing = ask(YorvOp::mcpRotate, "codex");
  EXPECT_EQ(missing.error, "codex has no credential to rotate \u2014 press Connect first");
}

TEST_F(MCPOperationsTest, AFailedCommitRestartsTheWebProcessOnTheOldRegistry) {
  put("codex", R"({"secret":"previous","write":true})");
  // Reading still works and the web process restarts, so the rotation gets as far as the keyring
  // write. By then the web process is running on the new secret, which is why it has to be
  // restarted on the old one.
  store_->fail(Op::replace, "codex", SecretStatusCode::ioError);
  store_->fail(Op::add, "codex", SecretStatusCode::ioError);
  auto r = ask(YorvOp::mcpRotate, "codex");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "the credential was not saved (the keyring refused the write: an item file of the keyring could not be read or written); the previous one is still in "
            "force");
  EXPECT_EQ(stored("codex"), R"({"secret":"previous","write":true})");
  EXPECT_EQ(web_.reasons, (std::vector<std::string>{"mcp.rotate", "mcp.rotate rollback"}));
  // After the rollback the web process accepts the stored secret again, so the keyring and the
  // running registry agree.
  EXPECT_EQ(web_.digestServed("codex"), platform::sha256Hex("previous"));
  EXPECT_TRUE(nothingStaged());
  EXPECT_EQ(lines_.front(), "mcp.rotate codex: keyring commit failed (the keyring refused the write: an item file of the keyring could not be read or written)");

  // When the web process cannot be put back either, the reply says so.
  web_.failures["mcp.rotate rollback"] = "the web process did not become ready";
  // Failures are looked up by the reason for the restart, so the first restart succeeds and only
  // the one meant to undo it fails. The keyring faults from above are still set.
  r = ask(YorvOp::mcpRotate, "codex");
  EXPECT_EQ(r.error,
            "the credential was not saved (the keyring refused the write: an item file of the keyring could not be read or written) and the running web process "
            "could not be put back on the old registry (the web process did not become ready) \u2014 stop and start "
            "Ombrel Viraro");
}

TEST_F(MCPOperationsTest, RevokeRemovesTheCredentialFromTheWebProcessAndTheStore) {
  ASSERT_TRUE(ask(YorvOp::mcpRegister, "codex").ok);
  std::optional<std::string> storedDuringRestart;
  // storedDuringRestart starts empty, so a value in it later proves that the hook ran while the
  // keyring still held the item.
  web_.duringRestart = [&] { storedDuringRestart = stored("codex"); };
  auto r = ask(YorvOp::mcpRevoke, "codex");
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.mcpRevocation, "absent");
  EXPECT_TRUE(storedDuringRestart.has_value());  // the web process went first
  EXPECT_EQ(stored("codex"), std::nullopt);
  EXPECT_EQ(web_.digestServed("codex"), std::nullopt);
  EXPECT_FALSE(of(r, 1).registered);
  EXPECT_EQ(statusClient("codex")["registered"], false);
  EXPECT_EQ(statusClient("codex")["registration_gen"], 1);
  EXPECT_EQ(lines_.back(), "mcp.revoke codex: claude-code=false codex=false wiki=false");
}

TEST_F(MCPOperationsTest, RevokeWhatIsNeitherStoredNorServedSucceedsAtOnce) {
  auto r = ask(YorvOp::mcpRevoke, "wiki");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.mcpRevocation, "absent");
  // With no item and nothing served there is nothing to take away, so the web process isn't
  // restarted.
  EXPECT_TRUE(web_.reasons.empty());
}

TEST_F(MCPOperationsTest, RevokeWhatOnlyTheWebProcessStillAccepts) {
  // The keyring has no codex item, but the served map says the web process accepts one. Revoke
  // must not stop at the empty keyring: it restarts the web process to bring the two together,
  // under a reason of its own.
  MCPCredential::setServed(MCPCredential::ScopeMap{{YorvMCPClient::codex, {"read"}}});
  auto r = ask(YorvOp::mcpRevoke, "codex");
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.mcpRevocation, "absent");
  EXPECT_EQ(web_.reasons, std::vector<std::string>{"mcp.revoke reconcile"});

  web_.sticky = {YorvMCPClient::codex};
  // The revoke above cleared codex from the web process. This restart, with codex marked sticky,
  // makes it accepted again without a keyring item; otherwise the next revoke would find nothing
  // to do and succeed.
  ASSERT_TRUE(web_.republishRegistry("setup"));
  r = ask(YorvOp::mcpRevoke, "codex");
  EXPECT_EQ(r.error,
            "the running web process still accepts this client's credential after a restart \u2014 stop and start "
            "Ombrel Viraro");
  EXPECT_EQ(r.mcpRevocation, "still-present");
  EXPECT_EQ(lines_.back(),
            "mcp.revoke failed: the running web process still accepts this client's credential after a restart \u2014 "
            "stop and start Ombrel Viraro (credential still-present)");

  // Now the restart itself fails, where before it succeeded and codex was still accepted. The
  // sentence differs, but the credential counts as still-present in both cases.
  web_.failures["mcp.revoke reconcile"] = "it did not stop";
  r = ask(YorvOp::mcpRevoke, "codex");
  EXPECT_EQ(r.error,
            "the keyring holds no credential for this client, but the running web process still accepts the one it "
            "was given and could not be restarted without it (it did not stop) \u2014 stop and start Ombrel Viraro");
  EXPECT_EQ(r.mcpRevocation, "still-present");
}

TEST_F(MCPOperationsTest, RevokeRefusalsCarryWhatBecameOfTheCredential) {
  put("codex", "c");
  // A sticky client stays accepted through the restart. The keyring item is removed all the same,
  // and the reply reports failure because the credential still works.
  web_.sticky = {YorvMCPClient::codex};
  auto served = ask(YorvOp::mcpRevoke, "codex");
  EXPECT_EQ(served.error,
            "the credential was removed from the keyring, but the running web process still accepts it \u2014 stop "
            "and start Ombrel Viraro");
  EXPECT_EQ(served.mcpRevocation, "still-present");
  EXPECT_EQ(stored("codex"), std::nullopt);
  web_.sticky.clear();

  put("codex", "c");
  // The web process is restarted without codex before the removal is refused. It is then put back,
  // so at the end it serves the digest of "c" again and the item is still in force.
  store_->fail(Op::remove, "codex", SecretStatusCode::interactionNotAllowed);
  auto kept = ask(YorvOp::mcpRevoke, "codex");
  EXPECT_EQ(kept.error,
            "the credential was not saved (the keyring refused the removal: the keyring is locked and may not ask for its password now); the previous one is "
            "still in force");
  EXPECT_EQ(kept.mcpRevocation, "still-present");
  EXPECT_EQ(web_.digestServed("codex"), platform::sha256Hex("c"));

  store_->fail(Op::copy, "codex", SecretStatusCode::userCanceled);
  // When the keyring can't be read, nobody can tell whether the item is there, so the answer is
  // "unknown" and not "still-present". The rotation after it gets the same sentence but no
  // revocation word, which belongs to revoke.
  auto unknown = ask(YorvOp::mcpRevoke, "codex");
  EXPECT_EQ(unknown.error, "the keyring would not return the codex credential: the keyring stayed locked (its password prompt was cancelled or not answered)");
  EXPECT_EQ(unknown.mcpRevocation, "unknown");
  auto rotate = ask(YorvOp::mcpRotate, "codex");
  EXPECT_EQ(rotate.error, unknown.error);
  EXPECT_EQ(rotate.mcpRevocation, std::nullopt);

  web_.running = false;
  // Both earlier keyring faults are lifted here, so the stopped web process is the one cause left
  // for the refusal.
  store_->clearFaults();
  auto notRunning = ask(YorvOp::mcpRevoke, "codex");
  EXPECT_EQ(notRunning.error, "the credential was not changed \u2014 " + kNotRunning);
  EXPECT_EQ(notRunning.mcpRevocation, "still-present");
  EXPECT_EQ(stored("codex"), "c");
}

TEST_F(MCPOperationsTest, ClientsAreCheckedBeforeAnythingRuns) {
  auto unknown = ask(YorvOp::mcpStatus, "cursor");
  EXPECT_EQ(unknown.error, "client unknown: cursor");
  // A status request otherwise writes this file, so its absence shows that the unknown client was
  // refused before the rebuild.
  EXPECT_FALSE(testsupport::exists(statusFile()));
  EXPECT_TRUE(lines_.empty());
  // A client that is absent is shown as "(none)", while an empty name is shown as it is, with
  // nothing after the colon.
  EXPECT_EQ(ask(YorvOp::mcpConnect).error, "client unknown: (none)");
  EXPECT_EQ(ask(YorvOp::mcpConnect, "").error, "client unknown: ");

  for (auto op : {YorvOp::mcpRegister, YorvOp::mcpRotate, YorvOp::mcpRevoke}) {
    auto r = ask(op);
    EXPECT_EQ(r.error, std::string(yorv::rawValue(op)) + " needs a client \u2014 \"claude-code\" or \"codex\"");
  }
  EXPECT_EQ(lines_.back(), "mcp.revoke failed: mcp.revoke needs a client \u2014 \"claude-code\" or \"codex\"");
  // None of the refused requests got as far as a restart.
  EXPECT_TRUE(web_.reasons.empty());
}

TEST_F(MCPOperationsTest, StatusReportsEveryClientAndRebuildsTheFileQuietly) {
  put("wiki", R"({"secret":"w","write":true})");
  auto r = ask(YorvOp::mcpStatus);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.mcpClients->size(), 3u);
  EXPECT_TRUE(of(r, 2).registered);
  EXPECT_EQ(of(r, 2).launcherPath, root() + "/bin/vesk-mcp");
  EXPECT_EQ(statusClient("wiki")["registered"], true);
  EXPECT_TRUE(lines_.empty());

  // The same MCPOperations object goes on, so the mode is asked for again with the request and
  // isn't fixed when the object is made.
  web_.mode = yorv::YorvLibraryMode::existing;
  r = ask(YorvOp::mcpStatus, "codex");
  // The request names codex, but the reply still lists the other clients too, so the wiki can be
  // checked at index 2.
  EXPECT_EQ(of(r, 2).scopes, std::vector<std::string>{"wiki-read"});
  EXPECT_EQ(of(r, 2).mayWrite, std::nullopt);
}

TEST_F(MCPOperationsTest, AnAttachedLibraryRegistersReadOnly) {
  web_.mode = yorv::YorvLibraryMode::existing;
  ASSERT_TRUE(ask(YorvOp::mcpRegister, "wiki").ok);
  // In an attached library the wiki is registered without asking for the library's identity. In
  // managed mode, the next test, that question comes first.
  EXPECT_EQ(web_.identityAsks, 0);
  EXPECT_EQ(stored("wiki"), R"({"secret":")" + *secret("wiki") + R"(","write":false})");
  EXPECT_NE(web_.tokens.dump().find(R"("scopes":["wiki-read"])"), std::string::npos);
}

TEST_F(MCPOperationsTest, TheWikiNeedsTheLibrarysIdentityFirst) {
  web_.identity = {helper::MCPRuntime::Identity::Kind::busy, ""};
  // The identity is settled before a secret is staged or published, so a refusal here leaves the
  // keyring untouched and causes no restart, as the checks further down confirm.
  auto busy = ask(YorvOp::mcpRegister, "wiki");
  EXPECT_EQ(busy.error, yorv::YorvCopy::wikiLibraryBusy);
  EXPECT_EQ(lines_.front(), "mcp.register wiki: the init lock is held; nothing registered");

  web_.identity = {helper::MCPRuntime::Identity::Kind::failed, "the backup script exited with status 2"};
  auto failed = ask(YorvOp::mcpRegister, "wiki");
  EXPECT_EQ(failed.error,
            "The library could not be given its identity, so nothing was turned on: the backup script exited with "
            "status 2");
  EXPECT_EQ(stored("wiki"), std::nullopt);
  EXPECT_TRUE(web_.reasons.empty());

  web_.identity = {};
  ASSERT_TRUE(ask(YorvOp::mcpRegister, "wiki").ok);
  // One question per attempt: the busy one, the failed one and the one that went through. The
  // earlier answers aren't reused.
  EXPECT_EQ(web_.identityAsks, 3);
  EXPECT_EQ(MCPCredential::scopes(YorvMCPClient::wiki, true), of(ask(YorvOp::mcpStatus), 2).scopes);
}

// ---------------------------------------------------------------- mcp.grant

TEST_F(MCPOperationsTest, GrantRefusesBadRequests) {
  EXPECT_EQ(ask(YorvOp::mcpGrant, std::nullopt, "write").error,
            "mcp.grant needs a client \u2014 \"claude-code\" or \"codex\"");
  EXPECT_EQ(ask(YorvOp::mcpGrant, "codex").error, "mcp.grant needs \"write\" or \"read\", not nothing");
  // The value must match exactly; a capital W is enough to be refused.
  EXPECT_EQ(ask(YorvOp::mcpGrant, "codex", "Write").error, "mcp.grant needs \"write\" or \"read\", not Write");
  EXPECT_EQ(ask(YorvOp::mcpGrant, "codex", "write").error, yorv::YorvCopy::mcpGrantUnregistered("Codex"));
  EXPECT_EQ(ask(YorvOp::mcpGrant, "wiki", "read").error, yorv::YorvCopy::wikiPushTurnOnFirst);
  // A request's text cannot forge a log line.
  EXPECT_EQ(ask(YorvOp::mcpGrant, "codex", "x\nforged").error, "mcp.grant needs \"write\" or \"read\", not x\nforged");
  // The reply keeps the real newline, but in the log it becomes a backslash and an n, so the
  // request's text stays on one log line.
  EXPECT_EQ(lines_.back(), "mcp.grant failed: mcp.grant needs \"write\" or \"read\", not x\\nforged");

  put("codex", R"({"secret":"c","write":true})");
  web_.mode = yorv::YorvLibraryMode::existing;
  // The item exists and already says write, so the refusal comes from the library mode alone.
  EXPECT_EQ(ask(YorvOp::mcpGrant, "codex", "write").error, yorv::YorvCopy::mcpGrantExisting);
  EXPECT_TRUE(web_.reasons.empty());
}

TEST_F(MCPOperationsTest, GrantStoresTheSwitchAfterTheWebProcessTookIt) {
  put("codex", "legacy");
  bool stagedDuringRestart = false;
  // Comparing the optional with false is true only when a switch is staged and it is off; an empty
  // optional isn't equal to false. The flag therefore also stays false if nothing was staged.
  web_.duringRestart = [&] { stagedDuringRestart = MCPCredential::stagedGrant(YorvMCPClient::codex) == false; };
  auto r = ask(YorvOp::mcpGrant, "codex", "read");
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_TRUE(stagedDuringRestart);
  // The plain item becomes JSON because a switch was set. The secret stays, so a grant doesn't
  // force the launcher onto a new credential.
  EXPECT_EQ(stored("codex"), R"({"secret":"legacy","write":false})");
  EXPECT_EQ(web_.reasons, std::vector<std::string>{"mcp.grant"});
  EXPECT_EQ(lines_.front(), "mcp.grant codex \u2192 read");
  EXPECT_EQ(lines_.back(), "mcp.grant codex: claude-code=false codex=true wiki=false");
  EXPECT_EQ(of(r, 1).mayWrite, false);
  EXPECT_EQ(of(r, 1).grantReason, std::nullopt);

  ASSERT_TRUE(ask(YorvOp::mcpGrant, "codex", "write").ok);
  EXPECT_EQ(stored("codex"), R"({"secret":"legacy","write":true})");
  EXPECT_NE(web_.tokens.dump().find(R"("scopes":["read","agent-write"])"), std::string::npos);
  // A grant that goes through logs two lines, first the scopes and then the summary of who is
  // registered, so the scopes are in the line before the last.
  EXPECT_EQ(lines_[lines_.size() - 2], "mcp.grant codex \u2192 read,agent-write");

  // The same switch again changes nothing.
  ASSERT_TRUE(ask(YorvOp::mcpGrant, "codex", "write").ok);
  EXPECT_EQ(web_.reasons.size(), 2u);
  // Unless the running web process serves something else.
  MCPCredential::setServed(MCPCredential::ScopeMap{{YorvMCPClient::codex, {"read"}}});
  ASSERT_TRUE(ask(YorvOp::mcpGrant, "codex", "write").ok);
  // The saved switch already says write, but the served map says read, so the web process is
  // restarted though the setting doesn't change. Skipping it would leave the client unable to
  // write.
  EXPECT_EQ(web_.reasons.size(), 3u);
  EXPECT_EQ(MCPCredential::servedWrite(YorvMCPClient::codex), true);
  EXPECT_TRUE(nothingStaged());
}

TEST_F(MCPOperationsTest, AFailedGrantLeavesTheStoredSwitch) {
  put("claude-code", R"({"secret":"a","write":true})");
  web_.running = false;
  auto r = ask(YorvOp::mcpGrant, "claude-code", "read");
  EXPECT_EQ(r.error, "the setting was not changed \u2014 " + kNotRunning);
  EXPECT_EQ(stored("claude-code"), R"({"secret":"a","write":true})");
  EXPECT_EQ(lines_.front(), "mcp.grant claude-code: publish failed, the setting was not saved");

  // With the web process running again, the publish succeeds and the failure moves to the keyring
  // write, which calls for a rollback.
  web_.running = true;
  store_->fail(Op::replace, "claude-code", SecretStatusCode::ioError);
  store_->fail(Op::add, "claude-code", SecretStatusCode::ioError);
  r = ask(YorvOp::mcpGrant, "claude-code", "read");
  EXPECT_EQ(r.error,
            "the setting was not saved (the keyring refused the write: an item file of the keyring could not be read or written); the previous one is still in "
            "force");
  EXPECT_EQ(web_.reasons.back(), "mcp.grant rollback");
  // The web process had taken the read-only scope before the write failed. After the rollback it
  // lets the client write again, as the stored switch says.
  EXPECT_EQ(MCPCredential::servedWrite(YorvMCPClient::claudeCode), true);

  // The keyring faults remain set and now the rollback fails as well. The sentence speaks of the
  // old scope, where a failed rotation speaks of the old registry.
  web_.failures["mcp.grant rollback"] = "no answer";
  r = ask(YorvOp::mcpGrant, "claude-code", "read");
  EXPECT_EQ(r.error,
            "the setting was not saved (the keyring refused the write: an item file of the keyring could not be read or written) and the running web process "
            "could not be put back on the old scope (no answer) \u2014 stop and start Ombrel Viraro");
  EXPECT_EQ(stored("claude-code"), R"({"secret":"a","write":true})");
  EXPECT_TRUE(nothingStaged());
}

// ---------------------------------------------------------------- mcp.connect

TEST_F(MCPOperationsTest, ConnectHandsTheLauncherTheCredentialAndRecordsIt) {
  ASSERT_TRUE(ask(YorvOp::mcpRegister, "claude-code").ok);
  const auto first = secret("claude-code");
  auto r = ask(YorvOp::mcpConnect, "claude-code");
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  ASSERT_TRUE(r.mcp.has_value());
  EXPECT_EQ(r.mcp->port, 48211);
  // Connect is the operation that hands out the secret itself; the reply to a registration is
  // checked above for not containing it.
  EXPECT_EQ(r.mcp->credential, first);
  EXPECT_EQ(r.mcp->python, "/payload/runtime/bin/python3");
  EXPECT_EQ(r.mcp->server, web_.serverScript);
  EXPECT_EQ(r.mcp->client, "claude-code");
  EXPECT_EQ(r.mcp->wikiHome, std::nullopt);
  EXPECT_EQ(lines_.back(), "mcp.connect claude-code \u2192 port 48211");
  // A successful connect writes the time to the connection record, and status then reads it from
  // there as lastConnect.
  EXPECT_EQ(MCPCredential::readConnects(root()).at("claude-code"), mcptest::kNowText);
  EXPECT_EQ(of(ask(YorvOp::mcpStatus), 0).lastConnect, std::string(mcptest::kNowText));

  // After a rotation the launcher receives the new secret.
  ASSERT_TRUE(ask(YorvOp::mcpRotate, "claude-code").ok);
  auto again = ask(YorvOp::mcpConnect, "claude-code");
  ASSERT_TRUE(again.mcp.has_value());
  EXPECT_NE(again.mcp->credential, first);
  EXPECT_EQ(again.mcp->credential, secret("claude-code"));
}

TEST_F(MCPOperationsTest, ConnectRefusals) {
  EXPECT_EQ(ask(YorvOp::mcpConnect, "codex").error, yorv::YorvCopy::mcpNotConnected("Codex"));
  EXPECT_EQ(ask(YorvOp::mcpConnect, "wiki").error, yorv::YorvCopy::wikiNotOn);
  EXPECT_EQ(lines_.back(), "mcp.connect wiki refused: " + std::string(yorv::YorvCopy::wikiNotOn));
  // Both refusals came from the missing credential alone: the web process wasn't asked for its
  // endpoint.
  EXPECT_EQ(web_.endpointAsks, 0);

  put("codex", "c");
  web_.running = false;
  // With a credential in place and the web process down, the phase picks the sentence. Starting
  // and held for an update share one, since waiting is the answer to both.
  const std::vector<std::pair<yorv::YorvPhase, std::string>> phases = {
      {yorv::YorvPhase::starting, yorv::YorvCopy::mcpNotReady},
      {yorv::YorvPhase::heldForUpdate, yorv::YorvCopy::mcpNotReady},
      {yorv::YorvPhase::stopped, yorv::YorvCopy::mcpStopped},
      {yorv::YorvPhase::failed, yorv::YorvCopy::mcpFailed},
  };
  for (const auto& [phase, sentence] : phases) {
    web_.currentPhase = phase;
    EXPECT_EQ(ask(YorvOp::mcpConnect, "codex").error, sentence);
  }

  // The launcher prints the refusal to the person: a locked keyring is told
  // as what to do; any other failure of the keyring as what it said.
  const std::vector<std::pair<platform::SecretStatus, std::string>> keyring = {
      {SecretStatusCode::interactionNotAllowed, yorv::YorvCopy::mcpKeyringLocked},
      {SecretStatusCode::userCanceled, yorv::YorvCopy::mcpKeyringLocked},
      {SecretStatusCode::notAnsweredInTime,
       "the keyring would not return the codex credential: " + helper::KeychainStore::statusText(SecretStatusCode::notAnsweredInTime)},
  };
  for (const auto& [status, sentence] : keyring) {
    // The web process is still down and in its failed phase here, yet the sentences are about the
    // keyring. So the credential is read before the phase is looked at.
    store_->fail(Op::copy, "codex", status);
    EXPECT_EQ(ask(YorvOp::mcpConnect, "codex").error, sentence) << status;
  }
  EXPECT_EQ(std::string(yorv::YorvCopy::mcpKeyringLocked),
            "Ombrel Viraro can't read this agent's credential because your keyring is locked. Unlock it (for example "
            "in Passwords and Keys), then try again.");
  // A refused connect leaves no connection time; the file was not even created.
  EXPECT_FALSE(testsupport::exists(root() + "/run/mcp-connects.json"));
}

// A credential taken out of the keyring behind the app's back: the launcher's
// refusal rebuilds the status file at once, and the client is reported
// missing until Connect makes a new credential or the person removes it.
TEST_F(MCPOperationsTest, ACredentialGoneFromTheStoreIsMissingFromTheLaunchersRefusalUntilConnectOrRemove) {
  // Returns a copy, so it can be called on a temporary reply.
  auto credentialOf = [&](const YorvResponse& r, std::size_t index) { return of(r, index).credential; };
  ASSERT_TRUE(ask(YorvOp::mcpRegister, "claude-code").ok);
  ASSERT_TRUE(ask(YorvOp::mcpRegister, "codex").ok);
  EXPECT_EQ(credentialOf(ask(YorvOp::mcpStatus), 0), std::nullopt);
  // Taken out through the store itself, so MCPOperations isn't told and has to notice the loss by
  // itself.
  ASSERT_EQ(store_->remove(service(), "claude-code"), SecretStatusCode::success);

  EXPECT_EQ(ask(YorvOp::mcpConnect, "claude-code").error, yorv::YorvCopy::mcpNotConnected("Claude Code"));
  // The refusal alone has rewritten the status file; no status request came in between.
  EXPECT_EQ(statusClient("claude-code")["registered"], false);
  EXPECT_EQ(statusClient("codex")["registered"], true);
  const std::string gone = "mcp credential of claude-code is gone from the keyring (mcp.connect)";
  EXPECT_NE(log().find(gone), std::string::npos) << log();
  auto status = ask(YorvOp::mcpStatus);
  EXPECT_FALSE(of(status, 0).registered);
  EXPECT_EQ(credentialOf(status, 0), "missing");
  EXPECT_EQ(credentialOf(status, 1), std::nullopt);
  EXPECT_EQ(credentialOf(status, 2), std::nullopt);  // the wiki was never registered
  // Told once, however often the launcher is refused.
  (void)ask(YorvOp::mcpConnect, "claude-code");
  // find and rfind give the same position only when the sentence occurs once in the log.
  EXPECT_EQ(log().find(gone), log().rfind(gone)) << log();
  // A new start of the helper finds what was true before it, though the
  // status file no longer says Claude Code was registered: nothing of the
  // earlier process is left, and the loss is not told again.
  mcptest::clearTables();
  // The tables are empty and the object is new, as after a restart, so "missing" below has to come
  // from something that was saved and not from memory.
  ops_ = std::make_unique<MCPOperations>(web_, root(), [this](const std::string& line) { lines_.push_back(line); });
  status = ask(YorvOp::mcpStatus);
  EXPECT_EQ(credentialOf(status, 0), "missing");
  EXPECT_EQ(credentialOf(status, 1), std::nullopt);
  EXPECT_EQ(log().find(gone), log().rfind(gone)) << log();

  // Connect makes a new one: read again, nothing missing.
  ASSERT_TRUE(ask(YorvOp::mcpRegister, "claude-code").ok);
  EXPECT_EQ(credentialOf(ask(YorvOp::mcpStatus), 0), std::nullopt);
  EXPECT_TRUE(ask(YorvOp::mcpConnect, "claude-code").ok);

  // Found gone by a status rebuild, it is already missing in that answer.
  ASSERT_EQ(store_->remove(service(), "claude-code"), SecretStatusCode::success);
  EXPECT_EQ(credentialOf(ask(YorvOp::mcpStatus), 0), "missing");
  // Removed by the person, a client is not missing; nor is one removed
  // while its credential was still there.
  ASSERT_TRUE(ask(YorvOp::mcpRevoke, "claude-code").ok);
  ASSERT_TRUE(ask(YorvOp::mcpRevoke, "codex").ok);
  status = ask(YorvOp::mcpStatus);
  EXPECT_EQ(credentialOf(status, 0), std::nullopt);
  EXPECT_EQ(credentialOf(status, 1), std::nullopt);
  // codex was revoked while its item was there, so its removal must not be logged as a loss.
  EXPECT_EQ(log().find("mcp credential of codex"), std::string::npos) << log();

  // A credential the keyring will not return is told to the status file by
  // the refusal as well, as not readable rather than gone.
  ASSERT_TRUE(ask(YorvOp::mcpRegister, "codex").ok);
  store_->fail(Op::copy, "codex", SecretStatusCode::interactionNotAllowed);
  EXPECT_FALSE(ask(YorvOp::mcpConnect, "codex").ok);
  EXPECT_EQ(statusClient("codex")["unknown_reason_code"], "keychain_unreadable");
  // An item that can't be read leaves registered true in the file, while one that is gone turned
  // it false for claude-code above. A locked keyring therefore doesn't look like a lost
  // registration.
  EXPECT_EQ(statusClient("codex")["registered"], true);
}

TEST_F(MCPOperationsTest, TheWikiConnectsOnlyWithItsScriptFromAnUnmovedBundle) {
  put("wiki", R"({"secret":"w","write":false})");
  // The credential is there, but no file exists at web_.wikiScript. The person gets a sentence on
  // what to do, and the path goes to the log.
  auto missing = ask(YorvOp::mcpConnect, "wiki");
  EXPECT_EQ(missing.error, yorv::YorvCopy::wikiQuitAndReopen);
  EXPECT_EQ(lines_.front(), "mcp.connect wiki: no " + web_.wikiScript + " in this payload");

  // From here the path names a real file. Its content doesn't matter to connect, which only passes
  // the path on.
  web_.wikiScript = root() + "/wiki_sync.py";
  testsupport::writeFile(web_.wikiScript, "print()\n");
  auto r = ask(YorvOp::mcpConnect, "wiki");
  ASSERT_TRUE(r.mcp.has_value()) << r.error.value_or("");
  EXPECT_EQ(r.mcp->credential, "w");
  EXPECT_EQ(r.mcp->server, web_.wikiScript);
  EXPECT_EQ(r.mcp->wikiHome, "/home/someone/.local/share/Ombrel Wiki");

  // Setting moved makes connect refuse the wiki with that sentence, although the credential and
  // the script are both in place.
  web_.moved = std::string(yorv::YorvCopy::wikiMoved);
  EXPECT_EQ(ask(YorvOp::mcpConnect, "wiki").error, yorv::YorvCopy::wikiMoved);
  // Only the wiki cares where the bundle is.
  put("codex", "c");
  EXPECT_TRUE(ask(YorvOp::mcpConnect, "codex").ok);
}

// ---------------------------------------------------------------- through the request frame

class MCPFrameTest : public MCPOperationsTest {
 protected:
  void SetUp() override {
    // The base fixture creates ops_, whose raw pointer is given to the handler below, so it has to
    // run first.
    MCPOperationsTest::SetUp();
    helper::Handler::Dependencies deps;
    deps.log = [this](const std::string& line) { lines_.push_back(line); };
    deps.mcp = ops_.get();
    handler_ = std::make_unique<helper::Handler>(std::move(deps));
  }
  // Sends a request the long way: encoded, through the handler, and decoded again. The kind of
  // caller is a separate argument and not part of the request, so a request can't claim to be from
  // the launcher. A reply that doesn't decode fails the test and gives an empty one.
  YorvResponse send(PeerCaller caller, YorvOp op, std::optional<std::string> client = std::nullopt) {
    yorv::YorvRequest request(op);
    request.client = std::move(client);
    auto bytes = handler_->respond(yorv::YorvCoder::encode(request), "socket", true, caller, std::nullopt);
    auto r = yorv::YorvCoder::decode<YorvResponse>(bytes);
    EXPECT_TRUE(r.has_value()) << bytes;
    return r.value_or(YorvResponse{});
  }
  // As a member of the derived fixture it is destroyed before ops_, which it points to.
  std::unique_ptr<helper::Handler> handler_;
};

TEST_F(MCPFrameTest, OnlyTheLauncherIsHandedACredential) {
  put("codex", "the-codex-secret");
  for (auto caller : {PeerCaller::shell, PeerCaller::onboardingDriver, PeerCaller::unknown}) {
    auto r = send(caller, YorvOp::mcpConnect, "codex");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.mcp, std::nullopt);
  }
  // The refusals came before the operation did its work: the endpoint wasn't asked for and no
  // connection time was written.
  EXPECT_EQ(web_.endpointAsks, 0);
  EXPECT_FALSE(testsupport::exists(root() + "/run/mcp-connects.json"));

  auto launcher = send(PeerCaller::launcher, YorvOp::mcpConnect, "codex");
  ASSERT_TRUE(launcher.mcp.has_value()) << launcher.error.value_or("");
  EXPECT_EQ(launcher.mcp->credential, "the-codex-secret");
  // …and the launcher may ask for nothing else.
  EXPECT_FALSE(send(PeerCaller::launcher, YorvOp::mcpStatus).ok);
  EXPECT_FALSE(send(PeerCaller::launcher, YorvOp::mcpRegister, "codex").ok);
}

TEST_F(MCPFrameTest, RegisterRotateRevokeOverTheFrameMatchTheStore) {
  // Compares a reply with the keyring and the status file, client by client. ASSERT_TRUE returns
  // from this lambda only, so after a failed reply the test itself goes on.
  auto check = [&](const YorvResponse& r, const std::string& when) {
    ASSERT_TRUE(r.ok) << when << ": " << r.error.value_or("");
    for (const auto& s : *r.mcpClients) {
      auto text = stored(s.client);
      EXPECT_EQ(s.registered, text.has_value()) << when << " " << s.client;
      auto fileIds = statusClient(s.client)["valid_token_ids"];
      if (text) {
        // The newest ID is the last in the list, and it has to belong to the secret that is stored
        // now.
        EXPECT_EQ(fileIds.back(), MCPStatusRecord::tokenID(*secret(s.client))) << when;
      }
    }
  };
  auto registered = send(PeerCaller::shell, YorvOp::mcpRegister, "claude-code");
  check(registered, "register");
  EXPECT_TRUE((*registered.mcpClients)[0].registered);
  check(send(PeerCaller::shell, YorvOp::mcpStatus), "status");
  const auto before = statusClient("claude-code")["valid_token_ids"];

  check(send(PeerCaller::shell, YorvOp::mcpRotate, "claude-code"), "rotate");
  const auto after = statusClient("claude-code")["valid_token_ids"];
  // A rotation adds to the list and doesn't replace it: one ID before, then the same ID first and
  // the new one second.
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_NE(after[1], before[0]);

  auto revoked = send(PeerCaller::shell, YorvOp::mcpRevoke, "claude-code");
  check(revoked, "revoke");
  EXPECT_EQ(revoked.mcpRevocation, "absent");
  EXPECT_FALSE((*revoked.mcpClients)[0].registered);
  EXPECT_EQ(stored("claude-code"), std::nullopt);
}

// The same round against the desktop's real Secret Service.
TEST_F(MCPFrameTest, TheRoundWorksAgainstTheSecretService) {
  std::shared_ptr<platform::SecretStore> keyring = platform::makeSecretServiceStore();
  ASSERT_TRUE(keyring) << "no Secret Service answers; run the tests through scripts/with-secret-service";
  // From here the operations work on the real keyring, and the checks read the items back through
  // the same keyring object.
  helper::KeychainStore::useForTesting(keyring);
  // An item left by an earlier run is removed before the start. With it in place, register would
  // find codex already registered and make no new credential.
  const auto q = MCPCredential::query(YorvMCPClient::codex);
  (void)keyring->remove(q.service, q.account);

  auto r = send(PeerCaller::shell, YorvOp::mcpRegister, "codex");
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  auto data = keyring->copyData(q.service, q.account);
  ASSERT_TRUE(data.has_value());
  auto record = MCPCredential::decode(*data, YorvMCPClient::codex);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(statusClient("codex")["valid_token_ids"], yorv::Json::array({MCPStatusRecord::tokenID(record->secret)}));

  ASSERT_TRUE(send(PeerCaller::shell, YorvOp::mcpRotate, "codex").ok);
  auto rotated = keyring->copyData(q.service, q.account);
  ASSERT_TRUE(rotated.has_value());
  EXPECT_NE(*rotated, *data);
  // If the connect is refused, value_or supplies an empty connection, so the comparison fails
  // without throwing.
  EXPECT_EQ(send(PeerCaller::launcher, YorvOp::mcpConnect, "codex").mcp.value_or(yorv::YorvMCPConnection{}).credential,
            MCPCredential::decode(*rotated, YorvMCPClient::codex)->secret);

  auto revoked = send(PeerCaller::shell, YorvOp::mcpRevoke, "codex");
  EXPECT_EQ(revoked.mcpRevocation, "absent");
  auto gone = keyring->copyData(q.service, q.account);
  ASSERT_FALSE(gone.has_value());
  // The status matters as much as the missing data: it tells an item that is gone from one the
  // keyring would not return.
  EXPECT_EQ(gone.error(), SecretStatusCode::itemNotFound);
}

}  // namespace
