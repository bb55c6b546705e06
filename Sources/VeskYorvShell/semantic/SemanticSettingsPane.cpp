/*
 * Turns button presses and timer ticks into runner actions, and the snapshots that come back into
 * one view that is redrawn whole. A foreground action first draws a busy text with the buttons
 * disabled, and its snapshot later sets them again from the model's controls. A background read
 * changes nothing on screen until its snapshot arrives. State here is changed on the main queue
 * without locks, and callbacks hold the pane weakly so that pending work does not keep it alive.
 */
#include "semantic/SemanticSettingsPane.hpp"

#include "clock/ShellClock.hpp"
#include "log/AppLog.hpp"

namespace shell {

namespace {

using SemanticAction = SemanticActionRunner::Action;
using Kind = ActionResult::Kind;

PaneText line(const ActionResult& r) {
  return {r.headline + ". " + r.detail, ActionResult::paneTone(r.kind)};
}

constexpr const char* kReading = "Reading the current state\u2026";

}  // namespace

// The default ports are filled in first because the constructor already reads the clock. The first
// read has to wait until a shared pointer owns the pane, since run takes a weak reference from it.
std::shared_ptr<SemanticSettingsPane> SemanticSettingsPane::make(std::unique_ptr<SemanticActionRunner> runner,
                                                                 Ports ports,
                                                                 std::function<void(const SemanticPaneView&)> draw) {
  if (!ports.uptime) ports.uptime = [] { return ShellClock::uptime(); };
  if (!ports.windowVisible) ports.windowVisible = [] { return false; };
  if (!ports.log) ports.log = [](const std::string& text) { AppLog::write(text); };
  auto pane = std::shared_ptr<SemanticSettingsPane>(
      new SemanticSettingsPane(std::move(runner), std::move(ports), std::move(draw)));
  pane->drawNow();
  pane->run(SemanticAction::refresh, kReading, false);
  return pane;
}

SemanticSettingsPane::SemanticSettingsPane(std::unique_ptr<SemanticActionRunner> runner, Ports ports,
                                           std::function<void(const SemanticPaneView&)> draw)
    : runner_(std::move(runner)), ports_(std::move(ports)), draw_(std::move(draw)) {
  lastRead_ = ports_.uptime();
  view_.buttons[SemanticPaneView::turnOn].enabled = false;
  view_.buttons[SemanticPaneView::checkAgain].visible = false;
}

// The replacement limit lasts for one drawing. If it stayed, the next redraw would overwrite what
// the user had typed since.
void SemanticSettingsPane::drawNow() {
  if (draw_) draw_(view_);
  view_.capReplacement.reset();
}

bool SemanticSettingsPane::run(SemanticAction action, const std::string& busyText, bool background,
                               std::optional<std::string> capText) {
  // Moved before the runner answers, so a refused tick also restarts the wait instead of trying
  // again at the next tick.
  lastRead_ = ports_.uptime();
  std::weak_ptr<SemanticSettingsPane> weak = weak_from_this();
  const bool accepted = runner_->perform(action, background, std::move(capText), [weak](SemanticActionRunner::Snapshot s) {
    if (auto self = weak.lock()) self->show(s);
  });
  if (!accepted) return false;
  if (!background) {
    view_.refreshNote.clear();
    // Covers Refresh and the logs button too; show enables them again when the answer comes.
    for (auto& button : view_.buttons) button.enabled = false;
    view_.result = {busyText, PaneTone::secondary};
    drawNow();
  }
  return true;
}

void SemanticSettingsPane::show(const SemanticActionRunner::Snapshot& s) {
  // A background read may finish while a foreground action waits behind it. Showing it would
  // enable the buttons and wipe the busy text too early. A foreground snapshot is not affected, as
  // its flag is already down.
  if (s.background && runner_->busy()) return;
  active_ = s.active;
  view_.refreshNote = s.refreshNote;
  auto& b = view_.buttons;
  // Refresh and the logs button have no control in the snapshot, so they rely on this reset; the
  // others are then set one by one.
  for (auto& button : b) button.enabled = true;
  b[SemanticPaneView::turnOn].enabled = s.canConfirm;
  b[SemanticPaneView::estimate].enabled = s.controls.estimate;
  b[SemanticPaneView::runNow].enabled = s.controls.runNow;
  // Follows the resume control, so the button's title and the action that pauseOrResume sends
  // agree.
  isPaused_ = s.controls.resume;
  view_.pauseTitle = isPaused_ ? "Resume" : "Pause";
  b[SemanticPaneView::pause].enabled = s.controls.resume || s.controls.pause;
  b[SemanticPaneView::retry] = {s.controls.retry, s.retryVisible};
  b[SemanticPaneView::checkAgain] = {s.controls.checkAgain, s.checkAgainVisible};
  b[SemanticPaneView::turnOff].enabled = s.controls.turnOff;

  view_.progress.clear();
  for (std::size_t i = 0; i < s.progressLines.size(); ++i)
    view_.progress += (i ? "\n" : "") + s.progressLines[i];
  if (s.costLines) {
    view_.headline = s.costLines->headline;
    view_.readyLine = s.costLines->ready;
    view_.terms = s.costLines->terms;
    // Only an estimate puts its limit into the field; other snapshots leave the typed text alone.
    if (s.action == SemanticAction::estimate && s.monthlyCap) view_.capReplacement = std::to_string(*s.monthlyCap);
  } else {
    view_.headline.clear();
    view_.readyLine.clear();
    view_.terms.clear();
  }
  view_.state = s.state ? line(*s.state) : PaneText{"Status: \u2014. Click Refresh to check again.", PaneTone::warning};
  // A read the person asked for answers with the status itself, as does an
  // action whose answer is the status it left: said once, on the status
  // line. A background read keeps the last action's own words.
  const bool saidAsState = s.state && (s.result == *s.state || (s.action == SemanticAction::refresh &&
                                                                 !s.background && s.result.kind != Kind::failure));
  // After a foreground action the result line is always rewritten, to blank if the status line
  // says the same. A background read can only clear it, so an earlier "Not turned on" message
  // stays readable.
  if (!s.background)
    view_.result = saidAsState ? PaneText{} : line(s.result);
  else if (saidAsState)
    view_.result = {};
  if (!s.background)
    ports_.log("semantic settings: " + std::string(ActionResult::rawValue(s.result.kind)) + " \u2014 " +
               s.result.headline);
  drawNow();
  // The flag is lowered before the new read starts, so one key change leads to one extra read. The
  // runner accepts it because it is no longer busy by the time show is called.
  if (!s.background && readAfterAction_) {
    readAfterAction_ = false;
    run(SemanticAction::refresh, kReading, false);
  }
}

void SemanticSettingsPane::estimate() { run(SemanticAction::estimate, "Counting every eligible record\u2026", false); }
void SemanticSettingsPane::confirm(const std::string& capText) {
  run(SemanticAction::confirm, "Turning it on\u2026", false, capText);
}
void SemanticSettingsPane::pauseOrResume() {
  if (isPaused_) {
    run(SemanticAction::resume, "Resuming\u2026", false);
  } else {
    run(SemanticAction::pause, "Pausing\u2026", false);
  }
}
void SemanticSettingsPane::runNow() { run(SemanticAction::runNow, "Starting a pass\u2026", false); }
void SemanticSettingsPane::retry() { run(SemanticAction::retry, "Resetting retry counts\u2026", false); }
void SemanticSettingsPane::turnOff() { run(SemanticAction::turnOff, "Turning it off\u2026", false); }
void SemanticSettingsPane::checkAgain() { run(SemanticAction::checkAgain, "Setting a check\u2026", false); }
void SemanticSettingsPane::refresh() { run(SemanticAction::refresh, kReading, false); }
// Several key changes during one action collapse into a single later read, as the flag only
// records that one is owed.
void SemanticSettingsPane::keyChanged() {
  // Refused only while a foreground action runs; its snapshot asks again.
  if (!run(SemanticAction::refresh, kReading, false)) readAfterAction_ = true;
}

void SemanticSettingsPane::openLogs() {
  if (ports_.openLogs) ports_.openLogs();
}

// Each call reads in the foreground, but an existing timer is kept, so showing the tab twice does
// not double the ticks.
void SemanticSettingsPane::startRefreshing() {
  run(SemanticAction::refresh, kReading, false);
  if (timer_) return;
  std::weak_ptr<SemanticSettingsPane> weak = weak_from_this();
  timer_ = MainTimer::repeating(tick, [weak] {
    if (auto self = weak.lock()) self->timerFired();
  });
}

// A tick is skipped only when the pane is not showing and the window is not visible either. While
// inactive, a read 30 seconds old is due; while active, one of 5 seconds is. The busy text passed
// here is not drawn, because the read is a background one.
void SemanticSettingsPane::timerFired() {
  if (!paneShowing_ && !ports_.windowVisible()) return;
  if (SemanticActionRunner::isRefreshDue(ports_.uptime() - lastRead_, active_))
    run(SemanticAction::refresh, "Reading progress\u2026", true);
}

void SemanticSettingsPane::paneDidHide() {
  paneShowing_ = false;
  timer_.reset();
}

// Drops the timer but leaves the showing flag as it was; startRefreshing creates a new timer when
// it is next called.
void SemanticSettingsPane::windowWillClose() { timer_.reset(); }

}  // namespace shell
