/*
 * Decides what happens when a supervised service is found dead: restart it with its chain after a
 * growing count of failures, hand ingest to its slow retry, or give up. handleDeathLocked counts
 * the death and picks the path. A restart stops the role's chain, waits out a delay, then starts
 * the chain in order, proving PostgreSQL before anything after it starts. Lanes and the phase are
 * updated along the way, and a pending stop ends the work at several points. The core's queue
 * state is changed without a lock taken here, so callers must already be entitled to touch it.
 */
#include "service/DeathHandling.hpp"

#include "YorvCopy.hpp"

#include <cstdio>

namespace helper {

using yorv::YorvHealth;
using yorv::YorvLane;
using yorv::YorvPhase;
using yorv::YorvRole;

namespace {

std::string oneDecimal(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", seconds);
  return buffer;
}

yorv::YorvLibraryMode modeOf(RuntimeCore& core) {
  return core.withState([](LockedState& s) { return s.libraryMode; });
}

}  // namespace

// A pid below 1 means there is no process to name: 812 gives "pid 812 exited", 0 gives "is not
// running".
std::string DeathHandling::what(std::int32_t pid) {
  return pid >= 1 ? "pid " + std::to_string(pid) + " exited" : "is not running";
}

// The total is one less than the budget because the last failure allowed brings no restart. With a
// budget of 3, a first death and a delay of 2 seconds end in "restart 1 of 2 in 2.0s".
std::string DeathHandling::restartLine(YorvRole role, std::int32_t pid, std::int64_t n, double delay) {
  return std::string(yorv::rawValue(role)) + " " + what(pid) + " \u2014 restart " + std::to_string(n) + " of " +
         std::to_string(RestartPolicy::budget - 1) + " in " + oneDecimal(delay) + "s";
}

void DeathHandling::setPhase(YorvPhase phase) { core_.setPhase(phase); }

void DeathHandling::handleDeathLocked(const ServiceSpec& spec, std::int32_t pid) {
  // Checked before counting, so a service that ends during a shutdown neither uses up the budget
  // nor comes back.
  if (core_.stopPending()) return;
  const std::int64_t n = core_.recordRestart(spec.role, core_.uptime());
  // The ingest worker's slow retry takes its third death once it exists; until
  // then ingest gives up like every other role.
  if (n >= RestartPolicy::budget && spec.role == YorvRole::ingest && enterIngestRetryLocked) {
    enterIngestRetryLocked(spec, what(pid), n);
    return;
  }
  if (n >= RestartPolicy::budget) {
    giveUpLocked(spec, pid, n);
    return;
  }
  restartLocked(spec, pid, n);
}

void DeathHandling::giveUpLocked(const ServiceSpec& spec, std::int32_t pid, std::int64_t n) {
  const YorvRole role = spec.role;
  const std::string name(yorv::rawValue(role));
  const auto last = logs_.lastLogLine(role, 8192);
  const std::string tail = last ? ": " + *last : "";
  // The failure being handled is in n but got no restart: n = 3 reads as 3 failures and 2
  // restarts.
  const std::string counts = std::to_string(n) + " failures and " + std::to_string(n - 1) + " restarts in the last 120s";
  core_.log(name + " " + what(pid) + tail + "; " + counts + " \u2014 giving up rather than looping");
  stop_.stopSpecsLocked(Plan::chain(role, modeOf(core_)), "restart budget exhausted");
  YorvLane lane;
  lane.health = YorvHealth::failed;
  lane.reason = yorv::YorvCopy::keptCrashing(role, n);
  lane.recovery = std::string(yorv::YorvCopy::quitAndReopen) + " " + yorv::YorvRecovery::supportStep();
  lane.restarts = n - 1;
  lane.detail = name + " " + what(pid) + tail + "; " + counts + ". " + Recovery::exhaustedDetail(role, n, core_.logPath(role));
  core_.setLane(role, lane);
  setPhase(YorvPhase::failed);
  if (disarmSupervisor) disarmSupervisor();
}

void DeathHandling::restartLocked(const ServiceSpec& spec, std::int32_t pid, std::int64_t n) {
  const YorvRole role = spec.role;
  const std::string name(yorv::rawValue(role));
  // n counts from 1, so the first failure takes backoff[0]. handleDeathLocked keeps n below the
  // budget, and the table needs an entry for each count up to budget - 1.
  const double delay = RestartPolicy::backoff[static_cast<std::size_t>(n - 1)];
  core_.log(restartLine(role, pid, n, delay));
  setPhase(YorvPhase::starting);
  YorvLane restarting = RuntimeCore::plainLane(YorvHealth::starting, "restarting after " + name + " " + what(pid));
  restarting.restarts = n;
  core_.setLane(role, restarting);
  // Read once, so the stop and the start below cover the same chain even if the mode changes
  // during the wait.
  const yorv::YorvLibraryMode mode = modeOf(core_);
  stop_.stopSpecsLocked(Plan::chain(role, mode), "restarting " + name);

  const double until = core_.uptime() + delay;
  // Sleeping in short polls lets a stop request cut the wait short; the loop over the chain then
  // returns before starting anything.
  while (core_.uptime() < until) {
    if (core_.stopPending()) break;
    core_.sleep(RestartPolicy::backoffPoll);
  }

  auto& supervised = core_.queueState().supervised;
  const auto chain = Plan::chain(role, mode);
  for (const auto& s : chain) {
    const std::string sName(yorv::rawValue(s.role));
    if (core_.stopPending()) return;
    if (auto skip = core_.skipReason(s)) {
      core_.log(sName + " not restarted: " + skip->detail);
      YorvLane lane = RuntimeCore::plainLane(YorvHealth::unknown, skip->reason);
      lane.recovery = skip->recovery;
      core_.setLane(s.role, lane);
      supervised.erase(s.role);
      continue;
    }
    YorvLane starting = RuntimeCore::plainLane(YorvHealth::starting, startingReason(s.role));
    starting.restarts = core_.restarts(s.role);
    core_.setLane(s.role, starting);
    YorvResult<> started = core_.startService(s);
    // A failed proof replaces the successful start, so it is handled below exactly as a failed
    // start.
    if (started && s.kind == ServiceKind::longLived) started = proveAfterStartLocked(s);
    if (!started) {
      const std::string text = started.error().description();
      if (core_.stopPending()) {
        core_.log("restart of " + name + " abandoned at " + sName + ": shutdown requested");
        return;
      }
      core_.log("restart of " + name + " failed at " + sName + ": " + text);
      stop_.stopSpecsLocked(Plan::chain(s.role, mode), "a restart of " + name + " failed at " + sName);
      YorvLane failed;
      failed.health = YorvHealth::failed;
      failed.reason = yorv::YorvCopy::restarting(s.role);
      failed.recovery = yorv::YorvCopy::restartingStep;
      failed.restarts = core_.restarts(s.role);
      failed.detail = text + ". " + Recovery::startFailedDetail(s.role, core_.logPath(s.role));
      core_.setLane(s.role, failed);
      // The whole chain's long-lived roles go back under supervision, even those not running, and
      // the phase stays starting. A failed attempt is thus not final; giveUpLocked is what sets
      // failed here.
      for (const auto& c : chain)
        if (c.kind == ServiceKind::longLived) supervised.insert(c.role);
      setPhase(YorvPhase::starting);
      return;
    }
    if (s.kind != ServiceKind::longLived) continue;
    core_.setLane(s.role, core_.readyLane(s.role));
    supervised.insert(s.role);
    if (s.role == YorvRole::ingest && core_.slots().endIngestRetryLocked)
      core_.slots().endIngestRetryLocked(true, "came back with the " + name + " restart");
  }
  // A failed restart of an earlier chain stopped the scheduled role and never
  // came back to it: arm it again now that the chain is whole.
  for (const auto& s : Plan::active(mode)) {
    if (s.kind != ServiceKind::scheduled) continue;
    bool inChain = false;
    for (const auto& c : chain) inChain = inChain || c.role == s.role;
    const auto lane = core_.currentLane(s.role);
    // A skipped role also has unknown health, but with its own reason. Matching "stopped" exactly
    // keeps this from arming a role that was held back.
    if (!inChain && lane.health == YorvHealth::unknown && lane.reason == std::optional<std::string>("stopped")) {
      core_.log(std::string(yorv::rawValue(s.role)) + " armed again: an earlier failed restart had stopped it");
      (void)core_.startService(s);
      core_.setLane(s.role, RuntimeCore::plainLane(YorvHealth::starting, startingReason(s.role)));
    }
  }
  setPhase(YorvPhase::ready);
  core_.log(name + " restarted: pid " + std::to_string(core_.pid(role)));
}

YorvResult<> DeathHandling::proveAfterStartLocked(const ServiceSpec& spec) {
  if (spec.role != YorvRole::postgres || modeOf(core_) != yorv::YorvLibraryMode::managed) return {};
  const auto recorded = LibraryInit::recordedSchemaVersion(core_.appHome());
  // The stamp needs the recorded schema version, so a missing record is refused before it, even
  // when the vector check has passed.
  if (auto proved = proof_.verifyVectorAndRecord(recorded, true); !proved) return proved;
  if (!recorded) return yorvFail(ClusterProof::noJournalRefusal(core_.appHome() + "/init.json"));
  return proof_.stampManagedLibrary(recorded->schemaVersion);
}

}  // namespace helper
