#include "web/ListenerCheck.hpp"

#include "queues/MainQueue.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <thread>
#include <vector>

using namespace shell;

namespace {

class ListenerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainQueue::install(queue);
    check = ListenerCheck::make(
        [this](int port) -> std::expected<bool, std::string> {
          asked.push_back(port);
          return answers[port];
        },
        kernel);
  }
  void TearDown() override {
    check.reset();
    MainQueue::install(std::make_shared<ManualExecutor>());
  }
  // One question answered and its answer taken in on the main queue.
  void answerOne() {
    ASSERT_EQ(kernel->pending(), 1u);
    // Only the first task: the answer it posts runs on the main queue.
    kernel->runPending();
    queue->runPending();
  }

  std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
  std::shared_ptr<ManualExecutor> kernel = std::make_shared<ManualExecutor>();
  std::map<int, bool> answers;
  std::vector<int> asked;
  std::shared_ptr<ListenerCheck> check;
};

}  // namespace

// An answer about a port the window has left never decides the port it has
// moved to, nor is anyone told it: the new port waits for its own.
TEST_F(ListenerCheckTest, AnAnswerAboutAPortLeftBehindDecidesNothing) {
  answers = {{8123, true}, {9000, false}};
  std::vector<std::pair<int, bool>> told;
  check->decide(8123, [&](bool own) { told.emplace_back(8123, own); });
  // The port moves while the question about 8123 is still out.
  check->decide(9000, [&](bool own) { told.emplace_back(9000, own); });
  EXPECT_EQ(told, (std::vector<std::pair<int, bool>>{{8123, false}}));
  answers[9000] = true;
  answerOne();
  EXPECT_EQ(asked, std::vector<int>{8123});
  EXPECT_FALSE(check->isOwn(8123));
  EXPECT_FALSE(check->isOwn(9000));
  EXPECT_EQ(told.size(), 1u);
  // The question owed for the new port follows, and decides it.
  answerOne();
  EXPECT_EQ(asked, (std::vector<int>{8123, 9000}));
  EXPECT_TRUE(check->isOwn(9000));
  EXPECT_FALSE(check->isOwn(8123));
  EXPECT_EQ(told.back(), std::make_pair(9000, true));
  // Once decided, a caller hears the decision at once and the kernel is not
  // asked again; a port no one asked about stays no one's.
  bool heard = false;
  check->decide(9000, [&](bool own) { heard = own; });
  EXPECT_TRUE(heard);
  EXPECT_EQ(kernel->pending(), 0u);
  EXPECT_FALSE(check->isOwn(0));
  EXPECT_EQ(check->ownPort(), 9000);
}

// A withdrawn decision holds the port no one's at once; the answer on its
// way then, and failures meanwhile, decide nothing; the page waiting to load
// waits for the next web process a status names, and that one is asked
// about once however often it is named.
TEST_F(ListenerCheckTest, AWithdrawnDecisionWaitsForTheNextWebProcessAndItsOwnAnswer) {
  answers = {{8123, true}};
  const ListenerCheck::WebProcess first{8123, 4100, 0};
  check->confirm(first);
  answerOne();
  ASSERT_TRUE(check->isOwn(8123));
  for (int i = 0; i < 5; ++i) check->confirm(first);
  EXPECT_EQ(kernel->pending(), 0u);

  // A failed connection asks again; the helper's end comes before the answer.
  check->recheck();
  check->withdraw();
  EXPECT_FALSE(check->isOwn(8123));
  std::optional<bool> loaded;
  check->decide(8123, [&](bool own) { loaded = own; });
  answerOne();
  EXPECT_FALSE(check->isOwn(8123)) << "an answer asked before the withdrawal decides nothing";
  EXPECT_FALSE(loaded);
  check->recheck();
  check->decide(8123);
  EXPECT_EQ(kernel->pending(), 0u) << "nothing is asked while withdrawn";

  // The same web process named again after the withdrawal is asked about.
  check->confirm(first);
  answerOne();
  EXPECT_TRUE(check->isOwn(8123));
  EXPECT_EQ(loaded, true);
  EXPECT_EQ(asked, std::vector<int>(3, 8123));

  // Another run at the same port withdraws at once and is asked about; so
  // does a status that names no port.
  answers[8123] = false;
  check->confirm({8123, 4100, 1});
  EXPECT_FALSE(check->isOwn(8123));
  answerOne();
  EXPECT_FALSE(check->isOwn(8123));
  answers[8123] = true;
  check->confirm({8123, 4200, 0});
  answerOne();
  EXPECT_TRUE(check->isOwn(8123));
  check->confirm({0, 0, 0});
  EXPECT_FALSE(check->isOwn(8123));
  EXPECT_EQ(kernel->pending(), 0u);
}

// The web process decided is watched, and only that one: its end withdraws
// the decision at once; the end of one no longer decided changes nothing;
// the watch follows each web process a status names and lets go with the
// decision.
TEST_F(ListenerCheckTest, TheEndOfTheWebProcessDecidedWithdrawsTheDecision) {
  answers = {{8123, true}, {8124, true}};
  std::vector<std::int64_t> watched;
  check->watchProcess = [&](std::int64_t pid) { watched.push_back(pid); };
  check->confirm({8123, 4100, 0});
  answerOne();
  check->confirm({8123, 4100, 0});
  ASSERT_TRUE(check->isOwn(8123));
  EXPECT_EQ(watched, std::vector<std::int64_t>{4100});

  check->ended(4999);
  EXPECT_TRUE(check->isOwn(8123)) << "another process's end is not the web process's";
  check->ended(4100);
  EXPECT_FALSE(check->isOwn(8123));
  EXPECT_EQ(watched, (std::vector<std::int64_t>{4100, 0}));
  check->recheck();
  EXPECT_EQ(kernel->pending(), 0u) << "nothing is asked until a status names a web process";

  // The restarted web process, on another port: watched in its turn; the
  // end of the one before it no longer counts.
  check->confirm({8124, 4200, 1});
  answerOne();
  EXPECT_TRUE(check->isOwn(8124));
  check->ended(4100);
  EXPECT_TRUE(check->isOwn(8124));
  check->confirm({0, 0, 0});
  EXPECT_FALSE(check->isOwn(8124));
  EXPECT_EQ(watched, (std::vector<std::int64_t>{4100, 0, 4200, 0}));
}

// The helper's end learnt on another thread holds the port no one's at once,
// for every reader of the one port value. An answer asked before it, even
// one that comes back before the withdrawal reaches the main queue, never
// holds the port again; nothing is asked, and a status that names the same
// web process before the withdrawal changes nothing, until a status names a
// web process after it.
TEST_F(ListenerCheckTest, AfterLettingGoNoAnswerAskedBeforeHoldsThePortUntilAStatusFollowsTheWithdrawal) {
  answers = {{8123, true}};
  const ListenerCheck::WebProcess web{8123, 4100, 0};
  check->confirm(web);
  answerOne();
  ASSERT_TRUE(check->isOwn(8123));

  // A health poll went unanswered: a question is out when the helper ends.
  check->recheck();
  std::thread([check = check] { check->letGo(); }).join();
  EXPECT_FALSE(check->isOwn(8123));
  EXPECT_EQ(check->ownPort(), 0);
  std::optional<bool> loaded;
  check->decide(8123, [&](bool own) { loaded = own; });
  answerOne();
  EXPECT_FALSE(check->isOwn(8123)) << "an answer asked before the let-go held the port";
  EXPECT_FALSE(loaded) << "the page was told before the next web process was named";
  check->recheck();
  check->confirm(web);
  EXPECT_EQ(kernel->pending(), 0u) << "the kernel was asked between the let-go and its withdrawal";
  EXPECT_FALSE(check->isOwn(8123));

  check->withdraw();
  check->confirm(web);
  answerOne();
  EXPECT_TRUE(check->isOwn(8123));
  EXPECT_EQ(loaded, true);

  // Let go while the kernel is being asked: the answer it gives decides
  // nothing either.
  check->withdraw();
  check->confirm({8123, 4200, 0});
  ASSERT_EQ(kernel->pending(), 1u);
  kernel->runPending();
  check->letGo();
  queue->runPending();
  EXPECT_FALSE(check->isOwn(8123));
  EXPECT_EQ(kernel->pending(), 0u);
}

// A failed connection has the port asked about again, and until that
// answer the port is no one's: the page's requests and its cookie wait, the
// page that is to load waits for the answer, and an answer already on its
// way (asked before the failure) counts for nothing.
TEST_F(ListenerCheckTest, ARecheckHoldsThePortNoOnesUntilItsOwnAnswer) {
  answers = {{8123, true}};
  check->confirm({8123, 4100, 0});
  answerOne();
  ASSERT_TRUE(check->isOwn(8123));

  check->recheck();
  EXPECT_FALSE(check->isOwn(8123));
  std::optional<bool> loaded;
  check->decide(8123, [&](bool own) { loaded = own; });
  EXPECT_FALSE(loaded);
  answerOne();
  EXPECT_TRUE(check->isOwn(8123));
  EXPECT_EQ(loaded, true);

  // Another failure while the first recheck's question is out: the port has
  // changed hands by the second, and only the answer asked after it counts.
  check->recheck();
  ASSERT_EQ(kernel->pending(), 1u);
  kernel->runPending();  // answered "own", before the second failure
  answers[8123] = false;
  check->recheck();
  queue->runPending();
  EXPECT_FALSE(check->isOwn(8123)) << "an answer asked before the recheck held the port";
  answerOne();
  EXPECT_FALSE(check->isOwn(8123));
  EXPECT_EQ(asked, std::vector<int>(4, 8123));
  EXPECT_EQ(kernel->pending(), 0u);
}
