/*
 * Brings the running services down in reverse plan order. stop() marks the request and then does
 * the work in one synchronous block on the runtime queue: stopLocked() picks the active specs and
 * hands them to stopSpecsLocked(), which ends each process and clears its pipes, pid and lane.
 * Pids, pipes and the supervised set live in the core's queue state, so the Locked members must
 * run on that queue.
 */
#include "runtime/RuntimeStop.hpp"

#include "YorvFormat.hpp"
#include "core/Spawn.hpp"

#include <cmath>
#include <csignal>
#include <unistd.h>

namespace helper {

using yorv::YorvHealth;
using yorv::YorvLane;
using yorv::YorvLibraryMode;
using yorv::YorvPhase;
using yorv::YorvRole;

void RuntimeStop::stop() {
  // Marked before waiting for the queue, not inside the block: work that holds the queue now could
  // otherwise learn of the stop only after it had finished.
  core_.beginStopRequest();
  core_.queue().sync([this] {
    auto& slots = core_.slots();
    // These are cancelled first, so that no tick or retry is left to act on the stopped services
    // once this block gives the queue back. An empty slot is skipped.
    if (slots.disarmSupervisor) slots.disarmSupervisor();
    if (slots.cancelAttachRetry) slots.cancelAttachRetry();
    if (slots.clearAttachWait) slots.clearAttachWait();
    core_.setPhase(YorvPhase::stopping);
    stopLocked("stop requested");
    core_.setPhase(YorvPhase::stopped);
  });
  core_.endStopRequest();
}

void RuntimeStop::stopLocked(const std::string& note) {
  const YorvLibraryMode mode = core_.withState([](LockedState& s) { return s.libraryMode; });
  const auto active = Plan::active(mode);
  if (active.empty()) return;
  // Starting from the first active role yields the whole active list; in existing mode that is web
  // alone.
  stopSpecsLocked(Plan::from(active.front().role, mode), note);
  // In existing mode postgres has no spec, so the loop above leaves its lane alone and it is set
  // here.
  if (mode == YorvLibraryMode::existing)
    core_.setLane(YorvRole::postgres,
                  RuntimeCore::plainLane(YorvHealth::unknown, "not checked since the app's services stopped"));
  // The loop has already done this when web was among the specs; the second call finds the
  // descriptor at -1 and closes nothing.
  releaseWebLocked();
  core_.withState([](LockedState& s) { s.sessionToken.reset(); });
}

void RuntimeStop::releaseWebLocked() {
  // The web listener stays with the helper (see WebLaunch): a later start
  // in this run serves on the same socket, and its port is never free.
  auto& q = core_.queueState();
  if (q.lifelineWriteFD >= 0) ::close(q.lifelineWriteFD);
  // Without the -1 a repeated call could close a number the system has since given to another
  // file.
  q.lifelineWriteFD = -1;
  if (core_.slots().forgetServedRegistry) core_.slots().forgetServedRegistry();
}

void RuntimeStop::stopSpecsLocked(const std::vector<ServiceSpec>& specs, const std::string& note) {
  const auto& timing = core_.timing();
  bool web = false;
  // In managed mode this runs derive, web, ingest, postgres, so the database outlives the services
  // started after it.
  for (auto it = specs.rbegin(); it != specs.rend(); ++it) {
    const ServiceSpec& spec = *it;
    const std::string role(yorv::rawValue(spec.role));
    if (spec.role == YorvRole::web) web = true;
    if (spec.kind == ServiceKind::scheduled && core_.slots().cancelSchedules) core_.slots().cancelSchedules();

    const std::int32_t pid = core_.pid(spec.role);
    auto& q = core_.queueState();
    q.supervised.erase(spec.role);

    // A worker leaves by itself once its lifeline (its configuration pipe)
    // reaches end of file; give it that chance first.
    if (auto ch = q.workerChannels.find(spec.role); ch != q.workerChannels.end()) {
      if (ch->second >= 0) {
        core_.log("closing " + role + "'s lifeline (" + note + ")");
        ::close(ch->second);
      }
      q.workerChannels.erase(ch);
      if (pid > 0) {
        // This wait only watches the process. The signal and the reaping below follow either way,
        // because pid stays set.
        const double until = core_.uptime() + timing.lifelineWait;
        while (core_.probe().running(pid) && core_.uptime() < until) core_.sleep(timing.poll);
      }
    }
    if (auto ready = q.workerReadyChannels.find(spec.role); ready != q.workerReadyChannels.end()) {
      if (ready->second >= 0) ::close(ready->second);
      q.workerReadyChannels.erase(ready);
    }

    if (pid > 0) {
      const double grace = timing.graceFor(spec);
      core_.log("stopping " + role + " pid " + std::to_string(pid) + " (" + note + ", grace " + yorv::wholeSeconds(grace) +
                "s)");
      ::kill(pid, spec.stopSignal);
      // Each step is tried only when the one before it failed: the grace, then postgres's
      // immediate shutdown (false at once for other roles), then force.
      if (!reapChild(pid, grace) && !postmasterImmediateShutdown(spec, pid)) {
        core_.log(role + " pid " + std::to_string(pid) + " outlived its " + yorv::wholeSeconds(grace) + "s grace \u2014 forcing");
        Spawn::stop(pid, timing.forcedReap);
      }
      core_.setPID(spec.role, 0);
    }

    YorvLane stopped = RuntimeCore::plainLane(YorvHealth::unknown, "stopped");
    // The new lane starts blank, so the restart count has to be carried over or it would be lost.
    stopped.restarts = core_.restarts(spec.role);
    core_.setLane(spec.role, stopped);
  }
  if (web) releaseWebLocked();
}

bool RuntimeStop::reapChild(std::int32_t pid, double within) {
  // Callers take the pid from the recorded children and clear it afterwards.
  return Spawn::reap(pid, within);
}

bool RuntimeStop::postmasterImmediateShutdown(const ServiceSpec& spec, std::int32_t pid) {
  // The plan stops postgres with SIGINT, its fast shutdown. SIGQUIT makes it quit without a
  // checkpoint, so its next start replays the write-ahead log.
  if (spec.role != YorvRole::postgres) return false;
  core_.log("postgres pid " + std::to_string(pid) + " outlived its " + yorv::wholeSeconds(core_.timing().graceFor(spec)) +
            "s fast-shutdown grace \u2014 immediate shutdown (SIGQUIT); a backend is not answering");
  ::kill(pid, SIGQUIT);
  return reapChild(pid, core_.timing().immediateShutdownReap);
}

}  // namespace helper
