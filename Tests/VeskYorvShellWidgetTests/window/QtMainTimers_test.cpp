#include "qt/QtMainQueue.hpp"
#include "qt/QtMainTimers.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <functional>
#include <thread>
#include <vector>

using namespace shell;

TEST(QtMainTimersTest, TimersRunOnTheEventLoopOnceRepeatedlyAndNotAfterCancel) {
  MainQueue::install(std::make_shared<qt::QtMainQueue>(qApp));
  MainTimer::install(std::make_shared<qt::QtMainTimers>(qApp));
  std::vector<std::string> fired;
  int repeats = 0;
  MainTimer chained;
  MainTimer once = MainTimer::once(0.02, [&] {
    fired.push_back("once");
    chained = MainTimer::once(0.01, [&] { fired.push_back("chained"); });
  });
  MainTimer cancelled = MainTimer::once(0.01, [&] { fired.push_back("cancelled"); });
  MainTimer every = MainTimer::repeating(0.01, [&] { ++repeats; });
  cancelled.cancel();
  bool posted = false;
  MainQueue::post([&] { posted = true; });
  EXPECT_FALSE(posted);  // only the event loop runs it

  EXPECT_TRUE(QTest::qWaitFor([&] { return fired.size() == 2 && repeats >= 3; }, 5000));
  EXPECT_TRUE(posted);
  every.cancel();
  const int stoppedAt = repeats;
  QTest::qWait(100);
  EXPECT_EQ(repeats, stoppedAt);
  EXPECT_EQ(fired, (std::vector<std::string>{"once", "chained"}));
  MainTimer::install(nullptr);
  MainQueue::install(nullptr);
}

// The window's poll arms its next one-shot from the task of the last: the
// one QTimer serves every tick, none is made and left for a deferred delete.
TEST(QtMainTimersTest, AOneShotArmedFromTheTaskOfTheLastRunsOnTheSameTimer) {
  QObject context;
  MainTimer::install(std::make_shared<qt::QtMainTimers>(&context));
  std::vector<qsizetype> timersSeen;
  MainTimer next;
  std::function<void()> tick = [&] {
    if (timersSeen.size() < 5) next = MainTimer::once(0.005, tick);
    timersSeen.push_back(context.findChildren<QTimer*>().size());
  };
  next = MainTimer::once(0.005, tick);
  EXPECT_TRUE(QTest::qWaitFor([&] { return timersSeen.size() == 6; }, 5000));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(timersSeen, std::vector<qsizetype>(6, 1));
  EXPECT_EQ(context.findChildren<QTimer*>().size(), 1);

  // A timer cancelled before it fires is the next one's too, and never runs.
  bool ranCancelled = false, ranNext = false;
  MainTimer cancelled = MainTimer::once(0.005, [&] { ranCancelled = true; });
  cancelled.cancel();
  MainTimer after = MainTimer::once(0.005, [&] { ranNext = true; });
  EXPECT_TRUE(QTest::qWaitFor([&] { return ranNext; }, 5000));
  QTest::qWait(30);
  EXPECT_FALSE(ranCancelled);
  EXPECT_EQ(context.findChildren<QTimer*>().size(), 1);
  MainTimer::install(nullptr);
}

// A timer armed on a context that is then destroyed (the application object
// at exit) is cancelled later without touching the gone QTimer; the tests'
// sanitized build stops on any use of the freed timer or a second delete.
TEST(QtMainTimersTest, ATimerCancelledAfterItsContextIsGoneIsForgotten) {
  auto* context = new QObject;
  auto timers = std::make_shared<qt::QtMainTimers>(context);
  MainTimer::install(timers);
  MainTimer every = MainTimer::repeating(60, [] {});
  MainTimer once = MainTimer::once(60, [] {});
  delete context;
  every.cancel();
  once.cancel();
  MainTimer::install(nullptr);
  timers.reset();  // deletes nothing twice
}

// A worker that finishes while the process exits posts to the main queue after
// the application object is gone: the task is dropped, and nothing reaches the
// freed object (the sanitized build stops on any use of it). Before that, a
// post from a worker thread runs on the event loop.
TEST(QtMainTimersTest, APostAfterTheQueuesContextIsGoneIsDropped) {
  auto* context = new QObject;
  MainQueue::install(std::make_shared<qt::QtMainQueue>(context));
  bool ranBefore = false;
  std::thread([&] { MainQueue::post([&] { ranBefore = true; }); }).join();
  EXPECT_TRUE(QTest::qWaitFor([&] { return ranBefore; }, 5000));

  delete context;
  bool ranAfter = false;
  std::thread([&] { MainQueue::post([&] { ranAfter = true; }); }).join();
  QCoreApplication::processEvents();
  EXPECT_FALSE(ranAfter);
  MainQueue::install(nullptr);
}
