#include "service/Supervisor.hpp"

#include "core/Spawn.hpp"

#include "System.hpp"

#include <algorithm>
#include <unistd.h>
#include <utility>

namespace helper {

using yorv::YorvPhase;
using yorv::YorvRole;

namespace {

yorv::YorvLibraryMode supervisedMode(RuntimeCore& core) {
  return core.withState([](LockedState& s) { return s.libraryMode; });
}

}  // namespace

void Supervisor::armSupervisor() {
  if (armed_) return;
  armed_ = true;
  armTickLocked(interval);
  // Whatever an item on the queue changed (a schedule moved by a request, a
  // pass started, a new postmaster) may bring the next tick closer.
  core_.queue().afterEach(platform::SerialQueue::weakly<Supervisor>(weak_from_this(), [](Supervisor& s) {
    if (std::exchange(s.planned_, false) || !s.armed_) return;
    s.planLocked(false);
  }));
  logs_.publishRolesLocked(true);
  watchSupervisedLocked();
}

void Supervisor::disarmSupervisor() {
  // The schedules, passes and the ingest retry are cancelled by their own families.
  if (core_.slots().endIngestRetryLocked) core_.slots().endIngestRetryLocked(false, "the supervisor stopped");
  armed_ = false;
  if (timer_) timer_->cancel();
  timer_.reset();
  if (exits_) exits_->watch({});
}

std::optional<double> Supervisor::nextTickAt() const {
  if (!armed_ || !timer_) return std::nullopt;
  return timerAt_;
}

void Supervisor::armTickLocked(double seconds) {
  if (timer_) timer_->cancel();
  seconds = std::max(seconds, 0.0);
  timerAt_ = platform::uptimeSeconds() + seconds;
  timer_ = core_.queue().after(seconds, platform::SerialQueue::weakly<Supervisor>(weak_from_this(), [](Supervisor& s) {
                                 if (s.armed_) s.superviseLocked();
                               }));
}

void Supervisor::planLocked(bool afterTick) {
  double seconds = nextTickLocked();
  if (afterTick) {
    if (seconds <= 0) seconds = interval;
  } else if (timer_ && platform::uptimeSeconds() + seconds >= timerAt_) {
    return;
  }
  armTickLocked(seconds);
}

double Supervisor::nextTickLocked() {
  const YorvPhase phase = core_.phase();
  // The tick does nothing in other phases; the item that starts the
  // services again plans it anew.
  if (phase != YorvPhase::starting && phase != YorvPhase::ready) return longestRest;
  if (phase == YorvPhase::starting || core_.stopPending()) return interval;
  // A child the watch does not hold is found dead only by looking.
  if (!exits_) return interval;
  for (const auto role : core_.queueState().supervised)
    if (core_.pid(role) >= 1 && core_.startTicks(role) == 0) return interval;
  Soonest soonest;
  soonest.in(longestRest);
  soonest.in(logs_.nextPublishLocked());
  soonest.in(probing_.nextProbeLocked());
  for (const auto& wait : core_.slots().tickWaits)
    if (wait) soonest.in(wait());
  return std::max(*soonest.seconds, 0.0);
}

void Supervisor::watchChildExits() {
  if (exits_) return;
  auto& queue = core_.queue();
  std::weak_ptr<Supervisor> weak = weak_from_this();
  exits_ = std::make_unique<platform::ChildWatch>([&queue, weak](platform::ProcessKey) {
    // A tick of its own; one that finds the supervisor disarmed by then does nothing.
    queue.async(platform::SerialQueue::weakly<Supervisor>(weak, [](Supervisor& s) {
      if (s.armed()) s.superviseLocked();
    }));
  });
}

std::map<std::int32_t, bool> Supervisor::childrenEnded(const std::vector<std::int32_t>& pids) {
  if (!exits_) return {};
  return exits_->ended(std::vector<pid_t>(pids.begin(), pids.end()));
}

void Supervisor::watchSupervisedLocked() {
  if (!exits_) return;
  // Each child is held by the key taken when it was started, so a tick asks
  // /proc nothing for the children the watch holds already. Only a child
  // whose start could not be read then is asked for it now (not collected
  // yet, its number still names it).
  std::vector<platform::ProcessKey> children;
  if (armed())
    for (const auto role : core_.queueState().supervised) {
      const std::int32_t pid = core_.pid(role);
      if (pid < 1) continue;
      std::uint64_t ticks = core_.startTicks(role);
      if (ticks == 0 && core_.probe().startTicks) ticks = core_.probe().startTicks(pid).value_or(0);
      if (ticks != 0) children.push_back({pid, ticks});
    }
  exits_->watch(children);
}

void Supervisor::superviseLocked() {
  tickLocked();
  watchSupervisedLocked();
  if (!armed_) return;
  planLocked(true);
  planned_ = true;
}

void Supervisor::tickLocked() {
  // 1. Only while starting or ready, and never while a stop is pending.
  const YorvPhase phase = core_.phase();
  if (phase != YorvPhase::starting && phase != YorvPhase::ready) return;
  if (core_.stopPending()) return;
  // 2-3.
  logs_.publishRolesLocked(false);
  const auto active = Plan::active(supervisedMode(core_));
  for (const auto& spec : active) logs_.rotateLog(spec.role);
  // 4. The approved folders.
  if (core_.slots().superviseSources) core_.slots().superviseSources();
  // 5-9. The schedules, passes and index check.
  if (core_.slots().superviseJobsLocked) core_.slots().superviseJobsLocked(phase);
  // 10.
  drainReadyChannels();
  // 11. One death per tick. The watched children are asked in one poll, the
  // probe only for a pid the watch does not hold.
  std::vector<std::int32_t> pids;
  for (const auto& spec : active)
    if (core_.queueState().supervised.contains(spec.role) && core_.pid(spec.role) >= 1)
      pids.push_back(core_.pid(spec.role));
  const auto ended = childrenEnded(pids);
  auto running = [&](std::int32_t pid) {
    if (auto it = ended.find(pid); it != ended.end()) return !it->second;
    return core_.probe().running(pid);
  };
  for (const auto& spec : active) {
    if (!core_.queueState().supervised.contains(spec.role)) continue;
    const std::int32_t pid = core_.pid(spec.role);
    if (pid >= 1 && running(pid)) continue;
    if (pid >= 1) {
      Spawn::reap(pid, 2);
      core_.setPID(spec.role, 0);
    }
    deaths_.handleDeathLocked(spec, pid);
    return;
  }
  // 12.
  probing_.probeVectorIfDueLocked();
  if (core_.slots().watchAttachedDatabase) core_.slots().watchAttachedDatabase();
}

void Supervisor::drainReadyChannels() {
  char buffer[4096];
  for (const auto& [role, fd] : core_.queueState().workerReadyChannels) {
    if (fd < 0) continue;
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      core_.log(std::string(yorv::rawValue(role)) + " wrote " + std::to_string(n) + " more bytes on its ready pipe");
    }
  }
}

}  // namespace helper
