// The nine embed operations through their dispatcher family, on a runtime
// assembled as the helper assembles it, with the stand-in embedding job.
#include "passes/EmbedOperations.hpp"

#include "requests/EmbedFamily.hpp"
#include "passes/EmbedRecords.hpp"
#include "core/KeychainStore.hpp"
#include "passes/KeychainTesting.hpp"
#include "passes/ProviderKeychain.hpp"
#include "passes/RuntimeEmbedPass.hpp"
#include "service/EmbedOperationsHost.hpp"
#include "service/RuntimeTesting.hpp"
#include "support/StagedPayload.hpp"

#include "core/AppHome.hpp"
#include "YorvCoder.hpp"
#include "YorvEmbedPolicy.hpp"
#include "YorvJSON.hpp"
#include "YorvNames.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

using namespace helper;
using testsupport::FaultyStore;
using yorv::YorvOp;

namespace {

// The tests that need a provider key put this one into the scratch store through
// ProviderKeychain::store. Until a test does so, confirm and run-now answer as they would to a
// person who has stored no key.
constexpr const char* kKey = "sk-test-embedding-key-0123456789";

// GoogleTest builds a new fixture for each test, so the scratch home, the store and the runtime
// start afresh. The registry does not: it is the shared one, which is why a token issued through
// perform() can be spent through ask().
struct EmbedOperationsTest : ::testing::Test, testsupport::RuntimeFixture {
  testsupport::StagedPayload payload;
  std::shared_ptr<FaultyStore> store;
  // The runtime's clock, in seconds. A test moves time on by adding to it, so the one-minute wait
  // between runs is checked without sleeping.
  double up = 5000;
  std::shared_ptr<ServiceRuntime> rt;
  std::unique_ptr<EmbedOperations> operations;
  std::unique_ptr<EmbedFamily> family;
  EmbedEstimateRegistry& registry = EmbedEstimateRegistry::shared();  // the family uses it too
  std::vector<std::string> familyLog;

  // The faulty store is installed before the runtime is assembled, so keychain calls made during
  // assembly reach it too. The closing steer("{}") gives the job its record count, which a test
  // then overrides where it needs to.
  void SetUp() override {
    testsupport::makeDirs(scratch.appHome() + "/logs");
    store = std::make_shared<FaultyStore>(scratch.home() + "/keychain");
    KeychainStore::useForTesting(store);
    auto e = environment();
    // Both lambdas capture the fixture and read it when called. That is how a later change to up
    // reaches a runtime already assembled, and why the fixture must outlive any call to them.
    e.uptime = [this] { return up; };
    e.resources = [this] { return payload.resources(); };
    rt = ServiceRuntime::assemble(std::move(e));
    operations = std::make_unique<EmbedOperations>(embedOperationsHost(*rt));
    family = std::make_unique<EmbedFamily>(*operations, *rt, [this](const std::string& l) { familyLog.push_back(l); });
    steer("{}");
  }
  void TearDown() override {
    // A test may end with a job still running. The negative pid signals its whole process group,
    // so children of the job go too. The check for a pid above 0 is needed because kill with 0
    // would signal the test program's own group.
    if (auto* pass = rt->family<RuntimeEmbedPass>(); pass && pass->embedState.currentPID() > 0) {
      ::kill(-pass->embedState.currentPID(), SIGKILL);
      // A killed child stays a zombie until its parent waits for it, so it is collected here.
      Spawn::reap(pass->embedState.currentPID(), 2);
    }
    // The runtime is let go while the test store is still installed, so a keychain call made as it
    // shuts down still lands in the scratch store.
    rt.reset();
    KeychainStore::useForTesting(nullptr);
  }

  // Without this file the library counts as an existing one, which the first test relies on. It is
  // written after SetUp has assembled the runtime, so the tests that call it need the mode to be
  // read from the file later than that.
  void managed() {
    testsupport::writeFile(scratch.appHome() + "/library.json",
                           yorv::YorvCoder::encode(AppHome::defaultLibraryConfig(scratch.appHome())));
  }
  // No database runs here: the job's stand-in is told how many records the
  // library holds (120) unless the member says otherwise.
  void steer(const std::string& member) {
    // The member is wrapped for the job: {"summary":{}} becomes
    // {"embed_job":{"records":120,"summary":{}}}, and a records value given by the caller is kept.
    // Each call replaces the steering before it. The ASSERT leaves only this helper, so after
    // malformed text the test is marked failed but carries on.
    auto json = yorv::parseJson(member);
    ASSERT_TRUE(json && json->is_object()) << member;
    if (!json->contains("records")) (*json)["records"] = 120;
    testsupport::StagedPayload::steer(scratch.appHome(), "{\"embed_job\":" + json->dump() + "}");
  }
  // Goes straight to EmbedOperations with the shared registry and skips the family, so nothing is
  // added to familyLog. The defaults fit an operation that takes no estimate; confirm has to pass
  // the estimate text and the token itself.
  std::expected<yorv::YorvEmbedReport, std::string> perform(YorvOp op, std::optional<std::string> estimate = {},
                                                            std::optional<std::string> token = {},
                                                            std::optional<std::string> connection = "w1",
                                                            std::optional<std::int64_t> cap = {}) {
    return operations->perform(op, estimate, token, connection, cap, registry);
  }
  // Through the dispatcher family, on connection "w1".
  Outcome ask(yorv::YorvRequest request, std::optional<std::string> connection = "w1") {
    // Unlike perform(), this gives a refusal in the Outcome's failure and a report in
    // fields.embed, and the family writes a line to familyLog.
    return family->perform(request.op, Call{request, "socket", PeerCaller::shell, connection});
  }
  RuntimeEmbedPass& pass() { return *rt->family<RuntimeEmbedPass>(); }
  // Polls up to 1000 times, 10 ms apart, so it gives up after roughly ten seconds and returns
  // false. The finishing step is run on the core's queue, as its Locked suffix asks. A pid of 0
  // means that no pass is held any more.
  bool collected() {
    for (int i = 0; i < 1000; ++i) {
      rt->core().queue().sync([this] { pass().finishEmbedPassLocked(); });
      if (pass().embedState.currentPID() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Folds a refusal, a note and a missing note into one text, so that a table can compare them
  // alike. The "refused: " prefix keeps a refusal from passing for a note with the same words.
  std::string note(const std::expected<yorv::YorvEmbedReport, std::string>& r) {
    if (!r) return "refused: " + r.error();
    return r->actionNote.value_or("(none)");
  }
};

// managed() is not called, so the library is an existing one. The job's status command is steered
// to fail, so a report that says "unavailable" instead of an error shows that the command was not
// needed.
TEST_F(EmbedOperationsTest, AnAttachedInstallationIsUnavailableAndNothingRuns) {
  steer(R"({"commands":{"status":{"exit":2}}})");
  auto r = perform(YorvOp::embedStatus);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->consentState, "unavailable");
  EXPECT_EQ(r->libraryMode, yorv::YorvLibraryMode::existing);
  EXPECT_EQ(r->lastPass, std::nullopt);
  // Revoke deletes first, then refuses.
  ASSERT_TRUE(EmbedLedgerHead::write({"c1", std::nullopt, std::nullopt}));
  EXPECT_EQ(perform(YorvOp::embedRevoke).error(), EmbedOperations::readOnly);
  EXPECT_EQ(EmbedLedgerHead::read().value(), std::nullopt);
  EXPECT_EQ(perform(YorvOp::status).error(), "status is not an embed operation");
}

// One token goes through all the refusals up to the successful confirm. That success is the proof
// that none of them spent it, so the order of the steps matters, and a new refusal that should
// keep the token belongs before it.
TEST_F(EmbedOperationsTest, EstimateConfirmAndRevokeWithTheirRefusals) {
  managed();
  // No connection: the command runs, then the refusal.
  EXPECT_EQ(perform(YorvOp::embedEstimate, {}, {}, std::nullopt).error(),
            "an estimate is issued to a connection, and this request has none");

  auto estimate = perform(YorvOp::embedEstimate);
  ASSERT_TRUE(estimate) << estimate.error();
  ASSERT_TRUE(estimate->estimate && estimate->estimateToken);
  EXPECT_EQ(estimate->consentState, "awaiting_confirmation");
  const std::string raw = estimate->estimate->raw;
  const std::string token = *estimate->estimateToken;

  // Refusals that leave the token usable and no key made: the cap, and (the
  // order mended) an unreadable region.
  for (std::int64_t cap : {0, 1001})
    EXPECT_EQ(perform(YorvOp::embedConfirm, raw, token, "w1", cap).error(),
              "the monthly limit is whole dollars from 1 to 1000 \u2014 type one and click Turn on");
  // An empty estimate text counts as none. This has to be checked before the registry is asked,
  // because consume() drops the token whatever it answers, and the confirm further down would then
  // fail.
  EXPECT_EQ(perform(YorvOp::embedConfirm, std::string(), token).error(),
            "embed.confirm needs the estimate that was shown; the helper confirms nothing on its own");
  // Only the read of the region fails here. It has to come before the consent key is made, or a
  // refused confirm would leave a key behind, which the read after clearFaults() would find.
  store->fail(FaultyStore::Op::copy, "openai.region", -25308);
  EXPECT_EQ(perform(YorvOp::embedConfirm, raw, token).error(), EmbedOperations::regionUnreadable);
  store->clearFaults();
  EXPECT_EQ(EmbedConsentKey::read().value(), std::nullopt);

  // No key stored: refused before the token is spent or a consent key made,
  // and said in words the pane can show.
  EXPECT_EQ(perform(YorvOp::embedConfirm, raw, token).error(),
            "no OpenAI key is stored, so nothing was turned on. Add one under OpenAI key, above, then click Estimate "
            "cost and Turn on");
  EXPECT_EQ(EmbedConsentKey::read().value(), std::nullopt);
  EXPECT_FALSE(testsupport::exists(scratch.appHome() + "/embed-consent.json"));
  ASSERT_TRUE(ProviderKeychain::store(kKey, "openai", "embeddings"));

  // Through the family: accepted, the mark holds the consent, the log says so.
  yorv::YorvRequest request(YorvOp::embedConfirm);
  // The same request is sent twice: the first time it is accepted, the second time its token is
  // gone.
  request.embedEstimate = raw;
  request.embedToken = token;
  request.embedMonthlyCapUSD = 25;
  auto confirmed = ask(request);
  ASSERT_FALSE(confirmed.failure) << *confirmed.failure;
  ASSERT_TRUE(confirmed.fields.embed);
  EXPECT_EQ(confirmed.fields.embed->consentState, "confirmed");
  EXPECT_EQ(confirmed.fields.embed->actionNote, "Semantic indexing is on. Click Refresh to check progress.");
  // Exactly one line, although several confirms were refused before: those went through perform(),
  // which does not pass the family.
  EXPECT_EQ(familyLog, std::vector<std::string>{"embed.confirm: consent=confirmed"});
  auto key = EmbedConsentKey::read().value();
  ASSERT_TRUE(key);
  auto mark = EmbedLedgerHead::read().value();
  // The mark starts with the consent alone. It has no seq yet because no ledger head has been
  // recorded under this consent; EmbedLedgerHead::record() fills it in from the first head.
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->consentID.size(), 32u);
  EXPECT_EQ(mark->seq, std::nullopt);
  const std::string consent = testsupport::readFile(scratch.appHome() + "/embed-consent.json");
  EXPECT_NE(consent.find("\"monthly_cap_usd\": 25"), std::string::npos) << consent;
  // The consent file is plain text on disk, so the key held in the keyring must not turn up in it,
  // in hex either.
  EXPECT_EQ(consent.find(EmbedConsentKey::hex(*key)), std::string::npos);

  // The token is spent.
  EXPECT_EQ(ask(request).failure,
            "this estimate was not issued by the helper, or was already used \u2014 estimate again");
  EXPECT_EQ(familyLog.back(),
            "embed.confirm refused: this estimate was not issued by the helper, or was already used \u2014 estimate "
            "again");

  // A consent id in capital hex is not trusted.
  auto again = perform(YorvOp::embedEstimate);
  ASSERT_TRUE(again);
  // The id has the right length, 32, and only hex digits, so its capital letters alone cause the
  // refusal. It comes after the job has written the consent, which is why the sentence asks for
  // another confirm.
  steer(R"({"commands":{"confirm":{"consent_id":"0123456789ABCDEF0123456789ABCDEF"}}})");
  EXPECT_EQ(perform(YorvOp::embedConfirm, again->estimate->raw, *again->estimateToken).error(),
            "the consent was written but its id could not be read, so it is not trusted \u2014 confirm again");

  // Revoke, with a status that then fails: the action still counts.
  steer(R"({"commands":{"status":{"exit":2,"line":"no database"}}})");
  // The revoke is done before the status is asked for, so a failing status cannot turn it into an
  // error. The report still carries the new consent state and the note, with the failure apart in
  // refreshError. The exact cause goes to the log, and the person reads a plain sentence.
  auto revoked = perform(YorvOp::embedRevoke);
  ASSERT_TRUE(revoked) << revoked.error();
  EXPECT_EQ(revoked->consentState, "awaiting_confirmation");
  EXPECT_EQ(revoked->actionNote, "Off. Click Estimate cost to turn it on again.");
  EXPECT_EQ(revoked->refreshError, "Could not refresh. Click Refresh to check again.");
  EXPECT_TRUE(saw("embed action finished; status could not refresh: the library's database is not answering (no "
                  "database)"));
  // Key, mark and consent file go together. Each is checked, since any one left behind would be a
  // trace of a consent that no longer holds.
  EXPECT_EQ(EmbedConsentKey::read().value(), std::nullopt);
  EXPECT_EQ(EmbedLedgerHead::read().value(), std::nullopt);
  EXPECT_FALSE(testsupport::exists(scratch.appHome() + "/embed-consent.json"));
}

// The status says whether a key is stored as the keyring answers now: a due
// pass skipped for want of a key stops saying so once one is stored, and a
// key removed is said at once, before any pass is due. It asks without
// reading the key: a keyring that would not hand the key over (it would
// have to ask the person to unlock it) still says one is there.
TEST_F(EmbedOperationsTest, TheStatusFollowsTheKeyNotTheLastSkippedPass) {
  managed();
  // With the phase ready and the consent file in place, the key is the only thing still lacking,
  // so each answer below is about the key.
  rt->core().setPhase(yorv::YorvPhase::ready);
  testsupport::writeFile(scratch.appHome() + "/embed-consent.json", "{}");
  // EXPECT is used because ASSERT needs a function that returns nothing, and this lambda returns
  // text. A refused status therefore yields "(refused)", which matches none of the expected
  // schedules.
  auto schedule = [this] {
    auto status = perform(YorvOp::embedStatus);
    EXPECT_TRUE(status) << status.error();
    return status ? status->schedule.value_or("(none)") : std::string("(refused)");
  };
  EXPECT_EQ(schedule(), "no OpenAI key is stored");
  // Two minutes is more than the wait asked for between runs, so the answer cannot be about that
  // wait.
  up += 120;
  EXPECT_EQ(note(perform(YorvOp::embedRunNow)), "no OpenAI key is stored");
  EXPECT_EQ(pass().embedState.currentPID(), 0);

  ASSERT_TRUE(ProviderKeychain::store(kKey, "openai", "embeddings"));
  EXPECT_EQ(schedule(), "(none)");

  const auto account = yorv::YorvNames::providerKeychainAccount("openai", "embeddings");
  // The copy fault blocks reading the key's bytes and leaves the exists question alone. The next
  // fault does the reverse, and the status then says it cannot tell, not that no key is stored.
  store->fail(FaultyStore::Op::copy, account, platform::SecretStatusCode::interactionNotAllowed);
  EXPECT_EQ(schedule(), "(none)") << "the status read the key to learn whether there is one";
  store->clearFaults();
  store->fail(FaultyStore::Op::exists, account, platform::SecretStatusCode::notAvailable);
  EXPECT_TRUE(schedule().starts_with("the keyring would not say whether a key is stored: ")) << schedule();
  store->clearFaults();

  ASSERT_TRUE(ProviderKeychain::clear("openai", "embeddings"));
  // The copy fault is set again with the key gone: the absence too must be learned without trying
  // to read.
  store->fail(FaultyStore::Op::copy, account, platform::SecretStatusCode::interactionNotAllowed);
  EXPECT_EQ(schedule(), "no OpenAI key is stored");
  store->clearFaults();
}

// The rows share one fixture and run in order. They show which answers of the job become notes and
// which become refusals: exit 3 gives the "locked" note, while exit 10 refuses.
TEST_F(EmbedOperationsTest, RequeueAndCheckAgainNotes) {
  managed();
  struct Row {
    YorvOp op;
    const char* steer;
    std::string note;
  };
  const std::string locked = yorv::YorvEmbedCopy::passText("locked");
  // The first and third rows have the same operation and steering, so the region fault of the
  // first alone makes the difference. The check-again rows also cover a reply with blank lines
  // around it, and a state that is a number, which gives an uncertain note and not a guess.
  const Row rows[] = {
      {YorvOp::embedRequeue, R"({})",
       "refused: the keyring would not return the OpenAI region; open Settings and choose one"},
      {YorvOp::embedRequeue, R"({"commands":{"requeue":{"exit":3}}})", locked},
      {YorvOp::embedRequeue, R"({})",
       "Retry counts reset. This adds no budget. Click Refresh to check what is left before you run again."},
      {YorvOp::embedRequeue, R"({"commands":{"requeue":{"exit":10}}})",
       "refused: this library's embedding profile does not match; spending is halted"},
      {YorvOp::embedCheckAgain, R"({"commands":{"check-again":{"exit":3}}})", locked},
      {YorvOp::embedCheckAgain, R"({"commands":{"check-again":{"stdout":"\n{\"state\": \"pending\"}\n"}}})",
       "Check set. The next pass sends at most 20 records. If they come back right, indexing goes on; if not, it "
       "stops again. Click Run now to check sooner."},
      {YorvOp::embedCheckAgain, R"({"commands":{"check-again":{"stdout":"{\"state\":\"already_pending\"}"}}})",
       "A check is already set. Click Run now to check sooner."},
      {YorvOp::embedCheckAgain, R"({"commands":{"check-again":{"stdout":"{\"state\":\"not_halted\"}"}}})",
       "Indexing is not stopped, so there is nothing to check."},
      {YorvOp::embedCheckAgain, R"({"commands":{"check-again":{"stdout":"{\"state\":1}"}}})",
       "The check could not be confirmed. Click Refresh to see where it stands."},
  };
  bool first = true;
  for (const auto& row : rows) {
    // The fault covers the first row only and is cleared after it; otherwise the requeue in the
    // third row would be refused as well.
    if (first) store->fail(FaultyStore::Op::copy, "openai.region", -25308);
    steer(row.steer);
    EXPECT_EQ(note(perform(row.op)), row.note) << row.steer;
    if (first) store->clearFaults();
    first = false;
  }
}

// A single timeline on the clock that starts at 5000: a run at 5000, a second try at 5030, then
// pause and resume at 5150. Moving a step changes which rule answers.
TEST_F(EmbedOperationsTest, RunNowPauseAndResumeOnTheRuntime) {
  managed();
  ASSERT_TRUE(ProviderKeychain::store(kKey, "openai", "embeddings"));
  testsupport::writeFile(scratch.appHome() + "/embed-consent.json", "{}");
  EXPECT_EQ(note(perform(YorvOp::embedRunNow)), "The library is starting. Wait for it to open, then click Refresh.");
  rt->core().setPhase(yorv::YorvPhase::ready);

  // The summary the job will report. It comes back further down as lastPass, with its members
  // written as key=value.
  steer(R"({"summary":{"state":"done","written_rows":4}})");
  EXPECT_EQ(note(perform(YorvOp::embedRunNow)),
            "A pass is running under the budget you confirmed. Click Refresh to check progress.");
  EXPECT_EQ(note(perform(YorvOp::embedRunNow)), yorv::YorvEmbedCopy::passText("locked"));
  // The pass must be collected before the clock is tried, or the next run would be answered with
  // "locked" and the wait would not be reached.
  ASSERT_TRUE(collected());
  // Within the minute: a note, and no pass.
  up += 30;
  EXPECT_EQ(note(perform(YorvOp::embedRunNow)), "Wait one minute between runs, then click Run now.");
  EXPECT_EQ(pass().embedState.currentPID(), 0);

  // The status shows the runtime's last pass.
  auto status = perform(YorvOp::embedStatus);
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(status->lastPass);
  EXPECT_EQ(status->lastPass->state, "done");
  EXPECT_EQ(status->lastPass->detail, "state=done written_rows=4");
  EXPECT_EQ(status->running, false);
  EXPECT_EQ(status->paused, false);
  EXPECT_EQ(status->runtimePhase, yorv::YorvPhase::ready);
  EXPECT_EQ(status->libraryMode, yorv::YorvLibraryMode::managed);

  EXPECT_EQ(note(perform(YorvOp::embedPause)), yorv::YorvEmbedCopy::pauseNote);
  EXPECT_EQ(testsupport::readFile(scratch.appHome() + "/run/embed-paused"), "paused\n");
  // The clock now reads 5150, well over a minute after the run at 5000, so only the pause can hold
  // this run back.
  up += 120;
  EXPECT_EQ(note(perform(YorvOp::embedRunNow)), "Paused. Click Resume before Run now.");
  EXPECT_EQ(perform(YorvOp::embedStatus)->paused, true);
  EXPECT_EQ(note(perform(YorvOp::embedResume)),
            "Resumed under the budget you confirmed. Click Refresh to check progress.");
  EXPECT_FALSE(testsupport::exists(scratch.appHome() + "/run/embed-paused"));
  // Resume makes the next pass due at the present reading of the clock. A Run now at that same
  // reading is told to wait, although the last pass began 150 seconds earlier.
  EXPECT_EQ(pass().embedState.due, up);
  EXPECT_EQ(note(perform(YorvOp::embedRunNow)), "Wait one minute between runs, then click Run now.");

  // A stopped library is a refusal, while one that is still starting, at the top of this test,
  // gives only a note: waiting helps there, but not here.
  rt->core().setPhase(yorv::YorvPhase::stopped);
  EXPECT_EQ(note(perform(YorvOp::embedRunNow)),
            "refused: The library is stopped. Quit and reopen the app, then click Refresh.");
  // embedStatus is an embed operation but no control, so the pass itself turns it down when asked
  // directly.
  EXPECT_EQ(pass().embedControl(YorvOp::embedStatus).error(), "This is not a search control.");
}

}  // namespace
