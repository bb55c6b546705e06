// The semantic-indexing records: estimate tokens, the consent key and the
// ledger mark in a store that can be made to fail, the forward-only mark, the
// job's report read in pieces, the channel lines, the batch count with its
// sentences, and the decision whether a pass may run.
#include "passes/EmbedConsent.hpp"
#include "YorvJSON.hpp"
#include "passes/EmbedRecords.hpp"
#include "passes/EmbedSchedule.hpp"
#include "core/KeychainStore.hpp"
#include "passes/KeychainTesting.hpp"
#include "support/Scratch.hpp"

#include "YorvNames.hpp"

#include <gtest/gtest.h>

using namespace helper;
using platform::SecretStatusCode;
using testsupport::FaultyStore;
using yorv::Json;

namespace {

// The failure sentence, or empty text for a success.
template <class T>
std::string refusal(const std::expected<T, std::string>& e) {
  return e ? std::string() : e.error();
}

// The value of a read that must succeed.
template <class T>
T stored(const std::expected<T, std::string>& e) {
  // The message operand is evaluated only when the check fails, which matters because error() may
  // not be called on a success. After a failure the default value is returned and the test goes
  // on.
  EXPECT_TRUE(e.has_value()) << e.error();
  return e ? *e : T();
}

// The wording depends on how far the check gets. A missing or empty token is "not issued"; a token
// the registry does not hold is "or was already used", since a spent one and a retired one can no
// longer be told apart. The other three need a token that was found.
constexpr const char* kNotIssued = "this estimate was not issued by the helper \u2014 estimate again";
constexpr const char* kUsed = "this estimate was not issued by the helper, or was already used \u2014 estimate again";
constexpr const char* kOtherWindow = "this estimate was issued to another window \u2014 estimate again";
constexpr const char* kOutOfDate = "this estimate is out of date \u2014 estimate again";
constexpr const char* kNotThis = "this is not the estimate the helper issued \u2014 estimate again";

// Each test has its own scratch home and store. The store is installed for the whole process, so
// TearDown has to take it out again before another test runs.
class EmbedRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::makeDirs(home_.appHome());
    store_ = std::make_shared<FaultyStore>(home_.home() + "/keychain");
    KeychainStore::useForTesting(store_);
  }
  void TearDown() override { KeychainStore::useForTesting(nullptr); }

  std::string service() const { return yorv::YorvNames::providerKeychainService(); }
  // Looks at the stored bytes without EmbedLedgerHead, so a fault in its reading cannot hide what
  // is in the store.
  std::string storedMark() { return store_->copyData(service(), "embed.ledger-head").value_or("none"); }
  // The mac is derived from the seq unless one is given, so head("c1", 7) carries "mac-7".
  // Comparing two heads thus also shows whether the mac moved along with its seq.
  static EmbedLedgerHead head(std::string consent, std::int64_t seq, std::string mac = "") {
    return {std::move(consent), seq, mac.empty() ? "mac-" + std::to_string(seq) : mac};
  }
  // The folder is made only when the first record is written, so a test can first ask about a home
  // that has none.
  void batch(const std::string& name, const std::string& json) {
    testsupport::makeDirs(EmbedBatches::folder(home_.appHome()));
    testsupport::writeFile(EmbedBatches::folder(home_.appHome()) + "/" + name, json);
  }

  testsupport::ScratchHome home_;
  std::shared_ptr<FaultyStore> store_;
  std::vector<std::string> logged_;
  std::function<void(const std::string&)> log_ = [this](const std::string& l) { logged_.push_back(l); };
};

TEST_F(EmbedRecordsTest, EstimateTokensAreUsedOnceByTheirWindowWithinTheHourForTheTextIssued) {
  EmbedEstimateRegistry registry;
  // The registry is given the time by its caller, so the edge of the hour can be hit exactly: 3600
  // seconds is still accepted, 3600.001 is not.
  const double t = 1800000000;
  const std::string raw = R"({"model":"m"})";
  struct Row {
    const char* what;
    std::string raw;
    std::optional<std::string> connection;
    double after;
    const char* refusal;  // nullptr: accepted
  };
  const Row rows[] = {
      {"accepted at exactly one hour", raw, "w1", 3600, nullptr},
      {"a moment later", raw, "w1", 3600.001, kOutOfDate},
      {"from another window", raw, "w2", 1, kOtherWindow},
      {"without a connection", raw, std::nullopt, 1, kOtherWindow},
      {"with a trailing newline", raw + "\n", "w1", 1, kNotThis},
  };
  // Every row issues a token of its own, because the one before it is gone whatever its outcome.
  // The second consume uses the issued text, the right window and an age of one second, so only
  // the token's absence can refuse it.
  for (const auto& row : rows) {
    const std::string token = registry.issue(raw, "w1", t);
    EXPECT_EQ(token.size(), 32u);
    auto first = registry.consume(token, row.raw, row.connection, t + row.after);
    if (row.refusal)
      EXPECT_EQ(refusal(first), row.refusal) << row.what;
    else
      EXPECT_TRUE(first.has_value()) << row.what;
    // Whatever the outcome, the token is gone, for its own window too.
    EXPECT_EQ(refusal(registry.consume(token, raw, "w1", t + 1)), kUsed) << row.what;
  }

  // An empty token removes nothing.
  const std::string kept = registry.issue(raw, "w1", t);
  EXPECT_EQ(refusal(registry.consume(std::string(), raw, "w1", t)), kNotIssued);
  EXPECT_EQ(refusal(registry.consume(std::nullopt, raw, "w1", t)), kNotIssued);
  // A new estimate retires the window's earlier one, not another window's.
  const std::string other = registry.issue(raw, "w2", t);
  // A window has one live token. Issuing this one retires kept, while other, issued in between to
  // "w2", stays good, so two windows do not disturb each other.
  const std::string newer = registry.issue(raw, "w1", t);
  EXPECT_EQ(refusal(registry.consume(kept, raw, "w1", t)), kUsed);
  EXPECT_TRUE(registry.consume(other, raw, "w2", t).has_value());
  EXPECT_TRUE(registry.consume(newer, raw, "w1", t).has_value());
}

TEST_F(EmbedRecordsTest, TheConsentKeyIsThirtyTwoBytesAndARefusedWriteKeepsTheOneInForce) {
  // read() has three answers: a key, a success with nothing in it when none is stored, and a
  // refusal when the keyring fails or the item is malformed. Callers must keep the last two apart.
  EXPECT_EQ(stored(EmbedConsentKey::read()), std::optional<std::string>());
  EXPECT_TRUE(EmbedConsentKey::remove());  // none stored: still fine

  // An item of another length does not read, and is replaced all the same.
  ASSERT_EQ(store_->add(service(), "embed.consent-mac", "x", std::string(16, 'k')), SecretStatusCode::success);
  // Sixteen bytes instead of 32. The item is refused and not taken for an absent key, yet
  // replace() still works over it, so a damaged item does not block a new confirmation.
  EXPECT_EQ(refusal(EmbedConsentKey::read()), "the keyring would not return the consent key: the item the keyring holds is not in the form this app writes");
  auto first = EmbedConsentKey::replace();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(stored(EmbedConsentKey::read()), std::optional<std::string>(*first));
  // The hex form is lower case, two digits for each of the 32 bytes, hence 64.
  EXPECT_EQ(EmbedConsentKey::hex(*first).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(EmbedConsentKey::hex(*first).size(), 64u);

  // The old key must survive a refused write, so a new key cannot be stored by deleting the old
  // one first. The read after the refusal checks this.
  store_->fail(FaultyStore::Op::replace, "embed.consent-mac", -25293);
  EXPECT_EQ(refusal(EmbedConsentKey::replace()),
            "the keyring refused a new consent key (the keyring failed (status -25293)); an item this helper did not make may hold its "
            "name");
  EXPECT_EQ(stored(EmbedConsentKey::read()), std::optional<std::string>(*first));
  // The refusals put the cause into words where the status is a known one, such as -25308 for a
  // locked keyring, and otherwise give the number, as for -25293 above.
  store_->fail(FaultyStore::Op::remove, "embed.consent-mac", -25308);
  EXPECT_EQ(refusal(EmbedConsentKey::remove()), "the keyring refused to delete the consent key: the keyring is locked and may not ask for its password now");
  store_->fail(FaultyStore::Op::copy, "embed.consent-mac", -128);
  EXPECT_EQ(refusal(EmbedConsentKey::read()), "the keyring would not return the consent key: the keyring stayed locked (its password prompt was cancelled or not answered)");
}

// A seq and a mac come together or not at all: either one alone makes the whole head invalid, not
// a head with just a consent. An empty mac is allowed, while an empty consent id, a negative seq
// or a boolean seq is not.
TEST_F(EmbedRecordsTest, TheLedgerHeadsJsonForm) {
  struct Row {
    const char* json;
    std::optional<EmbedLedgerHead> head;
  };
  const Row rows[] = {
      {R"({"consent_id":"c1"})", EmbedLedgerHead{"c1", std::nullopt, std::nullopt}},
      {R"({"consent_id":"c1","seq":7,"mac":""})", EmbedLedgerHead{"c1", 7, ""}},
      {R"({"consent_id":"c1","seq":7})", std::nullopt},
      {R"({"consent_id":"c1","mac":"m"})", std::nullopt},
      {R"({"consent_id":"c1","seq":true,"mac":"m"})", std::nullopt},
      {R"({"consent_id":"c1","seq":-1,"mac":"m"})", std::nullopt},
      {R"({"consent_id":"","seq":1,"mac":"m"})", std::nullopt},
      {R"({"consent_id":"c1","seq":1,"mac":5})", std::nullopt},
      {R"(["c1"])", std::nullopt},
  };
  for (const auto& row : rows) {
    auto parsed = yorv::parseJson(row.json);
    ASSERT_TRUE(parsed) << row.json;
    EXPECT_EQ(EmbedLedgerHead::fromJson(&*parsed), row.head) << row.json;
  }
  // A null pointer means there is no JSON value to read, and gives no head instead of a crash.
  EXPECT_EQ(EmbedLedgerHead::fromJson(nullptr), std::nullopt);
  // A seq without a mac writes only the consent.
  EXPECT_EQ(yorv::dumpJson(EmbedLedgerHead{"c1", 3, std::nullopt}.json()), R"({"consent_id":"c1"})");
  // The keys come out in alphabetical order, whatever the order of the fields in the struct, so
  // the stored text of a given head is always the same.
  EXPECT_EQ(yorv::dumpJson(head("c1", 3).json()), R"({"consent_id":"c1","mac":"mac-3","seq":3})");
}

TEST_F(EmbedRecordsTest, TheMarkMovesOnlyForwardWithinItsConsentAndARefusedWriteEndsTheWalk) {
  // No mark: nothing is ever recorded.
  EXPECT_EQ(EmbedLedgerHead::record({head("c1", 1)}, log_), std::nullopt);
  EXPECT_EQ(storedMark(), "none");

  ASSERT_TRUE(EmbedLedgerHead::write(head("c1", 4)));
  // From the mark c1/4 the walk takes 5, passes over 3 because it lies behind, passes over c2/9
  // because it belongs to another consent however high its seq, and takes 7. The result is the
  // mark in force at the end, and heads passed over are not logged.
  auto after = EmbedLedgerHead::record({head("c1", 5), head("c1", 3), head("c2", 9), head("c1", 7)}, log_);
  EXPECT_EQ(after, head("c1", 7));
  EXPECT_EQ(stored(EmbedLedgerHead::read()), std::optional<EmbedLedgerHead>(head("c1", 7)));
  EXPECT_TRUE(logged_.empty());

  // A mark of only the consent (from a confirmation) takes the first head.
  ASSERT_TRUE(EmbedLedgerHead::write({"c3", std::nullopt, std::nullopt}));
  // Seq 0 is accepted here, so a mark without a seq ranks below 0 and must not be treated as equal
  // to it.
  EXPECT_EQ(EmbedLedgerHead::record({head("c3", 0)}, log_), head("c3", 0));

  // A refused write: logged, the walk ends, the old mark stays.
  store_->fail(FaultyStore::Op::replace, "embed.ledger-head", -25293);
  EXPECT_EQ(refusal(EmbedLedgerHead::write(head("c3", 8))), "the keyring refused the ledger mark: the keyring failed (status -25293)");
  // The write of c3/1 is refused, so c3/2 is not tried: the single log line shows that. The answer
  // is still c3/0, the mark that is really stored, and not the head that failed.
  EXPECT_EQ(EmbedLedgerHead::record({head("c3", 1), head("c3", 2)}, log_), head("c3", 0));
  EXPECT_EQ(logged_, std::vector<std::string>{
                         "embed ledger mark not stored: the keyring refused the ledger mark: the keyring failed (status -25293)"});
  EXPECT_EQ(stored(EmbedLedgerHead::read()), std::optional<EmbedLedgerHead>(head("c3", 0)));

  // A read failure records nothing; stored bytes that are no head read as
  // status 0; a refused delete says so.
  store_->fail(FaultyStore::Op::copy, "embed.ledger-head", -25308);
  // The same answer as when there is no mark. Without knowing the present mark there is nothing to
  // measure a head against, so moving on could set it back.
  EXPECT_EQ(EmbedLedgerHead::record({head("c3", 1)}, log_), std::nullopt);
  EXPECT_EQ(refusal(EmbedLedgerHead::read()), "the keyring would not return the ledger mark: the keyring is locked and may not ask for its password now");
  store_->clearFaults();
  // These bytes are valid JSON but lack a consent id, so the read fails on the form and does not
  // report that no mark is stored.
  ASSERT_EQ(store_->replace(service(), "embed.ledger-head", "x", "{\"seq\":1}"), SecretStatusCode::success);
  EXPECT_EQ(refusal(EmbedLedgerHead::read()), "the keyring would not return the ledger mark: the item the keyring holds is not in the form this app writes");
  store_->fail(FaultyStore::Op::remove, "embed.ledger-head", -61);
  EXPECT_EQ(refusal(EmbedLedgerHead::remove()), "the keyring refused to clear the ledger mark: the keyring failed (status -61)");
  store_->clearFaults();
  // Removing succeeds both with a mark stored and with nothing left to remove, so a revoke can be
  // repeated.
  EXPECT_TRUE(EmbedLedgerHead::remove());
  EXPECT_TRUE(EmbedLedgerHead::remove());
}

// The text mixes good lines with ones to be dropped: noise, a head whose seq is a boolean, and
// summaries with no state or a state that is not text. The last line stops in the middle of a key,
// as when the job has not finished writing it.
TEST_F(EmbedRecordsTest, TheReportIsReadLineByLineAndOnlyCompleteLinesCount) {
  const std::string bytes = "head {\"consent_id\":\"c1\",\"seq\":1,\"mac\":\"a\"}\n"
                            "noise\n"
                            "head {\"consent_id\":\"c1\",\"seq\":true,\"mac\":\"a\"}\n"
                            "summary {\"state\":\"done\",\"written\":3,\"ok\":true,\"skip\":false,\"why\":null,"
                            "\"n\":{\"b\":1},\"a\":[1,\"x\"],\"r\":\"two words\"}\n"
                            "summary {\"detail\":\"no state\"}\n"
                            "summary {\"state\":7}\n"
                            "head {\"consent_id\":\"c1\",\"seq\":2,\"mac\":\"b\"}\n"
                            "head {\"consent_id\":\"c1\",\"se";
  auto outcome = EmbedReport::outcome(bytes);
  ASSERT_TRUE(outcome.summary);
  EXPECT_EQ(outcome.summary->first, "done");
  // The members become key=value in the order of their names. Text goes in without quotes, true
  // and false as 1 and 0, null as a word, and objects and arrays as compact JSON. The two bad
  // summaries further down do not replace this one.
  EXPECT_EQ(outcome.summary->second,
            "a=[1,\"x\"] n={\"b\":1} ok=1 r=two words skip=0 state=done why=null written=3");
  EXPECT_EQ(outcome.heads, (std::vector<EmbedLedgerHead>{{"c1", 1, "a"}, {"c1", 2, "b"}}));

  // newHeads stops at the last line feed and leaves the partial line.
  auto first = EmbedReport::newHeads(bytes, 0);
  EXPECT_EQ(first.heads.size(), 2u);
  // The offset to resume from lies just past the last line feed. Reading from there again finds no
  // heads and does not move it, so a caller can ask as often as it likes without taking a head
  // twice or losing the start of an unfinished one.
  EXPECT_EQ(first.next, bytes.rfind('\n') + 1);
  auto again = EmbedReport::newHeads(bytes, first.next);
  EXPECT_TRUE(again.heads.empty());
  EXPECT_EQ(again.next, first.next);
  // The rest of the line arrives.
  const std::string more = bytes + "q\":3,\"mac\":\"c\"}\n";
  // Read from the saved offset, the cut-off line is now whole and gives c1/3. The two earlier
  // heads do not come back.
  EXPECT_EQ(EmbedReport::newHeads(more, first.next).heads, (std::vector<EmbedLedgerHead>{{"c1", 3, "c"}}));
  // No line feed at all, or an offset past the end.
  EXPECT_EQ(EmbedReport::newHeads("head {", 0).next, 0u);
  // The text is 3 bytes long, so an offset of 9 is brought back to 3 instead of reading out of
  // bounds.
  EXPECT_EQ(EmbedReport::newHeads("ab\n", 9).next, 3u);
  // A later valid summary replaces an earlier one.
  EXPECT_EQ(EmbedReport::outcome("summary {\"state\":\"a\"}\nsummary {\"state\":\"b\"}\n").summary->first, "b");
  // A summary line whose rest is not JSON counts as no summary at all.
  EXPECT_EQ(EmbedReport::outcome("summary nope\n").summary, std::nullopt);
}

TEST_F(EmbedRecordsTest, ChannelLinesHaveSortedKeys) {
  Json ack = Json::object();
  ack["seq"] = 7;
  // Set after seq on purpose: the line still has consent_id first, so the order of setting does
  // not show in the output.
  ack["consent_id"] = "c1";
  EXPECT_EQ(EmbedChannelMessage::line("ack", ack), "ack {\"consent_id\":\"c1\",\"seq\":7}\n");
  EXPECT_EQ(EmbedChannelMessage::line("region", Json{{"region", "eu"}}), "region {\"region\":\"eu\"}\n");
  // The byte 0xff is not valid UTF-8, so no JSON text can be made from it. line() answers with
  // nothing, and the caller has to handle that before it writes to the channel.
  EXPECT_EQ(EmbedChannelMessage::line("ack", Json{{"consent_id", "\xff"}}), std::nullopt);
}

TEST_F(EmbedRecordsTest, BatchesThatMayStillBeAtTheProviderAndTheirSentences) {
  const std::string home = home_.appHome();
  // The batch folder does not exist yet. That counts as zero batches and not as a failure, and
  // zero gives no sentence, which means the region may change.
  EXPECT_EQ(EmbedBatches::open(home), 0);
  EXPECT_EQ(EmbedBatches::regionRefusal(EmbedBatches::open(home)), std::nullopt);

  struct Row {
    const char* record;
    bool counts;
  };
  // In doubt a record counts. A missing or unknown status does, while done and failed do not. A
  // submitting record counts once it bears a trace of an upload: a file id that is not empty, or a
  // batch id that is not null, even one of the wrong type such as 17.
  const Row rows[] = {
      {R"({})", true},
      {R"({"status":5})", true},
      {R"({"status":"done"})", false},
      {R"({"status":"failed"})", false},
      {R"({"status":"submitting"})", false},
      {R"({"status":"submitting","file_id":"","batch_id":null})", false},
      {R"({"status":"submitting","file_id":"","batch_id":17})", true},
      {R"({"status":"submitting","file_id":"file-1"})", true},
      {R"({"status":"in_progress"})", true},
  };
  for (const auto& row : rows) EXPECT_EQ(EmbedBatches::mayBeAtOpenAI(*yorv::parseJson(row.record)), row.counts) << row.record;

  batch("a.json", R"({"status":"in_progress"})");
  batch(".hidden.json", R"({"status":"in_progress"})");
  batch("notes.txt", "not json");
  batch("b.json", R"({"status":"done"})");
  // Four files, one counted: b.json is done, and the hidden file and the one not ending in .json
  // are passed over unread. Had notes.txt been read, its text would have made the whole count
  // fail.
  EXPECT_EQ(EmbedBatches::open(home), 1);
  EXPECT_EQ(EmbedBatches::regionRefusal(1),
            "1 batch is still at OpenAI's current region, and its results come back only from there, so the region "
            "was not changed. Wait until Settings > Semantic Search shows no batch in flight, then choose the region "
            "again.");
  EXPECT_EQ(EmbedBatches::regionRefusal(2),
            "2 batches are still at OpenAI's current region, and their results come back only from there, so the "
            "region was not changed. Wait until Settings > Semantic Search shows no batch in flight, then choose the "
            "region again.");

  batch("c.json", "[1]");
  batch("d.json", "{");
  // One record that cannot be read fails the whole count, although a.json could still be counted.
  // Both c.json, an array, and d.json, cut short, are bad, and the first by name is reported.
  EXPECT_EQ(refusal(EmbedBatches::open(home)), "the batch record c.json cannot be read");
  // An unknown count blocks a change of region just as an open batch does, because a batch missed
  // here would have its results left behind in the old region.
  EXPECT_EQ(EmbedBatches::regionRefusal(EmbedBatches::open(home)),
            "The app cannot tell whether a batch of records is still at OpenAI (the batch record c.json cannot be "
            "read), so the region was not changed. Open Settings > Semantic Search to see it, then choose the "
            "region again.");
}

TEST_F(EmbedRecordsTest, APassRunsWithAKeyAndEitherConsentOrOpenBatches) {
  using D = EmbedSchedule::Decision;
  const std::string failing = "the keyring is locked and may not ask for its password now";
  struct Row {
    std::expected<bool, std::string> key;
    bool consent, inFlight;
    D decision;
  };
  // The key is settled first: an unanswered question or a missing key stops the pass, even with
  // consent and open batches. With a key, either of the other two is enough, so open batches can
  // still be followed up when there is no consent.
  const Row rows[] = {
      {std::unexpected(failing), true, true, {false, "the keyring would not say whether a key is stored: " + failing}},
      {false, true, true, {false, "no OpenAI key is stored"}},
      {true, false, false, {false, "semantic indexing has not been turned on"}},
      {true, false, true, {true, ""}},
      {true, true, false, {true, ""}},
  };
  for (const auto& row : rows) EXPECT_EQ(EmbedSchedule::decide(row.key, row.consent, row.inFlight), row.decision);

  // What the status shows follows the key and the consent as they are now;
  // the last due pass's other reasons stay until the next pass.
  struct Shown {
    // The reason the last due pass was skipped, as remembered from then. The other inputs are read
    // now, and shownReason() drops this one where they show that it no longer holds.
    std::optional<std::string> lastSkip;
    std::expected<bool, std::string> key;
    bool consented;
    std::optional<std::string> shown;
  };
  const std::string keyring = "the keyring would not say whether a key is stored: " + failing;
  // A present trouble with the key comes first, so a missing key replaces an older reason about
  // consent. A remembered reason about the key goes once the keyring says there is one, and the
  // one about consent goes once consent is there. The pipe failure says nothing about either, so
  // it stays.
  const Shown shownRows[] = {
      {std::nullopt, false, false, "no OpenAI key is stored"},
      {"semantic indexing has not been turned on", false, false, "no OpenAI key is stored"},
      {"no OpenAI key is stored", true, false, std::nullopt},
      {keyring, true, false, std::nullopt},
      {"no OpenAI key is stored", std::unexpected(failing), false, keyring},
      {"semantic indexing has not been turned on", true, false, "semantic indexing has not been turned on"},
      // Turned on after the last pass found it off: nothing stands in the way.
      {"semantic indexing has not been turned on", true, true, std::nullopt},
      {"pipe() failed: Too many open files", true, true, "pipe() failed: Too many open files"},
      {std::nullopt, true, false, std::nullopt},
  };
  for (const auto& row : shownRows)
    EXPECT_EQ(EmbedSchedule::shownReason(row.lastSkip, row.key, row.consented), row.shown)
        << row.lastSkip.value_or("(none)") << " consented " << row.consented;

  // Work in flight means an open batch (or one that cannot be counted), not
  // a finished record: after a revoke, finished batches start no pass.
  const std::string home = home_.appHome();
  // There is no batch folder at this point, and that means no work, not doubt.
  EXPECT_FALSE(EmbedSchedule::workInFlight(home));
  batch("a.json", R"({"status":"done"})");
  batch("notes.txt", "x");
  EXPECT_FALSE(EmbedSchedule::workInFlight(home));
  // The submitting record has a file id, so it may already be with the provider and counts, where
  // the finished a.json did not.
  batch("b.json", R"({"status":"submitting","file_id":"f"})");
  EXPECT_TRUE(EmbedSchedule::workInFlight(home));
  // The same record is now broken JSON, so the count fails. Failure is taken as work in flight, so
  // that a batch which may still be open is not forgotten.
  testsupport::writeFile(EmbedBatches::folder(home) + "/b.json", "{");
  EXPECT_TRUE(EmbedSchedule::workInFlight(home));
}

TEST_F(EmbedRecordsTest, TheJobGetsNoSecretThroughItsEnvironment) {
  // The job is told the numbers of its descriptors, 4 for its configuration and 6 for its report.
  // Whoever spawns it must connect the channels to these same numbers.
  EXPECT_EQ(EmbedSpawnPlan::arguments("/p/embed_job.py"),
            (std::vector<std::string>{"/p/embed_job.py", "--config-fd", "4", "--report-fd", "6", "run"}));
  // Only PATH is left. OPENAI_BASE_URL is no secret, but it is taken out as well, so an address
  // set in the helper's own environment does not reach the job that way.
  Spawn::Environment base{{"PATH", "/bin"}, {"OPENAI_API_KEY", "k"}, {"OPENAI_BASE_URL", "u"}, {"DB_PASSWORD", "p"}};
  EXPECT_EQ(EmbedSpawnPlan::environment(base), (Spawn::Environment{{"PATH", "/bin"}}));
  // With nothing to take out, the environment passes through as it is.
  EXPECT_EQ(EmbedSpawnPlan::environment({{"PATH", "/bin"}}), (Spawn::Environment{{"PATH", "/bin"}}));
}

}  // namespace
