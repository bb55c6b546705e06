#include "web/ListenerCheck.hpp"

#include "queues/MainQueue.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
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
  int changes = 0;
  check->changed = [&] { ++changes; };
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
  EXPECT_EQ(changes, 0);
  // The question owed for the new port follows, and decides it.
  answerOne();
  EXPECT_EQ(asked, (std::vector<int>{8123, 9000}));
  EXPECT_TRUE(check->isOwn(9000));
  EXPECT_FALSE(check->isOwn(8123));
  EXPECT_EQ(told.back(), std::make_pair(9000, true));
  EXPECT_EQ(changes, 1);
  // Once decided, a caller hears the decision at once; the kernel is asked
  // again behind it, and a port no one asked about stays no one's.
  bool heard = false;
  check->decide(9000, [&](bool own) { heard = own; });
  EXPECT_TRUE(heard);
  EXPECT_EQ(kernel->pending(), 1u);
  EXPECT_FALSE(check->isOwn(0));
  EXPECT_EQ(check->ownPort(), 9000);
}
