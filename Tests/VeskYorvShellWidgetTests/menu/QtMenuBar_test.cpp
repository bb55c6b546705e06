// The menu bar offscreen: built from the menu's data, shortcuts on Ctrl,
// validation when a menu is about to show, and a chosen item reaching the
// target with its selector and path only when the target allows it.
#include "qt/menu/QtMenuBar.hpp"

#include "menu/GoMenuVisibility.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QTest>

#include <set>

using namespace shell;
using shell::qt::QtMenuBar;

namespace {

// Finds a top-level menu by its exact title and gives null when no action matches, so a misspelt
// title shows up as a null menu.
QMenu* qmbMenu(QMenuBar& bar, const QString& title) {
  for (auto* a : bar.actions())
    if (a->text() == title) return a->menu();
  return nullptr;
}

// Lists a menu as a person would see it, in order, with hidden actions left out and separators
// written as "---". It reads each action's own visibility, so the menu need not be open.
QStringList qmbShown(QMenu& menu) {
  QStringList out;
  for (auto* a : menu.actions())
    if (a->isVisible()) out << (a->isSeparator() ? QStringLiteral("---") : a->text());
  return out;
}

// Stands in for the shell behind the menu bar. Both callbacks from target() capture this object's
// address, so it must stay in place for as long as the bar may call them.
struct QmbTarget {
  std::vector<std::string> performed;
  std::set<std::string> refused{"goBack:", "zoomIn:"};
  QtMenuBar::Target target() {
    // Refusal goes by selector alone; the path is ignored.
    return {[this](const std::string& s, const std::optional<std::string>&) { return !refused.contains(s); },
            [this](const std::string& s, const std::optional<std::string>& p) {
              // A path follows its selector after a space, as in "goToLocation: /wiki"; without a
              // path the selector stands alone.
              performed.push_back(s + (p ? " " + *p : ""));
            }};
  }
};

}  // namespace

TEST(QtMenuBarTest, ItemsCarryTheirSelectorPathAndShortcutsAndReachTheTargetValidated) {
  QMenuBar bar;
  QmbTarget t;
  QtMenuBar::build(bar, ShellMenu::build("Vesk", std::nullopt), t.target());
  ASSERT_EQ(bar.actions().size(), 7);
  EXPECT_EQ(bar.actions()[0]->text(), "Vesk");

  auto* redo = QtMenuBar::find(bar, "redo:");
  ASSERT_TRUE(redo);
  EXPECT_EQ(redo->shortcut(), QKeySequence("Ctrl+Shift+Z"));
  auto* zoomIn = QtMenuBar::find(bar, "zoomIn:");
  // The list is compared in order. Both keys matter because on many keyboards plus is Shift with
  // the equals key.
  EXPECT_EQ(zoomIn->shortcuts(), (QList<QKeySequence>{QKeySequence("Ctrl++"), QKeySequence("Ctrl+=")}));
  auto* quit = QtMenuBar::find(bar, "terminate:");
  EXPECT_EQ(quit->shortcut(), QKeySequence("Ctrl+Q"));
  EXPECT_EQ(quit->toolTip(), "Quitting stops saving new sessions until Vesk starts again. Closing the window does not.");
  EXPECT_TRUE(qmbMenu(bar, "Vesk")->toolTipsVisible());

  // Several items share goToLocation:, so the path tells them apart.
  auto* wiki = QtMenuBar::find(bar, "goToLocation:", QStringLiteral("/wiki"));
  ASSERT_TRUE(wiki);
  EXPECT_EQ(wiki->shortcut(), QKeySequence("Ctrl+8"));
  auto* usage = QtMenuBar::find(bar, "goToLocation:", QStringLiteral("/activity/usage"));
  ASSERT_TRUE(usage);
  // A missing property would read as 0 here, so this also proves that the tag was set.
  EXPECT_EQ(usage->property(QtMenuBar::tagProperty).toInt(), 180);

  // Chosen items reach the target with selector and path; a refused one does not.
  wiki->trigger();
  // History has not been shown yet, so this refusal does not rest on the aboutToShow validation
  // checked further down.
  QtMenuBar::find(bar, "goBack:")->trigger();
  QtMenuBar::find(bar, "saveDiagnostics:")->trigger();
  EXPECT_EQ(t.performed, (std::vector<std::string>{"goToLocation: /wiki", "saveDiagnostics:"}));

  // About to show: validation; closed again: enabled, so shortcuts work.
  auto* history = qmbMenu(bar, "History");
  // Emitting the signal by hand runs its handlers without opening a popup.
  emit history->aboutToShow();
  EXPECT_FALSE(QtMenuBar::find(bar, "goBack:")->isEnabled());
  EXPECT_TRUE(QtMenuBar::find(bar, "goForward:")->isEnabled());
  emit history->aboutToHide();
  EXPECT_TRUE(QtMenuBar::find(bar, "goBack:")->isEnabled());
  emit qmbMenu(bar, "View")->aboutToShow();
  EXPECT_FALSE(zoomIn->isEnabled());
  EXPECT_TRUE(QtMenuBar::find(bar, "zoomOut:")->isEnabled());
}

TEST(QtMenuBarTest, UnavailableUpdatesLeaveADisabledItemThatStaysDisabled) {
  QMenuBar bar;
  QmbTarget t;
  QtMenuBar::build(bar, ShellMenu::build("Vesk", std::string("built from source")), t.target());
  auto* app = qmbMenu(bar, "Vesk");
  ASSERT_TRUE(app);
  const auto shown = qmbShown(*app);
  EXPECT_EQ(shown.at(2), "Updates unavailable \u2014 built from source");
  EXPECT_FALSE(shown.contains("Check for Updates Automatically"));
  emit app->aboutToShow();
  // This index counts hidden actions while the one into the shown list does not. Both mean the
  // same item only as long as no hidden action comes before it.
  EXPECT_FALSE(app->actions().at(2)->isEnabled());
  emit app->aboutToHide();
  // Closing a menu enables goBack: again in the test above; this item has to be left out of that.
  EXPECT_FALSE(app->actions().at(2)->isEnabled());
}

TEST(QtMenuBarTest, GoShowsWhatThePageSettingsAllow) {
  auto& visibility = GoMenuVisibility::shared();
  // The visibility object is shared, and the replacements below capture this test's locals by
  // reference, so the old functions are kept to be put back at the end.
  const auto savedEvery = visibility.showsEveryPage;
  const auto savedFeature = visibility.featureOn;
  bool every = false;
  bool atlas = true;
  visibility.showsEveryPage = [&] { return every; };
  // Only Atlas follows the flag; for every other feature the first comparison is already true.
  visibility.featureOn = [&](yorv::YorvFeature f) { return f != yorv::YorvFeature::atlas || atlas; };

  QMenuBar bar;
  QmbTarget t;
  QtMenuBar::build(bar, ShellMenu::build("Vesk", std::nullopt), t.target());
  auto* go = qmbMenu(bar, "Go");
  ASSERT_TRUE(go);
  EXPECT_EQ(qmbShown(*go),
            (QStringList{"Today", "Activity", "Search", "Sessions", "Threads", "Files", "Atlas", "Wiki", "Library"}));

  // The functions read these locals by reference, so changing them and emitting aboutToShow is
  // enough, with no second build.
  every = true;
  atlas = false;
  emit go->aboutToShow();
  const auto shown = qmbShown(*go);
  // Eight of the nine pages above remain without Atlas, then one separator and 14 further pages,
  // 23 in all. Library therefore moves from index 8 to 7, and the separator takes index 8.
  ASSERT_EQ(shown.size(), 8 + 1 + 14);
  EXPECT_FALSE(shown.contains("Atlas"));
  EXPECT_EQ(shown.at(7), "Library");
  EXPECT_EQ(shown.at(8), "---");
  EXPECT_EQ(shown.at(9), "Arc");
  EXPECT_EQ(shown.last(), "Work in flight");

  visibility.showsEveryPage = savedEvery;
  visibility.featureOn = savedFeature;
}

// A page turned on in Settings gets its Go shortcut at once: a hidden item
// answers no shortcut, and the pages setting refreshes Go without the menu
// being opened.
TEST(QtMenuBarTest, APageTurnedOnAnswersItsShortcutWithoutGoBeingOpened) {
  auto& visibility = GoMenuVisibility::shared();
  const auto savedFeature = visibility.featureOn;
  bool atlas = false;
  visibility.featureOn = [&](yorv::YorvFeature f) { return f != yorv::YorvFeature::atlas || atlas; };

  // Qt matches shortcuts against the active window, so this test needs a real window, shown and
  // active, before it sends keys.
  QMainWindow window;
  QmbTarget t;
  QtMenuBar::build(*window.menuBar(), ShellMenu::build("Vesk", std::nullopt), t.target());
  window.resize(400, 300);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  QTest::keyClick(&window, Qt::Key_7, Qt::ControlModifier);
  EXPECT_TRUE(t.performed.empty()) << "Atlas is off";
  atlas = true;
  QtMenuBar::refreshGo(*window.menuBar());
  QTest::keyClick(&window, Qt::Key_7, Qt::ControlModifier);
  EXPECT_EQ(t.performed, std::vector<std::string>{"goToLocation: /atlas"});
  atlas = false;
  QtMenuBar::refreshGo(*window.menuBar());
  QTest::keyClick(&window, Qt::Key_7, Qt::ControlModifier);
  // Still the one entry from the second press: hiding Atlas again silences its shortcut.
  EXPECT_EQ(t.performed.size(), 1u);

  visibility.featureOn = savedFeature;
}
