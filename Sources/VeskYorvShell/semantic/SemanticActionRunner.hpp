// Moves every semantic indexing action off the main thread: one foreground
// action at a time (a background refresh may run before it, never beside
// it), run against the model on the runner's serial queue, and one snapshot
// of everything the pane shows handed back on the main queue.
#pragma once
#include "queues/MainQueue.hpp"
#include "semantic/SemanticSettingsModel.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell {

class SemanticActionRunner {
 public:
  static constexpr const char* queueLabel = "net.ombrel.vesk.yorv.semantic-settings";
  static constexpr double refreshInterval = 30;
  static constexpr double activeRefreshInterval = 5;

  enum class Action { refresh, estimate, confirm, pause, resume, runNow, retry, turnOff, checkAgain };
  static std::string_view rawValue(Action action);

  struct Snapshot {
    bool background = false;
    std::string refreshNote;
    Action action = Action::refresh;
    ActionResult result;
    std::optional<ActionResult> state;
    std::optional<SemanticSettingsModel::CostLines> costLines;
    bool canConfirm = false;
    SemanticSettingsModel::Controls controls;
    std::vector<std::string> progressLines;
    bool retryVisible = false;
    bool checkAgainVisible = false;
    bool active = false;
    std::optional<std::int64_t> monthlyCap;
    bool operator==(const Snapshot&) const = default;
  };

  // `queue` runs every model call; by default a serial queue of its own.
  explicit SemanticActionRunner(std::unique_ptr<SemanticSettingsModel> model, std::shared_ptr<Executor> queue = nullptr);

  // Main queue. False when refused; else the completion gets the snapshot on
  // the main queue. `capText` is the typed limit, read only by "confirm".
  bool perform(Action action, bool background, std::optional<std::string> capText,
               std::function<void(Snapshot)> completion);

  bool busy() const { return flags_->busy; }
  bool refreshing() const { return flags_->refreshing; }

  static bool isActive(const std::optional<yorv::YorvEmbedReport>& report);
  static bool isRefreshDue(double sinceLast, bool active);
  static bool disablesButtons(bool background) { return !background; }

 private:
  struct Core {
    std::unique_ptr<SemanticSettingsModel> model;
    std::optional<ActionResult> actionResult;  // the queue's only
    // The last action answered with the status of the report it left: a
    // later read says the status afresh, and the old one is not repeated.
    bool actionResultIsState = false;
  };
  struct Flags {
    bool busy = false;
    bool refreshing = false;
  };
  std::shared_ptr<Core> core_;
  std::shared_ptr<Flags> flags_;
  std::shared_ptr<Executor> queue_;
};

}  // namespace shell
