// The semantic indexing section without its widgets: what its labels,
// buttons and limit field show, the actions it asks of the runner, and the
// refresh rule while the tab is on screen (a 5 s tick; a background refresh
// once 30 s have passed since the last read, or 5 s while the library is
// busy indexing). Main queue only; the clock and the timers are injectable.
#pragma once
#include "queues/MainTimer.hpp"
#include "product/PaneText.hpp"
#include "semantic/SemanticActionRunner.hpp"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace shell {

struct SemanticPaneView {
  enum Button { estimate, turnOn, runNow, pause, retry, checkAgain, turnOff, refresh, openLogs, buttonCount };
  struct ButtonState {
    bool enabled = true;
    bool visible = true;
    bool operator==(const ButtonState&) const = default;
  };

  std::string headline, readyLine, terms;
  PaneText state{"checking\u2026"};
  std::string progress = "Progress: \u2014";
  PaneText result;
  std::string refreshNote;
  std::array<ButtonState, buttonCount> buttons{};
  std::string pauseTitle = "Pause";
  // Set only in the drawing that must put this limit into the field.
  std::optional<std::string> capReplacement;
  bool operator==(const SemanticPaneView&) const = default;
};

class SemanticSettingsPane : public std::enable_shared_from_this<SemanticSettingsPane> {
 public:
  static constexpr double tick = 5;

  struct Ports {
    std::function<double()> uptime;                   // default: ShellClock::uptime
    std::function<bool()> windowVisible;              // the pane's own window on screen
    std::function<void(const std::string&)> log;      // default: AppLog::write
    std::function<void()> openLogs;                   // the app home's logs folder
  };

  // Starts the first foreground read at once.
  static std::shared_ptr<SemanticSettingsPane> make(std::unique_ptr<SemanticActionRunner> runner, Ports ports,
                                                    std::function<void(const SemanticPaneView&)> draw);

  // The buttons. `confirm` takes the limit field's text.
  void estimate();
  void confirm(const std::string& capText);
  void pauseOrResume();
  void runNow();
  void retry();
  void turnOff();
  void checkAgain();
  void refresh();
  void openLogs();
  // The OpenAI key was stored or removed: the section reads the state again
  // now, or as soon as the action in flight has answered.
  void keyChanged();

  // The host: the tab is shown (paneShowing first, then startRefreshing) or hidden.
  void setPaneShowing(bool showing) { paneShowing_ = showing; }
  void startRefreshing();
  void paneDidHide();
  void windowWillClose();
  // One tick of the timer.
  void timerFired();

  // Whether the action was accepted; moves the last read either way.
  bool run(SemanticActionRunner::Action action, const std::string& busyText, bool background,
           std::optional<std::string> capText = std::nullopt);
  void show(const SemanticActionRunner::Snapshot& snapshot);

  const SemanticPaneView& view() const { return view_; }
  bool timerRunning() const { return timer_.has_value(); }
  bool paneShowing() const { return paneShowing_; }
  bool isPaused() const { return isPaused_; }
  bool active() const { return active_; }
  double lastRead() const { return lastRead_; }
  const SemanticActionRunner& runner() const { return *runner_; }

 private:
  SemanticSettingsPane(std::unique_ptr<SemanticActionRunner> runner, Ports ports,
                       std::function<void(const SemanticPaneView&)> draw);
  void drawNow();

  std::unique_ptr<SemanticActionRunner> runner_;
  Ports ports_;
  std::function<void(const SemanticPaneView&)> draw_;
  SemanticPaneView view_;
  bool isPaused_ = false;
  std::optional<MainTimer> timer_;
  double lastRead_ = 0;
  bool active_ = false;
  bool paneShowing_ = false;
  bool readAfterAction_ = false;
};

}  // namespace shell
