/*
 * Turns a requested action into one model call on a background queue and gathers what the model
 * then says into a snapshot for the caller. The two flags are raised and lowered on the main
 * queue, while the core, which holds the model and the last foreground answer, is touched only
 * inside the queued job. The pane's next request depends on this hand-back, because a raised flag
 * makes perform refuse.
 */
#include "semantic/SemanticActionRunner.hpp"

#include "YorvEmbedPolicy.hpp"
#include "queues/SerialQueue.hpp"

namespace shell {

using Kind = ActionResult::Kind;

std::string_view SemanticActionRunner::rawValue(Action action) {
  switch (action) {
    case Action::refresh: return "refresh";
    case Action::estimate: return "estimate";
    case Action::confirm: return "confirm";
    case Action::pause: return "pause";
    case Action::resume: return "resume";
    case Action::runNow: return "runNow";
    case Action::retry: return "retry";
    case Action::turnOff: return "turnOff";
    case Action::checkAgain: return "checkAgain";
  }
  return "refresh";
}

SemanticActionRunner::SemanticActionRunner(std::unique_ptr<SemanticSettingsModel> model, std::shared_ptr<Executor> queue)
    : core_(std::make_shared<Core>()), flags_(std::make_shared<Flags>()), queue_(std::move(queue)) {
  core_->model = std::move(model);
  if (!queue_) queue_ = std::make_shared<SerialQueue>(queueLabel);
}

// A foreground action is refused only by another foreground action, so it can queue behind a
// background read that has already started. A background read is refused by either kind.
bool SemanticActionRunner::perform(Action action, bool background, std::optional<std::string> capText,
                                   std::function<void(Snapshot)> completion) {
  if (flags_->busy) return false;
  if (background) {
    if (flags_->refreshing) return false;
    flags_->refreshing = true;
  } else {
    flags_->busy = true;
  }
  // The job shares ownership of the core, so the model outlives a runner destroyed mid-call. The
  // flags are held weakly, since nobody needs them lowered once the runner is gone.
  queue_->post([core = core_, flags = std::weak_ptr<Flags>(flags_), action, background, capText = std::move(capText),
                completion = std::move(completion)] {
    auto& model = *core->model;
    ActionResult r;
    switch (action) {
      case Action::refresh: r = model.refresh(background); break;
      case Action::estimate: r = model.estimate(); break;
      case Action::confirm:
        // Text that is no valid limit clears the stored one, so the confirm that follows answers
        // with a request to type a limit and sends nothing.
        if (capText) model.setMonthlyCap(*capText);
        r = model.confirm();
        break;
      case Action::pause: r = model.pause(); break;
      case Action::resume: r = model.resume(); break;
      case Action::runNow: r = model.runNow(); break;
      case Action::retry: r = model.retry(); break;
      case Action::turnOff: r = model.turnOff(); break;
      case Action::checkAgain: r = model.checkAgain(); break;
    }
    const auto& report = model.report();
    if (!background) {
      core->actionResult = r;
      // Compared by value: a pause that answered with the plain description of its report counts
      // as state, one that answered with an action note does not.
      core->actionResultIsState = report && r == model.describe(*report);
    }
    Snapshot s;
    s.background = background;
    s.action = action;
    if (background && r.kind == Kind::failure) {
      // The report read last stays, and with it the controls: the status
      // says what that report says, so that one state is shown, the one the
      // buttons follow; the note says that it could not be read again.
      s.refreshNote = "Could not refresh. Click Refresh to check again.";
      s.state = report ? model.describe(*report) : ActionResult{Kind::warning, "Status: \u2014", s.refreshNote};
    } else {
      s.refreshNote = report && report->refreshError ? *report->refreshError : std::string();
      if (report) s.state = model.describe(*report);
    }
    // A background read keeps the last action's own words; an action that
    // answered with a status gives way to the status read now.
    if (background && core->actionResult)
      s.result = core->actionResultIsState && s.state ? *s.state : *core->actionResult;
    else
      s.result = r;
    s.costLines = model.costLines();
    s.canConfirm = model.canConfirm();
    s.controls = model.controls();
    s.progressLines = model.progressLines();
    s.retryVisible = model.retryVisible();
    s.checkAgainVisible = model.checkAgainVisible();
    s.active = isActive(report);
    s.monthlyCap = model.monthlyCapUSD();
    // The flag drops before the completion runs, so the completion can start the next action at
    // once.
    MainQueue::post([flags, background, completion, s = std::move(s)]() mutable {
      if (auto f = flags.lock()) (background ? f->refreshing : f->busy) = false;
      if (completion) completion(std::move(s));
    });
  });
  return true;
}

// Chooses the shorter refresh interval. A missing report or phase counts as inactive, but a
// running pass or one live batch is enough without any phase.
bool SemanticActionRunner::isActive(const std::optional<yorv::YorvEmbedReport>& report) {
  if (!report) return false;
  if (report->running == true) return true;
  if (report->batches && report->batches->live && *report->batches->live > 0) return true;
  if (!report->runtimePhase) return false;
  switch (*report->runtimePhase) {
    case yorv::YorvPhase::idle:
    case yorv::YorvPhase::starting:
    case yorv::YorvPhase::stopping:
    case yorv::YorvPhase::heldForUpdate: return true;
    default: return false;
  }
}

// The bound is inclusive: 5 seconds after the last read is due when active, while an inactive
// library waits until 30.
bool SemanticActionRunner::isRefreshDue(double sinceLast, bool active) {
  return sinceLast >= (active ? activeRefreshInterval : refreshInterval);
}

}  // namespace shell
