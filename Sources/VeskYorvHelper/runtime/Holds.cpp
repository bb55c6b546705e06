/*
 * Keeps one hold record on disk and ties it to stopping and starting the services. Taking a hold
 * writes the record first and stops the services only after that, in a single job on the runtime
 * queue. Both releases delete the record on the same queue, and the shell's release then calls
 * start. The record is read from disk at each question, so a hold outlives the helper process that
 * wrote it.
 */
#include "runtime/Holds.hpp"

#include "YorvCoder.hpp"
#include "core/AppHome.hpp"
#include "core/Log.hpp"

#include <cerrno>
#include <unistd.h>

namespace helper {

using namespace yorv;

std::string RuntimeHolds::holdPath() const { return core_.appHome() + "/run/" + YorvUpdateHold::fileName; }

std::optional<YorvUpdateHold> RuntimeHolds::currentUpdateHold() const {
  auto data = AppHome::boundedRead(holdPath(), AppHome::boundedReadCeiling);
  if (!data) return std::nullopt;
  return YorvCoder::decode<YorvUpdateHold>(*data);
}

std::optional<std::string> RuntimeHolds::updateHoldRefusal() const {
  auto hold = currentUpdateHold();
  // A hold for another purpose gives no refusal text here.
  if (!hold || hold->kind() != YorvHoldPurpose::update) return std::nullopt;
  return "held for " + std::string(rawValue(hold->kind())) + " by build " + hold->helperBuild;
}

std::expected<void, std::string> RuntimeHolds::prepareUpdate(const std::optional<YorvHoldRequest>& hold) {
  const YorvHoldPurpose purpose = hold ? hold->purpose : YorvHoldPurpose::update;
  const std::string name(rawValue(purpose));
  YorvUpdateHold record;
  record.helperBuild = core_.environment().helperBuild;
  record.at = core_.now();
  record.helperPID = core_.environment().pid;
  record.purpose = purpose;
  if (hold) record.shellPID = hold->shellPID;

  // Called before the job is queued, so work already on the queue can see the pending stop and the
  // new lifecycle number. Line order matters at the end too: the pending count is lowered on
  // success and failure alike, while the lifecycle stays raised.
  core_.beginStopRequest();
  auto result = core_.queue().syncResult([&]() -> std::expected<void, std::string> {
    auto written = AppHome::publish(YorvCoder::encode(record), holdPath(), true);
    if (!written) {
      core_.log("not stopping for " + name + ": the hold could not be recorded: " + written.error().message);
      return std::unexpected("the hold could not be recorded, so nothing was stopped: " + written.error().message);
    }
    // The supervisor and the attach timers go first, so that they do not act on services being
    // taken down. A slot may be empty, hence the checks.
    auto& slots = core_.slots();
    if (slots.disarmSupervisor) slots.disarmSupervisor();
    if (slots.cancelAttachRetry) slots.cancelAttachRetry();
    if (slots.clearAttachWait) slots.clearAttachWait();
    core_.setPhase(YorvPhase::stopping);
    stop_.stopLocked("holding for " + name);
    core_.setPhase(YorvPhase::heldForUpdate);
    core_.log("runtime stopped and held for " + name + " (hold recorded)");
    return {};
  });
  core_.endStopRequest();
  return result;
}

void RuntimeHolds::releaseOperationHold() {
  core_.queue().sync([this] {
    auto hold = currentUpdateHold();
    if (!hold || hold->kind() == YorvHoldPurpose::update) return;
    // A file that is already gone counts as released.
    if (::unlink(holdPath().c_str()) != 0 && errno != ENOENT) return;
    core_.log(std::string(rawValue(hold->kind())) + " hold released by a start from the shell");
  });
}

std::expected<void, std::string> RuntimeHolds::releaseUpdateHold(const std::optional<std::string>& shellBuild) {
  const std::string& build = core_.environment().helperBuild;
  auto released = core_.queue().syncResult([&]() -> std::expected<void, std::string> {
    auto hold = currentUpdateHold();
    const YorvHoldPurpose purpose = hold ? hold->kind() : YorvHoldPurpose::update;
    if (!YorvUpdateHold::mayRelease(purpose, shellBuild, build))
      return std::unexpected("only the app of this helper's build (" + build +
                             ") may end the update hold; this one is " + shellBuild.value_or("unnamed"));
    ::unlink(holdPath().c_str());
    core_.log(std::string(rawValue(purpose)) + " hold released by the shell (build " + logValue(shellBuild.value_or("?")) +
              ")");
    return {};
  });
  if (!released) return released;
  // Start runs after the queue job has ended, and its result is returned: the hold can be gone
  // although the start failed.
  return start_.start();
}

}  // namespace helper
