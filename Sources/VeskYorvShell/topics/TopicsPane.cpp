/*
 * Sends each Topics request from a queue and draws its answer on the main queue. The public
 * operations differ only in the request they hand to `run`; `drawAnswer` keeps the last good
 * report for use beside a later error.
 */
#include "topics/TopicsPane.hpp"

namespace shell {

TopicsSettingsModel::Answer TopicsSettingsModel::ask(const yorv::YorvRequest& request) const {
  const auto result = send(request, timeout);
  if (!result) return {std::nullopt, result.error()};
  // An ok answer without a report falls through and counts as an error, with the fixed sentence if
  // it carries none.
  if (result->ok && result->entities) return {*result->entities, std::nullopt};
  return {std::nullopt, result->error.value_or("the helper sent no Topics report")};
}

std::shared_ptr<TopicsPane> TopicsPane::make(TopicsSettingsModel model, std::shared_ptr<Executor> queue,
                                             std::function<void()> disable, Draw draw) {
  std::shared_ptr<TopicsPane> pane(new TopicsPane(std::move(model), std::move(queue), std::move(disable),
                                                  std::move(draw)));
  // Draws a state with neither report nor error; no request is sent until `refresh` or another
  // operation is called.
  if (pane->draw_) pane->draw_(yorv::YorvEntitiesPaneState::make(std::nullopt, std::nullopt), "");
  return pane;
}

void TopicsPane::run(Work work) {
  // Runs before the work is posted, so it comes ahead of the draw that the answer brings.
  if (disable_) disable_();
  // The queue holds the pane while its request runs; the answer only weakly.
  queue_->post([pane = shared_from_this(), work = std::move(work)] {
    auto answer = work(pane->model_);
    MainQueue::post([weak = std::weak_ptr<TopicsPane>(pane), answer = std::move(answer)] {
      if (auto alive = weak.lock()) alive->drawAnswer(answer);
    });
  });
}

void TopicsPane::drawAnswer(const TopicsSettingsModel::Answer& answer) {
  const auto& [report, error] = answer;
  if (report) {
    last_ = *report;
    if (draw_) draw_(yorv::YorvEntitiesPaneState::make(report, std::nullopt), report->note.value_or(""));
    return;
  }
  // A failure leaves `last_` untouched and draws it together with the error, so earlier details
  // aren't lost.
  if (draw_) draw_(yorv::YorvEntitiesPaneState::make(last_, error), error.value_or(""));
}

void TopicsPane::refresh() {
  run([](const TopicsSettingsModel& m) { return m.ask(yorv::YorvRequest(yorv::YorvOp::entitiesStatus)); });
}

void TopicsPane::toggled(bool on) {
  run([on](const TopicsSettingsModel& m) {
    return m.ask(yorv::YorvRequest(yorv::YorvOp::entitiesSet, on ? "on" : "off"));
  });
}

void TopicsPane::downloadAgain() {
  // The same request as switching on, sent whatever the current setting is.
  run([](const TopicsSettingsModel& m) { return m.ask(yorv::YorvRequest(yorv::YorvOp::entitiesSet, "on")); });
}

void TopicsPane::deleteModel() {
  run([](const TopicsSettingsModel& m) { return m.ask(yorv::YorvRequest(yorv::YorvOp::entitiesDeleteModel)); });
}

}  // namespace shell
