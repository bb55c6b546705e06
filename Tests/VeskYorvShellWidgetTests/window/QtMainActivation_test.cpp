#include "qt/QtMainActivation.hpp"
#include "qt/QtMainQueue.hpp"

#include "../../PlatformTests/support/ChildRun.hpp"

#include "queues/MainQueue.hpp"
#include "queues/MainTimer.hpp"
#include "integrations/scan/MCPConnectionScanScheduler.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <vector>

using namespace shell;

// A window of this application taking the focus makes it the active
// application: the armed scan scheduler hears it and asks for a background
// scan. Focus moving between its windows asks for nothing more.
TEST(QtMainActivationTest, BecomingTheActiveApplicationReachesTheScanScheduler) {
  // It needs a process in which no window had the focus yet: on the
  // offscreen platform nothing takes it away again once one did.
  if (!testsupport::isChildRun()) {
    const auto child = testsupport::runCurrentTestInChild({}, {});
    EXPECT_EQ(child.exitStatus, 0) << child.output;
    EXPECT_TRUE(child.ranOneTest()) << child.output;
    return;
  }
  MainQueue::install(std::make_shared<qt::QtMainQueue>(qApp));
  // The schedule's own timers stay still: only activation may ask for a scan.
  MainTimer::install(std::make_shared<ManualTimers>());
  qt::forwardActivation(*qApp);
  int heard = 0;
  const auto token = LocalNotifications::center().addObserver(MCPConnectionScanScheduler::applicationDidBecomeActive,
                                                              [&] { ++heard; });
  auto scans = std::make_shared<ManualExecutor>();
  std::vector<bool> ran;
  auto scheduler = MCPConnectionScanScheduler::make(scans, [&](bool manual) -> std::expected<void, std::string> {
    ran.push_back(manual);
    return {};
  });
  scheduler->statusArrived(true);

  // No window of this process has had the focus yet.
  ASSERT_NE(QGuiApplication::applicationState(), Qt::ApplicationActive);
  EXPECT_EQ(heard, 0);
  EXPECT_EQ(scans->pending(), 0u);

  QWidget window;
  window.resize(200, 120);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 5000));
  ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }, 5000));
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(scans->runPending(), 1u) << "no scan had finished yet, so activation asks for one";
  EXPECT_EQ(ran, std::vector<bool>{false});

  // Another window taking the focus leaves the application active: no second request.
  QWidget other;
  other.resize(200, 120);
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other, 5000));
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(scans->pending(), 0u);

  LocalNotifications::center().removeObserver(token);
  scheduler.reset();
  MainTimer::install(nullptr);
  MainQueue::install(nullptr);
}
