// The Settings window offscreen: the toolbar switches the six tabs, the
// panes hear didShow and didHide in order, closing hides and keeps it; and
// the Sources tab's window drawn from a scripted helper, saved, and kept as
// a screenshot inside the Settings window.
#include "qt/settings/SettingsWindowController.hpp"

#include "qt/QtMainQueue.hpp"
#include "qt/settings/SettingsPanes.hpp"
#include "qt/sources/SourcesSettingsWindowController.hpp"
#include "support/WidgetTestSupport.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QToolBar>

#include <algorithm>
#include <mutex>

namespace {

using shell::SettingsTab;
using shell::qt::SettingsPane;
using shell::qt::SettingsWindowController;
using widgettest::keepGrab;
using widgettest::waitUntil;

// Finds a tab's action by object name rather than by its visible text, so rewording a label does
// not break the lookup. It returns null when no action carries the identifier; the loop in the
// test below asserts against that for each tab, and the later calls rely on it having passed.
QAction* actionFor(SettingsWindowController& window, SettingsTab tab) {
  for (QAction* action : window.toolbar()->actions())
    if (action->objectName().toStdString() == shell::identifier(tab)) return action;
  return nullptr;
}

TEST(SettingsWindowQtTest, SwitchesTheSixTabsAndTellsThePanesInOrder) {
  // The pane closures below write to this log and to the counter by reference, so both are
  // declared ahead of the window that holds those closures and outlive it.
  std::vector<std::string> log;
  std::map<SettingsTab, SettingsPane> panes;
  int made = 0;
  for (auto tab : shell::kSettingsTabs) {
    if (tab == SettingsTab::updates) continue;  // a pane this build lacks
    const std::string name(shell::rawValue(tab));
    // A pane is three callables in order: build the view, told it is shown, told it is hidden. The
    // tab and name are captured by value because both end with each pass of the loop, while the
    // counter and log are shared by reference. The counter goes up only when a view is built,
    // which is how the test tells building from showing.
    panes[tab] = {[&made, tab] {
                    ++made;
                    return shell::qt::SettingsPanes::column(
                        {shell::qt::SettingsPanes::heading(QString::fromUtf8(std::string(shell::label(tab)).c_str())),
                         shell::qt::SettingsPanes::caption(QStringLiteral("A caption under the heading."))});
                  },
                  [&log, name] { log.push_back("show " + name); }, [&log, name] { log.push_back("hide " + name); }};
  }
  SettingsWindowController window(panes);
  EXPECT_EQ(window.minimumSize(), QSize(640, 460));
  EXPECT_FALSE(window.toolbar()->isMovable());
  EXPECT_EQ(window.toolbar()->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
  EXPECT_EQ(window.toolbar()->actions().size(), 6);

  // With no tab named, a first opening lands on General. The same call after the close further
  // down comes back to Library, the tab last selected.
  window.present(std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return window.isVisible(); }));
  EXPECT_EQ(window.windowTitle(), QStringLiteral("General"));
  // General is already on screen when the loop triggers it, so that first pass must add nothing to
  // the log: a tab chosen twice is not hidden and shown again.
  for (auto tab : shell::kSettingsTabs) {
    QAction* action = actionFor(window, tab);
    ASSERT_NE(action, nullptr);
    action->trigger();
    EXPECT_EQ(window.windowTitle().toStdString(), std::string(shell::label(tab)));
    EXPECT_TRUE(action->isChecked());
    EXPECT_EQ(window.selected(), tab);
  }
  // Six tabs less the one without a pane: each of the other five is built once, on its first
  // showing.
  EXPECT_EQ(made, 5);
  // Five shows and four hides. Each hide comes before the next tab's show, and the tab without a
  // pane leaves no entry of its own. Library is the last tab visited, so it has no hide yet.
  EXPECT_EQ(log, (std::vector<std::string>{"show general", "hide general", "show sources", "hide sources",
                                           "show semantic", "hide semantic", "show integrations", "hide integrations",
                                           "show library"}));
  // The missing pane showed the note; Library is on screen now.
  actionFor(window, SettingsTab::updates)->trigger();
  EXPECT_FALSE(window.findChildren<QLabel*>(QString(), Qt::FindChildrenRecursively).isEmpty());
  bool noteShown = false;
  // The search also returns labels in views built earlier and now hidden, so visibility has to be
  // checked along with the text.
  for (QLabel* label : window.findChildren<QLabel*>())
    noteShown |= label->isVisible() && label->text() == QStringLiteral("This setting is not available in this build.");
  EXPECT_TRUE(noteShown);
  // Going back to Library sets up the close below, which must then report that pane as hidden.
  actionFor(window, SettingsTab::library)->trigger();
  EXPECT_FALSE(keepGrab(window, QStringLiteral("settings-window-library")).isEmpty());

  // Drops the entries made by the two triggers since the last check, so that the next comparison
  // sees the close alone.
  log.clear();
  window.close();
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(log, std::vector<std::string>{"hide library"});
  log.clear();
  window.present(std::nullopt);
  // Checked straight after the call with no wait, so the show callback has to run before present
  // returns.
  EXPECT_EQ(log, std::vector<std::string>{"show library"});
  EXPECT_EQ(made, 5);  // views kept
}

TEST(SettingsWindowQtTest, TheSourcesTabDrawsTheFoldersAndSavesTheTicks) {
  shell::qt::QtMainQueue main(QApplication::instance());
  // Guards the request list, which the helper appends to and the test body reads. Keep each access
  // under it, so the helper may be called from another thread.
  std::mutex lock;
  std::vector<yorv::YorvRequest> requests;
  // The return type is spelled out because the body returns a plain response, which has to convert
  // to the expected type. A discover request gets the scripted report with digest d1; a different
  // request gets its own sources echoed back with digest d2.
  auto send = [&](const yorv::YorvRequest& request) -> std::expected<yorv::YorvResponse, std::string> {
    std::lock_guard guard(lock);
    requests.push_back(request);
    yorv::YorvResponse reply(true);
    if (request.op == yorv::YorvOp::sourcesDiscover) {
      reply.sourcesReport = yorv::YorvSourcesReport{};
      reply.sourcesReport->approvalState = "absent";
      reply.sourcesReport->approvalPath = "/lib/approved_sources.json";
      yorv::YorvSourceProject alpha;
      alpha.dir = "/home/me/.claude/projects/alpha";
      // The markup is there to show that the name reaches the row as plain characters, tags
      // included; the text check below looks for them literally.
      alpha.displayName = "<b>alpha</b>";
      alpha.readable = true;
      alpha.sessions = 4;
      // A project whose folder name is one long word, wider than the tab.
      yorv::YorvSourceProject deep;
      deep.dir = "/home/me/.claude/projects/-home-me-src-github.com-an-organisation-with-a-long-name-and-a-"
                 "repository-whose-name-runs-on-past-the-edge-of-any-window";
      deep.displayName = "runs-on";
      deep.readable = true;
      deep.sessions = 1;
      // The first root's 5 sessions are its projects' 4 and 1 added up. The second root carries an
      // error and no projects, so it adds no project box but does cause the message about one
      // unreadable folder.
      reply.sourcesReport->roots = {
          yorv::YorvDiscoveredRoot::make(yorv::YorvSourceKind::claude, "/home/me/.claude/projects", std::nullopt, true,
                                         true, 5, false, false, std::nullopt, {alpha, deep}),
          yorv::YorvDiscoveredRoot::make(yorv::YorvSourceKind::droid, "/home/me/.factory", std::nullopt, true, false, 0,
                                         false, false, yorv::YorvSourceError{"EACCES", 13, "denied"}, {})};
      reply.sourcesDigest = "d1";
    } else {
      reply.sources = request.sources;
      reply.sourcesDigest = "d2";
    }
    return reply;
  };
  shell::qt::SourcesSettingsWindowController sources(send, main);
  // The rows exist only once the discover reply has been handled, so both conditions are waited
  // for before a box is indexed or Save is clicked.
  ASSERT_TRUE(waitUntil([&] { return sources.projectBoxes().size() == 2 && sources.saveButton()->isEnabled(); }));
  EXPECT_EQ(sources.projectBoxes()[0].second->text().toStdString(),
            "    <b>alpha</b>  \u00b7  /home/me/.claude/projects/alpha  \u00b7  folder name  \u00b7  4 sessions");
  EXPECT_NE(sources.resultLabel()->text().toStdString().find("One folder could not be read"), std::string::npos);

  std::map<SettingsTab, SettingsPane> panes;
  // The content moves into the Settings window, yet the sources controller still drives its boxes
  // and button, so it has to stay alive beside the window. The show and hide callbacks are left
  // empty, which the window must accept.
  panes[SettingsTab::sources] = {[&] { return sources.takeContent(); }, {}, {}};
  SettingsWindowController window(panes);
  window.present(SettingsTab::sources);
  ASSERT_TRUE(waitUntil([&] { return window.isVisible(); }));

  // The box starts ticked, so this one click unticks alpha, and the save below must list its
  // folder as excluded.
  sources.projectBoxes()[0].second->click();
  sources.saveButton()->click();
  ASSERT_TRUE(waitUntil([&] { return sources.resultLabel()->text().startsWith(QStringLiteral("Saved. ")); }));
  {
    // The inner scope releases the lock before the screenshots and waits that follow, so a further
    // helper call would not block on it.
    std::lock_guard guard(lock);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].op, yorv::YorvOp::sourcesWrite);
    // The write must hand back the digest that came with the discover reply, tying the save to the
    // report the user was looking at.
    EXPECT_EQ(requests[1].sourcesDigest, std::optional<std::string>("d1"));
    EXPECT_EQ(requests[1].sources->excludedProjects, std::vector<std::string>{"/home/me/.claude/projects/alpha"});
  }
  EXPECT_FALSE(keepGrab(window, QStringLiteral("settings-window-sources")).isEmpty());

  // Each row wraps at the tab's width, the long folder name inside itself,
  // at the default size and with the application's font a quarter larger.
  for (const double scale : widgettest::fontScales) {
    SCOPED_TRACE(scale);
    // Named so that it lasts for the whole pass; an unnamed temporary would be destroyed at the
    // end of its own statement, before anything was measured.
    const widgettest::ScaledFont font(scale);
    // Gives the layout time to settle after the font change. The result is not checked here
    // because the next line compares the list itself and so prints the clipped labels on failure.
    waitUntil([&] { return widgettest::clippedLabels(window).empty(); }, 10);
    EXPECT_EQ(widgettest::clippedLabels(window), std::vector<std::string>());
    EXPECT_GT(sources.projectBoxes()[1].second->height(), sources.projectBoxes()[1].second->fontMetrics().height())
        << "the long row takes more than one line";
    EXPECT_FALSE(keepGrab(window, "settings-window-sources-rows" + font.suffix()).isEmpty());
  }
}

// A client found since the approval and an approved client whose folder
// has gone, each drawn as stored: the new one unticked with its project
// greyed until it is ticked, the gone one ticked and said approved. Ticking
// the new client and saving approves both and leaves out nothing.
TEST(SettingsWindowQtTest, TheSourcesTabShowsANewClientAndAGoneOneAsStored) {
  shell::qt::QtMainQueue main(QApplication::instance());
  std::mutex lock;
  std::vector<yorv::YorvRequest> requests;
  const std::string claude = "/home/me/.claude/projects", codex = "/home/me/.codex/sessions";
  auto send = [&](const yorv::YorvRequest& request) -> std::expected<yorv::YorvResponse, std::string> {
    std::lock_guard guard(lock);
    requests.push_back(request);
    yorv::YorvResponse reply(true);
    if (request.op == yorv::YorvOp::sourcesDiscover) {
      reply.sourcesReport = yorv::YorvSourcesReport{};
      reply.sourcesReport->approvalState = "ok";
      reply.sourcesReport->approvalPath = "/lib/approved_sources.json";
      yorv::YorvSourceProject alpha;
      alpha.dir = claude + "/alpha";
      alpha.displayName = "alpha";
      alpha.readable = true;
      alpha.sessions = 2;
      // Claude is present with 2 sessions but not approved. Codex is the reverse: absent, with 0
      // sessions and no projects, yet approved.
      reply.sourcesReport->roots = {
          yorv::YorvDiscoveredRoot::make(yorv::YorvSourceKind::claude, claude, std::nullopt, true, true, 2, false,
                                         false, std::nullopt, {alpha}),
          yorv::YorvDiscoveredRoot::make(yorv::YorvSourceKind::codex, codex, std::nullopt, false, false, 0, false,
                                         true, std::nullopt, {})};
      reply.sourcesDigest = "d1";
    } else {
      reply.sources = request.sources;
      reply.sourcesDigest = "d2";
    }
    return reply;
  };
  shell::qt::SourcesSettingsWindowController sources(send, main);
  ASSERT_TRUE(waitUntil([&] { return sources.projectBoxes().size() == 1 && sources.saveButton()->isEnabled(); }));
  std::map<SettingsTab, SettingsPane> panes;
  panes[SettingsTab::sources] = {[&] { return sources.takeContent(); }, {}, {}};
  SettingsWindowController window(panes);
  window.present(SettingsTab::sources);
  ASSERT_TRUE(waitUntil([&] { return window.isVisible(); }));

  // Boxes are keyed by the root's path, and at() throws if one is missing instead of yielding a
  // null pointer. The pointers are used again after the click below, so ticking a client must
  // update the rows in place.
  QCheckBox* newClient = sources.rootBoxes().at(claude);
  QCheckBox* gone = sources.rootBoxes().at(codex);
  QCheckBox* project = sources.projectBoxes()[0].second;
  EXPECT_FALSE(newClient->isChecked());
  EXPECT_TRUE(newClient->isEnabled());
  EXPECT_TRUE(project->isChecked()) << "nothing stored leaves it out";
  EXPECT_FALSE(project->isEnabled()) << "not read while its client is not approved";
  EXPECT_TRUE(gone->isChecked()) << "still approved";
  EXPECT_FALSE(gone->isEnabled());
  const auto labels = window.findChildren<QLabel*>();
  const auto says = [&](const char* text) {
    return std::ranges::any_of(labels, [&](QLabel* label) { return label->text() == QString::fromUtf8(text); });
  };
  EXPECT_TRUE(says(shell::SourcesTab::approvedAwayDetail));
  // The count comes from the client's 2 sessions and is part of the same label as the detail; the
  // helper compares whole texts, so a partial match would fail.
  EXPECT_TRUE(says((std::string("2 session files. ") + shell::SourcesTab::notApprovedDetail).c_str()));
  EXPECT_FALSE(keepGrab(window, QStringLiteral("settings-window-sources-as-stored")).isEmpty());

  newClient->click();
  EXPECT_TRUE(project->isEnabled());
  sources.saveButton()->click();
  ASSERT_TRUE(waitUntil([&] { return sources.resultLabel()->text().startsWith(QStringLiteral("Saved. ")); }));
  // Held to the end of the test. Being declared last of the long-lived objects, it is released
  // before the window and the controller are destroyed.
  std::lock_guard guard(lock);
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_TRUE(requests[1].sources);
  std::map<std::string, bool> saved;
  // Gathering by path makes the check independent of the order of the roots. The gone client must
  // be saved as enabled although its box is greyed: disabled here means it cannot be changed, not
  // that it is left out.
  for (const auto& root : requests[1].sources->roots) saved[root.path] = root.enabled;
  EXPECT_EQ(saved, (std::map<std::string, bool>{{claude, true}, {codex, true}}));
  EXPECT_TRUE(requests[1].sources->excludedProjects.empty());
}

}  // namespace
