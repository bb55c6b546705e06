/*
 * Tests the Topics pane against a scripted helper and two hand-run executors, so queued work waits
 * until a test runs it. An action first reports its controls off, then its request goes out when
 * `queue` runs, and the answer is drawn when `main` runs. The fixture counts the first step in
 * `disabled` and keeps the draws in `drawn`. A test calls make() before any action and settle()
 * before it looks at an answer.
 */
#include "topics/TopicsPane.hpp"

#include "queues/MainQueue.hpp"
#include "support/ScriptedSend.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using shell::TopicsPane;
using shell::TopicsSettingsModel;
using yorv::YorvEntitiesPaneState;

namespace {

class TopicsPaneTest : public ::testing::Test {
 protected:
  void SetUp() override { shell::MainQueue::install(main); }
  void TearDown() override {
    // The pane goes first, while the main queue it worked with is still installed. The fresh
    // executor then keeps later code from posting to this test's queue.
    pane.reset();
    shell::MainQueue::install(std::make_shared<shell::ManualExecutor>());
  }
  void make() {
    pane = TopicsPane::make(TopicsSettingsModel{send.timed()}, queue, [this] { ++disabled; },
                            [this](const YorvEntitiesPaneState& s, const std::string& note) {
                              drawn.push_back({s, note});
                            });
  }
  void settle() {
    // Work on one executor can post to the other, and the operands of + may run in either order,
    // so the loop ends only after a whole pass that ran nothing.
    while (queue->runPending() + main->runPending() > 0) {
    }
  }
  static shelltest::ScriptedSend::Answer report(bool enabled, std::optional<std::string> note = {}) {
    yorv::YorvResponse r(true);
    yorv::YorvEntitiesReport e;
    e.enabled = enabled;
    e.note = std::move(note);
    r.entities = e;
    return r;
  }
  // Needs an answer that holds a response with a report in it: neither dereference is checked.
  static yorv::YorvEntitiesReport reportOf(const shelltest::ScriptedSend::Answer& a) { return *a->entities; }

  shelltest::ScriptedSend send;
  std::shared_ptr<shell::ManualExecutor> main = std::make_shared<shell::ManualExecutor>();
  std::shared_ptr<shell::ManualExecutor> queue = std::make_shared<shell::ManualExecutor>();
  int disabled = 0;
  std::vector<std::pair<YorvEntitiesPaneState, std::string>> drawn;
  std::shared_ptr<TopicsPane> pane;
};

}  // namespace

TEST_F(TopicsPaneTest, AFreshPaneChecksWithEverythingOff) {
  make();
  // This one draw comes from make() itself, as nothing has been scripted or settled yet.
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_EQ(drawn[0].first, YorvEntitiesPaneState::make(std::nullopt, std::nullopt));
  EXPECT_FALSE(drawn[0].first.toggleEnabled || drawn[0].first.retryEnabled || drawn[0].first.deleteEnabled);
  EXPECT_EQ(drawn[0].second, "");
}

TEST_F(TopicsPaneTest, EachActionSendsItsRequestAndDrawsTheAnswer) {
  make();
  struct Row {
    std::function<void()> act;
    yorv::YorvOp op;
    std::optional<std::string> value;
  };
  const std::vector<Row> rows = {
      {[&] { pane->refresh(); }, yorv::YorvOp::entitiesStatus, std::nullopt},
      {[&] { pane->toggled(true); }, yorv::YorvOp::entitiesSet, "on"},
      {[&] { pane->toggled(false); }, yorv::YorvOp::entitiesSet, "off"},
      {[&] { pane->downloadAgain(); }, yorv::YorvOp::entitiesSet, "on"},
      {[&] { pane->deleteModel(); }, yorv::YorvOp::entitiesDeleteModel, std::nullopt},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Odd rows answer on and even rows off, so each report differs from the one before and a stale
    // draw would fail. Row 4 also brings a note.
    const auto answer = report(i % 2 == 1, i == 4 ? std::optional<std::string>("Deleted.") : std::nullopt);
    send.answer(answer);
    const int before = disabled;
    rows[i].act();
    EXPECT_EQ(disabled, before + 1);  // all three off before the request
    settle();
    ASSERT_EQ(send.requests().size(), i + 1);
    EXPECT_EQ(send.requests()[i].op, rows[i].op);
    EXPECT_EQ(send.requests()[i].value, rows[i].value);
    EXPECT_EQ(send.state->timeouts[i], 30);
    EXPECT_EQ(drawn.back().first, YorvEntitiesPaneState::make(reportOf(answer), std::nullopt));
    EXPECT_EQ(drawn.back().second, i == 4 ? "Deleted." : "");
    EXPECT_EQ(pane->last(), reportOf(answer));
  }
}

TEST_F(TopicsPaneTest, AFailureKeepsTheLastReportAndShowsTheError) {
  make();
  send.fail("the helper did not reply within 30s");
  pane->refresh();
  settle();
  EXPECT_EQ(drawn.back().first, YorvEntitiesPaneState::make(std::nullopt, "the helper did not reply within 30s"));
  EXPECT_EQ(drawn.back().second, "the helper did not reply within 30s");

  const auto good = report(true);
  send.answer(good);
  pane->refresh();
  settle();
  send.answer(yorv::YorvResponse(false, "Turn Topics off first, then delete the downloaded model."));
  pane->deleteModel();
  settle();
  // The refusal's text is drawn over the last good report; the first failure above had no report
  // to keep.
  EXPECT_EQ(drawn.back().first,
            YorvEntitiesPaneState::make(reportOf(good), "Turn Topics off first, then delete the downloaded model."));
  EXPECT_EQ(drawn.back().second, "Turn Topics off first, then delete the downloaded model.");
  // An ok reply without a report counts as an error too, and last() stays at the good one.
  send.answer(yorv::YorvResponse(true));
  pane->refresh();
  settle();
  EXPECT_EQ(drawn.back().second, "the helper sent no Topics report");
  EXPECT_EQ(pane->last(), reportOf(good));
}

TEST_F(TopicsPaneTest, AnAnswerForAPaneThatHasGoneIsDropped) {
  make();
  send.answer(report(true));
  pane->refresh();
  // Runs the sending half alone, so the answer still waits on main when the pane goes.
  queue->runPending();
  const auto before = drawn.size();
  pane.reset();
  main->runPending();
  EXPECT_EQ(drawn.size(), before);
}
