/*
 * Answers the callbacks of an update cycle and keeps the state that links them. willInstallUpdate
 * and willRelaunchApplication both lead to prepare, where a latch lets the first of them run the
 * stop port; a failure is kept in the gate and makes shouldRelaunchApplication answer false. An
 * abort or the end of the cycle clears latch and failure, while the announced versions stay known.
 * Apart from the log, effects go through the ports, and each port is tested before it is called.
 */
#include "updates/YorvUpdaterDelegate.hpp"

#include "queues/SerialQueue.hpp"
#include "log/AppLog.hpp"
#include "notify/YorvNotifier.hpp"

#include <unistd.h>

namespace shell {

YorvUpdaterDelegate::Ports YorvUpdaterDelegate::standardPorts(HelperClient& client, std::shared_ptr<UpdateSeam> seam) {
  Ports p;
  // The client is captured by reference and has to outlive these ports and any release still
  // queued; the seam is kept alive by the shared pointer.
  p.stop = [&client, seam](const std::string& reason) {
    return seam->stopForReplacement(client, reason, yorv::YorvHoldPurpose::update);
  };
  p.release = [&client, seam] { return seam->release(client, yorv::YorvHoldPurpose::update); };
  // Being static, this one queue serves every set of ports made here, so their releases run one
  // after another.
  static auto releases = std::make_shared<SerialQueue>("update-release");
  p.background = releases;
  p.announce = [](const std::string& version) {
    if (auto notifier = YorvNotifier::shared()) notifier->post({YorvNotificationEvent::UpdateReady{version}});
  };
  p.launch = [] { return FatalNotice::Launch::current(); };
  p.standardError = [](const std::string& text) { (void)!::write(2, text.data(), text.size()); };
  return p;
}

YorvUpdaterDelegate::YorvUpdaterDelegate(Ports ports) : ports_(std::move(ports)) {}

void YorvUpdaterDelegate::didFindValidUpdate(const std::string& version, const std::string& build) {
  AppLog::write("update: " + version + " (build " + build + ") is ready to install");
  if (updateNotice_.shouldAnnounce(version)) {
    if (ports_.announce) ports_.announce(version);
  } else {
    AppLog::write("update: " + version + " was already announced \u2014 no second notification");
  }
}

void YorvUpdaterDelegate::willInstallUpdate(const std::string& version, const std::string& build) {
  AppLog::write("update: installing " + version + " (build " + build + ")");
  prepare("an update to build " + build);
}

// After willInstallUpdate in the same cycle the latch is already set and this does nothing.
void YorvUpdaterDelegate::willRelaunchApplication() { prepare("a relaunch into the new build"); }

bool YorvUpdaterDelegate::shouldRelaunchApplication() {
  if (!gate_.seamFailed) return true;
  const std::string failure = *gate_.seamFailed;
  AppLog::write("update: refusing the automatic relaunch \u2014 " + failure);
  const std::string refusal = UpdateRelaunchNotice::refusal(failure);
  if (ports_.standardError) ports_.standardError(refusal + "\n");
  // Standard error has the text already; the alert comes on top of it, and the launch facts are
  // asked for only when there is an alert to show.
  if (ports_.presentAlert && ports_.launch && alertsRefusal(ports_.launch()))
    ports_.presentAlert(UpdateRelaunchNotice::title(), refusal);
  return false;
}

void YorvUpdaterDelegate::didAbortWithError(const std::string& error) {
  AppLog::write("update: aborted \u2014 " + error);
  endCycle("abort");
  releaseInBackground();
}

void YorvUpdaterDelegate::didFinishUpdateCycle(const std::optional<std::string>& error) {
  // Only a cycle that ended with an error releases the hold here; after one without, a hold taken
  // by prepare is left in place.
  if (error) {
    AppLog::write("update: cycle finished with an error \u2014 " + *error);
    releaseInBackground();
  } else {
    AppLog::write("update: cycle finished");
  }
  endCycle("cycle end");
}

void YorvUpdaterDelegate::prepare(const std::string& reason) {
  if (gate_.latch.prepared) return;
  // Set before the handshake and kept when it fails, so a failed attempt is not repeated until
  // endCycle clears the latch.
  gate_.latch.prepared = true;
  // A missing stop port counts as a failed handshake, so the relaunch is refused instead of going
  // ahead without a hold.
  auto outcome = ports_.stop ? ports_.stop(reason) : UpdateSeam::Outcome(std::unexpected("no helper to hold"));
  if (!outcome) {
    gate_.seamFailed = outcome.error();
    AppLog::write("update: THE RUNTIME WAS NOT STOPPED \u2014 " + outcome.error());
  } else {
    AppLog::write("update: " + *outcome);
  }
}

void YorvUpdaterDelegate::endCycle(const std::string& where) {
  if (gate_.seamFailed)
    AppLog::write("update: clearing the seam refusal at " + where + " \u2014 the next attempt stops the runtime again");
  // Both must go together: a latch left set would make the next prepare return without stopping
  // the runtime, and a failure left behind would refuse the next relaunch.
  gate_.latch.prepared = false;
  gate_.seamFailed.reset();
}

void YorvUpdaterDelegate::releaseInBackground() {
  if (!ports_.release) return;
  // The task holds its own copy of the port and does not touch this object, so it may run after
  // the delegate is gone.
  auto release = ports_.release;
  if (ports_.background) {
    ports_.background->post([release] { (void)release(); });
  } else {
    (void)release();
  }
}

bool YorvUpdaterDelegate::alertsRefusal(const FatalNotice::Launch& launch) {
  return FatalNotice::alertsLockFailure(launch);
}

}  // namespace shell
