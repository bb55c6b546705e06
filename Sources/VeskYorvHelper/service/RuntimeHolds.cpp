/*
 * Keeps the services stopped across an operation by writing a record file that later starts check.
 * prepareUpdate writes the record and then stops the services on the runtime queue; a start goes
 * through updateHoldRefusal, which answers with a refusal or deletes a record that is over; the
 * two release methods delete it when the shell asks. No copy is kept in memory, so each question
 * reads the file again and a hold outlives the helper process that wrote it.
 */
#include "service/RuntimeHolds.hpp"

#include "YorvSafeWrite.hpp"
#include "YorvCoder.hpp"
#include "core/AppHome.hpp"
#include "core/Log.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace helper {

using yorv::YorvCoder;
using yorv::YorvHoldPurpose;
using yorv::YorvHoldRequest;
using yorv::YorvPhase;
using yorv::YorvUpdateHold;

std::string RuntimeHolds::holdPath() const { return core_.appHome() + "/run/" + YorvUpdateHold::fileName; }

std::optional<YorvUpdateHold> RuntimeHolds::currentUpdateHold() const {
  auto data = AppHome::boundedRead(holdPath(), AppHome::boundedReadCeiling);
  if (!data) return std::nullopt;
  return YorvCoder::decode<YorvUpdateHold>(*data);
}

bool RuntimeHolds::shellIsAlive() const {
  const std::string path = core_.appHome() + "/run/shell.lock";
  // A lock file that cannot be opened counts as no shell. O_CLOEXEC matters because a flock
  // belongs to the open file, so a child that inherited this descriptor could keep the lock held.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool alive = true;
  // Getting the lock proves that nobody else holds it. Any failure, not only a lock held
  // elsewhere, leaves `alive` true, so doubt counts as a living shell.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    alive = false;
  }
  ::close(fd);
  return alive;
}

std::optional<std::string> RuntimeHolds::updateHoldRefusal() const {
  struct stat st{};
  const bool exists = ::stat(holdPath().c_str(), &st) == 0;  // follows links: a dangling one is no hold
  auto data = AppHome::boundedRead(holdPath(), AppHome::boundedReadCeiling);
  // Existence is passed beside the data, so that the decision can tell a record that is there but
  // could not be read from no record at all.
  auto decision = YorvUpdateHold::decide(data, exists, core_.environment().helperBuild, core_.now(), shellIsAlive());
  switch (decision.kind) {
    case YorvUpdateHold::Decision::Kind::hold:
      return decision.reason;
    case YorvUpdateHold::Decision::Kind::clear:
      core_.log("update hold cleared: " + decision.reason);
      clearUpdateHold();
      return std::nullopt;
    case YorvUpdateHold::Decision::Kind::none:
      return std::nullopt;
  }
  return std::nullopt;
}

std::expected<void, std::string> RuntimeHolds::writeUpdateHold(YorvHoldPurpose purpose,
                                                               std::optional<std::int32_t> shellPID) const {
  YorvUpdateHold record;
  record.helperBuild = core_.environment().helperBuild;
  record.at = core_.now();
  record.helperPID = core_.environment().pid;
  record.purpose = purpose;
  record.shellPID = shellPID;
  auto written = AppHome::publish(YorvCoder::encode(record), holdPath(), true);
  if (!written) return std::unexpected(written.error().message);
  return {};
}

void RuntimeHolds::clearUpdateHold() const {
  (void)::unlink(holdPath().c_str());
  (void)yorv::YorvDurable::sync(core_.appHome() + "/run");
}

std::expected<void, std::string> RuntimeHolds::prepareUpdate(const std::optional<YorvHoldRequest>& hold) {
  const YorvHoldPurpose purpose = hold ? hold->purpose : YorvHoldPurpose::update;
  const std::string name(rawValue(purpose));
  std::optional<std::int32_t> shellPID;
  if (hold) shellPID = hold->shellPID;

  // The record comes first, so that a helper dying during the stop comes back held.
  if (auto written = writeUpdateHold(purpose, shellPID); !written) {
    core_.log("not stopping for " + name + ": the hold could not be recorded: " + written.error());
    return std::unexpected("the hold could not be recorded, so nothing was stopped: " + written.error());
  }
  // Announced before the queue is entered, because the sync below waits for whatever already runs
  // there, such as a long start. No return may come between this and endStopRequest.
  core_.beginStopRequest();
  core_.queue().sync([&] {
    auto& slots = core_.slots();
    if (slots.disarmSupervisor) slots.disarmSupervisor();
    if (slots.cancelAttachRetry) slots.cancelAttachRetry();
    if (slots.clearAttachWait) slots.clearAttachWait();
    core_.setPhase(YorvPhase::stopping);
    stop_.stopLocked("held for " + name);
    core_.setPhase(YorvPhase::heldForUpdate);
  });
  core_.endStopRequest();

  // A pass that survives turns the answer into an error, but the record and the held phase stay,
  // so later starts still meet the hold.
  const auto alive = core_.queue().syncResult([&] {
    return survivingPasses ? survivingPasses() : std::vector<std::string>{};
  });
  if (alive.empty()) {
    core_.log("runtime stopped and held for " + name + " (hold recorded)");
    return {};
  }
  std::string names;
  for (const auto& one : alive) names += (names.empty() ? "" : ", ") + one;
  const std::string failure = "held for " + name + ", but " + names + " did not stop; nothing may replace the app yet";
  core_.log(failure);
  return std::unexpected(failure);
}

void RuntimeHolds::releaseOperationHold() {
  auto hold = currentUpdateHold();
  // An update hold is left alone here; it ends through releaseUpdateHold, which checks the shell's
  // build.
  if (!hold || hold->kind() == YorvHoldPurpose::update) return;
  core_.queue().sync([&] {
    clearUpdateHold();
    core_.log(std::string(rawValue(hold->kind())) + " hold released by a start from the shell");
  });
}

std::expected<void, std::string> RuntimeHolds::releaseUpdateHold(const std::optional<std::string>& shellBuild) {
  const std::string& build = core_.environment().helperBuild;
  auto hold = currentUpdateHold();
  // With no readable record the purpose falls back to update, so the check for update holds
  // applies.
  const YorvHoldPurpose purpose = hold ? hold->kind() : YorvHoldPurpose::update;
  if (!YorvUpdateHold::mayRelease(purpose, shellBuild, build))
    return std::unexpected("only the app of this helper's build (" + build +
                           ") may end the update hold; this one is " + shellBuild.value_or("unnamed"));
  return core_.queue().syncResult([&]() -> StartResult {
    clearUpdateHold();
    core_.log(std::string(rawValue(purpose)) + " hold released by the shell (build " +
              logValue(shellBuild.value_or("?")) + ")");
    // Read on the queue, right before the start, so a stop asked for earlier does not count as
    // later than this start. The record is already gone by now, or startLocked's own hold check
    // could refuse.
    const std::uint64_t asked = core_.withState([](LockedState& s) { return s.lifecycle; });
    return start_.startLocked(false, asked);
  });
}

}  // namespace helper
