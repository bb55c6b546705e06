/*
 * Brings the ingest worker up after the runtime's own start and decides when to try again. A start
 * attempt leaves the worker supervised or leaves a lane that says why not. Once the fast restarts
 * are spent, enterIngestRetryLocked stores a record and arms a one-shot timer; its handler leads
 * to slowTryIngestLocked, which can end the retry or arm the next one. While the worker runs,
 * superviseSourcesLocked checks the approval and its folders at intervals and changes the lane
 * without stopping the worker. The record is read and changed inside withState, while the Locked
 * methods work on the queue state.
 */
#include "sources/IngestRecovery.hpp"

#include "YorvCopy.hpp"
#include "YorvFormat.hpp"
#include "sources/IngestGate.hpp"
#include "sources/SourceApproval.hpp"

#include <algorithm>
#include <cmath>

namespace helper {

using yorv::YorvHealth;
using yorv::YorvLane;
using yorv::YorvPhase;
using yorv::YorvRole;

namespace {

// Nothing means that the active plan for this library mode has no ingest worker; callers take that
// as an answer, not as a failure.
std::optional<ServiceSpec> ingestSpec(RuntimeCore& core) {
  const auto mode = core.withState([](LockedState& s) { return s.libraryMode; });
  for (const auto& spec : Plan::active(mode))
    if (spec.role == YorvRole::ingest) return spec;
  return std::nullopt;
}

// A missing or unreadable approval counts as zero enabled roots.
int enabledRoots(const std::expected<std::optional<yorv::YorvSourcesDocument>, std::string>& read) {
  if (!read || !*read) return 0;
  int n = 0;
  for (const auto& root : (*read)->roots)
    if (root.enabled) ++n;
  return n;
}

}  // namespace

IngestRecovery::IngestRecovery(RuntimeCore& core, RuntimeStop& stop, ServiceLogs& logs)
    : core_(core), stop_(stop), logs_(logs) {
  sourceHealthProbe = [](const yorv::YorvSourcesDocument& document) { return SourceRootProbe::probe(document); };
  diskReading = [&core]() -> std::optional<yorv::YorvDiskSpace::Reading> {
    return yorv::YorvDiskSpace::read(core.appHome());
  };
}

bool IngestRecovery::alive(YorvRole role) {
  const std::int32_t pid = core_.pid(role);
  // A recorded pid is not enough, since that process may have exited, so the probe is asked as
  // well.
  return pid > 0 && core_.probe().running(pid);
}

std::optional<IngestRetryWait> IngestRecovery::ingestRetry() {
  return core_.withState([this](LockedState&) { return record_; });
}

// ------------------------------------------------------------------ starting a skipped worker

YorvLane IngestRecovery::startIngestIfSkipped() {
  return core_.queue().syncResult([this] {
    const YorvPhase phase = core_.phase();
    // In another phase the current lane goes back unchanged and nothing is started.
    if (phase != YorvPhase::ready && phase != YorvPhase::starting) {
      core_.log("ingest not started: the runtime is " + std::string(yorv::rawValue(phase)));
      return core_.currentLane(YorvRole::ingest);
    }
    return startIngestIfSkippedLocked();
  });
}

// The order of the steps matters: no worker in this library, one already running, remains of a
// dead one, a reason to skip, then the start itself. The lane that comes back is what
// slowTryIngestLocked uses to tell a failed start from a skipped one.
YorvLane IngestRecovery::startIngestIfSkippedLocked() {
  const auto spec = ingestSpec(core_);
  if (!spec) {
    core_.setLane(YorvRole::ingest,
                  RuntimeCore::plainLane(YorvHealth::unknown,
                                         "this library is one the app attached to and does not own, so it runs no "
                                         "ingest worker"));
    return core_.currentLane(YorvRole::ingest);
  }
  auto& q = core_.queueState();
  // Both halves are needed: the supervised set can still hold ingest after its process has died,
  // and a live process outside the set does not count as started and is stopped by the next step.
  if (q.supervised.contains(YorvRole::ingest) && alive(YorvRole::ingest)) return core_.currentLane(YorvRole::ingest);
  if (core_.pid(YorvRole::ingest) > 0 || q.workerChannels.contains(YorvRole::ingest) ||
      q.workerReadyChannels.contains(YorvRole::ingest))
    stop_.stopSpecsLocked({*spec}, "clearing a dead ingest worker before starting one");
  // A skipped start gives health unknown, not failed. slowTryIngestLocked relies on this to end
  // the retry and not wait longer and longer for something a timer cannot bring.
  if (auto skip = core_.skipReason(*spec)) {
    core_.log("ingest still not started: " + skip->detail);
    YorvLane lane = RuntimeCore::plainLane(YorvHealth::unknown, skip->reason);
    lane.recovery = skip->recovery;
    core_.setLane(YorvRole::ingest, lane);
    return core_.currentLane(YorvRole::ingest);
  }
  core_.setLane(YorvRole::ingest, RuntimeCore::plainLane(YorvHealth::starting, "starting the ingest worker"));
  if (auto started = core_.startService(*spec); !started) {
    const std::string text = started.error().description();
    core_.log("ingest start refused: " + text);
    YorvLane lane;
    lane.health = YorvHealth::failed;
    lane.reason = yorv::YorvCopy::didNotStart(YorvRole::ingest);
    lane.recovery = std::string(yorv::YorvCopy::quitAndReopen) + " " + yorv::YorvRecovery::supportStep();
    lane.detail = text + ". " + Recovery::startFailedDetail(YorvRole::ingest, core_.logPath(YorvRole::ingest));
    core_.setLane(YorvRole::ingest, lane);
    return core_.currentLane(YorvRole::ingest);
  }
  core_.setLane(YorvRole::ingest, core_.readyLane(YorvRole::ingest));
  q.supervised.insert(YorvRole::ingest);
  // This keeps the record of an active retry and only marks it recovered, so that a new exhaustion
  // within the grace period goes on from the old count.
  endIngestRetryLocked(true, "ingest started");
  // Minus infinity makes the next source check due at once, without waiting out the interval left
  // from an earlier worker.
  lastSourceProbe_ = -std::numeric_limits<double>::infinity();
  sourcesUnreadable_ = false;
  // Kept for superviseSourcesLocked, which hands this number over together with the approval as it
  // reads later.
  ingestStartedWithRoots_ = enabledRoots(SourceApproval::read(SourceApproval::approvalPath()));
  core_.log("ingest ready: pid " + std::to_string(core_.pid(YorvRole::ingest)));
  return core_.currentLane(YorvRole::ingest);
}

// Cancels the timer and settles the record. With recovered true an active record stays and gets
// its recovery time; with false it is dropped, so the next exhaustion counts from zero. The copy
// is taken before the change, so that the closing log line is written only when a retry was
// active.
void IngestRecovery::endIngestRetryLocked(bool recovered, const std::string& note) {
  retry_.cancel();
  const double now = core_.now();
  const auto was = core_.withState([&](LockedState&) {
    auto copy = record_;
    if (recovered) {
      if (record_ && record_->active()) record_->recoveredAt = now;
    } else {
      record_.reset();
    }
    return copy;
  });
  if (was && was->active())
    core_.log("ingest slow retry ended after " + std::to_string(was->tries) +
              (was->tries == 1 ? " slow try: " : " slow tries: ") + note);
}

// ------------------------------------------------------------------ slow retry

double IngestRecovery::slowDelay(std::int64_t tries) {
  if (tries <= 0) return firstSlowDelay;
  // Tries 0, 1, 2 and 3 give 60, 120, 240 and 480 seconds. A count of 4 would give 960, over the
  // limit, so from there on the limit is returned without working out the power.
  if (tries >= 4) return maxSlowDelay;
  return std::min(firstSlowDelay * std::pow(2.0, static_cast<double>(tries)), maxSlowDelay);
}

// Takes the time, the log's last line and the disk reading together, so that one failure is judged
// on one set of readings. The crashing cause only fills the struct until classify replaces it.
IngestRecovery::Failure IngestRecovery::failureNow() {
  Failure f{core_.now(), logs_.lastLogLine(YorvRole::ingest, 8192), IngestFailureCause::crashing()};
  f.cause = IngestFailureCause::classify(f.lastLine, diskReading ? diskReading() : std::nullopt);
  return f;
}

// tries counts the slow tries that have already failed, so the text names tries + 1 as the one to
// come: with 0 it speaks of the fast restart budget and announces slow try 1.
std::string IngestRecovery::story(std::int64_t tries, const Failure& f, double nextTry) const {
  std::string text = std::string("ingest stopped ") + (tries > 0 ? "again" : "after the fast restart budget") +
                     " (cause " + std::string(f.cause.rawValue()) + "); slow try " + std::to_string(tries + 1) +
                     " at " + yorv::iso8601(nextTry) + ". Its log is at " + core_.appHome() + "/logs/ingest.log.";
  if (f.lastLine) text += " Last line of its log: " + *f.lastLine;
  return text;
}

// Serves both the entry into slow retry and each failed slow try. Only a full disk has its own
// reason and step; other causes share the crashing words and name the time of the next try.
YorvLane IngestRecovery::retryLane(const Failure& f, double nextTry, std::optional<std::int64_t> restarts,
                                   std::string detail) const {
  YorvLane lane;
  lane.health = YorvHealth::failed;
  const bool full = f.cause.kind == IngestFailureCause::Kind::diskFull;
  lane.reason = full ? yorv::YorvCopy::readerStoppedDiskFull : yorv::YorvCopy::readerStoppedCrashing;
  lane.recovery = full ? std::string(yorv::YorvCopy::readerDiskFullStep) : yorv::YorvCopy::readerRetryStep(nextTry);
  lane.restarts = restarts;
  lane.detail = std::move(detail);
  lane.nextTry = yorv::YorvDate::fromUnix(nextTry);
  return lane;
}

// Takes over when the fast restarts are used up: stops what is left of the worker, works out how
// far the waiting has grown, shows that in the lane and arms the timer. The record must be settled
// before the lane and the log are written, as both quote its count and time.
void IngestRecovery::enterIngestRetryLocked(const ServiceSpec& spec, const std::string& what, std::int64_t attempt) {
  stop_.stopSpecsLocked({spec}, "fast restart budget spent; retrying slowly");
  const Failure f = failureNow();
  const IngestRetryWait wait = core_.withState([&](LockedState&) {
    IngestRetryWait w;
    // An active record keeps its count, one that recovered less than 600 s ago goes on with one
    // more, and otherwise counting starts at zero. A worker that came back on slow try 2 has a
    // count of 1; if it is exhausted again within the grace period the count becomes 2 and the
    // wait is 240 s, not 60.
    if (record_ && record_->active()) {
      w = *record_;
    } else if (record_ && record_->recoveredAt && f.now - *record_->recoveredAt < recoveryGrace) {
      w = *record_;
      w.tries += 1;
      w.recoveredAt.reset();
    } else {
      w.since = f.now;
      w.tries = 0;
    }
    w.cause = f.cause;
    w.nextTry = f.now + slowDelay(w.tries);
    record_ = w;
    return w;
  });
  const double delay = slowDelay(wait.tries);
  std::string summary = "ingest " + what;
  if (f.lastLine) summary += ": " + *f.lastLine;
  // The first failure came before there was a restart, so restarts are one fewer than failures: 4
  // failures mean 3 restarts.
  summary += "; " + std::to_string(attempt) + " failures and " + std::to_string(attempt - 1) +
             " restarts in the last 120s";
  core_.setLane(YorvRole::ingest,
                retryLane(f, wait.nextTry, attempt - 1, summary + ". " + story(wait.tries, f, wait.nextTry)));
  core_.log(summary + " \u2014 fast restart budget spent; slow try " + std::to_string(wait.tries + 1) + " in " +
            yorv::wholeSeconds(delay) + "s (cause " + std::string(f.cause.rawValue()) + ")");
  // With ingest now left to the timer, the phase need not stay at starting on its account.
  restoreReadyAfterIngestLocked();
  // The lifecycle number travels with the timer, so that a timer armed in one lifecycle does
  // nothing in another.
  armIngestRetryLocked(delay, core_.withState([](LockedState& s) { return s.lifecycle; }));
  logs_.publishRolesLocked(true);
}

void IngestRecovery::armIngestRetryLocked(double seconds, std::uint64_t asked) {
  // weak_from_this needs this object to be held by a shared_ptr; the weak pointer does not keep it
  // alive for the timer's sake.
  retry_.arm(core_, weak_from_this(), seconds, asked, &IngestRecovery::ingestRetryFired);
}

void IngestRecovery::ingestRetryFired(std::uint64_t asked) {
  retry_.cancel();
  // A timer that fires after the lifecycle has moved on, or while a stop is pending, neither
  // starts a worker nor arms another timer.
  if (core_.withState([](LockedState& s) { return s.lifecycle; }) != asked) return;
  if (core_.withState([](LockedState& s) { return s.pendingStops; }) >= 1) return;
  slowTryIngestLocked(asked);
}

void IngestRecovery::slowTryIngestLocked(std::uint64_t asked) {
  const auto copy = ingestRetry();
  if (!copy || !copy->active()) return;
  const YorvPhase phase = core_.phase();
  if (phase != YorvPhase::starting && phase != YorvPhase::ready) {
    core_.log("ingest slow try skipped: the runtime is " + std::string(yorv::rawValue(phase)));
    return;
  }
  if (!ingestSpec(core_)) {
    endIngestRetryLocked(false, "this library runs no ingest worker");
    return;
  }
  const YorvLane returned = startIngestIfSkippedLocked();
  // Success is judged by supervision and a live process, not by the lane that came back.
  if (core_.queueState().supervised.contains(YorvRole::ingest) && alive(YorvRole::ingest)) {
    core_.log("ingest back on slow try " + std::to_string(copy->tries + 1) + ": pid " +
              std::to_string(core_.pid(YorvRole::ingest)));
    restoreReadyAfterIngestLocked();
    logs_.publishRolesLocked(true);
    return;
  }
  // Not running and not failed is read as a skipped start. The record is dropped and no timer is
  // armed, so the next start has to come from elsewhere, such as startIngestIfSkipped.
  if (returned.health != YorvHealth::failed) {
    endIngestRetryLocked(false, "waiting for source approval");
    logs_.publishRolesLocked(true);
    return;
  }
  const Failure f = failureNow();
  const auto updated = core_.withState([&](LockedState&) -> std::optional<IngestRetryWait> {
    // The record is looked at again inside withState, and if it is gone or no longer active
    // nothing is armed. The count goes up before the delay is worked out, so the first failed slow
    // try waits 120 s.
    if (!record_ || !record_->active()) return std::nullopt;
    record_->tries += 1;
    record_->cause = f.cause;
    record_->nextTry = f.now + slowDelay(record_->tries);
    return record_;
  });
  if (!updated) return;
  const double delay = slowDelay(updated->tries);
  std::string detail = story(updated->tries, f, updated->nextTry);
  if (returned.detail && !returned.detail->empty()) detail = *returned.detail + " " + detail;
  core_.setLane(YorvRole::ingest, retryLane(f, updated->nextTry, core_.restarts(YorvRole::ingest), detail));
  core_.log("ingest slow try " + std::to_string(updated->tries) + " failed; next in " + yorv::wholeSeconds(delay) +
            "s (cause " + std::string(f.cause.rawValue()) + ")");
  armIngestRetryLocked(delay, asked);
  logs_.publishRolesLocked(true);
}

// Moves the phase from starting to ready once the other long-lived services are supervised and
// alive. Ingest is left out, so a reader that will not start cannot hold back the rest of the
// library. In a phase other than starting it does nothing.
void IngestRecovery::restoreReadyAfterIngestLocked() {
  if (core_.phase() != YorvPhase::starting) return;
  const auto mode = core_.withState([](LockedState& s) { return s.libraryMode; });
  for (const auto& spec : Plan::active(mode)) {
    if (spec.kind != ServiceKind::longLived || spec.role == YorvRole::ingest) continue;
    if (!core_.queueState().supervised.contains(spec.role) || !alive(spec.role)) return;
  }
  core_.setPhase(YorvPhase::ready);
}

// ------------------------------------------------------------------ sources

std::optional<double> IngestRecovery::nextSourcesCheckLocked() {
  if (!core_.queueState().supervised.contains(YorvRole::ingest)) return std::nullopt;
  // A probe made 100 s ago gives 200. After a fresh start the last probe lies at minus infinity,
  // and the max turns that into 0, which means now.
  return std::max(lastSourceProbe_ + sourceProbeInterval - core_.uptime(), 0.0);
}

// Gathers the approval, the gate's answer and the folder probe, and lets SourceSupervision judge
// them. The lane is touched only while something is wrong and once when it is right again.
void IngestRecovery::superviseSourcesLocked() {
  if (!core_.queueState().supervised.contains(YorvRole::ingest)) return;
  const double now = core_.uptime();
  if (now - lastSourceProbe_ < sourceProbeInterval) return;
  // Set before the checks, so a round that finds trouble also waits the full interval before the
  // next.
  lastSourceProbe_ = now;
  SourceSupervision::Inputs inputs;
  inputs.approvalPath = SourceApproval::approvalPath();
  inputs.approval = SourceApproval::read(inputs.approvalPath);
  inputs.startedWithRoots = ingestStartedWithRoots_;
  auto gate = IngestGate::evaluate(core_.appHome());
  if (auto* wait = std::get_if<IngestGate::Wait>(&gate)) inputs.gateClosed = wait->detail;
  if (inputs.approval && *inputs.approval && sourceHealthProbe) inputs.probe = sourceHealthProbe(**inputs.approval);
  const auto verdict = SourceSupervision::verdict(inputs);
  if (const auto* problem = std::get_if<SourceSupervision::Degraded>(&verdict)) {
    // Only the first round of a trouble is logged, while the lane is set each time so that its
    // reason follows the latest verdict.
    if (!sourcesUnreadable_) core_.log(problem->logLine);
    sourcesUnreadable_ = true;
    YorvLane lane = RuntimeCore::plainLane(YorvHealth::unknown, problem->reason);
    const std::int32_t pid = core_.pid(YorvRole::ingest);
    lane.pid = pid;
    lane.recovery = problem->recovery;
    lane.restarts = core_.restarts(YorvRole::ingest);
    core_.setLane(YorvRole::ingest, lane);
    return;
  }
  if (!sourcesUnreadable_) return;
  sourcesUnreadable_ = false;
  core_.log("source approval and roots readable again");
  // A worker that died in the meantime must not be shown as ready.
  if (alive(YorvRole::ingest)) core_.setLane(YorvRole::ingest, core_.readyLane(YorvRole::ingest));
}

}  // namespace helper
