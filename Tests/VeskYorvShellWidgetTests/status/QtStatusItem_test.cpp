// The tray item offscreen: a menu plan rendered into a QMenu (titles in this
// system's words, disabled rows, checks, submenus, shortcuts, tooltips), a
// chosen row reaching the controller, and the menu left alone while open.
#include "qt/status/QtStatusItem.hpp"

#include "support/WidgetTestSupport.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>

using namespace shell;
using shell::qt::QtStatusItem;

namespace {

QAction* qsiAction(QMenu& menu, const QString& title) {
  for (auto* a : menu.actions())
    if (a->text() == title) return a;
  return nullptr;
}

QStringList qsiTitles(QMenu& menu) {
  QStringList out;
  for (auto* a : menu.actions()) out << (a->isSeparator() ? QStringLiteral("---") : a->text());
  return out;
}

StatusItemModel qsiFailed() {
  StatusItemModel m;
  m.glyph = YorvGlyph::failed;
  m.stateLine = "Your library stopped.";
  m.recovery = "Free up space on this computer.";
  m.canStart = true;
  m.lanes = {{"your library", "failed", std::nullopt, std::nullopt}};
  return m;
}

HealthReading qsiHealth() {
  HealthLane disk;
  disk.key = "disk";
  disk.status = HealthStatus::red;
  disk.label = "Disk space";
  disk.reason = "This computer is nearly full; run `df -h` to see where (details below)";
  disk.command = "df -h";
  HealthLane clear;
  clear.key = "backups";
  clear.status = HealthStatus::green;
  clear.label = "Backups";
  return HealthReading::report("One problem", {disk, clear});
}

}  // namespace

TEST(QtStatusItemTest, APlanIsRenderedAsATrayMenu) {
  const StatusMenuPlan::Sleep sleep{{KeepAwakeMode::never, true}, {true, "Keeping this computer awake"}};
  const auto entries = StatusMenuPlan::entries("Vesk", qsiFailed(), qsiHealth(), sleep, std::nullopt);
  QMenu menu;
  std::vector<StatusMenuCommand> chosen;
  QtStatusItem::render(menu, entries, [&](const StatusMenuCommand& c) { chosen.push_back(c); });

  const auto titles = qsiTitles(menu);
  ASSERT_GE(titles.size(), 8);
  EXPECT_EQ(titles.mid(0, 4), (QStringList{"Vesk", "Your library stopped.", "---", "Needs attention"}));
  EXPECT_TRUE(titles.contains("Free up space on this computer.")) << titles.join("|").toStdString();
  // Header, section and text lines are disabled items; the header's title bold.
  EXPECT_FALSE(menu.actions()[0]->isEnabled());
  EXPECT_TRUE(menu.actions()[0]->font().bold());
  EXPECT_FALSE(menu.actions()[1]->isEnabled());
  EXPECT_FALSE(qsiAction(menu, "Needs attention")->isEnabled());

  // A problem row: enabled for its submenu though it has no command; its
  // subtitle leads the tooltip; the status disc as icon.
  auto* disk = qsiAction(menu, "Disk space");
  ASSERT_TRUE(disk);
  EXPECT_TRUE(disk->isEnabled());
  ASSERT_TRUE(disk->menu());
  EXPECT_EQ(disk->toolTip(), "This computer is nearly full");
  EXPECT_FALSE(disk->icon().isNull());
  auto* copy = qsiAction(*disk->menu(), "Copy Command");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->toolTip(), "df -h");
  EXPECT_TRUE(qsiAction(*disk->menu(), "Show in Vesk"));
  copy->trigger();
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0], StatusMenuCommand::copy("df -h"));

  // The services submenu: clear checks disabled, Stop disabled (canStop is
  // false), no second Start; a stopped library is not called all clear.
  EXPECT_EQ(qsiAction(menu, "All clear"), nullptr);
  auto* services = qsiAction(menu, "Services");
  ASSERT_TRUE(services && services->menu());
  EXPECT_FALSE(qsiAction(*services->menu(), "Backups")->isEnabled());
  EXPECT_FALSE(qsiAction(*services->menu(), "Stop Vesk")->isEnabled());
  EXPECT_EQ(qsiAction(*services->menu(), "Start Vesk"), nullptr);
  EXPECT_TRUE(qsiAction(menu, "Start Vesk")->isEnabled());

  // Sleep: the state line as tooltip, the chosen mode checked.
  auto* sleepRow = qsiAction(menu, "Sleep");
  ASSERT_TRUE(sleepRow && sleepRow->menu());
  EXPECT_EQ(sleepRow->toolTip(), "Keeping this computer awake");
  EXPECT_TRUE(qsiAction(*sleepRow->menu(), "Never sleep")->isChecked());
  EXPECT_FALSE(qsiAction(*sleepRow->menu(), "Sleep normally")->isChecked());
  auto* screen = qsiAction(*sleepRow->menu(), "Keep screen on");
  EXPECT_TRUE(screen->isChecked());
  EXPECT_TRUE(screen->toolTip().startsWith("While this computer is kept awake"));
  qsiAction(*sleepRow->menu(), "Sleep normally")->trigger();
  EXPECT_EQ(chosen.back(), StatusMenuCommand::sleep(KeepAwakeMode::normal));

  // Shortcuts and the Quit tooltip, shown.
  EXPECT_EQ(qsiAction(menu, "Open Vesk")->shortcut(), QKeySequence("Ctrl+O"));
  EXPECT_EQ(qsiAction(menu, "Settings\u2026")->shortcut(), QKeySequence("Ctrl+,"));
  auto* quit = qsiAction(menu, "Quit Vesk");
  EXPECT_EQ(quit->shortcut(), QKeySequence("Ctrl+Q"));
  EXPECT_EQ(quit->toolTip(), "Quitting stops saving new sessions until Vesk starts again. Closing the window does not.");
  EXPECT_TRUE(services->menu()->toolTipsVisible());

  menu.popup(QPoint(10, 10));
  EXPECT_FALSE(widgettest::keepGrab(menu, "status-menu").isEmpty());
  menu.hide();
}

// A ready library whose keyring keeps Claude Code's credential locked: the
// tray says so in its header and in one row under "Needs attention", whose
// submenu says what to do and opens Integrations.
TEST(QtStatusItemTest, ALockedKeyringIsOneRowOfTheTray) {
  StatusItemModel ready;
  ready.glyph = YorvGlyph::ready;
  ready.stateLine = "Ready \u2014 saving new sessions";
  ready.canStop = true;
  ready.lanes = {{"your library", "running", std::nullopt, std::nullopt},
                 {"search", "running", std::nullopt, std::nullopt}};
  ready.lockedCredentials = {"claude-code"};
  HealthLane clear;
  clear.key = "backups";
  clear.status = HealthStatus::green;
  clear.label = "Backups";
  const auto entries =
      StatusMenuPlan::entries("Ombrel Viraro", ready, HealthReading::report("All good", {clear}), std::nullopt,
                              std::nullopt);
  QMenu menu;
  std::vector<StatusMenuCommand> chosen;
  QtStatusItem::render(menu, entries, [&](const StatusMenuCommand& c) { chosen.push_back(c); });
  const auto titles = qsiTitles(menu);
  EXPECT_EQ(titles.mid(0, 5),
            (QStringList{"Ombrel Viraro", "Your keyring is locked", "---", "Needs attention", "Keyring locked"}))
      << titles.join("|").toStdString();
  EXPECT_EQ(titles.count("Keyring locked"), 1);
  EXPECT_FALSE(titles.contains("All good"));
  auto* locked = qsiAction(menu, "Keyring locked");
  ASSERT_TRUE(locked && locked->menu());
  EXPECT_TRUE(locked->toolTip().startsWith("Ombrel Viraro can't read Claude Code's credential"))
      << locked->toolTip().toStdString();
  auto* open = qsiAction(*locked->menu(), "Open Integrations\u2026");
  ASSERT_TRUE(open);
  open->trigger();
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0], StatusMenuCommand::of(StatusMenuCommand::Kind::integrations));

  menu.popup(QPoint(10, 10));
  EXPECT_FALSE(widgettest::keepGrab(menu, "status-menu-keyring-locked").isEmpty());
  locked->menu()->popup(QPoint(300, 60));
  EXPECT_FALSE(widgettest::keepGrab(*locked->menu(), "status-menu-keyring-locked-row").isEmpty());
  locked->menu()->hide();
  menu.hide();
}

TEST(QtStatusItemTest, TheTrayFollowsTheControllerAndAnOpenMenuWaits) {
  QtStatusItem tray;
  std::vector<std::string> calls;
  YorvStatusItemController::Actions actions;
  actions.open = [&] { calls.push_back("open"); };
  YorvStatusItemController::Environment env;
  env.port = &tray;
  env.now = [] { return 0.0; };
  auto controller = YorvStatusItemController::make("Vesk", actions, std::nullopt, env);
  tray.attach(controller);

  // Offscreen there is no tray host; the item and its menu exist all the same.
  EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  EXPECT_FALSE(tray.icon().isNull());
  EXPECT_EQ(tray.tray().toolTip(), "Vesk: Checking status\u2026");
  EXPECT_EQ(qsiTitles(tray.menu()).at(1), "Checking status\u2026");
  ASSERT_TRUE(tray.tray().contextMenu() == &tray.menu());

  tray.menu().popup(QPoint(5, 5));
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->menuOpen(); }, 5000));
  controller->model = qsiFailed();
  controller->redraw();
  EXPECT_EQ(qsiTitles(tray.menu()).at(1), "Checking status\u2026");
  EXPECT_EQ(tray.tray().toolTip(), "Vesk: Your library stopped. Free up space on this computer.");
  tray.menu().hide();
  ASSERT_TRUE(QTest::qWaitFor([&] { return qsiTitles(tray.menu()).at(1) == "Your library stopped."; }, 5000));

  qsiAction(tray.menu(), "Open Vesk")->trigger();
  EXPECT_EQ(calls, std::vector<std::string>{"open"});
}

// The status rows are inert, yet their discs keep their colour; the sleep
// modes are one exclusive choice: choosing one leaves it the only tick.
TEST(QtStatusItemTest, InertRowsKeepTheirColourAndTheSleepModesTickOnce) {
  for (auto status : {HealthStatus::green, HealthStatus::red, HealthStatus::yellow}) {
    const QIcon disc = QtStatusItem::circle(status);
    const QImage normal = disc.pixmap(QSize(14, 14), QIcon::Normal).toImage();
    const QImage inert = disc.pixmap(QSize(14, 14), QIcon::Disabled).toImage();
    EXPECT_EQ(inert.pixelColor(7, 7), normal.pixelColor(7, 7));
    EXPECT_GT(normal.pixelColor(7, 7).saturation(), 100);
  }

  StatusItemModel ready;
  ready.glyph = YorvGlyph::ready;
  ready.stateLine = "Ready";
  ready.canStop = true;
  ready.lanes = {{"search", "running", std::string("fine"), std::nullopt}};
  const StatusMenuPlan::Sleep sleep{{KeepAwakeMode::normal, true}, {false, "Sleeping normally"}};
  const auto entries =
      StatusMenuPlan::entries("Vesk", ready, HealthReading::report("All good", {}), sleep, std::nullopt);
  QMenu menu;
  QtStatusItem::render(menu, entries, [](const StatusMenuCommand&) {});
  auto* services = qsiAction(menu, "All clear");
  ASSERT_TRUE(services && services->menu());
  auto* lane = qsiAction(*services->menu(), "Search \u2014 running");
  ASSERT_TRUE(lane);
  EXPECT_FALSE(lane->isEnabled());
  EXPECT_EQ(lane->icon().pixmap(QSize(14, 14), QIcon::Disabled).toImage().pixelColor(7, 7),
            lane->icon().pixmap(QSize(14, 14), QIcon::Normal).toImage().pixelColor(7, 7));

  auto* sleepRow = qsiAction(menu, "Sleep");
  ASSERT_TRUE(sleepRow && sleepRow->menu());
  auto ticked = [&] {
    QStringList out;
    for (auto* a : sleepRow->menu()->actions())
      if (a->isChecked()) out << a->text();
    return out;
  };
  EXPECT_EQ(ticked(), (QStringList{"Sleep normally", "Keep screen on"}));
  // Keep screen on is a switch of its own: it shows what is saved and can be
  // flipped whatever the mode.
  auto* screen = qsiAction(*sleepRow->menu(), "Keep screen on");
  EXPECT_TRUE(screen->isEnabled());
  EXPECT_TRUE(screen->isChecked());
  qsiAction(*sleepRow->menu(), "Never sleep")->trigger();
  EXPECT_EQ(ticked(), (QStringList{"Never sleep", "Keep screen on"}));
  sleepRow->menu()->popup(QPoint(10, 10));
  EXPECT_FALSE(widgettest::keepGrab(*sleepRow->menu(), "status-menu-sleep").isEmpty());
  sleepRow->menu()->hide();
}

// The tray at start: the library on its way up, the web process not yet
// heard from. The menu lists the lanes as they are and flags nothing.
TEST(QtStatusItemTest, AtStartTheMenuClaimsNothingBeforeTheFirstReading) {
  StatusItemModel starting;
  starting.glyph = YorvGlyph::working;
  starting.stateLine = "Starting\u2026";
  starting.canStop = true;
  starting.lanes = {{"your library", "ready", std::nullopt, std::nullopt},
                    {"search", "running", std::nullopt, std::nullopt},
                    {"background updates", "starting", std::nullopt, std::nullopt}};
  const auto entries = StatusMenuPlan::entries("Vesk", starting, HealthReading::checking(), std::nullopt, std::nullopt);
  QMenu menu;
  QtStatusItem::render(menu, entries, [](const StatusMenuCommand&) {});
  const auto titles = qsiTitles(menu);
  EXPECT_FALSE(titles.contains("Needs attention")) << titles.join("|").toStdString();
  EXPECT_FALSE(titles.contains("All clear")) << titles.join("|").toStdString();
  EXPECT_EQ(titles.mid(0, 6), (QStringList{"Vesk", "Starting\u2026", "---", "Your library \u2014 ready",
                                           "Search \u2014 running", "Background updates \u2014 starting"}));
  menu.popup(QPoint(10, 10));
  EXPECT_FALSE(widgettest::keepGrab(menu, "status-menu-at-start").isEmpty());
  menu.hide();
}
