// The main window as it is read: its menu bar follows the desktop's theme
// (light or dark) and the find bar on the window's dark content has light
// text, each grabbed and checked for a contrast of at least 4.5 : 1, the
// grabs kept.
#include "qt/window/MainWindow.hpp"

#include "qt/menu/QtMenuBar.hpp"
#include "qt/window/FindBar.hpp"
#include "qt/window/WindowPlaces.hpp"
#include "support/WidgetTestSupport.hpp"

#include "menu/ShellMenu.hpp"


#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPalette>
#include <QScreen>
#include <QSettings>
#include <QTest>

namespace {

using shell::qt::MainWindow;
using widgettest::keepGrab;
using widgettest::textContrast;

QPalette mwlDarkDesktop() {
  QPalette p;
  for (auto [role, colour] : std::initializer_list<std::pair<QPalette::ColorRole, QColor>>{
           {QPalette::Window, QColor(40, 40, 44)},
           {QPalette::WindowText, QColor(235, 235, 235)},
           {QPalette::Base, QColor(30, 30, 33)},
           {QPalette::Text, QColor(235, 235, 235)},
           {QPalette::Button, QColor(50, 50, 55)},
           {QPalette::ButtonText, QColor(235, 235, 235)},
           {QPalette::Highlight, QColor(60, 110, 200)},
           {QPalette::HighlightedText, Qt::white}})
    p.setColor(role, colour);
  return p;
}

}  // namespace

TEST(MainWindowLookTest, TheMenuBarAndTheFindBarReadOnLightAndDarkDesktops) {
  const QPalette desktop = QApplication::palette();
  struct Theme {
    const char* name;
    QPalette palette;
  };
  for (const auto& theme : {Theme{"light", desktop}, Theme{"dark", mwlDarkDesktop()}}) {
    SCOPED_TRACE(theme.name);
    QApplication::setPalette(theme.palette);
    MainWindow window(new QWidget);
    shell::qt::QtMenuBar::build(*window.menuBar(), shell::ShellMenu::build("Vesk", std::nullopt), {});
    window.resize(900, 500);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.showFindBar();
    window.findBar()->field()->setText(QStringLiteral("needle"));
    QApplication::processEvents();

    const QString bar = keepGrab(*window.menuBar(), QStringLiteral("main-window-menu-bar-") + theme.name);
    ASSERT_FALSE(bar.isEmpty());
    EXPECT_GE(textContrast(window.menuBar()->grab().toImage()), 4.5);
    ASSERT_FALSE(keepGrab(*window.findBar(), QStringLiteral("main-window-find-bar-") + theme.name).isEmpty());
    EXPECT_GE(textContrast(window.findBar()->grab().toImage()), 4.5);
    // The find field's own text against the field.
    const QPalette field = window.findBar()->field()->palette();
    EXPECT_GE(widgettest::contrastRatio(field.color(QPalette::Text), field.color(QPalette::Base)), 4.5);
    EXPECT_GE(widgettest::contrastRatio(window.findBar()->palette().color(QPalette::WindowText),
                                        window.findBar()->palette().color(QPalette::Window)),
              4.5);
  }
  QApplication::setPalette(desktop);
}

// The window opens inside the screen's free area whatever its size and
// scale (a 1000-pixel screen at 1.25 is 800 pixels tall to the window, less
// than the window's own height), with room left for its title bar; a place
// saved on a larger screen is fitted in too. The test's screen is smaller
// than the window's own size, as such a screen is.
TEST(MainWindowLookTest, TheWindowOpensInsideTheScreensFreeArea) {
  auto store = shell::qt::windowPlaces();
  const QString key = QString::fromLatin1(MainWindow::geometryKey);
  const QVariant kept = store.value(key);
  store.remove(key);
  store.sync();
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  ASSERT_LT(area.height(), MainWindow::contentHeight + MainWindow::titleBarAllowance) << "a screen smaller than the window";
  auto fits = [&](const MainWindow& window) {
    const QRect frame(window.pos(), QSize(window.width(), window.height() + MainWindow::titleBarAllowance));
    return area.contains(frame);
  };
  {
    MainWindow window(new QLabel(QStringLiteral("The library's page")));
    EXPECT_TRUE(fits(window)) << window.width() << "x" << window.height() << " at " << window.x() << "," << window.y()
                              << " in " << area.width() << "x" << area.height();
    EXPECT_LE(window.height() + MainWindow::titleBarAllowance, area.height());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_FALSE(keepGrab(window, QStringLiteral("main-window-fitted")).isEmpty());
    // Saved far larger than this screen, as on another one.
    window.resize(area.width() * 2, area.height() * 2);
    window.move(area.width(), area.height());
    store.setValue(key, window.saveGeometry());
    store.sync();
  }
  {
    MainWindow window(new QWidget);
    EXPECT_TRUE(fits(window)) << window.width() << "x" << window.height() << " at " << window.x() << "," << window.y();
  }
  if (kept.isValid()) store.setValue(key, kept);
  else store.remove(key);
}
