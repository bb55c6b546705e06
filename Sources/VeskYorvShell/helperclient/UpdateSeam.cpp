/*
 * Brings the helper to a held state and then to its exit, so that what it runs can be replaced,
 * and lifts the hold afterwards. stopForReplacement asks for the hold, checks the phase, asks for
 * shutdown and watches the process, stopping at the first step that fails. inFlight_, guarded by
 * lock_, remembers the purpose asked for and decides whether release sends anything.
 */
#include "helperclient/UpdateSeam.hpp"

#include "clock/ShellClock.hpp"
#include "log/AppLog.hpp"
#include "product/ShellBuild.hpp"

#include "Process.hpp"
#include "YorvOp.hpp"
#include "YorvStatus.hpp"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace shell {

UpdateSeam::UpdateSeam() : UpdateSeam(Timings{}) {}

UpdateSeam::UpdateSeam(Timings timings) : timings_(timings) {}

bool UpdateSeam::goneWithin(pid_t pid) const {
  const double deadline = ShellClock::uptime() + timings_.watch;
  for (;;) {
    // Looks before testing the deadline, so the process is checked at least once even with a watch
    // of 0, and once more after the last sleep.
    if (!processExists(pid)) return true;
    if (ShellClock::uptime() >= deadline) return false;
    ShellClock::sleep(timings_.watchInterval);
  }
}

bool UpdateSeam::processExists(pid_t pid) { return !platform::processGoneOrZombie(pid); }

std::optional<yorv::YorvHoldPurpose> UpdateSeam::inFlight() const {
  std::lock_guard g(lock_);
  return inFlight_;
}

UpdateSeam::Outcome UpdateSeam::stopForReplacement(HelperClient& client, const std::string& reason,
                                                   yorv::YorvHoldPurpose purpose) {
  AppLog::write("update seam: asking the helper to hold for " + reason);
  {
    std::lock_guard g(lock_);
    // Set before the request goes out and kept on every failure below: a hold may be in place
    // although its reply was lost, and release sends nothing without this.
    inFlight_ = purpose;
  }
  yorv::YorvRequest prepare(yorv::YorvOp::prepareUpdate);
  prepare.hold = yorv::YorvHoldRequest{purpose, static_cast<std::int32_t>(::getpid())};
  auto answer = HelperClient::checkVersion(client.transport(prepare, timings_.prepare));
  if (!answer) {
    AppLog::write("update seam: prepare.update failed \u2014 " + answer.error());
    return std::unexpected("the helper could not be stopped: " + answer.error());
  }
  // An ok reply without a status counts as a refusal, as the phase and the pid below are read from
  // it.
  if (!answer->ok || !answer->status) {
    const std::string r = answer->error.value_or("no reason given");
    AppLog::write("update seam: prepare.update refused \u2014 " + r);
    return std::unexpected("the helper refused to stop: " + r);
  }
  const auto& status = *answer->status;
  // An ok alone does not prove the hold; shutdown is requested only once the phase says so.
  if (status.phase != yorv::YorvPhase::heldForUpdate) {
    const std::string p(yorv::rawValue(status.phase));
    AppLog::write("update seam: phase is " + p + ", not held-for-update");
    return std::unexpected("the runtime is " + p +
                           " after prepare.update \u2014 it was not held, so nothing may replace the bundle yet");
  }
  std::string services;
  for (const auto& s : status.services) {
    if (!services.empty()) services += " ";
    services += std::string(yorv::rawValue(s.role)) + "=" + std::string(yorv::rawValue(s.lane.health));
  }
  AppLog::write("update seam: runtime held for " + reason + " (" + services + "); helper build " + status.helperBuild +
                " pid " + std::to_string(status.helperPID));

  auto shutdown = HelperClient::checkVersion(client.transport(yorv::YorvRequest(yorv::YorvOp::shutdown), timings_.shutdown));
  // Known from the prepare reply, so the process can still be watched when shutdown brings no
  // answer.
  const pid_t pid = status.helperPID;
  std::string e;
  if (shutdown) {
    // A reply comes before the helper has exited, and may refuse: success
    // only once its process is gone.
    AppLog::write("update seam: helper asked to exit");
    // A pid of 0 or less names no single process to watch, so it counts as an unconfirmed exit and
    // ends in the failure below.
    if (pid > 0 && goneWithin(pid)) return "runtime held and the helper exited (" + services + ")";
    e = shutdown->error.value_or("the helper answered but is still running");
  } else {
    e = shutdown.error();
    AppLog::write("update seam: shutdown did not answer cleanly \u2014 " + e);
    // The helper may exit before its reply gets through, so a missing answer still becomes a
    // success once the process is gone.
    if (pid > 0 && goneWithin(pid)) return "runtime held; the helper exited without answering (" + e + ")";
  }
  return std::unexpected("the helper (pid " + std::to_string(pid) + ") did not confirm its exit and is still running (" +
                         e + "), so nothing may replace the bundle yet");
}

UpdateSeam::Outcome UpdateSeam::release(HelperClient& client, yorv::YorvHoldPurpose purpose) {
  {
    std::lock_guard g(lock_);
    // Test and reset share one lock, so of two callers releasing the same purpose only one sends
    // the request. The other, like a caller with a different purpose, gets an empty success.
    if (!inFlight_ || *inFlight_ != purpose) return std::string();
    inFlight_.reset();
  }
  const std::string name(yorv::rawValue(purpose));
  auto answer =
      HelperClient::checkVersion(client.transport(yorv::YorvRequest(yorv::YorvOp::updateRelease, ShellBuild::number()), timings_.release));
  if (!answer) {
    AppLog::write("hold for " + name + ": release did not reach the helper \u2014 " + answer.error());
    return std::unexpected(answer.error());
  }
  AppLog::write("hold for " + name + ": released, ok=" + (answer->ok ? "true" : "false") +
                (answer->error ? " (" + *answer->error + ")" : ""));
  if (answer->ok) return std::string();
  return std::unexpected(answer->error.value_or("refused"));
}

}  // namespace shell
