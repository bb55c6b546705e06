// The Semantic Search pane offscreen inside the Settings window, against a
// scripted helper on the runner's own queue: estimate, the limit typed and
// Turn on, Pause and Resume, the timer live only while the tab shows, and a
// screenshot kept.
#include "qt/semantic/SemanticSettingsWindowController.hpp"

#include "qt/QtMainQueue.hpp"
#include "qt/QtMainTimers.hpp"
#include "qt/settings/SettingsWindowController.hpp"
#include "support/WidgetTestSupport.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <mutex>

namespace semanticpanetest {

using shell::SemanticPaneView;
using shell::qt::SemanticSettingsWindowController;
using widgettest::keepGrab;
using widgettest::waitUntil;

// The helper's embedding state as the requests change it.
struct ScriptedEmbedHelper {
  // Requests are answered away from the test's own thread, so the lock covers the fields that
  // change during a run. The tests fill in report and confirmRefusal before a pane exists, which
  // is why those writes go without it.
  std::mutex lock;
  // In order of arrival, so back() is the latest request. Read it under the lock.
  std::vector<yorv::YorvRequest> requests;
  // Kept between requests: Turn on, Pause and Resume change it, and the next snapshot shows the
  // change.
  yorv::YorvEmbedReport report;
  // The helper's refusal of Turn on, when it refuses.
  std::optional<std::string> confirmRefusal;

  // Consent is still to be given and no rows are counted. A test that needs figures in the
  // progress lines must set report.rows itself.
  ScriptedEmbedHelper() {
    report.consentState = "awaiting_confirmation";
    report.runtimePhase = yorv::YorvPhase::ready;
    report.libraryMode = yorv::YorvLibraryMode::managed;
  }
  // Records the request, then replies with a copy of the report. An op not named in the branches
  // gets the plain snapshot, which is how a status request or a Refresh is served. A refusal is a
  // response marked false, never the error side of the expected.
  std::expected<yorv::YorvResponse, std::string> answer(const yorv::YorvRequest& request) {
    std::lock_guard g(lock);
    requests.push_back(request);
    // Copied before the op is applied, so a branch that changes report has to copy it again into r
    // or its reply would show the old state.
    auto r = report;
    // The estimate and its token go on the copy and not on report, so a later snapshot carries
    // neither and the pane has to hold on to them itself.
    if (request.op == yorv::YorvOp::embedEstimate) {
      yorv::YorvEmbedEstimate e;
      e.model = "text-embedding-3-small";
      e.eligibleRows = 1200;
      e.readyRows = 800;
      e.costLowUSD = 0.4;
      e.costHighUSD = 0.9;
      // Turn on must send this text back unchanged as embedEstimate, next to the token. The first
      // test compares both.
      e.raw = "{\"eligibleRows\":1200}";
      r.estimate = e;
      r.estimateToken = "token-1";
    } else if (request.op == yorv::YorvOp::embedConfirm && confirmRefusal) {
      // Returns before report is touched, so the next snapshot still says awaiting_confirmation
      // with the same rows. The request itself has already been recorded.
      return yorv::YorvResponse(false, *confirmRefusal);
    } else if (request.op == yorv::YorvOp::embedConfirm) {
      report.consentState = "confirmed";
      report.consentKind = "monthly";
      report.monthlyCapUSD = request.embedMonthlyCapUSD;
      report.budgetTokens = 1'000'000;
      report.remainingTokens = 1'000'000;
      // The budget follows the limit in the request: 25 gives 25.0, which the pane words as
      // $25.00. A request without a limit would give 0.
      report.budgetUSD = static_cast<double>(request.embedMonthlyCapUSD.value_or(0));
      // Zero here means counted and nothing spent. Left unset, as in the last test, the same
      // figures are drawn as dashes.
      report.spentUSD = 0;
      report.spentTokens = 0;
      report.paused = false;
      report.running = false;
      report.profileState = "unrecorded";
      // The same 1,200 rows as the estimate: 0 embedded and 1,200 not, of which 800 are ready.
      report.rows = yorv::YorvEmbedRows{.embedded = 0, .unembedded = 1200, .ready = 800, .final = 0, .maxAttempts = 3};
      report.batches =
          yorv::YorvEmbedBatches{.live = 0, .uploading = 0, .atProvider = 0, .applying = 0, .rows = 0, .tokens = 0};
      // Taken again so that the reply to Turn on already shows the confirmed state.
      r = report;
    } else if (request.op == yorv::YorvOp::embedPause) {
      report.paused = true;
      r = report;
    } else if (request.op == yorv::YorvOp::embedResume) {
      report.paused = false;
      r = report;
    }
    yorv::YorvResponse reply(true);
    reply.embed = r;
    return reply;
  }
};

// Goes through the whole sequence on one pane, so each step relies on the state the last one left.
// Clicks are followed by a wait, because answers arrive through the event loop.
TEST(SemanticPaneQtTest, EstimateTurnOnPauseAndResumeWithTheTimerOnlyWhileShown) {
  // The queue and the timers are set for the whole process, so they go in before the pane is built
  // and are replaced once it is gone.
  shell::MainQueue::install(std::make_shared<shell::qt::QtMainQueue>(qApp));
  shell::MainTimer::install(std::make_shared<shell::qt::QtMainTimers>(qApp));
  // Shared with the runner's lambda by value, so a request still under way when the pane goes away
  // has a live helper to call.
  auto helper = std::make_shared<ScriptedEmbedHelper>();
  int logsOpened = 0;
  {
    // The inner block destroys the window first and then the pane, since the window's callbacks
    // refer to the pane. Both are gone before the queue and timers are swapped.
    SemanticSettingsWindowController pane(
        SemanticSettingsWindowController::liveRunner(
            [helper](const yorv::YorvRequest& request, double) { return helper->answer(request); }),
        [&] { ++logsOpened; });
    EXPECT_EQ(pane.windowTitle(), QStringLiteral("Semantic search"));
    EXPECT_EQ(pane.size(), QSize(560, 660));
    auto button = [&](SemanticPaneView::Button b) { return pane.button(b); };
    // The test has asked for nothing yet. The wait covers what the pane loads by itself, and the
    // state line is read after that.
    ASSERT_TRUE(waitUntil([&] { return button(SemanticPaneView::estimate)->isEnabled(); }));
    EXPECT_EQ(pane.stateLabel()->text().toStdString(), "Off. Estimate the cost to turn it on.");
    // Turn on needs an estimate first, as its request carries the estimate's token.
    EXPECT_FALSE(button(SemanticPaneView::turnOn)->isEnabled());

    std::map<shell::SettingsTab, shell::qt::SettingsPane> panes;
    // The three callbacks give the window the pane's content and tell the pane when its tab is
    // shown and hidden. The timer checks below depend on the last two.
    panes[shell::SettingsTab::semantic] = {[&] { return pane.takeContent(); }, [&] { pane.paneDidShow(); },
                                           [&] { pane.paneDidHide(); }};
    shell::qt::SettingsWindowController window(panes);
    window.present(shell::SettingsTab::semantic);
    ASSERT_TRUE(waitUntil([&] { return window.isVisible() && pane.pane().timerRunning(); }));

    // Waited for again now that the pane has been shown: a click on a disabled button does
    // nothing, and the next wait would then run out.
    ASSERT_TRUE(waitUntil([&] { return button(SemanticPaneView::estimate)->isEnabled(); }));
    QTest::mouseClick(button(SemanticPaneView::estimate), Qt::LeftButton);
    // The answer also fills in a suggested limit, here 5, which marks the moment the estimate has
    // been drawn.
    ASSERT_TRUE(waitUntil([&] { return pane.capField()->text() == QStringLiteral("5"); }));
    // The headline takes the high cost, 0.9, and the 1,200 eligible rows, not the low cost or the
    // 800 ready ones.
    EXPECT_EQ(pane.headlineLabel()->text(), QStringLiteral("$0.90 to index all 1,200 records"));
    EXPECT_TRUE(button(SemanticPaneView::turnOn)->isEnabled());

    // Cleared first, or the typed text would join the suggested 5. The spaces around 25 check that
    // the limit is trimmed for the request and yet stays in the field as typed.
    pane.capField()->clear();
    QTest::keyClicks(pane.capField(), QStringLiteral(" 25 "));
    QTest::mouseClick(button(SemanticPaneView::turnOn), Qt::LeftButton);
    // Waits on the opening words and then compares the whole line, so a wrong ending is reported
    // with its text instead of as a timeout.
    ASSERT_TRUE(waitUntil([&] { return pane.resultLabel()->text().startsWith(QStringLiteral("Semantic indexing is on")); }));
    EXPECT_EQ(pane.resultLabel()->text(),
              QStringLiteral("Semantic indexing is on. Up to $25.00 a month. Batches go out on the next pass."));
    {
      // A step added before this block that sends another request would move back() away from the
      // Turn on being checked.
      std::lock_guard g(helper->lock);
      const auto& confirm = helper->requests.back();
      EXPECT_EQ(confirm.op, yorv::YorvOp::embedConfirm);
      EXPECT_EQ(confirm.embedMonthlyCapUSD, 25);
      EXPECT_EQ(confirm.embedToken, std::optional<std::string>("token-1"));
      EXPECT_EQ(confirm.embedEstimate, std::optional<std::string>("{\"eligibleRows\":1200}"));
    }
    EXPECT_EQ(pane.capField()->text(), QStringLiteral(" 25 ")) << "a later snapshot leaves the typed limit";

    QTest::mouseClick(button(SemanticPaneView::pause), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return button(SemanticPaneView::pause)->text() == QStringLiteral("Resume"); }));
    // The new text alone is not enough: the button must also be enabled, or the second click would
    // be lost.
    ASSERT_TRUE(waitUntil([&] { return button(SemanticPaneView::pause)->isEnabled(); }));
    QTest::mouseClick(button(SemanticPaneView::pause), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return button(SemanticPaneView::pause)->text() == QStringLiteral("Pause"); }));
    {
      std::lock_guard g(helper->lock);
      // The same button has to send Resume the second time, not another Pause.
      EXPECT_EQ(helper->requests.back().op, yorv::YorvOp::embedResume);
    }
    ASSERT_TRUE(waitUntil([&] { return button(SemanticPaneView::openLogs)->isEnabled(); }));
    QTest::mouseClick(button(SemanticPaneView::openLogs), Qt::LeftButton);
    // Read without a wait, so the callback has to run within the click itself.
    EXPECT_EQ(logsOpened, 1);
    // Wider than its notes, the pane still gives each all its lines.
    window.resize(760, 900);
    // Lets the resize and the new layout take effect before the labels are measured.
    QApplication::processEvents();
    // Compared with an empty list so that a failure prints the labels that were cut off.
    EXPECT_EQ(widgettest::clippedLabels(window), std::vector<std::string>());
    EXPECT_FALSE(keepGrab(window, QStringLiteral("settings-semantic")).isEmpty());

    // The picture is taken before this, while the tab still shows. Leaving the tab has to stop the
    // timer at once, so no wait follows.
    window.select(shell::SettingsTab::general);
    EXPECT_FALSE(pane.pane().timerRunning());
    EXPECT_FALSE(pane.pane().paneShowing());
  }
  // Put back after the block, when no pane is left that could still be using the Qt ones.
  shell::MainQueue::install(std::make_shared<shell::ManualExecutor>());
  shell::MainTimer::install(std::make_shared<shell::ManualTimers>());
}


// Turn on refused (no OpenAI key is stored): the refusal is said once, on
// the result line, in the helper's words with no advice to refresh, and the
// section keeps the status, the figures, the estimate and Estimate cost it
// showed before; a Refresh then says the status once.
TEST(SemanticPaneQtTest, ARefusedTurnOnKeepsTheStatusTheFiguresAndEstimateCost) {
  shell::MainQueue::install(std::make_shared<shell::qt::QtMainQueue>(qApp));
  shell::MainTimer::install(std::make_shared<shell::qt::QtMainTimers>(qApp));
  auto helper = std::make_shared<ScriptedEmbedHelper>();
  // Set so that there are figures to keep: without rows the comparison after the refusal would
  // have little to show.
  helper->report.rows = yorv::YorvEmbedRows{.embedded = 0, .unembedded = 1200, .ready = 800, .final = 0, .maxAttempts = 3};
  helper->confirmRefusal =
      "no OpenAI key is stored, so nothing was turned on. Add one under OpenAI key, above, then click Estimate "
      "cost and Turn on";
  {
    SemanticSettingsWindowController pane(
        SemanticSettingsWindowController::liveRunner(
            [helper](const yorv::YorvRequest& request, double) { return helper->answer(request); }),
        [] {});
    std::map<shell::SettingsTab, shell::qt::SettingsPane> panes;
    panes[shell::SettingsTab::semantic] = {[&] { return pane.takeContent(); }, [&] { pane.paneDidShow(); },
                                           [&] { pane.paneDidHide(); }};
    shell::qt::SettingsWindowController window(panes);
    window.present(shell::SettingsTab::semantic);
    auto button = [&](SemanticPaneView::Button b) { return pane.button(b); };
    ASSERT_TRUE(waitUntil([&] { return button(SemanticPaneView::estimate)->isEnabled(); }));
    // Read before the estimate and compared twice, after the refusal and after the Refresh.
    const QString status = pane.stateLabel()->text();
    const QString figures = pane.progressLabel()->text();
    // Guards the later comparisons, which two empty texts would also pass.
    ASSERT_TRUE(figures.startsWith(QStringLiteral("Indexed 0 of 1,200."))) << figures.toStdString();

    QTest::mouseClick(button(SemanticPaneView::estimate), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return button(SemanticPaneView::turnOn)->isEnabled(); }));
    QTest::mouseClick(button(SemanticPaneView::turnOn), Qt::LeftButton);
    // Waits for the controls as well as the words, since the checks that follow look at buttons
    // that are disabled during a request.
    ASSERT_TRUE(waitUntil([&] {
      return pane.resultLabel()->text().startsWith(QStringLiteral("Ombrel Viraro could not do that")) &&
             button(SemanticPaneView::estimate)->isEnabled();
    })) << pane.resultLabel()->text().toStdString();
    // Case is ignored because the helper's text starts in lower case and the pane may begin a
    // sentence with it.
    EXPECT_NE(pane.resultLabel()->text().indexOf(QStringLiteral("no OpenAI key is stored"), 0, Qt::CaseInsensitive), -1)
        << pane.resultLabel()->text().toStdString();
    EXPECT_FALSE(pane.resultLabel()->text().endsWith(QStringLiteral("Click Refresh to check again.")))
        << pane.resultLabel()->text().toStdString();
    EXPECT_EQ(pane.stateLabel()->text(), status);
    EXPECT_EQ(pane.progressLabel()->text(), figures);
    // The helper refused before it used the estimate's token: the estimate
    // stays, and Turn on can be clicked again once a key is stored.
    EXPECT_TRUE(button(SemanticPaneView::turnOn)->isEnabled()) << "the estimate went with the refusal";
    window.resize(760, 900);
    QApplication::processEvents();
    EXPECT_EQ(widgettest::clippedLabels(window), std::vector<std::string>());
    EXPECT_FALSE(keepGrab(window, QStringLiteral("settings-semantic-turn-on-refused")).isEmpty());

    // confirmRefusal affects Turn on alone, so this request gets an ordinary snapshot and the old
    // refusal has to leave the result line.
    QTest::mouseClick(button(SemanticPaneView::refresh), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] {
      return button(SemanticPaneView::refresh)->isEnabled() &&
             !pane.resultLabel()->text().startsWith(QStringLiteral("Ombrel Viraro could not do that"));
    }));
    EXPECT_EQ(pane.stateLabel()->text(), status);
    EXPECT_EQ(pane.resultLabel()->text(), QString()) << "the status is not said again under itself";
  }
  shell::MainQueue::install(std::make_shared<shell::ManualExecutor>());
  shell::MainTimer::install(std::make_shared<shell::ManualTimers>());
}

// Indexing on, but the helper could not count its spend or its batches yet:
// every progress line is there in its one shape, each number it lacks a
// dash, and no sentence is made up to fit what is missing.
TEST(SemanticPaneQtTest, ProgressLinesKeepOneShapeWithDashesForWhatIsNotCounted) {
  shell::MainQueue::install(std::make_shared<shell::qt::QtMainQueue>(qApp));
  shell::MainTimer::install(std::make_shared<shell::qt::QtMainTimers>(qApp));
  auto helper = std::make_shared<ScriptedEmbedHelper>();
  // Starts as if Turn on had been confirmed earlier. spentUSD, spentTokens and batches are left
  // unset on purpose: they are the gaps the dashes stand for.
  helper->report.consentState = "confirmed";
  helper->report.consentKind = "monthly";
  helper->report.budgetTokens = 1'000'000;
  helper->report.remainingTokens = 1'000'000;
  helper->report.budgetUSD = 25;
  helper->report.paused = false;
  helper->report.running = false;
  helper->report.profileState = "recorded";
  // 40 embedded and 60 not make the 100 in the first line, and 60 less the 50 ready gives the 10
  // still settling.
  helper->report.rows = yorv::YorvEmbedRows{.embedded = 40, .unembedded = 60, .ready = 50, .final = 0, .maxAttempts = 3};
  {
    SemanticSettingsWindowController pane(
        SemanticSettingsWindowController::liveRunner(
            [helper](const yorv::YorvRequest& request, double) { return helper->answer(request); }),
        [] {});
    std::map<shell::SettingsTab, shell::qt::SettingsPane> panes;
    panes[shell::SettingsTab::semantic] = {[&] { return pane.takeContent(); }, [&] { pane.paneDidShow(); },
                                           [&] { pane.paneDidHide(); }};
    shell::qt::SettingsWindowController window(panes);
    window.present(shell::SettingsTab::semantic);
    ASSERT_TRUE(waitUntil([&] { return pane.progressLabel()->text().startsWith(QStringLiteral("Indexed ")); }));
    // Compared as a list, so a missing, extra or reordered line fails as surely as a wrong word.
    const QStringList lines = pane.progressLabel()->text().split(QLatin1Char('\n'));
    const QStringList want = {
        QStringLiteral("Indexed 40 of 100. Remaining: 60."),
        QStringLiteral("Waiting: \u2014. Still settling: 10."),
        QStringLiteral("Failed rows: 0 after 3 tries."),
        QStringLiteral("Spent \u2014 of $25.00 this month. Tokens: \u2014 of 1,000,000."),
        QStringLiteral("In flight: \u2014 records in \u2014 batches; \u2014 tokens."),
        QStringLiteral("Uploading: \u2014. At OpenAI: \u2014. Saving results: \u2014."),
        QStringLiteral("No pass has run yet."),
        QStringLiteral("Saved search settings."),
    };
    EXPECT_EQ(lines, want) << pane.progressLabel()->text().toStdString();
    window.resize(760, 900);
    QApplication::processEvents();
    EXPECT_EQ(widgettest::clippedLabels(window), std::vector<std::string>());
    EXPECT_FALSE(keepGrab(window, QStringLiteral("settings-semantic-progress-uncounted")).isEmpty());
  }
  shell::MainQueue::install(std::make_shared<shell::ManualExecutor>());
  shell::MainTimer::install(std::make_shared<shell::ManualTimers>());
}

}  // namespace semanticpanetest
