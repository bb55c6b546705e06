#include "Dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using platform::SerialQueue;

namespace {

// Waits up to two seconds for `done`.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(SerialQueueTest, RunsItemsOneAtATimeInTheirOrderOnItsOwnThread) {
  SerialQueue q("test.order");
  std::vector<int> seen;  // touched only on the queue
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> askers;
  for (int i = 0; i < 50; ++i)
    q.async([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      seen.push_back(i);
      running.fetch_sub(1);
    });
  for (int t = 0; t < 4; ++t)
    askers.emplace_back([&] { q.sync([&] { if (running.fetch_add(1) != 0) overlapped = true; running.fetch_sub(1); }); });
  for (auto& t : askers) t.join();
  auto count = q.syncResult([&] { return seen.size(); });
  EXPECT_EQ(count, 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(q.syncResult([&] { return q.isCurrent(); }));
  EXPECT_FALSE(q.isCurrent());
}

TEST(SerialQueueTest, TimersFireOnTheQueueAndStopOnceCancelled) {
  SerialQueue q("test.timers");
  std::atomic<int> once{0}, repeated{0};
  std::atomic<bool> offQueue{false};
  auto oneShot = q.after(0.02, [&] {
    if (!q.isCurrent()) offQueue = true;
    ++once;
  });
  auto repeating = q.every(0.01, 0.01, [&] { ++repeated; });
  ASSERT_TRUE(eventually([&] { return once == 1 && repeated >= 3; }));
  // Cancelled on the queue, as the runtime does: no firing after that.
  q.sync([&] { repeating->cancel(); });
  const int at = repeated;
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(repeated, at);
  EXPECT_EQ(once, 1);
  EXPECT_FALSE(offQueue);

  auto never = q.after(0.05, [&] { ++once; });
  q.sync([&] { never->cancel(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(once, 1);
}

// What the kernel says a thread is waiting in: /proc's syscall line, its
// number and arguments ("running" while it runs).
std::vector<std::string> waitingIn(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// An idle queue whose timer is a minute away sleeps in one wait with no end
// of its own (the timer's descriptor carries the due time, on the clock
// that counts time suspended), not in slices that wake it every few
// seconds; an item still wakes it at once, and a nearer timer fires.
TEST(SerialQueueTest, AnIdleQueueSleepsUntilItsTimerWithoutWakingBefore) {
#ifndef SYS_poll
  GTEST_SKIP() << "the wait is read as poll's arguments, which this architecture names otherwise";
#else
  SerialQueue q("test.rest");
  const pid_t tid = q.syncResult([] { return static_cast<pid_t>(::syscall(SYS_gettid)); });
  std::atomic<int> fired{0};
  auto far = q.after(60, [&] { ++fired; });
  std::vector<std::string> words;
  ASSERT_TRUE(eventually([&] {
    words = waitingIn(tid);
    return !words.empty() && words[0] == std::to_string(SYS_poll);
  })) << (words.empty() ? "" : words[0]);
  // poll(fds, nfds, timeout): the third argument, -1 (as an int), is no end.
  ASSERT_GE(words.size(), 4u);
  EXPECT_TRUE(words[3] == "0xffffffff" || words[3] == "0xffffffffffffffff") << words[3];
  EXPECT_EQ(q.syncResult([] { return 7; }), 7);
  auto near = q.after(0.02, [&] { ++fired; });
  ASSERT_TRUE(eventually([&] { return fired == 1; }));
  q.sync([&] { far->cancel(); });
#endif
}

TEST(SerialQueueTest, ATimerHoldsItsOwnerWeakly) {
  SerialQueue q("test.weak");
  struct Owner {
    std::atomic<int> ticks{0};
  };
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> weak = owner;
  auto timer = q.every(0.01, 0.01, SerialQueue::weakly<Owner>(owner, [](Owner& o) { ++o.ticks; }));
  ASSERT_TRUE(eventually([&] { return owner->ticks >= 2; }));
  q.sync([&] { owner.reset(); });
  EXPECT_TRUE(weak.expired()) << "the timer kept its owner alive";
  q.sync([&] { timer->cancel(); });
}

TEST(SerialQueueTest, ASyncAfterShutDownReturnsAndAQueuedSyncIsReleased) {
  auto q = std::make_unique<SerialQueue>("test.shutdown");
  std::atomic<bool> gate{false};
  q->async([&] {
    while (!gate) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::atomic<bool> ran{false}, returned{false};
  std::thread waiter([&] {
    q->sync([&] { ran = true; });
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  q->shutDown();
  ASSERT_TRUE(eventually([&] { return returned.load(); })) << "a dropped item left its waiter hanging";
  EXPECT_FALSE(ran);
  gate = true;
  waiter.join();
  q.reset();
}

TEST(SerialQueueDeathTest, ASyncFromTheQueueItselfEndsTheProcessNamingTheQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SerialQueue q("test.self-sync");
        q.sync([&] { q.sync([] {}); });
      },
      "serial queue \"test.self-sync\" was made from that queue itself");
}

}  // namespace
