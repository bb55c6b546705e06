/*
 * Exercises the JSON status file that tells, for each client, whether a credential is registered
 * and which token ids count as valid. The pure tests give literals to the functions that encode,
 * merge and parse entries. The fixture tests change a scratch secret store, publish through
 * rebuild() and read the file back from disk. Each rebuild merges what the store shows now with
 * the entries of the file already there, so the order of store changes and rebuilds decides the
 * result. Times are passed in as fixed seconds, which lets timestamps be compared as text.
 */
#include "mcp/MCPStatusRecord.hpp"
#include "YorvJSON.hpp"

#include "mcp/MCPTesting.hpp"
#include "core/KeyringAsk.hpp"

#include "Crypto.hpp"
#include "YorvFormat.hpp"

#include <unistd.h>

using helper::MCPCredential;
using helper::MCPStatusRecord;
using mcptest::MCPTest;
using platform::SecretStatusCode;
using yorv::Json;
using yorv::YorvMCPClient;
using Entry = MCPStatusRecord::Entry;
using Observation = MCPStatusRecord::Observation;
using Op = testsupport::FaultyStore::Op;

namespace {

// A fixed identity, so that the golden text does not depend on the process running the tests.
const MCPStatusRecord::Helper kHelper{4242, "2026-12-14T07:00:00Z"};

// Compared as whole text, both with file bytes and with dump(), so the order of the keys and the
// written nulls matter.
const std::string kNeverRegistered =
    R"({"registered":false,"registered_at":null,"registration_gen":0,"unknown_reason_code":null,"valid_token_ids":[]})";

// The helpers read the file anew on each call. A value fetched before a rebuild is therefore out
// of date after it.
class MCPStatusRecordTest : public MCPTest {
 protected:
  // Rebuilds the file at `unix` seconds, as the operations do.
  void rebuild(double unix = mcptest::kNow, const std::string& reason = "test") {
    // A failed ASSERT leaves only this helper; the calling test goes on and meets whatever file is
    // there.
    auto r = MCPCredential::publishStatus(reason, "4711", root(), unix);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  Json document() const {
    auto j = yorv::parseJson(testsupport::readFile(statusFile()));
    // Text that does not parse gives a null document, whose members read as null too. A check for
    // null is therefore best paired with one for a member that has a value.
    return j.value_or(Json());
  }
  Json client(const std::string& name) const { return document()["clients"][name]; }
  std::vector<std::string> ids(const std::string& name) const {
    // The conversion throws when the entry holds no array of strings, which also fails the test.
    return client(name)["valid_token_ids"].get<std::vector<std::string>>();
  }
  void writeRecord(YorvMCPClient c, const std::string& secret) {
    // Puts the credential in the store; the tests call rebuild() afterwards, before they look at
    // the file.
    ASSERT_TRUE(MCPCredential::writeRecord(c, MCPCredential::Record{secret, true, {}}));
  }
};

// The id is six digest bytes in lower-case hex: the SHA-256 of "abc" begins ba7816bf8f01. Entries
// read back from an earlier file must have ids of exactly this form.
TEST(MCPStatusRecordPure, TokenIDIsTheFirstTwelveHexDigitsOfTheDigest) {
  EXPECT_EQ(MCPStatusRecord::tokenID("abc"), "ba7816bf8f01");
  EXPECT_EQ(MCPStatusRecord::tokenID(""), "e3b0c44298fc");
}

TEST(MCPStatusRecordPure, GoldenDocumentWithKeysSortedAndNullsWritten) {
  std::map<std::string, Entry> clients;
  clients["wiki"] = Entry{true, "2026-12-01T00:00:00Z", 3, {"0123456789ab", "ba7816bf8f01"}, std::nullopt};
  // An empty first field means that the registration is not known. It is written as null and is
  // distinct from false.
  clients["codex"] = Entry{std::nullopt, std::nullopt, 0, {}, "keychain_unreadable"};
  clients["claude-code"] = Entry{false, std::nullopt, 0, {}, std::nullopt};
  auto bytes = MCPStatusRecord::encode(clients, "4711", kHelper, "2026-12-14T08:00:00Z");
  ASSERT_TRUE(bytes.has_value());
  // Compared byte for byte, which also fixes that there is no white space between the members.
  EXPECT_EQ(*bytes,
            R"({"clients":{"claude-code":)" + kNeverRegistered +
                R"(,"codex":{"registered":null,"registered_at":null,"registration_gen":0,"unknown_reason_code":"keychain_unreadable","valid_token_ids":[]})"
                R"(,"wiki":{"registered":true,"registered_at":"2026-12-01T00:00:00Z","registration_gen":3,"unknown_reason_code":null,"valid_token_ids":["0123456789ab","ba7816bf8f01"]}})"
                R"(,"helper_build":"4711","helper_pid":4242,"helper_started_at":"2026-12-14T07:00:00Z","schema":1,"updated_at":"2026-12-14T08:00:00Z"})");
}

// next() folds one look at the store into the client's earlier entry. Whole entries are compared
// in most cases, so the fields that must stay as they were are checked along with those that
// change.
TEST(MCPStatusRecordPure, CarryOverRules) {
  // Later than the start in `registered`, so a start renewed by mistake would show.
  const std::string now = "2026-12-14T08:00:00Z";
  // First registration.
  EXPECT_EQ(MCPStatusRecord::next(std::nullopt, Observation::present("aaaaaaaaaaaa"), now),
            (Entry{true, now, 1, {"aaaaaaaaaaaa"}, std::nullopt}));
  // Rotation keeps the start and the count; a known id is not listed twice.
  const Entry registered{true, "2026-01-01T00:00:00Z", 2, {"aaaaaaaaaaaa"}, "keychain_unreadable"};
  // The new id goes after the old one; the list runs from oldest to newest. The reason left by an
  // earlier failed read is cleared, because the item could be read this time.
  EXPECT_EQ(MCPStatusRecord::next(registered, Observation::present("bbbbbbbbbbbb"), now),
            (Entry{true, "2026-01-01T00:00:00Z", 2, {"aaaaaaaaaaaa", "bbbbbbbbbbbb"}, std::nullopt}));
  EXPECT_EQ(MCPStatusRecord::next(registered, Observation::present("aaaaaaaaaaaa"), now).validTokenIDs,
            std::vector<std::string>{"aaaaaaaaaaaa"});
  // A registered entry without its start or count gets them.
  EXPECT_EQ(MCPStatusRecord::next(Entry{true, std::nullopt, 0, {}, std::nullopt}, Observation::present("cccccccccccc"), now),
            (Entry{true, now, 1, {"cccccccccccc"}, std::nullopt}));
  // Removal ends the registration and keeps the count; the next one counts on.
  const Entry removed = MCPStatusRecord::next(registered, Observation::absent(), now);
  // The ids go with the registration, so a removed credential is no longer listed as valid. Only
  // the count of 2 survives.
  EXPECT_EQ(removed, (Entry{false, std::nullopt, 2, {}, std::nullopt}));
  // Counts from 2 to 3, not back to 1, and takes a new start.
  EXPECT_EQ(MCPStatusRecord::next(removed, Observation::present("dddddddddddd"), now),
            (Entry{true, now, 3, {"dddddddddddd"}, std::nullopt}));
  // An unreadable item keeps everything and records why.
  EXPECT_EQ(MCPStatusRecord::next(registered, Observation::unknown("credential_unreadable"), now),
            (Entry{true, "2026-01-01T00:00:00Z", 2, {"aaaaaaaaaaaa"}, "credential_unreadable"}));
  // With no earlier entry there is nothing to keep, and a failed read does not prove absence, so
  // the registration stays unknown instead of false.
  EXPECT_EQ(MCPStatusRecord::next(std::nullopt, Observation::unknown("keychain_unreadable"), now),
            (Entry{std::nullopt, std::nullopt, 0, {}, "keychain_unreadable"}));
}

TEST(MCPStatusRecordPure, PreviousEntriesAreValidatedOneByOne) {
  auto clients = [](const std::string& members) {
    return MCPStatusRecord::previousClients(R"({"schema":1,"clients":{)" + members + "}}");
  };
  // Stands beside each case below, to show that a refused entry takes only itself out of the
  // result.
  const std::string good = R"("good":{"registered":true,"registration_gen":2,"valid_token_ids":["0123456789ab"],"registered_at":"t"})";
  struct Case {
    std::string member;
    bool kept;
  };
  // An id must be exactly twelve lower-case hex digits, so thirteen digits or "AB" refuse the
  // entry. The count is required and must be a whole number from zero up: 1.0 passes, while 1.5,
  // -1 and true do not. `registered` may be missing or null, but a number is refused.
  const std::vector<Case> cases = {
      {R"("x":{"registration_gen":0,"valid_token_ids":[]})", true},
      {R"("x":{"registered":null,"registration_gen":0,"valid_token_ids":[]})", true},
      {R"("x":{"registration_gen":1.0,"valid_token_ids":[]})", true},
      {R"("x":{"registration_gen":0,"valid_token_ids":["0123456789abc"]})", false},
      {R"("x":{"registration_gen":0,"valid_token_ids":["0123456789AB"]})", false},
      {R"("x":{"registration_gen":0,"valid_token_ids":[12]})", false},
      {R"("x":{"registration_gen":0,"valid_token_ids":"0123456789ab"})", false},
      {R"("x":{"registered":1,"registration_gen":0,"valid_token_ids":[]})", false},
      {R"("x":{"registration_gen":-1,"valid_token_ids":[]})", false},
      {R"("x":{"registration_gen":1.5,"valid_token_ids":[]})", false},
      {R"("x":{"registration_gen":true,"valid_token_ids":[]})", false},
      {R"("x":{"valid_token_ids":[]})", false},
      {R"("x":[])", false},
  };
  for (const auto& c : cases) {
    auto got = clients(good + "," + c.member);
    EXPECT_EQ(got.count("good"), 1u) << c.member;
    EXPECT_EQ(got.count("x"), c.kept ? 1u : 0u) << c.member;
  }
  auto kept = clients(good);
  // "t" comes through unchanged: the start is taken as text and not checked to be a date.
  EXPECT_EQ(kept.at("good"), (Entry{true, "t", 2, {"0123456789ab"}, std::nullopt}));
  // Texts of the wrong type are read as absent, not refused.
  auto lenient = clients(R"("x":{"registered_at":5,"unknown_reason_code":false,"registration_gen":0,"valid_token_ids":[]})");
  EXPECT_EQ(lenient.at("x"), (Entry{std::nullopt, std::nullopt, 0, {}, std::nullopt}));
}

TEST(MCPStatusRecordPure, APreviousFileOfAnotherSchemaOrShapeIsIgnoredAsAWhole) {
  const std::string clients = R"("clients":{"codex":{"registration_gen":1,"valid_token_ids":[]}})";
  // The same clients are accepted under schema 1, so the refusals below come from what surrounds
  // them.
  EXPECT_EQ(MCPStatusRecord::previousClients("{\"schema\":1," + clients + "}").size(), 1u);
  // The schema must be the number 1; true and "1" do not pass for it. The last text is cut off and
  // does not parse. The plain literals are wrapped in std::string because the braced list needs
  // one element type.
  for (const std::string& bad : {"{\"schema\":2," + clients + "}", "{\"schema\":true," + clients + "}",
                                 "{\"schema\":\"1\"," + clients + "}", "{" + clients + "}",
                                 std::string(R"({"schema":1,"clients":[]})"), std::string("[1]"),
                                 std::string("{\"schema\":1,")})
    EXPECT_TRUE(MCPStatusRecord::previousClients(bad).empty()) << bad;
  EXPECT_TRUE(MCPStatusRecord::previousClients(std::nullopt).empty());
  // One byte over the limit gives no clients, just as having no earlier file does.
  EXPECT_TRUE(MCPStatusRecord::previousClients(std::string(MCPStatusRecord::readLimit + 1, ' ')).empty());
}

TEST(MCPStatusRecordPure, HelperIdentityIsThisProcess) {
  const auto& h = MCPStatusRecord::Helper::current();
  EXPECT_EQ(h.pid, static_cast<std::int32_t>(::getpid()));
  auto started = yorv::parseISO8601(h.startedAt);
  ASSERT_TRUE(started.has_value()) << h.startedAt;
  auto exact = MCPStatusRecord::processStart(::getpid());
  ASSERT_TRUE(exact.has_value());
  // The start is that of the process as the system reports it, not the moment current() was first
  // called.
  EXPECT_EQ(h.startedAt, yorv::iso8601(*exact));
  // The same object comes back each time, so the identity cannot change between two rebuilds.
  EXPECT_EQ(&MCPStatusRecord::Helper::current(), &h);
  // This number is far above the highest pid Linux hands out, so no such process can exist.
  EXPECT_EQ(MCPStatusRecord::processStart(0x3fffffff), std::nullopt);
}

TEST_F(MCPStatusRecordTest, FirstRebuildWithNothingStored) {
  rebuild();
  const std::string bytes = testsupport::readFile(statusFile());
  const auto& h = MCPStatusRecord::Helper::current();
  // All three clients get an entry although nothing is stored: a missing item is a known absence,
  // so it reads false and carries no reason. Pid and start differ from run to run and are spliced
  // in.
  EXPECT_EQ(bytes, R"({"clients":{"claude-code":)" + kNeverRegistered + R"(,"codex":)" + kNeverRegistered +
                       R"(,"wiki":)" + kNeverRegistered + R"(},"helper_build":"4711","helper_pid":)" +
                       std::to_string(h.pid) + R"(,"helper_started_at":")" + h.startedAt +
                       R"(","schema":1,"updated_at":"2026-12-14T08:00:00Z"})");
  // Only the owner may read or write the file.
  EXPECT_EQ(testsupport::modeOf(statusFile()), 0600);
}

TEST_F(MCPStatusRecordTest, ARegistrationThenTwelveRotationsKeepTheLastTen) {
  std::vector<std::string> all;
  // Pass 0 registers and passes 1 to 12 rotate, which makes thirteen ids in all.
  for (int i = 0; i < 13; ++i) {
    const std::string secret = "secret-" + std::to_string(i);
    writeRecord(YorvMCPClient::codex, secret);
    all.push_back(MCPStatusRecord::tokenID(secret));
    // Each pass is a minute later, so a start renewed by a rotation would differ from kNowText
    // below. A rebuild must follow each write, or the id in between would never be listed.
    rebuild(mcptest::kNow + 60 * i);
    if (i == 0) {
      EXPECT_EQ(client("codex")["registered"], true);
      EXPECT_EQ(client("codex")["registered_at"], document()["updated_at"]);
      EXPECT_EQ(client("codex")["registration_gen"], 1);
      EXPECT_EQ(ids("codex"), std::vector<std::string>{all[0]});
    }
  }
  // Of thirteen ids the first three have dropped out, so the list begins with that of secret-3.
  EXPECT_EQ(ids("codex"), std::vector<std::string>(all.end() - 10, all.end()));
  EXPECT_EQ(client("codex")["registered_at"], mcptest::kNowText);
  EXPECT_EQ(client("codex")["registration_gen"], 1);
  // Seeing the same credential again adds nothing.
  rebuild(mcptest::kNow + 3600);
  // The known id is not added again, so it pushes out none of the older ones either.
  EXPECT_EQ(ids("codex"), std::vector<std::string>(all.end() - 10, all.end()));
  EXPECT_EQ(client("claude-code").dump(), kNeverRegistered);
}

TEST_F(MCPStatusRecordTest, RemovalThenRegistrationCountsOn) {
  writeRecord(YorvMCPClient::wiki, "first");
  rebuild();
  ASSERT_TRUE(MCPCredential::revoke(YorvMCPClient::wiki));
  // This rebuild is what records the removal. Without it the second secret would look like a
  // rotation: the count would stay at 1 and both ids would be listed.
  rebuild(mcptest::kNow + 10);
  EXPECT_EQ(client("wiki").dump(),
            R"({"registered":false,"registered_at":null,"registration_gen":1,"unknown_reason_code":null,"valid_token_ids":[]})");
  writeRecord(YorvMCPClient::wiki, "second");
  rebuild(mcptest::kNow + 20);
  EXPECT_EQ(client("wiki")["registration_gen"], 2);
  EXPECT_EQ(ids("wiki"), std::vector<std::string>{MCPStatusRecord::tokenID("second")});
  // The new registration starts at its own rebuild, twenty seconds after kNow.
  EXPECT_EQ(client("wiki")["registered_at"], "2026-12-14T08:00:20Z");
}

TEST_F(MCPStatusRecordTest, UnreadableItemsKeepThePreviousRegistrationAndSayWhy) {
  writeRecord(YorvMCPClient::codex, "c");
  writeRecord(YorvMCPClient::wiki, "w");
  rebuild();
  // The first rebuild has to come before this, so that there is a registration to keep. The item
  // itself stays in the store; only reading it fails.
  store_->fail(Op::copy, "codex", SecretStatusCode::interactionNotAllowed);
  // This item can be read, but its `write` is a text and not a boolean, so it does not decode.
  // That gives a different reason from a failed read.
  put("wiki", R"({"secret":"w","write":"yes"})");
  rebuild(mcptest::kNow + 5);
  EXPECT_EQ(client("codex").dump(),
            R"({"registered":true,"registered_at":"2026-12-14T08:00:00Z","registration_gen":1,"unknown_reason_code":"keychain_unreadable","valid_token_ids":[")" +
                MCPStatusRecord::tokenID("c") + R"("]})");
  EXPECT_EQ(client("wiki")["unknown_reason_code"], "credential_unreadable");
  EXPECT_EQ(ids("wiki"), std::vector<std::string>{MCPStatusRecord::tokenID("w")});
  // The file's own time moves on even when no client could be read.
  EXPECT_EQ(document()["updated_at"], "2026-12-14T08:00:05Z");
}

TEST_F(MCPStatusRecordTest, TheRebuildNeverAsksTheUser) {
  // A keyring that would need the user: only the statuses of a person's
  // own action (their Refresh) may unlock it and see the item; the rebuild
  // does not.
  helper::KeychainStore::useForTesting(std::make_shared<mcptest::LockedForSilentReads>(store_));
  // put() goes through store_ directly and so passes by the locked wrapper.
  put("codex", "c");
  {
    // The permission lasts as long as this object. The inner block ends it before the rebuild.
    helper::KeyringAsk::PersonAction refresh;
    // Index 1 is codex. That this read succeeds shows the item is there, so the failure below
    // comes from the missing permission.
    EXPECT_TRUE(MCPCredential::statuses(yorv::YorvLibraryMode::managed, root())[1].registered);
  }
  rebuild();
  EXPECT_EQ(client("codex")["unknown_reason_code"], "keychain_unreadable");
  // There is no earlier registration to carry over, so the state is unknown.
  EXPECT_EQ(client("codex")["registered"], nullptr);
}

TEST_F(MCPStatusRecordTest, OtherClientsOfThePreviousFileAreDroppedAndAnIgnoredFileStartsAfresh) {
  // A count of 4 cannot arise from a single rebuild, so finding it later proves that it came from
  // this file.
  testsupport::writeFile(statusFile(),
                         R"({"schema":1,"clients":{"old-client":{"registration_gen":4,"valid_token_ids":[]},)"
                         R"("codex":{"registered":false,"registration_gen":4,"valid_token_ids":[]}}})");
  rebuild();
  // The clients written are the known ones: unknown names are left out, and wiki is added although
  // the old file lacks it.
  EXPECT_FALSE(document()["clients"].contains("old-client"));
  EXPECT_TRUE(document()["clients"].contains("wiki"));
  EXPECT_EQ(client("codex")["registration_gen"], 4);

  testsupport::writeFile(statusFile(),
                         R"({"schema":2,"clients":{"codex":{"registered":false,"registration_gen":4,"valid_token_ids":[]}}})");
  rebuild();
  // The 4 is gone together with the ignored file, so a later registration would count from 1.
  EXPECT_EQ(client("codex")["registration_gen"], 0);
}

TEST_F(MCPStatusRecordTest, ThePreviousFileIsReadOnlyWhenItIsASmallRegularFile) {
  const std::string small = R"({"schema":1,"clients":{}})";
  testsupport::writeFile(statusFile(), small);
  EXPECT_EQ(MCPStatusRecord::readExisting(root()), small);

  // Blanks will do, because readExisting() returns the bytes without parsing them.
  std::string atLimit(MCPStatusRecord::readLimit, ' ');
  testsupport::writeFile(statusFile(), atLimit);
  EXPECT_EQ(MCPStatusRecord::readExisting(root()), atLimit);
  testsupport::writeFile(statusFile(), atLimit + " ");
  EXPECT_EQ(MCPStatusRecord::readExisting(root()), std::nullopt);

  // A link in its place is not followed, even to a good file.
  testsupport::writeFile(root() + "/elsewhere.json", small);
  // symlink() fails when the path already exists, so the file has to go first.
  ASSERT_EQ(::unlink(statusFile().c_str()), 0);
  ASSERT_EQ(::symlink((root() + "/elsewhere.json").c_str(), statusFile().c_str()), 0);
  EXPECT_EQ(MCPStatusRecord::readExisting(root()), std::nullopt);

  // Removes the link itself, not the file it points to.
  ASSERT_EQ(::unlink(statusFile().c_str()), 0);
  EXPECT_EQ(MCPStatusRecord::readExisting(root()), std::nullopt);
  EXPECT_EQ(MCPStatusRecord::readExisting(root() + "/no-such-home"), std::nullopt);
}

TEST_F(MCPStatusRecordTest, AFileThatCannotBeWrittenIsRemovedAndTheFailureLogged) {
  writeRecord(YorvMCPClient::codex, "c");
  rebuild();
  // Makes sure there is a file, so that its absence further down shows a removal.
  ASSERT_TRUE(testsupport::exists(statusFile()));

  // A build text that is not UTF-8 cannot be serialised.
  auto r = MCPCredential::publishStatus("mcp.register", "\xff", root(), mcptest::kNow);
  ASSERT_FALSE(r.has_value());
  // A reader then finds no file instead of an outdated one.
  EXPECT_EQ(r.error(), "the status could not be encoded; the old file was removed");
  EXPECT_FALSE(testsupport::exists(statusFile()));
  EXPECT_NE(log().find("mcp status not written (mcp.register): the status could not be encoded; the old file was "
                       "removed"),
            std::string::npos);

  // A folder in the file's place can be neither replaced nor removed.
  testsupport::makeDirs(statusFile());
  // The folder could be made at this path only because the failure above had removed the file.
  r = MCPCredential::publishStatus("web start", "4711", root(), mcptest::kNow);
  ASSERT_FALSE(r.has_value());
  // Only the fixed part is matched, since the text in the brackets depends on the system error.
  EXPECT_NE(r.error().find("; the old file could not be removed either ("), std::string::npos) << r.error();
  EXPECT_EQ(r.error().back(), ')');
}

}  // namespace
