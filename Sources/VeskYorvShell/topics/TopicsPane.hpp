// The Topics section of the Library tab: one switch, a status line, a note
// and two buttons over the helper's topics setting ("entities.status",
// "entities.set", "entities.delete-model"). Every answer, or failure, is
// drawn as the shared pane state; the helper owns the setting and the
// model. Requests run one at a time on the pane's own queue.
#pragma once
#include "queues/MainQueue.hpp"

#include "YorvEntities.hpp"
#include "YorvRequest.hpp"
#include "YorvResponse.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace shell {

struct TopicsSettingsModel {
  using Reply = std::expected<yorv::YorvResponse, std::string>;
  static constexpr double timeout = 30;
  static constexpr const char* queueLabel = "net.ombrel.vesk.yorv.topics-settings";

  std::function<Reply(const yorv::YorvRequest&, double timeout)> send;

  // The report, or why there is none.
  using Answer = std::pair<std::optional<yorv::YorvEntitiesReport>, std::optional<std::string>>;
  Answer ask(const yorv::YorvRequest& request) const;
};

class TopicsPane : public std::enable_shared_from_this<TopicsPane> {
 public:
  using Work = std::function<TopicsSettingsModel::Answer(const TopicsSettingsModel&)>;
  // The controls: the shared state and the note under it.
  using Draw = std::function<void(const yorv::YorvEntitiesPaneState&, const std::string& note)>;

  // `queue` runs the requests ("net.ombrel.vesk.yorv.topics-settings");
  // `disable` turns the three controls off while one runs. Draws the first
  // state ("Checking…", everything off).
  static std::shared_ptr<TopicsPane> make(TopicsSettingsModel model, std::shared_ptr<Executor> queue,
                                          std::function<void()> disable, Draw draw);

  void run(Work work);
  void refresh();
  void toggled(bool on);
  void downloadAgain();
  void deleteModel();

  const std::optional<yorv::YorvEntitiesReport>& last() const { return last_; }

 private:
  TopicsPane(TopicsSettingsModel model, std::shared_ptr<Executor> queue, std::function<void()> disable, Draw draw)
      : model_(std::move(model)), queue_(std::move(queue)), disable_(std::move(disable)), draw_(std::move(draw)) {}
  void drawAnswer(const TopicsSettingsModel::Answer& answer);

  TopicsSettingsModel model_;
  std::shared_ptr<Executor> queue_;
  std::function<void()> disable_;
  Draw draw_;
  std::optional<yorv::YorvEntitiesReport> last_;
};

}  // namespace shell
