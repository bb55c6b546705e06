// Repair and the hold release: a helper of another build gets the mismatch
// page and, once per launch, a registration repair off the main queue; a
// stray update hold this build may end is released, one request at a time.
#include "window/StatusWindowController.hpp"

#include "clock/ShellClock.hpp"
#include "queues/MainQueue.hpp"
#include "helperclient/UpdateSeam.hpp"
#include "registration/BackgroundItemPreference.hpp"

#include "YorvUpdateHold.hpp"

namespace shell {

using yorv::YorvOp;
using yorv::YorvStatus;

// Two builds disagree only when both are known: "41" against "42" gives true, while "unknown" on
// either side gives false, so a missing build name alone starts no repair.
bool StatusWindowController::buildsDisagree(const std::string& helper, const std::string& shell) {
  return helper != "unknown" && shell != "unknown" && helper != shell;
}

// Besides answering, this changes state: agreement records the helper's pid as authenticated and
// drops an old repair failure, disagreement may queue a repair and puts up the mismatch page.
bool StatusWindowController::helperBuildMatches(const YorvStatus& status) {
  const std::string shellBuild = *ports_.shellBuild;
  if (!buildsDisagree(status.helperBuild, shellBuild)) {
    RegistrationOwnership::recordAuthenticatedHelper(status.helperPID);
    buildRepairFailure.reset();
    return true;
  }
  log("helper build " + status.helperBuild + " does not match this app's build " + shellBuild);
  // The flag is spent even if healRegistration returns early. firstConnectionSettled sets it too,
  // so a repair made during start-up counts as the one attempt.
  if (!reregisteredForBuildMismatch) {
    reregisteredForBuildMismatch = true;
    // A pid of zero or below is passed on as no pid at all.
    healRegistration(RegistrationOwnership::Intent::automatic,
                     status.helperPID > 0 ? std::optional<pid_t>(status.helperPID) : std::nullopt,
                     "the helper answering is build " + status.helperBuild + "; attempting registration repair");
  }
  record("MISMATCH — the helper is from another build",
         "helper build " + status.helperBuild + "; this app is build " + shellBuild +
             (registrationRefusal ? "; " + *registrationRefusal : std::string()),
         false);
  // A repair queued just above reports later through healed, so the refusal and failure read here
  // come from earlier attempts.
  showNativePage(RecoveryPage::buildMismatch(status.helperBuild, shellBuild, registrationRefusal, buildRepairFailure),
                 registrationRefusal ? std::optional<std::string>("Make this copy open at login") : std::nullopt,
                 true);
  return false;
}

void StatusWindowController::healRegistration(RegistrationOwnership::Intent intent, std::optional<pid_t> helperPID,
                                              const std::string& reason) {
  if (!ports_.heal) {
    log("registration heal: " + reason + "; this shell cannot change the registration");
    return;
  }
  // A request made while a heal is running is dropped, not queued. Only healed clears the flag, so
  // heal has to call its completion before another can start.
  if (healInFlight_) return;
  healInFlight_ = true;
  // The deadline is a fixed moment, so time spent waiting in the queue counts: asked at uptime 100
  // it is 112, and a job that starts at 105 has 7 seconds left.
  const double deadline = ShellClock::uptime() + 12.0;
  ports_.onboardingQueue->post([weak = weak_from_this(), heal = ports_.heal, intent, helperPID, reason, deadline] {
    heal(intent, helperPID, reason, deadline, [weak](StartupRegistrationResult result) {
      MainQueue::post([weak, result = std::move(result)] {
        if (auto self = weak.lock()) self->healed(result);
      });
    });
  });
}

void StatusWindowController::healed(const StartupRegistrationResult& result) {
  healInFlight_ = false;
  log("registration heal: " + result.detail);
  // A refusal for ownership leaves buildRepairFailure as it was; only a ready result clears both
  // notices.
  if (result.refusedForOwnership) {
    registrationRefusal = result.refusalNotice;
  } else if (result.ready) {
    registrationRefusal.reset();
    buildRepairFailure.reset();
    lastRecoveryPage.reset();
  } else {
    if (result.repairFailed) BackgroundItemPreference::recordHealFailure(result.detail, result.leftUnregistered);
    buildRepairFailure = result.detail;
  }
  refresh(true);
}

void StatusWindowController::releaseUpdateHoldIfMine(const YorvStatus& status, const std::string& shellBuild) {
  if (updateReleaseInFlight || status.phase != yorv::YorvPhase::heldForUpdate || !status.updateHold ||
      ports_.updateSeam->inFlight())
    return;
  if (!yorv::YorvUpdateHold::mayRelease(status.updateHold->kind(), shellBuild, status.helperBuild)) return;
  // Set before posting, so a later call returns early until the reply is back on the main queue.
  updateReleaseInFlight = true;
  // The log function is captured by itself, so the outcome is still written if the controller has
  // gone by then.
  ports_.pageActionQueue->post([weak = weak_from_this(), send = ports_.sendFresh, log = ports_.log, shellBuild] {
    const Reply reply = send(yorv::YorvRequest(YorvOp::updateRelease, shellBuild), 400.0);
    MainQueue::post([weak, log, reply] {
      if (auto self = weak.lock()) self->updateReleaseInFlight = false;
      if (!log) return;
      if (!reply)
        log("update hold: release did not reach the helper: " + reply.error());
      else
        log(std::string("update hold: release -> ok=") + (reply->ok ? "true" : "false") +
            (reply->error ? " (" + *reply->error + ")" : std::string()));
    });
  });
}

}  // namespace shell
