// The semantic action runner and the pane's state on manual queues, timers
// and clock: what is refused, the order of snapshots, what a failed
// background refresh shows, and when the pane refreshes itself.
#include <gtest/gtest.h>

#include "../support/ScriptedSend.hpp"
#include "clock/ShellClock.hpp"
#include "queues/MainQueue.hpp"
#include "queues/MainTimer.hpp"
#include "Text.hpp"
#include "YorvEmbedPolicy.hpp"
#include "semantic/SemanticSettingsPane.hpp"

using shell::PaneTone;
using shell::SemanticActionRunner;
using shell::SemanticPaneView;
using shell::SemanticSettingsModel;
using shell::SemanticSettingsPane;
using shell::ActionResult;
using shelltest::ScriptedSend;
using yorv::YorvEmbedReport;
using RunnerAction = SemanticActionRunner::Action;
using Kind = ActionResult::Kind;

namespace semanticrunnertest {

YorvEmbedReport offReport() {
  YorvEmbedReport r;
  r.consentState = "awaiting_confirmation";
  r.runtimePhase = yorv::YorvPhase::ready;
  return r;
}

yorv::YorvResponse replyWith(YorvEmbedReport report) {
  auto r = shelltest::okReply();
  r.embed = std::move(report);
  return r;
}

YorvEmbedReport estimated(std::optional<std::int64_t> cap) {
  auto r = offReport();
  yorv::YorvEmbedEstimate e;
  e.eligibleRows = 12;
  e.readyRows = 12;
  e.costHighUSD = 7.5;
  e.costLowUSD = 3;
  e.raw = "{\"estimate\":1}";
  r.estimate = e;
  r.estimateToken = "tok";
  r.monthlyCapUSD = cap;
  return r;
}

struct RunnerBench : ::testing::Test {
  std::shared_ptr<shell::ManualExecutor> main = std::make_shared<shell::ManualExecutor>();
  std::shared_ptr<shell::ManualExecutor> queue = std::make_shared<shell::ManualExecutor>();
  std::shared_ptr<shell::ManualTimers> timers = std::make_shared<shell::ManualTimers>();
  double uptime = 100;
  ScriptedSend send;
  std::vector<SemanticActionRunner::Snapshot> snapshots;
  std::vector<std::string> logged;
  std::vector<SemanticPaneView> drawn;

  void SetUp() override {
    shell::MainQueue::install(main);
    shell::MainTimer::install(timers);
    shell::ShellClock::setUptime([this] { return uptime; });
  }
  void TearDown() override {
    shell::ShellClock::setUptime({});
    shell::MainTimer::install(std::make_shared<shell::ManualTimers>());
    shell::MainQueue::install(std::make_shared<shell::ManualExecutor>());
  }
  std::unique_ptr<SemanticActionRunner> runner() {
    return std::make_unique<SemanticActionRunner>(std::make_unique<SemanticSettingsModel>(send.timed()), queue);
  }
  std::function<void(SemanticActionRunner::Snapshot)> keep() {
    return [this](SemanticActionRunner::Snapshot s) { snapshots.push_back(std::move(s)); };
  }
  void settle() {
    queue->runPending();
    main->runPending();
  }
  std::shared_ptr<SemanticSettingsPane> pane() {
    SemanticSettingsPane::Ports ports;
    ports.log = [this](const std::string& line) { logged.push_back(line); };
    return SemanticSettingsPane::make(runner(), ports, [this](const SemanticPaneView& v) { drawn.push_back(v); });
  }
  std::size_t statusRequests() const {
    std::size_t n = 0;
    for (const auto& r : send.requests()) n += r.op == yorv::YorvOp::embedStatus;
    return n;
  }
};

TEST_F(RunnerBench, ABusyRunnerRefusesEverythingAndARefreshInFlightRefusesAnother) {
  auto r = runner();
  EXPECT_TRUE(r->perform(RunnerAction::estimate, false, std::nullopt, keep()));
  EXPECT_TRUE(r->busy());
  EXPECT_FALSE(r->perform(RunnerAction::pause, false, std::nullopt, keep()));
  EXPECT_FALSE(r->perform(RunnerAction::refresh, true, std::nullopt, keep()));
  send.answer(replyWith(offReport()));
  settle();
  EXPECT_FALSE(r->busy());
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(send.requests().size(), 1u);

  EXPECT_TRUE(r->perform(RunnerAction::refresh, true, std::nullopt, keep()));
  EXPECT_FALSE(r->perform(RunnerAction::refresh, true, std::nullopt, keep()));
  // A foreground action during a background refresh runs after it.
  EXPECT_TRUE(r->perform(RunnerAction::turnOff, false, std::nullopt, keep()));
  send.answer(replyWith(offReport()));
  send.answer(replyWith(offReport()));
  settle();
  ASSERT_EQ(snapshots.size(), 3u);
  EXPECT_TRUE(snapshots[1].background);
  EXPECT_EQ(snapshots[1].action, RunnerAction::refresh);
  EXPECT_EQ(snapshots[2].action, RunnerAction::turnOff);
  EXPECT_EQ(send.requests()[1].op, yorv::YorvOp::embedStatus);
  EXPECT_EQ(send.requests()[2].op, yorv::YorvOp::embedRevoke);
  EXPECT_FALSE(r->busy());
  EXPECT_FALSE(r->refreshing());
}

// A background read that fails keeps the report read last, and with it the
// controls: the status says what that report says (one state, the one the
// buttons follow), the note that it could not be read again. Without a
// report the status is unknown.
TEST_F(RunnerBench, AFailedBackgroundRefreshKeepsTheLastActionsResultAndTheStatusItsControlsFollow) {
  auto r = runner();
  send.fail("the helper did not reply within 30s");
  r->perform(RunnerAction::refresh, true, std::nullopt, keep());
  settle();
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].state,
            (ActionResult{Kind::warning, "Status: \u2014", "Could not refresh. Click Refresh to check again."}));
  snapshots.clear();

  send.answer(replyWith(estimated(std::nullopt)));
  r->perform(RunnerAction::estimate, false, std::nullopt, keep());
  settle();
  const auto estimateResult = snapshots[0].result;
  EXPECT_EQ(estimateResult.kind, Kind::warning);
  EXPECT_EQ(snapshots[0].monthlyCap, 8);

  send.fail("the helper did not reply within 30s");
  r->perform(RunnerAction::refresh, true, std::nullopt, keep());
  settle();
  const auto& failed = snapshots[1];
  EXPECT_EQ(failed.result, estimateResult);
  ASSERT_TRUE(snapshots[0].state);
  EXPECT_EQ(failed.state, snapshots[0].state);
  EXPECT_EQ(failed.controls, snapshots[0].controls);
  EXPECT_EQ(failed.refreshNote, "Could not refresh. Click Refresh to check again.");
  EXPECT_TRUE(failed.costLines) << "the estimate stays on screen";

  // Confirm with no text uses the limit the model has.
  auto on = offReport();
  on.consentState = "confirmed";
  send.answer(replyWith(on));
  r->perform(RunnerAction::confirm, false, std::nullopt, keep());
  settle();
  EXPECT_EQ(send.requests().back().embedMonthlyCapUSD, 8);
}

TEST_F(RunnerBench, ActivityIsRunningLiveBatchesOrAPhaseInMotion) {
  auto report = offReport();
  EXPECT_FALSE(SemanticActionRunner::isActive(std::nullopt));
  EXPECT_FALSE(SemanticActionRunner::isActive(report));
  report.batches = yorv::YorvEmbedBatches{.live = 2};
  EXPECT_TRUE(SemanticActionRunner::isActive(report));
  report.batches->live = 0;
  report.running = true;
  EXPECT_TRUE(SemanticActionRunner::isActive(report));
  report.running = false;
  for (auto [phase, active] : {std::pair{yorv::YorvPhase::idle, true}, {yorv::YorvPhase::starting, true},
                               {yorv::YorvPhase::stopping, true}, {yorv::YorvPhase::heldForUpdate, true},
                               {yorv::YorvPhase::ready, false}, {yorv::YorvPhase::stopped, false},
                               {yorv::YorvPhase::failed, false}}) {
    report.runtimePhase = phase;
    EXPECT_EQ(SemanticActionRunner::isActive(report), active) << yorv::rawValue(phase);
  }
  EXPECT_TRUE(SemanticActionRunner::isRefreshDue(30, false));
  EXPECT_FALSE(SemanticActionRunner::isRefreshDue(29.9, false));
  EXPECT_TRUE(SemanticActionRunner::isRefreshDue(5, true));
  EXPECT_TRUE(SemanticActionRunner::disablesButtons(false));
  EXPECT_FALSE(SemanticActionRunner::disablesButtons(true));
}

TEST_F(RunnerBench, ThePaneLocksItsButtonsWhileAnActionRunsAndDrawsTheSnapshot) {
  auto p = pane();
  const auto& v = p->view();
  EXPECT_EQ(v.result, (shell::PaneText{"Reading the current state\u2026", PaneTone::secondary}));
  for (const auto& b : v.buttons) EXPECT_FALSE(b.enabled);
  EXPECT_TRUE(p->runner().busy());

  auto paused = offReport();
  paused.consentState = "confirmed";
  paused.paused = true;
  paused.budgetTokens = 10;
  paused.remainingTokens = 10;
  paused.budgetUSD = 5;
  send.answer(replyWith(paused));
  settle();
  EXPECT_EQ(v.pauseTitle, "Resume");
  EXPECT_TRUE(v.buttons[SemanticPaneView::pause].enabled);
  EXPECT_TRUE(v.buttons[SemanticPaneView::refresh].enabled);
  EXPECT_TRUE(v.buttons[SemanticPaneView::openLogs].enabled);
  EXPECT_FALSE(v.buttons[SemanticPaneView::turnOn].enabled);
  EXPECT_FALSE(v.buttons[SemanticPaneView::checkAgain].visible);
  EXPECT_EQ(v.state, (shell::PaneText{"Paused. " + std::string(yorv::YorvEmbedCopy::pauseNote), PaneTone::warning}));
  EXPECT_EQ(logged, std::vector<std::string>{"semantic settings: warning \u2014 Paused"});

  p->pauseOrResume();
  EXPECT_EQ(v.result.text, "Resuming\u2026");
  // Turn on twice: refused while the first runs.
  EXPECT_FALSE(p->run(RunnerAction::confirm, "Turning it on\u2026", false, "25"));
  send.answer(replyWith(offReport()));
  settle();
  EXPECT_EQ(send.requests().back().op, yorv::YorvOp::embedResume);
  EXPECT_EQ(v.pauseTitle, "Pause");
}

TEST_F(RunnerBench, ABackgroundSnapshotDuringAForegroundActionIsDropped) {
  auto p = pane();
  send.answer(replyWith(offReport()));
  settle();
  const auto draws = drawn.size();
  EXPECT_TRUE(p->run(RunnerAction::refresh, "Reading progress\u2026", true));
  EXPECT_EQ(drawn.size(), draws) << "a background refresh changes nothing until it lands";
  EXPECT_TRUE(p->run(RunnerAction::estimate, "Counting every eligible record\u2026", false));
  send.answer(replyWith(offReport()));
  send.answer(replyWith(estimated(20)));
  queue->runPending();  // both ran; their snapshots wait on the main queue
  // The background snapshot comes first, while the estimate still holds the runner: dropped.
  main->runPending();
  EXPECT_FALSE(p->runner().busy());
  EXPECT_EQ(drawn.size(), draws + 2) << "the estimate's busy drawing and its snapshot, nothing for the refresh";
  EXPECT_EQ(drawn.back().result.tone, PaneTone::warning) << "the estimate's result";
}

// The key above changed: the pane reads again at once, or, while an action
// holds the runner, as soon as that action's snapshot is drawn.
TEST_F(RunnerBench, AChangedKeyIsReadAgainAtOnceOrRightAfterTheActionInFlight) {
  auto p = pane();
  send.answer(replyWith(offReport()));
  settle();
  const auto idle = statusRequests();
  p->keyChanged();
  EXPECT_EQ(p->view().result.text, "Reading the current state\u2026");
  send.answer(replyWith(offReport()));
  settle();
  EXPECT_EQ(statusRequests(), idle + 1);

  p->estimate();
  p->keyChanged();  // refused for now: the estimate holds the runner
  send.answer(replyWith(estimated(20)));
  queue->runPending();
  EXPECT_EQ(statusRequests(), idle + 1);
  main->runPending();  // the estimate's snapshot, then the read it owed
  EXPECT_TRUE(p->runner().busy());
  send.answer(replyWith(offReport()));
  settle();
  EXPECT_EQ(statusRequests(), idle + 2);
  EXPECT_EQ(send.requests().back().op, yorv::YorvOp::embedStatus);
  EXPECT_FALSE(p->runner().busy());
  // Owed once: the next action is not followed by another read.
  p->estimate();
  send.answer(replyWith(estimated(20)));
  settle();
  EXPECT_EQ(statusRequests(), idle + 2);
}

TEST_F(RunnerBench, TheLimitFieldChangesOnlyAfterAnEstimate) {
  auto p = pane();
  send.answer(replyWith(offReport()));
  settle();
  p->estimate();
  send.answer(replyWith(estimated(20)));
  settle();
  ASSERT_TRUE(std::any_of(drawn.begin(), drawn.end(), [](const auto& v) { return v.capReplacement == "20"; }));
  EXPECT_FALSE(p->view().capReplacement) << "kept for one drawing only";
  EXPECT_TRUE(p->view().buttons[SemanticPaneView::turnOn].enabled);
  EXPECT_NE(p->view().headline, "");

  drawn.clear();
  p->refresh();
  send.answer(replyWith(estimated(30)));
  settle();
  for (const auto& v : drawn) EXPECT_FALSE(v.capReplacement) << "a refresh leaves what the user typed";
}

TEST_F(RunnerBench, TheTimerRefreshesOnlyWhileShownAndSoonerWhileActive) {
  auto p = pane();
  send.answer(replyWith(offReport()));
  settle();
  const auto first = statusRequests();

  // Hidden: the timer may tick, nothing runs.
  p->startRefreshing();
  send.answer(replyWith(offReport()));
  settle();
  EXPECT_TRUE(p->timerRunning());
  p->paneDidHide();
  EXPECT_FALSE(p->timerRunning());
  uptime += 120;
  p->timerFired();
  settle();
  EXPECT_EQ(statusRequests(), first + 1);

  // Shown: a tick after 30 s refreshes in the background.
  p->setPaneShowing(true);
  p->startRefreshing();
  auto busy = offReport();
  busy.running = true;
  send.answer(replyWith(busy));
  settle();
  EXPECT_TRUE(p->active());
  const auto before = statusRequests();
  uptime += 4;
  timers->fireDue();
  settle();
  EXPECT_EQ(statusRequests(), before) << "4 s is not due yet";
  uptime += 1;
  send.answer(replyWith(offReport()));
  timers->fireDue();
  EXPECT_EQ(drawn.back().result.text.find("Reading progress"), std::string::npos)
      << "a background run draws nothing until its snapshot";
  settle();
  EXPECT_EQ(statusRequests(), before + 1) << "5 s while active";
  EXPECT_FALSE(p->active());
  uptime += 25;
  timers->fireDue();
  settle();
  EXPECT_EQ(statusRequests(), before + 1) << "25 s while idle is not due";

  // A refused run moves the last read too.
  EXPECT_TRUE(p->run(RunnerAction::estimate, "Counting every eligible record\u2026", false));
  uptime += 10;
  EXPECT_FALSE(p->run(RunnerAction::pause, "Pausing\u2026", false));
  EXPECT_EQ(p->lastRead(), uptime);

  // A failed background refresh: the status of the report kept, the note,
  // the last result kept.
  send.answer(replyWith(estimated(std::nullopt)));
  settle();
  const auto kept = p->view().result;
  const auto state = p->view().state;
  uptime += 31;
  send.fail("the helper did not reply within 30s");
  timers->fireDue();
  settle();
  EXPECT_EQ(p->view().state, state);
  EXPECT_EQ(p->view().refreshNote, "Could not refresh. Click Refresh to check again.");
  EXPECT_EQ(p->view().result, kept);
  EXPECT_EQ(logged.back(), "semantic settings: warning \u2014 $7.50 to index all 12 records")
      << "background snapshots write no log line";

  p->windowWillClose();
  EXPECT_FALSE(p->timerRunning());
}

// Confirmed consent with everything a complete managed report carries, no
// pass yet.
YorvEmbedReport confirmed() {
  auto r = offReport();
  r.consentState = "confirmed";
  r.consentKind = "monthly";
  r.libraryMode = yorv::YorvLibraryMode::managed;
  r.budgetTokens = 5'000'000;
  r.remainingTokens = 1'234'567;
  r.budgetUSD = 8;
  r.spentUSD = 0;
  r.spentTokens = 0;
  r.paused = false;
  r.running = false;
  r.profileState = "recorded";
  r.rows = yorv::YorvEmbedRows{.embedded = 0, .unembedded = 12, .ready = 12, .final = 0, .maxAttempts = 3};
  r.batches = yorv::YorvEmbedBatches{.live = 0, .uploading = 0, .atProvider = 0, .applying = 0, .rows = 0, .tokens = 0};
  return r;
}

// The section as a person meets it through a Turn on refused, one accepted
// and a pass done: the estimate stays across the refusal, whose sentence is
// the helper's own; each answer is said once, on the status line, and agrees
// with the buttons; the pass's time is this computer's.
TEST_F(RunnerBench, TheSectionSaysOneStateThroughARefusedTurnOnAnAcceptedOneAndAPassDone) {
  auto p = pane();
  const auto& v = p->view();
  send.answer(replyWith(offReport()));
  settle();
  p->estimate();
  send.answer(replyWith(estimated(std::nullopt)));
  settle();
  const std::string cost = v.headline;
  EXPECT_EQ(cost, "$7.50 to index all 12 records");
  EXPECT_TRUE(v.buttons[SemanticPaneView::turnOn].enabled);

  // Refused: no key. The estimate and Turn on stay; no advice to refresh.
  p->confirm("8");
  send.answer(yorv::YorvResponse(false, "no OpenAI key is stored, so nothing was turned on. Add one under OpenAI key, "
                                        "above, then click Estimate cost and Turn on"));
  settle();
  EXPECT_EQ(v.result, (shell::PaneText{"Ombrel Viraro could not do that. No OpenAI key is stored, so nothing was "
                                       "turned on. Add one under OpenAI key, above, then click Estimate cost and "
                                       "Turn on.",
                                       PaneTone::failure}));
  EXPECT_EQ(v.headline, cost);
  EXPECT_TRUE(v.buttons[SemanticPaneView::turnOn].enabled);
  // The same estimate, with its token, is what the next Turn on sends.
  p->confirm("8");
  auto waiting = confirmed();
  waiting.schedule = "the library is busy";
  send.answer(replyWith(waiting));
  settle();
  const auto& sent = send.requests().back();
  EXPECT_EQ(sent.op, yorv::YorvOp::embedConfirm);
  EXPECT_EQ(sent.embedToken, std::optional<std::string>("tok"));
  EXPECT_EQ(sent.embedEstimate, std::optional<std::string>("{\"estimate\":1}"));
  // Accepted, the pass waiting: said once, and the buttons of a pass that
  // may run.
  EXPECT_EQ(v.state.text,
            "Waiting for the next pass. The library is busy. Click Run now to check; use Settings if a key is missing.");
  EXPECT_EQ(v.result, shell::PaneText{});
  EXPECT_TRUE(v.headline.empty()) << "the estimate was used";
  EXPECT_TRUE(v.buttons[SemanticPaneView::runNow].enabled);
  EXPECT_TRUE(v.buttons[SemanticPaneView::pause].enabled);
  EXPECT_TRUE(v.buttons[SemanticPaneView::turnOff].enabled);

  // Run now, the pass done: its status once, with its time as this
  // computer shows it.
  p->runNow();
  auto done = confirmed();
  done.lastPass = yorv::YorvEmbedPass::make("idle", 0, "2026-12-18T05:57:04Z", "state=idle");
  send.answer(replyWith(done));
  settle();
  const std::string at = platform::formatMediumDateShortTime(1'797'573'424);
  EXPECT_EQ(v.state, (shell::PaneText{"On, up to $8.00 a month. 1,234,567 tokens left. Last pass: " + at + ". " +
                                          yorv::YorvEmbedCopy::passText("idle"),
                                      PaneTone::ok}));
  EXPECT_EQ(v.result, shell::PaneText{});
  EXPECT_NE(v.progress.find("Last pass: " + at + "."), std::string::npos) << v.progress;
  EXPECT_EQ(v.progress.find("2026-12-18T"), std::string::npos) << v.progress;

  // A later read that fails says the same state, and that it could not read.
  uptime += 31;
  p->setPaneShowing(true);
  p->startRefreshing();
  send.answer(replyWith(done));
  settle();
  uptime += 31;
  send.fail("the helper did not reply within 30s");
  timers->fireDue();
  settle();
  EXPECT_EQ(v.state.tone, PaneTone::ok) << v.state.text;
  EXPECT_EQ(v.refreshNote, "Could not refresh. Click Refresh to check again.");
  EXPECT_EQ(v.result, shell::PaneText{});
  p->windowWillClose();
}

}  // namespace semanticrunnertest
