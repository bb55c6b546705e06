/*
 * Keeps the services tied to a PostgreSQL that this app uses only as a client. A refused start
 * enters the wait: enterAttachWaitLocked records it in the shared state and arms a one-shot retry
 * that runs the start again through startLocked. After attachedLocked, due_ paces checks that run
 * on watchQueue_ and come back to the runtime queue, where misses are counted or the postgres lane
 * is corrected. The third miss in a row stops the services and enters the wait. Delayed steps
 * carry the lifecycle value they were asked under and are dropped once that value changes or a
 * stop is pending.
 */
#include "library/AttachWait.hpp"

#include "YorvAttachWait.hpp"
#include "YorvFormat.hpp"
#include "library/ExistingLibrary.hpp"

#include <cmath>

namespace helper {

using yorv::YorvHealth;
using yorv::YorvLane;
using yorv::YorvPhase;
using yorv::YorvRole;

namespace {

bool sameConnection(const yorv::YorvPostgresConnection& a, const yorv::YorvPostgresConnection& b) {
  return a.host == b.host && a.port == b.port && a.database == b.database && a.user == b.user;
}

// A lane that shows a refusal: its headline and step when it has them.
YorvLane refusalLane(const YorvRefusal& refusal, std::string detail) {
  // A headline takes the place of refusal.reason here, so a caller that wants the full sentence
  // kept passes it in `detail`.
  YorvLane lane;
  lane.health = YorvHealth::unknown;
  lane.reason = refusal.headline ? *refusal.headline : refusal.reason;
  lane.recovery = refusal.step ? *refusal.step : refusal.recovery;
  lane.detail = std::move(detail);
  return lane;
}

}  // namespace

AttachWait::AttachWait(RuntimeCore& core, RuntimeStop& stop) : core_(core), stop_(stop) {
  // The lambda refers to `core` and runs on the watch queue, so the core must outlive a check in
  // flight. No password is given; checkReachable brings in the source of the recorded one.
  reachable = [&core](const yorv::YorvPostgresConnection& connection, double timeout) {
    return ExistingLibrary::checkReachable(connection, core.resources() + "/pgsql", std::nullopt, timeout);
  };
}

std::string AttachWait::address(const std::optional<yorv::YorvPostgresConnection>& connection) {
  return connection ? connection->describedForLog() : std::string("the recorded database");
}

// ------------------------------------------------------------------ the wait

void AttachWait::enterAttachWaitLocked(const YorvRefusal& refusal,
                                       const std::optional<yorv::YorvPostgresConnection>& connection,
                                       std::uint64_t asked) {
  const std::string where = address(connection);
  const double clock = core_.uptime();
  const double now = core_.now();
  // One hold of the lock: a status query sees the record, the lanes and the
  // phase change together.
  const std::optional<yorv::YorvAttachWait> entered = core_.withState([&](LockedState& s) {
    // A start that was overtaken leaves the record, lanes and phase untouched and, further down,
    // arms no timer.
    if (s.lifecycle != asked || s.pendingStops != 0) return std::optional<yorv::YorvAttachWait>();
    yorv::YorvAttachWait wait;
    // Refusals from the same address continue one wait, so `since`, the count and the back-off
    // carry on. Another address starts again from zero checks and a new clock.
    if (s.attachWait && s.attachWait->address == where) {
      wait = *s.attachWait;
    } else {
      wait.address = where;
      wait.since = wait.lastCheck = wait.nextCheck = yorv::YorvDate::fromUnix(now);
      wait.checks = 0;
      wait.reason = refusal.reason;
      s.attachWaitStartedClock = clock;
    }
    wait.waitedSeconds = s.attachWaitStartedClock ? std::max(0.0, clock - *s.attachWaitStartedClock) : 0.0;
    wait.checks += 1;
    wait.lastCheck = yorv::YorvDate::fromUnix(now);
    wait.reason = refusal.reason;
    // The count was raised first, so a new wait uses delay(1). The timer below uses the same count
    // and therefore agrees with this date.
    wait.nextCheck = yorv::YorvDate::fromUnix(now + yorv::YorvAttachWait::delay(wait.checks));
    s.attachWait = wait;
    s.lanes[YorvRole::postgres] =
        refusalLane(refusal, "waiting for PostgreSQL at " + where + " to answer. " + refusal.reason);
    for (const auto& spec : Plan::active(s.libraryMode))
      s.lanes[spec.role] = refusalLane(refusal, "not started: waiting for PostgreSQL at " + where + " to answer");
    s.phase = YorvPhase::starting;
    return std::optional<yorv::YorvAttachWait>(wait);
  });
  if (!entered) {
    core_.log("not entering the wait for " + where + ": a stop or an update arrived first");
    return;
  }
  // The phase was set under the lock with the lanes; the command-line files follow it.
  if (core_.slots().syncCLIEnvironment) core_.slots().syncCLIEnvironment(YorvPhase::starting);
  const double delay = yorv::YorvAttachWait::delay(entered->checks);
  if (entered->checks == 1)
    core_.log("waiting for " + where + ": " + refusal.reason + " \u2014 checking again with backoff up to 30s");
  else
    core_.log("check " + std::to_string(entered->checks) + " of " + where + ": still no answer; next in " +
              yorv::wholeSeconds(delay) + "s");
  armAttachRetryLocked(delay, asked);
}

void AttachWait::armAttachRetryLocked(double seconds, std::uint64_t asked) {
  retry_.arm(core_, weak_from_this(), seconds, asked, &AttachWait::attachRetryFired);
}

void AttachWait::attachRetryFired(std::uint64_t asked) {
  retry_.cancel();
  // A shot that has outlived its start, or meets a stop, ends here without arming another timer.
  if (core_.withState([](LockedState& s) { return s.lifecycle; }) != asked) return;
  if (core_.withState([](LockedState& s) { return s.pendingStops; }) > 0) return;
  if (!core_.withState([](LockedState& s) { return s.attachWait.has_value(); })) return;
  if (core_.phase() != YorvPhase::starting) return;
  if (startLocked) startLocked(true, asked);
}

void AttachWait::clearAttachWait() {
  // The retry timer is not cancelled here; a shot that still fires finds no attachWait and
  // returns.
  auto was = core_.withState([](LockedState& s) {
    auto kept = s.attachWait;
    s.attachWait.reset();
    s.attachWaitStartedClock.reset();
    return kept;
  });
  if (was)
    core_.log("stopped waiting for " + was->address + " after " + std::to_string(was->checks) + " check(s)");
}

// ------------------------------------------------------------------ the watch

void AttachWait::attachedLocked() {
  misses_ = 0;
  due_ = core_.uptime() + watchCadence;
}

std::optional<double> AttachWait::nextWatchLocked() {
  const auto mode = core_.withState([](LockedState& s) { return s.libraryMode; });
  if (mode != yorv::YorvLibraryMode::existing || inFlight_ || due_ == std::numeric_limits<double>::infinity())
    return std::nullopt;
  return due_ - core_.uptime();
}

void AttachWait::watchAttachedDatabaseLocked() {
  const auto [mode, connection] = core_.withState([](LockedState& s) {
    std::optional<yorv::YorvPostgresConnection> c;
    if (s.libraryResolution) c = s.libraryResolution->connection;
    return std::pair{s.libraryMode, c};
  });
  if (mode != yorv::YorvLibraryMode::existing || core_.phase() != YorvPhase::ready || !connection || inFlight_ ||
      core_.uptime() < due_)
    return;
  // Moved on before the check starts, so the cadence runs from start to start: a check begun at
  // 100 sets 110, and its 8 second limit ends it by about 108.
  due_ = core_.uptime() + watchCadence;
  const std::uint64_t asked = core_.withState([](LockedState& s) { return s.lifecycle; });
  inFlight_ = true;
  std::weak_ptr<AttachWait> weak = weak_from_this();
  // A copy, so the watch queue does not touch this object's fields while the check blocks; only
  // the weak pointer goes along.
  auto check = reachable;
  watchQueue_.async([weak, check, pg = *connection, asked] {
    Check result = check(pg, watchTimeout);
    auto self = weak.lock();
    if (!self) return;
    self->core_.queue().async(platform::SerialQueue::weakly<AttachWait>(
        weak, [result, pg, asked](AttachWait& w) { w.watchAnswerLocked(result, pg, asked); }));
  });
}

void AttachWait::watchAnswerLocked(const Check& result, const yorv::YorvPostgresConnection& pg, std::uint64_t asked) {
  // Cleared before the staleness test; otherwise one dropped answer would stop the watch for good.
  inFlight_ = false;
  const bool current = core_.withState([&](LockedState& s) {
    return s.libraryMode == yorv::YorvLibraryMode::existing && s.libraryResolution &&
           s.libraryResolution->connection && sameConnection(*s.libraryResolution->connection, pg);
  });
  const bool sameLife = core_.withState([](LockedState& s) { return s.lifecycle; }) == asked;
  const bool ready = core_.phase() == YorvPhase::ready;
  const bool noStop = core_.withState([](LockedState& s) { return s.pendingStops; }) <= 0;
  if (current && sameLife && ready && noStop) {
    applyAttachWatchLocked(result, pg, asked);
    return;
  }
  core_.log("dropping a stale attach-watch answer about " + pg.describedForLog() +
            ": the runtime stopped or moved on while it was asked");
}

bool AttachWait::fresh(std::uint64_t asked) {
  // True only for the moment of asking, since the lock is released again. applyAttachWatchLocked
  // therefore asks more than once on its way, and setLaneIfFresh tests and writes in one hold.
  return core_.withState([&](LockedState& s) { return s.lifecycle == asked && s.pendingStops <= 0; });
}

void AttachWait::dropped(const yorv::YorvPostgresConnection& pg) {
  core_.log("dropping a stale attach-watch answer about " + pg.describedForLog() +
            ": a stop or an update arrived before it was applied");
}

bool AttachWait::setLaneIfFresh(YorvRole role, const YorvLane& lane, std::uint64_t asked) {
  return core_.withState([&](LockedState& s) {
    if (s.lifecycle != asked || s.pendingStops != 0) return false;
    s.lanes[role] = lane;
    return true;
  });
}

void AttachWait::applyAttachWatchLocked(const Check& result, const yorv::YorvPostgresConnection& pg,
                                        std::uint64_t asked) {
  const std::string name = pg.describedForLog();
  if (!fresh(asked)) return dropped(pg);
  if (!result && result.error().waitable) {
    // Misses one and two only log and leave the services running; the third goes on to the stop.
    // An answer in between resets the count to zero.
    misses_ += 1;
    if (misses_ < missLimit) {
      core_.log("attach watch: " + name + " did not answer (" + std::to_string(misses_) + " of 3)");
      return;
    }
    if (!fresh(asked)) return dropped(pg);
    core_.log(name + " stopped answering after attach \u2014 stopping the web process and waiting for it");
    misses_ = 0;
    // Infinity switches the watch off: nextWatchLocked gives nothing and no check falls due until
    // attachedLocked sets a new time.
    due_ = std::numeric_limits<double>::infinity();
    // Disarmed before the stop, so that no supervisor tick works on services being taken down.
    // Freshness is asked again afterwards because this call leaves the class.
    if (disarmSupervisor) disarmSupervisor();
    if (!fresh(asked)) return dropped(pg);
    const auto mode = core_.withState([](LockedState& s) { return s.libraryMode; });
    stop_.stopSpecsLocked(Plan::active(mode), "the attached database stopped answering");
    enterAttachWaitLocked(result.error(), pg, asked);
    return;
  }
  // A refusal that waiting cannot cure turns the lane unknown but neither counts as a miss nor
  // stops a service.
  if (!result) {
    const YorvRefusal& refusal = result.error();
    YorvLane lane = refusalLane(refusal, "the attach check could not ask " + name + ": " + refusal.reason);
    if (!setLaneIfFresh(YorvRole::postgres, lane, asked)) return dropped(pg);
    core_.log("attach watch could not ask " + name + ": " + refusal.reason);
    return;
  }
  if (misses_ > 0) core_.log(name + " answered again after " + std::to_string(misses_) + " miss(es)");
  misses_ = 0;
  // A lane that is already ready is left alone; one that an earlier refusal changed is set back
  // below.
  if (core_.currentLane(YorvRole::postgres).health == YorvHealth::ready) return;
  if (!setLaneIfFresh(YorvRole::postgres, RuntimeCore::plainLane(YorvHealth::ready, attachedReason), asked))
    return dropped(pg);
  core_.log("attach watch: " + name + " measured again \u2014 postgres lane green");
}

}  // namespace helper
