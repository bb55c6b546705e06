/*
 * Runs a Python child process as a recurring job in two halves that never wait on each other. The
 * start half spawns it with its output going to two files and notes its pid; the finish half,
 * called again and again, polls that pid and acts once the process has ended or overrun. A
 * non-zero schedules_.derivePID is what links the halves. Each ending is turned into a lane with a
 * health, a reason and, on trouble, a recovery text, and moves deriveDue one interval ahead.
 */
#include "service/maintenance/RuntimeDerivePass.hpp"

#include "core/Spawn.hpp"
#include "passes/PassFiles.hpp"
#include "runtime/ServicePlan.hpp"

#include "Text.hpp"
#include "YorvCopy.hpp"

#include <csignal>
#include <unistd.h>

namespace helper {

using yorv::YorvHealth;
using yorv::YorvLane;
using yorv::YorvRole;

namespace {

// The cast drops the fraction, so 900.0 reads "900" where std::to_string on the double would give
// "900.000000".
std::string wholeSeconds(double seconds) { return std::to_string(static_cast<long long>(seconds)); }

YorvLane lane(YorvHealth health, std::string reason) {
  YorvLane l;
  l.health = health;
  l.reason = std::move(reason);
  return l;
}

}  // namespace

RuntimeDerivePass::RuntimeDerivePass(RuntimeCore& core, MaintenanceSchedules& schedules, JobRecords& records,
                                     ServiceLogs& logs, std::function<WorkerConnection()> connection)
    : core_(core), schedules_(schedules), records_(records), logs_(logs), connection_(std::move(connection)) {}

// ---------------------------------------------------------------- lanes

YorvLane RuntimeDerivePass::spawnFailedLane(const std::string& error, const std::string& log) {
  YorvLane l = lane(YorvHealth::failed, yorv::YorvCopy::didNotStart(YorvRole::derive));
  l.recovery = std::string(yorv::YorvCopy::quitAndReopen) + " " + yorv::YorvRecovery::supportStep();
  l.detail = "derive did not start: " + error + ". " + Recovery::startFailedDetail(YorvRole::derive, log);
  return l;
}

YorvLane RuntimeDerivePass::exitedLane(std::int32_t code, const DeriveSummary& summary,
                                       const std::optional<std::string>& lastError, const std::string& log) {
  // Exit code 3 is as healthy as 0; it only changes the wording, through the flag handed to
  // summary.reason.
  if (code == 0 || code == 3) return lane(YorvHealth::ready, summary.reason(code == 3));
  // Code 1 with the last error line "boom" reads "derive.py exited 1: boom"; without such a line
  // it stops after the number.
  YorvLane l = lane(YorvHealth::failed,
                    "derive.py exited " + std::to_string(code) + (lastError ? ": " + *lastError : std::string()));
  l.recovery = "Read " + log + ". The next pass runs in " + wholeSeconds(interval) +
               "s; the app is otherwise unaffected, but derived data stops moving until this is fixed.";
  return l;
}

YorvLane RuntimeDerivePass::uncollectedLane(const std::string& error, const std::string& log) {
  // The health is unknown rather than failed because no exit status was obtained, so the pass may
  // well have done its work.
  YorvLane l = lane(YorvHealth::unknown, "a derivation pass could not be collected: " + error);
  l.recovery = "Read " + log + ". The next pass runs in " + wholeSeconds(interval) + "s.";
  return l;
}

YorvLane RuntimeDerivePass::overdueLane(double deadline, const std::string& log) {
  YorvLane l = lane(YorvHealth::failed,
                    "a derivation pass did not finish within " + wholeSeconds(deadline) + "s and was stopped");
  l.recovery = "Read " + log + ". The next pass runs in " + wholeSeconds(interval) + "s regardless.";
  return l;
}

void RuntimeDerivePass::publishDeriveLane(const YorvLane& l) {
  // The flag is worked out inside withState and acted on after it returns. It keeps a late result
  // from painting over the lane while the runtime goes down.
  const bool dropped = core_.withState([](LockedState& s) {
    return s.pendingStops > 0 || s.phase == yorv::YorvPhase::stopping || s.phase == yorv::YorvPhase::stopped;
  });
  if (dropped) return;
  core_.setLane(YorvRole::derive, l);
}

// ---------------------------------------------------------------- start

void RuntimeDerivePass::startDerivePassLocked() {
  const std::string log = core_.logPath(YorvRole::derive);
  // The log is rotated and the old output files removed before the spawn, so what
  // finishDerivePassLocked drains later comes from this pass alone.
  logs_.rotateLog(YorvRole::derive);
  (void)::unlink(outPath().c_str());
  (void)::unlink(errPath().c_str());

  const std::string resources = core_.resources();
  const std::string program = resources + "/runtime/bin/python3";
  // The connection is asked for at every start, so each pass gets the current one and not the one
  // known at construction.
  auto environment = WorkerConfig::environment(connection_(), core_.childEnvironment());
  auto spawned = Spawn::run(program, {resources + "/payload/derive.py", "run"}, environment, std::nullopt, {},
                            outPath(), errPath());
  if (!spawned) {
    // Nothing logged and nothing recorded: the lane says it, and the next try waits.
    publishDeriveLane(spawnFailedLane(spawned.error().description(), log));
    schedules_.deriveDue = core_.now() + interval;
    return;
  }

  const std::int32_t pid = spawned->pid;
  // From here finishDerivePassLocked has something to collect. Its deadline is measured with
  // uptime() while deriveDue is set from now(), so the two kinds of time must not be mixed.
  schedules_.derivePID = pid;
  deriveStarted = core_.uptime();
  core_.setPID(YorvRole::derive, pid);
  records_.recordDerivePID(pid, program);
  // Stored without the stopping check: a stop from now on cancels the pass itself.
  YorvLane running = lane(YorvHealth::starting, runningReason);
  running.pid = pid;
  core_.setLane(YorvRole::derive, running);
  core_.log("derive pass started: pid " + std::to_string(pid));
}

// ---------------------------------------------------------------- collect

void RuntimeDerivePass::forgetPass() {
  // Undoes the three places where startDerivePassLocked left the pid. Callers that still need the
  // number must copy it first.
  schedules_.derivePID = 0;
  core_.setPID(YorvRole::derive, 0);
  records_.clearDerivePIDRecord();
}

void RuntimeDerivePass::finishDerivePassLocked() {
  const std::int32_t pid = schedules_.derivePID;
  // Besides meaning that no pass runs, this guards the kill below: kill() with 0 or a negative pid
  // signals whole process groups.
  if (pid <= 0) return;
  const std::string log = core_.logPath(YorvRole::derive);
  const auto ended = Spawn::poll(pid);

  if (ended.kind == Spawn::Poll::Kind::running) {
    const double deadline = Plan::spec(YorvRole::derive).startDeadline;
    // A pass exactly at the deadline is still left alone. Beyond it the pass is killed and reaped
    // with the killReap limit, and it is forgotten whatever the reap returns.
    if (core_.uptime() - deriveStarted <= deadline) return;
    ::kill(pid, SIGKILL);
    (void)Spawn::reap(pid, killReap);
    // What a killed pass had written goes to the log only; it is not searched for a summary, since
    // the run was cut short.
    forgetPass();
    (void)PassFiles::drain(outPath(), log, false);
    (void)PassFiles::drain(errPath(), log, false);
    publishDeriveLane(overdueLane(deadline, log));
    schedules_.deriveDue = core_.now() + interval;
    return;
  }

  forgetPass();
  // The interval counts from the moment of collection, not from the start: a pass collected 40 s
  // after its spawn puts the next due time 940 s after that spawn.
  schedules_.deriveDue = core_.now() + interval;
  if (ended.kind == Spawn::Poll::Kind::failed) {
    (void)PassFiles::drain(outPath(), log, false);
    (void)PassFiles::drain(errPath(), log, false);
    publishDeriveLane(uncollectedLane(ended.error, log));
    return;
  }
  // drain also hands back the text it read, so the same call feeds the log and the lane: stdout
  // for the summary, the last line of stderr for the error.
  const auto summary = DeriveSummary::find(PassFiles::drain(outPath(), log, false));
  const auto lastError = platform::lastLine(PassFiles::drain(errPath(), log, false));
  publishDeriveLane(exitedLane(ended.status, summary, lastError, log));
}

}  // namespace helper
