// The General, Updates, OpenAI key and Topics panes offscreen: clicks reach
// their models, answers are drawn, the key field is masked and emptied after
// every save, and a screenshot of each pane is kept in the build folder.
#include "qt/QtMainQueue.hpp"
#include "qt/QtMainTimers.hpp"
#include "qt/settings/GeneralPanes.hpp"
#include "qt/settings/ProviderSettingsWindowController.hpp"
#include "qt/settings/SettingsPanes.hpp"
#include "qt/settings/TopicsView.hpp"
#include "qt/window/QtDialogs.hpp"
#include "support/WidgetTestSupport.hpp"

#include "queues/SerialQueue.hpp"
#include "window/WindowPorts.hpp"

#include "YorvPages.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <deque>
#include <mutex>

namespace {

using widgettest::keepGrab;
using widgettest::waitUntil;

// A send answered from a script, from any thread.
struct PaneSend {
  using Reply = std::expected<yorv::YorvResponse, std::string>;
  // Held through a shared pointer, so copies of a PaneSend and the functions made by plain() work
  // on one script.
  struct State {
    std::mutex lock;
    // Used from the front, one for each request. Queue the answer before the step that sends, or
    // the request finds nothing.
    std::deque<Reply> answers;
    // Nothing is removed from here, so an index counts from the first request of the test.
    std::vector<yorv::YorvRequest> requests;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  // Can be const because it changes the shared state and not the PaneSend.
  void answer(Reply r) const {
    std::lock_guard hold(state->lock);
    state->answers.push_back(std::move(r));
  }
  std::size_t count() const {
    std::lock_guard hold(state->lock);
    return state->requests.size();
  }
  // Returns a copy, so nothing refers into the vector after the lock is released. An index not
  // sent yet throws from at().
  yorv::YorvRequest request(std::size_t i) const {
    std::lock_guard hold(state->lock);
    return state->requests.at(i);
  }
  // The function keeps the state alive by itself, so a pane may call it after the PaneSend is
  // gone. One lock spans recording and answering, so two threads cannot mix up which answer
  // belongs to which request.
  std::function<Reply(const yorv::YorvRequest&)> plain() const {
    return [s = state](const yorv::YorvRequest& r) -> Reply {
      std::lock_guard hold(s->lock);
      s->requests.push_back(r);
      // The request is already recorded at this point, so an unplanned one still shows in count().
      // It fails at once instead of hanging the pane.
      if (s->answers.empty()) return std::unexpected(std::string("unscripted"));
      auto a = s->answers.front();
      s->answers.pop_front();
      return a;
    };
  }
};

// The helper's answer about the OpenAI key: whether one is configured, the
// region and the keyring entry that would hold it.
yorv::YorvResponse providerStatus(bool configured, std::optional<std::string> region, const std::string& service) {
  // Success here means that the question was answered. Whether there is a key is told by
  // configured, and a missing region leaves the region list with nothing selected.
  yorv::YorvResponse r(true);
  yorv::YorvProviderStatus s;
  s.provider = "openai";
  s.capability = "embeddings";
  s.configured = configured;
  s.keychainService = service;
  s.region = std::move(region);
  r.provider = s;
  return r;
}

// Gives each test the Qt queue and timers and a background queue of its own, so answers and
// delayed re-reads arrive through the real event loop.
class SettingsPaneViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::MainQueue::install(std::make_shared<shell::qt::QtMainQueue>(qApp));
    shell::MainTimer::install(std::make_shared<shell::qt::QtMainTimers>(qApp));
  }
  // Runs after the test's body has returned, so the views it made are already destroyed when the
  // queue and timers are taken away.
  void TearDown() override {
    shell::MainTimer::install(nullptr);
    shell::MainQueue::install(nullptr);
  }
  // A window around a pane's views, as the Settings window would place them.
  std::unique_ptr<QWidget> framed(const std::vector<QWidget*>& views) {
    auto window = std::make_unique<QWidget>();
    auto* column = shell::qt::SettingsPanes::column(views);
    // The window now owns the column and deletes it, so the caller has to keep the returned window
    // for as long as it clicks on the views.
    column->setParent(window.get());
    window->resize(640, 700);
    // The window has no layout, so the column would not follow its size and is given the same one.
    column->resize(640, 700);
    window->show();
    return window;
  }
  // Tests that hand this to a pane drain it as their last step, while the objects its work may
  // refer to still exist.
  std::shared_ptr<shell::SerialQueue> queue = std::make_shared<shell::SerialQueue>("widget-test-panes");
};

}  // namespace

// The pane writes as it is clicked, so the file and the note are checked straight after each click
// without waiting.
TEST_F(SettingsPaneViewsTest, ThePagesSectionWritesTheFileAndDrawsTheNote) {
  // An empty app home of its own, removed at the end, so the test starts with no saved pages and
  // leaves the user's alone.
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  shell::PagesPane::Ports ports;
  ports.appHome = home.path().toStdString();
  ports.mode = [] { return std::optional(yorv::YorvLibraryMode::managed); };
  // Collects each announcement, so the comparison below catches a second or a wrong one as well as
  // a missing one.
  std::vector<std::optional<yorv::YorvFeature>> changed;
  ports.pagesChanged = [&](std::optional<yorv::YorvFeature> f) { changed.push_back(f); };
  // Answers with no results, so no skill is installed anywhere by the test.
  ports.syncSkills = [](const shell::SkillInstall::Place&) { return shell::PagesPane::SkillResults{}; };
  ports.background = queue;
  shell::qt::PagesPaneView view(std::move(ports));
  ASSERT_EQ(view.views().size(), 10u);
  auto window = framed(view.views());
  // With nothing saved yet Atlas is on and the port field is empty, showing 8484 as its
  // placeholder.
  EXPECT_TRUE(view.atlas->isChecked());
  EXPECT_TRUE(view.port->isEnabled());
  EXPECT_EQ(view.port->placeholderText(), QStringLiteral("8484"));

  QTest::mouseClick(view.wiki, Qt::LeftButton);
  // Loaded from disk again, which proves that the click was saved and not just drawn.
  EXPECT_FALSE(yorv::YorvPages::load(home.path().toStdString()).wiki);
  EXPECT_EQ(view.note->text(), QStringLiteral("Wiki is off."));
  EXPECT_EQ(changed, (std::vector<std::optional<yorv::YorvFeature>>{yorv::YorvFeature::wiki}));

  // Setting the text is not followed by Save: after the click on the browser switch the file
  // already holds 9090, without the spaces.
  view.port->setText(QStringLiteral(" 9090 "));
  QTest::mouseClick(view.browser, Qt::LeftButton);
  EXPECT_EQ(yorv::YorvPages::load(home.path().toStdString()).browserPort, 9090);
  EXPECT_TRUE(view.note->text().endsWith(QStringLiteral("to open 127.0.0.1:9090.")));
  // 80 is below the lowest port accepted, 1024, so Save answers with the range, and the browser
  // switch stays on.
  view.port->setText(QStringLiteral("80"));
  QTest::mouseClick(view.save, Qt::LeftButton);
  EXPECT_EQ(view.note->text(), QStringLiteral("Choose a port from 1024 to 49151."));
  EXPECT_TRUE(view.browser->isChecked());
  EXPECT_FALSE(keepGrab(*window, "settings-general-pages").isEmpty());
  queue->drain();
}

// Two views in one test. The switch may not move until the helper has answered, while the Updates
// pane redraws within the click.
TEST_F(SettingsPaneViewsTest, ThePullRequestSwitchWaitsForTheHelperAndTheUpdatesTabFollowsTheUpdater) {
  PaneSend send;
  // A successful answer that says the sync is off, whatever the variable's name suggests. It
  // serves for the first status and for the re-read.
  yorv::YorvResponse on(true);
  on.prSyncEnabled = false;
  send.answer(on);
  shell::qt::PRSyncToggleView toggle(send.plain(), queue);
  toggle.resize(640, 120);
  toggle.show();
  // Disabled until the first answer, since the setting is not known before that.
  EXPECT_FALSE(toggle.box()->isEnabled());
  toggle.toggle().ask(yorv::YorvRequest(yorv::YorvOp::prSyncStatus));
  ASSERT_TRUE(waitUntil([&] { return toggle.box()->isEnabled(); }, 20));
  EXPECT_TRUE(toggle.note()->text().startsWith(QStringLiteral("Off unless you turn it on.")));
  // The helper replies but refuses, which is different from a send that fails.
  send.answer(yorv::YorvResponse(false, "the helper is busy"));
  QTest::mouseClick(toggle.box(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return toggle.note()->text().startsWith(QStringLiteral("Not changed. ")); }, 20));
  // Request 0 was the status, so this is the click: the switch was off and asked for on. It stays
  // disabled after the refusal until the setting has been read again.
  EXPECT_EQ(send.request(1).value, "on");
  EXPECT_FALSE(toggle.box()->isEnabled());
  // One re-read, a second later, on the event loop's timer.
  send.answer(on);
  // The third request comes from the pane's own timer, with no click. Its answer has to be queued
  // before the timer fires, or it would get the unscripted error.
  ASSERT_TRUE(waitUntil([&] { return send.count() == 3 && toggle.box()->isEnabled(); }, 20));
  EXPECT_EQ(send.request(2).op, yorv::YorvOp::prSyncStatus);

  bool automatic = true;
  int checks = 0;
  // The state is worked out anew from automatic at each call, so flipping the variable in the
  // third callback is enough for the redraw to show it.
  shell::qt::UpdatesPaneView updates(
      [&] { return shell::UpdatesPane::state({std::nullopt, true, true, true, automatic}); }, [&] { ++checks; },
      [&] { automatic = !automatic; });
  updates.resize(640, 300);
  updates.show();
  EXPECT_TRUE(updates.toggle()->isChecked());
  QTest::mouseClick(updates.toggle(), Qt::LeftButton);
  EXPECT_FALSE(updates.toggle()->isChecked());
  EXPECT_EQ(updates.note()->text(),
            QStringLiteral("Automatic checks are off. Check for Updates looks once, when you ask."));
  QTest::mouseClick(updates.checkButton(), Qt::LeftButton);
  EXPECT_EQ(checks, 1);

  EXPECT_FALSE(keepGrab(toggle, "settings-general-pr-switch").isEmpty());
  EXPECT_FALSE(keepGrab(updates, "settings-updates").isEmpty());
  queue->drain();
}

// Each answer is queued before the step that asks for it. The requests are 0 for the status, 1 for
// the key and 2 for the region.
TEST_F(SettingsPaneViewsTest, TheKeyFieldIsMaskedSentTrimmedOnceAndEmptied) {
  PaneSend send;
  auto status = [](bool configured, std::optional<std::string> region) {
    return providerStatus(configured, std::move(region), "net.ombrel.vesk.provider");
  };
  // Queued before the window is built, because building it already sends the status request.
  send.answer(status(false, std::nullopt));
  shell::qt::ProviderSettingsWindowController controller(send.plain());
  // Every request runs off the main thread; the controls wait for its answer.
  auto answered = [&] { return waitUntil([&] { return !controller.asking(); }, 60); };
  ASSERT_TRUE(answered());
  // 460 wide, and as tall as its wrapped lines need there.
  EXPECT_EQ(controller.width(), 460);
  EXPECT_GE(controller.height(), 300);
  EXPECT_EQ(controller.windowTitle(), QStringLiteral("OpenAI key"));
  EXPECT_EQ(controller.field()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(controller.field()->placeholderText(), QStringLiteral("sk-\u2026"));
  EXPECT_EQ(controller.regionPopup()->count(), 3);
  // No region came with the answer, so none is selected, not even the first.
  EXPECT_EQ(controller.regionPopup()->currentIndex(), -1);
  EXPECT_EQ(controller.resultLabel()->text(),
            QStringLiteral("No key is stored. Semantic search will answer from stored vectors only until a key is added."));

  send.answer(status(true, "global"));
  QTest::keyClicks(controller.field(), QStringLiteral("sk-proj-secret-9xQa"));
  // A line break at the end, as a pasted key may bring. Request 1 must hold the key without it.
  controller.field()->insert(QStringLiteral("\n"));
  controller.save();
  EXPECT_TRUE(controller.field()->text().isEmpty()) << "emptied at once, before the answer";
  // Closed while the request is under way, so a second key cannot be typed over the first.
  EXPECT_FALSE(controller.field()->isEnabled());
  ASSERT_TRUE(answered());
  EXPECT_TRUE(controller.field()->isEnabled());
  EXPECT_EQ(send.request(1).value, "sk-proj-secret-9xQa");
  EXPECT_TRUE(controller.resultLabel()->text().startsWith(QStringLiteral("Key added.")));
  // Built from the answer's provider, capability and keyring entry, and never from the key.
  EXPECT_EQ(controller.stateLabel()->text(),
            QStringLiteral("openai/embeddings: configured \u00b7 net.ombrel.vesk.provider"));
  EXPECT_EQ(controller.regionPopup()->currentIndex(), 0);

  send.answer(status(true, "eu"));
  // Takes a position in the list: 2 sends eu, just as the answer global selected position 0 above.
  controller.chooseRegion(2);
  ASSERT_TRUE(answered());
  EXPECT_EQ(send.request(2).value, "eu");
  EXPECT_TRUE(controller.resultLabel()->text().startsWith(QStringLiteral("Region saved.")));
  EXPECT_EQ(controller.regionPopup()->currentIndex(), 2);
  controller.chooseRegion(-1);  // nothing selected: nothing sent
  EXPECT_EQ(send.count(), 3u);

  // Shown before the labels are measured, so that they have their final layout.
  controller.show();
  EXPECT_EQ(widgettest::clippedLabels(controller), std::vector<std::string>());
  EXPECT_FALSE(keepGrab(controller, "settings-openai-key").isEmpty());
  // The content moves into the Settings window and leaves an empty one.
  std::unique_ptr<QWidget> content(controller.takeContent());
  EXPECT_NE(content.get(), nullptr);
  // The caller owns what takeContent returns, and the window must not go on using it as its
  // central widget.
  EXPECT_NE(controller.centralWidget(), content.get());
}

// On its own, at the default size and with the application's font a
// quarter larger, the window is as tall as its wrapped lines need and as
// wide as its longest line, the state line naming the keyring entry.
TEST_F(SettingsPaneViewsTest, TheKeyWindowShowsItsWholeTextAtBothSizes) {
  for (const double scale : widgettest::fontScales) {
    SCOPED_TRACE(scale);
    // Made before the window, so the window measures its text in this font, and destroyed after it
    // at the end of each round.
    const widgettest::ScaledFont font(scale);
    PaneSend send;
    send.answer(providerStatus(false, std::nullopt, "net.ombrel.vesk.yorv.provider.openai"));
    shell::qt::ProviderSettingsWindowController controller(send.plain());
    ASSERT_TRUE(waitUntil([&] { return !controller.asking(); }, 60));
    controller.show();
    // The result is left unused: this gives the layout time to settle, and the next check fails
    // with the names of the labels still cut off.
    waitUntil([&] { return widgettest::clippedLabels(controller).empty(); }, 10);
    EXPECT_EQ(widgettest::clippedLabels(controller), std::vector<std::string>());
    EXPECT_EQ(widgettest::foreignTexts(controller), std::vector<std::string>());
    // The suffix keeps the picture of one size from replacing that of the other.
    EXPECT_FALSE(keepGrab(controller, "openai-key-window" + font.suffix()).isEmpty());
  }
}

// Follows the section from before its first question, through an answer, to a change whose send
// fails.
TEST_F(SettingsPaneViewsTest, TheTopicsSectionDisablesItselfWhileItAsks) {
  PaneSend send;
  // The model also passes a number with each request, which the script has no use for and drops.
  shell::TopicsSettingsModel model{[f = send.plain()](const yorv::YorvRequest& r, double) { return f(r); }};
  shell::qt::TopicsView view(model, queue);
  view.resize(640, 300);
  view.show();
  // Nothing has been sent yet: this is how the section looks before its first refresh, with its
  // three buttons disabled.
  EXPECT_EQ(view.line()->text(), QStringLiteral("Checking\u2026"));
  EXPECT_FALSE(view.toggle()->isEnabled());
  EXPECT_FALSE(view.retry()->isEnabled());
  EXPECT_FALSE(view.remove()->isEnabled());

  yorv::YorvResponse report(true);
  report.entities = yorv::YorvEntitiesReport{};
  report.entities->libraryMode = yorv::YorvLibraryMode::managed;
  report.entities->enabled = false;
  report.entities->note = "Topics are off.";
  send.answer(report);
  view.pane().refresh();
  ASSERT_TRUE(waitUntil([&] { return view.note()->text() == QStringLiteral("Topics are off."); }, 20));
  // Made by the same function from the same report, so this checks that the view draws the state
  // it is given and leaves the rules to that function.
  const auto expected = yorv::YorvEntitiesPaneState::make(report.entities, std::nullopt);
  EXPECT_EQ(view.toggle()->isEnabled(), expected.toggleEnabled);
  EXPECT_EQ(view.line()->text().toStdString(), expected.line);

  // This time the send itself fails, and its text has to appear in the note word for word.
  send.answer(std::unexpected(std::string("the helper did not reply within 30s")));
  // Whether the switch can be clicked depends on the state made above. Either way one change is
  // asked for, so the checks after the branch hold for both.
  if (view.toggle()->isEnabled()) {
    QTest::mouseClick(view.toggle(), Qt::LeftButton);
    EXPECT_FALSE(view.retry()->isEnabled());
  } else {
    view.pane().toggled(true);
  }
  ASSERT_TRUE(waitUntil([&] { return view.note()->text() == QStringLiteral("the helper did not reply within 30s"); }, 20));
  EXPECT_EQ(send.request(1).op, yorv::YorvOp::entitiesSet);
  EXPECT_FALSE(keepGrab(view, "settings-library-topics").isEmpty());
  queue->drain();
}

namespace {
// Notes down what it is asked to open and starts nothing on the desktop.
struct FolderWorkspace : shell::WorkspacePort {
  // Pages and folders share one list, so a folder handed over as a page would not be told apart
  // here.
  std::vector<std::string> opened;
  std::optional<std::string> failure;  // what the desktop says of every folder
  std::expected<void, shell::BrowserTrouble> openPage(const std::string& url,
                                                      std::function<void(const shell::BrowserTrouble&)>) override {
    opened.push_back(url);
    return {};
  }
  void openFolder(const std::string& folder, std::function<void(const std::string&)> failed) override {
    opened.push_back(folder);
    // Reported before openFolder returns, and just when a failure is set. With none set, silence
    // means that the folder was shown.
    if (failure && failed) failed(*failure);
  }
};
}  // namespace

// "Show in File Manager" hands the app home over as a folder, and names it
// in an alert when nothing shows it; "Open Logs" is the window's Open logs
// (its dialog when nothing opens the folder is driven in the application's
// own windows' test).
TEST_F(SettingsPaneViewsTest, TheDataFolderButtonsOpenFoldersNeverFiles) {
  // No failure is set at first. The views keep using this object, so setting one later changes
  // what the next click meets.
  FolderWorkspace workspace;
  shell::qt::QtDialogs dialogs(nullptr);
  int logsOpened = 0;
  const std::string home = "/home/u/.local/share/net.ombrel.vesk.yorv";
  const auto views = shell::qt::dataFolderViews(home, workspace, &dialogs, [&] { ++logsOpened; });
  // Checked before views are taken by position below: 2 is the path's label and 3 holds the
  // buttons.
  ASSERT_EQ(views.size(), 4u);
  auto window = framed(views);
  const auto buttons = views[3]->findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0]->text(), QStringLiteral("Show in File Manager"));
  EXPECT_EQ(buttons[1]->text(), QStringLiteral("Open Logs"));
  QTest::mouseClick(buttons[0], Qt::LeftButton);
  QTest::mouseClick(buttons[1], Qt::LeftButton);
  // One entry although both buttons were clicked: Open Logs goes to its callback and not through
  // the workspace.
  EXPECT_EQ(workspace.opened, std::vector<std::string>{home});
  EXPECT_EQ(logsOpened, 1);
  auto* path = qobject_cast<QLabel*>(views[2]);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->toolTip(), QString::fromStdString(home));
  // An alert is a window of its own, so it is looked for among the application's top-level
  // windows.
  EXPECT_FALSE(std::ranges::any_of(QApplication::topLevelWidgets(), [](QWidget* w) {
    return qobject_cast<QMessageBox*>(w) && w->isVisible();
  })) << "an alert while the folder was shown";

  // A desktop where nothing shows a folder: the person is told which one.
  workspace.failure = "xdg-open found no program that opens folders";
  QTest::mouseClick(buttons[0], Qt::LeftButton);
  QMessageBox* box = nullptr;
  // The click returns while the alert is still open, so the alert is found by polling and then
  // read like any other widget.
  ASSERT_TRUE(waitUntil(
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
        return box != nullptr;
      },
      10));
  EXPECT_EQ(box->text(), QStringLiteral("The folder could not be opened."));
  EXPECT_EQ(box->informativeText(),
            QString::fromStdString("Nothing on this computer opened it. Open it yourself:\n\n    " + home));
  EXPECT_FALSE(keepGrab(*box, "settings-general-folder-not-shown").isEmpty());
  // Closes the alert before the last picture. The pointer is not used after this.
  box->done(0);
  EXPECT_FALSE(keepGrab(*window, "settings-general-data-folder").isEmpty());
}
