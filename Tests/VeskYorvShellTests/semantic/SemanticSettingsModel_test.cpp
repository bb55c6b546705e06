// The semantic indexing model on a scripted send: the limit field, the
// estimate on screen and its one-use token, what a failure keeps, and which
// controls a report allows.
#include <gtest/gtest.h>

#include "../support/ScriptedSend.hpp"
#include "YorvEmbedPolicy.hpp"
#include "semantic/SemanticSettingsModel.hpp"

using shell::SemanticSettingsModel;
using shell::ActionResult;
using shelltest::ScriptedSend;
using yorv::YorvEmbedReport;
using Kind = ActionResult::Kind;

namespace semanticmodeltest {

yorv::YorvEmbedEstimate estimateOf(std::int64_t eligible, double high) {
  yorv::YorvEmbedEstimate e;
  e.model = "text-embedding-3-small";
  e.dimensions = 1536;
  e.eligibleRows = eligible;
  e.readyRows = eligible;
  e.tokensLow = 1000;
  e.tokensHigh = 2000;
  e.costLowUSD = high / 2;
  e.costHighUSD = high;
  // The spacing is deliberately uneven, after the comma and the second colon only. A confirm that
  // rebuilt the JSON instead of passing this text through would be likely to differ from it.
  e.raw = R"({"model":"text-embedding-3-small", "eligibleRows": )" + std::to_string(eligible) + "}";
  return e;
}

yorv::YorvResponse reply(YorvEmbedReport report) {
  auto r = shelltest::okReply();
  r.embed = std::move(report);
  return r;
}

// Consent not given, with the runtime ready. The model words this state as "Off", and as the
// answer to a confirm it means that the consent was not recorded.
YorvEmbedReport awaiting() {
  YorvEmbedReport r;
  r.consentState = "awaiting_confirmation";
  r.runtimePhase = yorv::YorvPhase::ready;
  return r;
}

// Leaving the token empty gives a report that has figures but cannot be confirmed. The cap is the
// limit the report carries, separate from the one typed through setMonthlyCap.
YorvEmbedReport withEstimate(std::int64_t eligible, double high, std::optional<std::string> token,
                             std::optional<std::int64_t> cap = std::nullopt) {
  auto r = awaiting();
  r.estimate = estimateOf(eligible, high);
  r.estimateToken = std::move(token);
  r.monthlyCapUSD = cap;
  return r;
}

TEST(SemanticSettingsModelTest, TheLimitFieldTakesWholeDollarsFromOneToAThousand) {
  SemanticSettingsModel model(ScriptedSend().timed());
  // Outer blanks go first and dollar signs next, with no second trim: "  $25$  " becomes "$25$"
  // and then 25, while "$ 25" keeps an inner space and is refused. Tabs count as blanks but a
  // newline does not, one plus sign is allowed, and a number too long for 64 bits is refused
  // rather than wrapped.
  struct Row {
    std::string text;
    std::optional<std::int64_t> cap;
  } rows[] = {
      {"$ 25", std::nullopt},  {"  $25$  ", 25}, {"+7", 7},           {"\t1000\t", 1000}, {"0", std::nullopt},
      {"1001", std::nullopt},  {"-3", std::nullopt}, {"12.5", std::nullopt}, {"", std::nullopt}, {"+-4", std::nullopt},
      {"25\n", std::nullopt},  {"99999999999999999999999", std::nullopt}, {"1", 1},
  };
  // One model takes all the rows in turn, so a refused text must also clear the limit before it:
  // "0" comes right after 1000 and has to leave no limit, not 1000.
  for (const auto& row : rows) {
    EXPECT_EQ(model.setMonthlyCap(row.text), row.cap.has_value()) << "[" << row.text << "]";
    EXPECT_EQ(model.monthlyCapUSD(), row.cap) << "[" << row.text << "]";
  }
}

TEST(SemanticSettingsModelTest, AnEstimateIsShownOnlyWithATokenAndEligibleRowsAndSetsTheLargerLimit) {
  ScriptedSend send;
  SemanticSettingsModel model(send.timed());
  model.setMonthlyCap("12");
  // Each reply is queued before the call that uses it. This one has ten eligible rows but no
  // token, so nothing is shown and the typed 12 stays.
  send.answer(reply(withEstimate(10, 3.2, std::nullopt)));
  auto r = model.estimate();
  EXPECT_EQ(r.kind, Kind::warning);
  EXPECT_FALSE(model.shown());
  EXPECT_EQ(model.monthlyCapUSD(), 12) << "no limit change";
  EXPECT_FALSE(model.costLines());

  // A token alone is not enough either: with zero eligible rows the result is ok, but there is no
  // estimate to confirm.
  send.answer(reply(withEstimate(0, 0, "tok-0")));
  EXPECT_EQ(model.estimate(), (ActionResult{Kind::ok, "Nothing to index",
                                                      "No records qualify for a new estimate. Click Refresh to check "
                                                      "progress."}));
  EXPECT_FALSE(model.shown());

  send.answer(reply(withEstimate(10, 3.2, "tok-1", 40)));
  model.estimate();
  ASSERT_TRUE(model.shown());
  EXPECT_EQ(model.monthlyCapUSD(), 40) << "the report's limit beats a suggestion of 5";
  // The high cost of 61.01 is rounded up to whole dollars, 62, which is more than the report's 40
  // and so becomes the limit. In the step before, 40 won over 5.
  send.answer(reply(withEstimate(10, 61.01, "tok-2", 40)));
  model.estimate();
  EXPECT_EQ(model.monthlyCapUSD(), 62);
  ASSERT_TRUE(model.costLines());
  EXPECT_EQ(model.costLines()->headline, yorv::YorvEmbedCopy::headline(*model.shown()));
  EXPECT_TRUE(model.canConfirm());
  // One entry for each of the four estimates. They wait up to 960 seconds, against 90 for the
  // other actions and 30 for a refresh.
  EXPECT_EQ(send.state->timeouts, (std::vector<double>{960, 960, 960, 960}));
}

TEST(SemanticSettingsModelTest, ConfirmSendsTheShownEstimateUnchangedAndItsTokenOnce) {
  ScriptedSend send;
  SemanticSettingsModel model(send.timed());
  // With no estimate held, confirm answers by itself and sends nothing.
  EXPECT_EQ(model.confirm().headline, "Estimate first");
  EXPECT_TRUE(send.requests().empty());

  send.answer(reply(withEstimate(10, 3.2, "tok-1")));
  model.estimate();
  // The estimate has just set a limit, so the unusable text is needed to clear it. Confirm then
  // stops before sending, and the estimate and token remain for another try.
  model.setMonthlyCap("nope");
  EXPECT_EQ(model.confirm(), (ActionResult{Kind::failure, "Type a monthly limit",
                                                     "Whole dollars, 1 to 1000. Then click Turn on."}));
  ASSERT_TRUE(model.shown()) << "a refused limit keeps the estimate";

  model.setMonthlyCap("25");
  auto confirmed = awaiting();
  confirmed.consentState = "confirmed";
  confirmed.consentKind = "monthly";
  confirmed.budgetTokens = 100;
  confirmed.remainingTokens = 100;
  confirmed.budgetUSD = 25;
  confirmed.profileState = "recorded";
  send.answer(reply(confirmed));
  auto r = model.confirm();
  // The two requests are the estimate and this confirm. The earlier confirms, one without an
  // estimate and one without a limit, sent none.
  ASSERT_EQ(send.requests().size(), 2u);
  const auto& sent = send.requests().back();
  EXPECT_EQ(sent.op, yorv::YorvOp::embedConfirm);
  // Compares the raw text of the estimate, not its fields, because the helper must get back
  // exactly what it issued.
  EXPECT_EQ(sent.embedEstimate, estimateOf(10, 3.2).raw);
  EXPECT_EQ(sent.embedToken, std::optional<std::string>("tok-1"));
  EXPECT_EQ(sent.embedMonthlyCapUSD, 25);
  EXPECT_EQ(send.state->timeouts.back(), 90);
  EXPECT_EQ(r, (ActionResult{Kind::ok, "Semantic indexing is on",
                                       "Up to $25.00 a month. Batches go out on the next pass."}));
  EXPECT_FALSE(model.shown());
  EXPECT_FALSE(model.shownToken());

  EXPECT_EQ(model.confirm().headline, "Estimate first");
  EXPECT_EQ(send.requests().size(), 2u) << "the second confirm never reaches the helper";

  // A refused confirm forgets the token all the same.
  send.answer(reply(withEstimate(10, 3.2, "tok-2")));
  model.estimate();
  // The request succeeds here, but the report still says awaiting_confirmation. Confirm judges by
  // the consent state in the report, so this counts as a failure.
  auto refused = awaiting();
  send.answer(reply(refused));
  EXPECT_EQ(model.confirm(), (ActionResult{Kind::failure, "Not turned on",
                                                     "The app did not record it. Click Estimate cost to try again."}));
  EXPECT_FALSE(model.shownToken());

  // Refused by the helper outright: what was read before still stands,
  // with the controls it allows, and the estimate with its token (the helper
  // refuses before it uses a token up, and refuses one it used), so Turn on
  // can be clicked again once the key is there.
  auto counted = withEstimate(12, 3.2, "tok-3");
  counted.rows = yorv::YorvEmbedRows{.embedded = 0, .unembedded = 12, .ready = 12, .final = 0, .maxAttempts = 3};
  send.answer(reply(counted));
  model.estimate();
  // Taken before the refusal so that the comparison below can show the figures did not move.
  const auto figures = model.progressLines();
  ASSERT_EQ(figures.front(), "Indexed 0 of 12. Remaining: 12.");
  send.answer(yorv::YorvResponse(false, "embed.confirm: no OpenAI key is stored, so nothing was turned on"));
  // The request's name on the refusal is not shown.
  EXPECT_EQ(model.confirm(), (ActionResult{Kind::failure, "Ombrel Viraro could not do that",
                                           "No OpenAI key is stored, so nothing was turned on."}));
  EXPECT_EQ(model.shownToken(), std::optional<std::string>("tok-3"));
  EXPECT_TRUE(model.canConfirm());
  ASSERT_TRUE(model.report());
  EXPECT_EQ(model.progressLines(), figures);
  EXPECT_TRUE(model.controls().estimate);
  // The helper answers this time, so the token kept through the refusal is sent again and then
  // dropped, even though the consent is still not recorded.
  send.answer(reply(awaiting()));
  model.confirm();
  EXPECT_EQ(send.requests().back().embedToken, std::optional<std::string>("tok-3"));
  EXPECT_FALSE(model.shownToken()) << "answered, the token is gone";

  // Unanswered: the helper may have used it; it goes.
  send.answer(reply(withEstimate(12, 3.2, "tok-4")));
  model.estimate();
  send.fail("the helper did not reply within 90s");
  model.confirm();
  EXPECT_FALSE(model.shownToken());
}

TEST(SemanticSettingsModelTest, OnlyABackgroundRefreshKeepsWhatIsOnScreenWhenTheHelperFails) {
  ScriptedSend send;
  SemanticSettingsModel model(send.timed());
  send.answer(reply(withEstimate(10, 3.2, "tok-1")));
  model.estimate();
  send.fail("the helper did not reply within 30s");
  // The call still returns a failure; what the background flag changes is that the report, the
  // estimate and the token survive it.
  EXPECT_EQ(model.refresh(true), (ActionResult{Kind::failure, "Ombrel Viraro is not responding",
                                                         "Click Refresh. If it stays, quit and reopen Ombrel Viraro."}));
  EXPECT_TRUE(model.report());
  EXPECT_TRUE(model.shown());
  EXPECT_TRUE(model.shownToken());

  // The text up to the colon is the request's name and is cut off. The rest gets a capital letter
  // and a full stop, and a refresh adds the advice to click Refresh, which a refused confirm does
  // not.
  yorv::YorvResponse refusal(false, "embed.status: the library is not ready");
  send.answer(refusal);
  auto r = model.refresh(false);
  EXPECT_EQ(r.headline, "Ombrel Viraro could not do that");
  EXPECT_EQ(r.detail, "The library is not ready. Click Refresh to check again.");
  // In the foreground the same kind of failure clears all three, so no control can act on a state
  // that could not be read.
  EXPECT_FALSE(model.report());
  EXPECT_FALSE(model.shown());
  EXPECT_FALSE(model.shownToken());
  EXPECT_EQ(send.state->timeouts.back(), 30);

  send.answer(shelltest::okReply());  // ok without a report is a refusal too
  EXPECT_EQ(model.refresh(false).detail, "No reason was given. Click Refresh to check again.");
}

TEST(SemanticSettingsModelTest, ControlsFollowTheConsentPhaseAndWhetherAPassMayRun) {
  // The starting point for the table: consent given, tokens left, nothing paused, running or
  // failed. Each row changes only what it names, so a difference in the controls comes from that
  // change.
  auto runnable = [] {
    YorvEmbedReport r;
    r.consentState = "confirmed";
    r.runtimePhase = yorv::YorvPhase::ready;
    r.remainingTokens = 10;
    r.budgetTokens = 20;
    r.budgetUSD = 5;
    r.profileState = "recorded";
    r.rows = yorv::YorvEmbedRows{.final = 0};
    r.batches = yorv::YorvEmbedBatches{.live = 0};
    r.paused = false;
    r.running = false;
    return r;
  };
  using Controls = SemanticSettingsModel::Controls;
  struct Row {
    const char* why;
    std::function<void(YorvEmbedReport&)> change;
    // Controls not named in a row are expected to be off, so each row also checks what must not be
    // offered.
    Controls want;
  } rows[] = {
      {"a pass may run", [](auto&) {}, {.estimate = true, .runNow = true, .pause = true, .turnOff = true}},
      {"starting: only Turn off", [](auto& r) { r.runtimePhase = yorv::YorvPhase::starting; }, {.turnOff = true}},
      {"region changed", [](auto& r) { r.consentState = "region_changed"; }, {.estimate = true, .turnOff = true}},
      {"halted with a check pending",
       [](auto& r) {
         r.profileState = "halted";
         // The pending check makes the difference: with it a halted profile still offers Run now,
         // and without it, in the next row, Check again takes its place.
         r.profileCheckPending = true;
         r.lastPass = yorv::YorvEmbedPass::make("wrong_model", 1, "2026-12-01T00:00:00Z", "");
       },
       {.estimate = true, .runNow = true, .pause = true, .turnOff = true}},
      {"halted without a pending check",
       [](auto& r) { r.profileState = "halted"; },
       {.estimate = true, .pause = true, .turnOff = true, .checkAgain = true}},
      {"paused", [](auto& r) { r.paused = true; }, {.estimate = true, .resume = true, .turnOff = true}},
      {"running with failed rows",
       [](auto& r) {
         // A running pass hides Run now and also Retry, although three rows have failed. The next
         // row has the same three failures while idle and offers both.
         r.running = true;
         r.rows->final = 3;
       },
       {.estimate = true, .pause = true, .turnOff = true}},
      {"failed rows, idle",
       [](auto& r) { r.rows->final = 3; },
       {.estimate = true, .runNow = true, .pause = true, .retry = true, .turnOff = true}},
      {"read-only library", [](auto& r) { r.libraryMode = yorv::YorvLibraryMode::existing; }, {}},
  };
  for (const auto& row : rows) {
    // A fresh model for each row keeps an earlier report or estimate from affecting the controls.
    ScriptedSend send;
    SemanticSettingsModel model(send.timed());
    auto report = runnable();
    row.change(report);
    send.answer(reply(report));
    model.refresh(false);
    EXPECT_EQ(model.controls(), row.want) << row.why;
  }
  // Before any report has been read, no control is offered.
  SemanticSettingsModel none(ScriptedSend().timed());
  EXPECT_EQ(none.controls(), Controls{});
}

TEST(SemanticSettingsModelTest, TurnOffForgetsTheEstimateFirstAndControlsSayWhatTheHelperNoted) {
  ScriptedSend send;
  SemanticSettingsModel model(send.timed());
  send.answer(reply(withEstimate(10, 3.2, "tok-1")));
  model.estimate();
  // The estimate goes even though this request fails, so a Turn off that got no answer cannot
  // leave an old estimate ready to confirm.
  send.fail("helper unreachable");
  model.turnOff();
  EXPECT_FALSE(model.shown());
  EXPECT_EQ(send.requests().back().op, yorv::YorvOp::embedRevoke);
  send.answer(reply(awaiting()));
  EXPECT_EQ(model.turnOff().headline, "Off");

  auto noted = awaiting();
  // Both notes are joined in this order into one detail, and the result is a warning under a
  // general headline instead of the usual "Off".
  noted.actionNote = "Paused.";
  noted.refreshError = "The status could not be read.";
  send.answer(reply(noted));
  EXPECT_EQ(model.pause(), (ActionResult{Kind::warning, "Search update", "Paused. The status could not be read."}));
  EXPECT_EQ(send.requests().back().op, yorv::YorvOp::embedPause);
  // These actions share one path and differ in the operation they send, so a table of member
  // pointers checks them alike. Note that retry sends embedRequeue. Each call needs its own queued
  // reply.
  for (auto [call, op] : std::initializer_list<std::pair<ActionResult (SemanticSettingsModel::*)(), yorv::YorvOp>>{
           {&SemanticSettingsModel::resume, yorv::YorvOp::embedResume},
           {&SemanticSettingsModel::runNow, yorv::YorvOp::embedRunNow},
           {&SemanticSettingsModel::retry, yorv::YorvOp::embedRequeue},
           {&SemanticSettingsModel::checkAgain, yorv::YorvOp::embedCheckAgain}}) {
    send.answer(reply(awaiting()));
    EXPECT_EQ((model.*call)().headline, "Off");
    EXPECT_EQ(send.requests().back().op, op);
    EXPECT_EQ(send.state->timeouts.back(), 90);
  }
}

}  // namespace semanticmodeltest
