#include "clock/ShellClock.hpp"
#include "queues/MainQueue.hpp"
#include "queues/MainTimer.hpp"
#include "queues/SerialQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace shell;

TEST(MainQueueTest, ManualExecutorRunsPostedTasksInOrderIncludingTasksTheyPost) {
  auto manual = std::make_shared<ManualExecutor>();
  MainQueue::install(manual);
  std::vector<int> ran;
  // The first task posts 3 while it runs, so 3 lands behind 2, which was already waiting.
  MainQueue::post([&] {
    ran.push_back(1);
    MainQueue::post([&] { ran.push_back(3); });
  });
  MainQueue::post([] { throw std::runtime_error("a failing task"); });
  MainQueue::post([&] { ran.push_back(2); });
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(manual->pending(), 3u);
  // Three tasks were waiting and one joined during the run. The one that throws is counted too,
  // and does not stop those after it.
  EXPECT_EQ(manual->runPending(), 4u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(manual->pending(), 0u);
  MainQueue::install(nullptr);
}

TEST(SerialQueueTest, RunsTasksOneAtATimeInOrderOnOneThreadAndSurvivesAThrow) {
  SerialQueue queue("test");
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  // Neither this nor the vector is atomic: the tasks may share them because they run one at a
  // time, and the test reads them after drain.
  std::thread::id first;
  std::atomic<bool> sameThread{true};
  for (int i = 0; i < 50; ++i) {
    // Goes in between tasks 9 and 10 and adds no entry, so 50 entries in order show that the throw
    // cost no other task.
    if (i == 10) queue.post([] { throw std::runtime_error("a failing task"); });
    queue.post([&, i] {
      // fetch_add gives the count before the addition, so anything but 0 means that another task
      // is still inside.
      if (inside.fetch_add(1) != 0) overlapped = true;
      if (i == 0)
        first = std::this_thread::get_id();
      else if (std::this_thread::get_id() != first)
        sameThread = false;
      order.push_back(i);
      inside.fetch_sub(1);
    });
  }
  queue.drain();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(sameThread);
  EXPECT_NE(first, std::this_thread::get_id());
}

// Leaving the inner scope destroys the queue, and all 20 tasks must have run by then, without a
// drain.
TEST(SerialQueueTest, DestructionRunsWhatIsAlreadyQueued) {
  std::atomic<int> ran{0};
  {
    SerialQueue queue("closing");
    for (int i = 0; i < 20; ++i) queue.post([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 20);
}

// A callback queued on the queue may hold the queue itself (a transport that
// sends again from its answer): when the owner lets go first, the task ends
// up dropping the last reference on the queue's own thread.
TEST(SerialQueueTest, ATaskHoldingTheLastOwnerEndsTheQueueWithoutWaitingForItself) {
  std::promise<void> release;
  std::promise<void> ended;
  std::atomic<int> ran{0};
  {
    auto queue = std::make_shared<SerialQueue>("self-owned");
    // Holds the queue's thread until release is set, so the local owner is gone while the two
    // tasks after this one still wait. The future is shared so that the task holding it can be
    // copied.
    queue->post([go = release.get_future().share()] { go.wait(); });
    // Once the scope ends, this capture is the last owner, so the queue is destroyed on its own
    // thread when the task is dropped. The task after it must still run.
    queue->post([held = queue, &ran] { ++ran; });
    queue->post([&] {
      ++ran;
      ended.set_value();
    });
  }
  release.set_value();
  // A hang guard only: the old queue aborted the process here.
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(ran.load(), 2);
}

TEST(SerialQueueTest, ItsThreadCarriesTheLabelsLastPartAsTheKernelShowsIt) {
  // What a thread listing (/proc, top -H, a debugger) shows: 15 bytes at most.
  const struct {
    const char* label;
    // The part after the last dot, cut to 15 bytes: "agent-credentials" has 17 and loses its last
    // two, while "background item" has exactly 15 and stays whole.
    const char* shown;
  } rows[] = {
      {"net.ombrel.vesk.yorv.page-actions", "page-actions"},
      {"background item", "background item"},
      {"net.ombrel.vesk.yorv.agent-credentials", "agent-credentia"},
      {"health", "health"},
  };
  for (const auto& r : rows) {
    SerialQueue queue(r.label);
    std::promise<std::string> comm;
    queue.post([&] {
      // This path names the thread that opens it, so it has to be read inside a task.
      std::ifstream in("/proc/thread-self/comm");
      std::string line;
      std::getline(in, line);
      comm.set_value(line);
    });
    EXPECT_EQ(comm.get_future().get(), r.shown) << r.label;
  }
}

TEST(ShellClockTest, ClocksAndSleepCanBeReplacedAndRestored) {
  double fake = 100;
  ShellClock::setUptime([&] { return fake; });
  ShellClock::setNow([] { return 1700000000.5; });
  // Sleeping moves the false clock instead of waiting: 100 plus 2.5 gives the 102.5 expected
  // below.
  ShellClock::setSleep([&](double s) { fake += s; });
  ShellClock::sleep(2.5);
  EXPECT_EQ(ShellClock::uptime(), 102.5);
  EXPECT_EQ(ShellClock::now(), 1700000000.5);

  // An empty function brings the real clock back.
  ShellClock::setUptime({});
  ShellClock::setNow({});
  ShellClock::setSleep({});
  EXPECT_GT(ShellClock::now(), 1700000000.0);
  const double before = ShellClock::uptime();
  ShellClock::sleep(0.01);
  EXPECT_GE(ShellClock::uptime() - before, 0.009);
}

TEST(MainTimerTest, ManualTimersFireByUptimeOnceRepeatAndStopWhenCancelledOrDropped) {
  double now = 100;
  ShellClock::setUptime([&] { return now; });
  auto timers = std::make_shared<ManualTimers>();
  MainTimer::install(timers);
  std::vector<std::string> fired;
  MainTimer once = MainTimer::once(5, [&] { fired.push_back("once"); });
  MainTimer every = MainTimer::repeating(2, [&] { fired.push_back("every"); });
  std::optional<MainTimer> dropped = MainTimer::once(1, [&] { fired.push_back("dropped"); });
  MainTimer cancelled = MainTimer::once(1, [&] { fired.push_back("cancelled"); });
  EXPECT_EQ(timers->armed(), 4u);
  // The earliest of the four: 100 plus 1, from the two that are then dropped and cancelled. At
  // 101.5 both would have been due, so firing nothing shows that they are gone.
  EXPECT_EQ(timers->nextDue(), 101);

  dropped.reset();
  cancelled.cancel();
  now = 101.5;
  EXPECT_EQ(timers->fireDue(), 0u);
  now = 102;
  EXPECT_EQ(timers->fireDue(), 1u);
  EXPECT_EQ(fired, (std::vector<std::string>{"every"}));
  // Late by more than an interval, a repeating timer still fires once per call.
  now = 107;
  // Both are due by 107, the repeating one first and the single one since 105, and they fire in
  // that order.
  EXPECT_EQ(timers->fireDue(), 2u);
  EXPECT_EQ(fired, (std::vector<std::string>{"every", "every", "once"}));
  EXPECT_EQ(timers->armed(), 1u);
  once.cancel();  // already fired: harmless
  every.cancel();
  now = 200;
  EXPECT_EQ(timers->fireDue(), 0u);
  EXPECT_EQ(timers->armed(), 0u);

  // A task may arm the next timer; one already due then fires in the same call.
  MainTimer chained;
  MainTimer first = MainTimer::once(0, [&] {
    fired.push_back("first");
    chained = MainTimer::once(0, [&] { fired.push_back("chained"); });
  });
  EXPECT_EQ(timers->fireDue(), 2u);
  EXPECT_EQ(fired.back(), "chained");

  // Moving a handle moves the ownership, not the timer.
  MainTimer moved = MainTimer::once(1, [&] { fired.push_back("moved"); });
  MainTimer target = std::move(moved);
  moved.cancel();
  now = 201;
  EXPECT_EQ(timers->fireDue(), 1u);
  EXPECT_EQ(fired.back(), "moved");

  // The clock's function refers to the local time above, so it must be taken out before the test
  // returns.
  MainTimer::install(nullptr);
  ShellClock::setUptime({});
}
