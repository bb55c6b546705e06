// The window's background-item reading: taken on its own queue, kept for
// every use until the next, one at a time, and nothing let through before
// the first.
#include "registration/AgentStatusReading.hpp"

#include "queues/MainQueue.hpp"
#include "queues/SerialQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <chrono>
#include <thread>

using namespace shell;

namespace {

// Puts a hand-driven executor in place of the main queue, so callbacks run only when a test pumps
// them. TearDown installs a fresh one, which keeps callbacks left in the old queue, and the test
// locals they refer to, from being run by a later test.
struct ReadingBench : ::testing::Test {
  std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
  void SetUp() override { MainQueue::install(main); }
  void TearDown() override { MainQueue::install(std::make_shared<ManualExecutor>()); }
  // Runs the main queue until `done` holds; a guard, not a measure.
  template <class F>
  bool mainUntil(F done) {
    // At most 2000 rounds of 5 ms, so about ten seconds before giving up. The second check of done
    // skips the sleep when the work just run was enough, and the final call makes a timeout come
    // back as false.
    for (int i = 0; i < 2000 && !done(); ++i) {
      main->runPending();
      if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
};

// The hold flag keeps the worker inside its first read, so the second renew surely arrives while
// that read is under way.
TEST_F(ReadingBench, AReadingIsTakenOffTheMainThreadKeptAndTakenOneAtATime) {
  const auto mainThread = std::this_thread::get_id();
  std::atomic<int> reads = 0;
  std::atomic<bool> offMain = true;
  std::atomic<bool> hold = true;
  auto reading = AgentStatusReading::make(
      [&] {
        // Once false it stays false, so a single read on the main thread is remembered through all
        // later ones.
        offMain = offMain && std::this_thread::get_id() != mainThread;
        while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++reads;
        return AgentStatus{1, true};
      },
      std::make_shared<SerialQueue>("reading test"));
  HelperClient client(reading->source(), HelperClient::Target{});
  EXPECT_FALSE(reading->hasReading());
  EXPECT_EQ(reading->item(), yorv::YorvBackgroundItem::unknown);
  EXPECT_FALSE(client.transport(yorv::YorvRequest(yorv::YorvOp::status), 1)) << "nothing goes through before a reading";

  int first = 0, second = 0;
  reading->renew([&] { ++first; });
  reading->renew([&] { ++second; });  // the same reading, under way
  // Released only after both renews. Earlier, the first read could finish before the second call,
  // which would then start a read of its own.
  hold = false;
  ASSERT_TRUE(mainUntil([&] { return first == 1 && second == 1; }));
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(offMain);
  EXPECT_EQ(reading->item(), yorv::YorvBackgroundItem::on);
  EXPECT_EQ(reading->last().raw, 1);
  EXPECT_EQ(reads, 1) << "using the reading reads nothing";

  // With no read under way, renew starts a new one. The callbacks of the first round were used up,
  // which is why second stays at 1.
  reading->renew([&] { ++first; });
  ASSERT_TRUE(mainUntil([&] { return first == 2; }));
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(second, 1);
}

// The third argument of make can supply an answer that needs no read. The worker is also driven by
// hand here, so its count of run tasks shows whether anything was handed to it.
TEST_F(ReadingBench, ASettledAnswerIsKeptWithoutWakingTheWorkerAndDoneStillComesOnTheMainQueue) {
  auto worker = std::make_shared<ManualExecutor>();
  std::atomic<int> reads = 0;
  std::optional<AgentStatus> settled = AgentStatus{3, false};
  auto reading = AgentStatusReading::make(
      [&] {
        ++reads;
        return AgentStatus{1, true};
      },
      worker, [&] { return settled; });

  int done = 0;
  reading->renew([&] { ++done; });
  reading->renew([&] { ++done; });  // waits for the same reading
  EXPECT_EQ(done, 0) << "done never runs inside renew";
  EXPECT_EQ(worker->runPending(), 0u) << "nothing was handed to the worker";
  // One pass over the main queue delivers both callbacks, and the settled value is kept whole,
  // including that the manager did not answer.
  main->runPending();
  EXPECT_EQ(done, 2);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(reading->last().raw, 3);
  EXPECT_FALSE(reading->last().managerAnswered);

  // Once only asking tells, the worker reads again.
  settled.reset();
  reading->renew([&] { ++done; });
  // Exactly one task reaches the worker, and its result is delivered only after the main queue has
  // run as well.
  EXPECT_EQ(worker->runPending(), 1u);
  main->runPending();
  EXPECT_EQ(done, 3);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(reading->last().raw, 1);
}

}  // namespace
