/*
 * Runs the topics job as a child process, one at a time, driven by repeated calls to tick(). While
 * pid_ is above 0 a tick polls through finish(); otherwise it waits for due_ and then calls
 * start(). The exit status decides the next due time and the log line, and the job's output files
 * are drained into the log. The pid file is written after a spawn and removed once the job is
 * dropped, so a record that outlives its helper lets reconcileOrphan() find the process left
 * behind.
 */
#include "passes/EntitiesSchedule.hpp"

#include "passes/PassFiles.hpp"

#include "core/AppHome.hpp"
#include "core/Clock.hpp"
#include "core/Log.hpp"
#include "core/Spawn.hpp"
#include "ProcessIdentity.hpp"

#include "Files.hpp"
#include "YorvJSON.hpp"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using procid::DeriveOrphan;
using procid::DerivePIDRecord;
using procid::ProcessProbe;
using procid::ProcessState;

namespace helper {

std::vector<std::string> EntitiesContract::arguments(const std::string& script) {
  // The job's own deadline of 10800 seconds ends 1800 before runLimit, which gives it time to stop
  // by itself and report status 5 before finish() signals it.
  return {script, "--deadline-s", "10800", "--max-rows", "100000"};
}

// Status 7 means rows are still waiting, so the next pass follows soon: collected at 5000, it is
// due at 5120. Clean passes, a missing model, status 8 and unknown statuses wait an hour.
double EntitiesOutcome::delay() const {
  switch (status) {
    case 2: case 3: case 4: case 5: return 900;
    case 7: return 120;
    default: return 3600;
  }
}

std::string EntitiesOutcome::line(const std::optional<std::string>& tail) const {
  const std::string withTail = tail ? ": " + *tail : "";
  switch (status) {
    case 0: return "entities: pass clean (caught up, or nothing due)";
    case 2: return "entities: PostgreSQL unavailable; trying again in 15 minutes";
    case 3: return "entities: another entities pass holds the lock, nothing changed";
    case 4: return "entities: a pass ran but could not count what is left; trying again in 15 minutes";
    case 5: return "entities: the pass ran out of its own 10800s; the next one resumes from its mark";
    case 6: return "entities: the language model is not available" + withTail + "; trying again in an hour";
    case 7:
      return "entities: a pass stopped with more waiting; another follows in two minutes if it moved the mark, or the "
             "job waits before the next";
    case 8: return "entities: nothing run (Topics are off, or a download is waiting before it tries again)";
    default: return "entities: exited " + std::to_string(status) + withTail;
  }
}

EntitiesSchedule::EntitiesSchedule(Folder runDir, Folder logsDir, Folder homeDir)
    : runDir_(std::move(runDir)), logsDir_(std::move(logsDir)), homeDir_(std::move(homeDir)) {}

// The folder is asked for on each call and not stored, so a provider whose answer changes is
// followed.
std::string EntitiesSchedule::runDir() const { return runDir_ ? runDir_() : AppHome::root() + "/run"; }
std::string EntitiesSchedule::logsDir() const { return logsDir_ ? logsDir_() : AppHome::root() + "/logs"; }
std::string EntitiesSchedule::homeDir() const { return homeDir_ ? homeDir_() : AppHome::root(); }
std::string EntitiesSchedule::pidFile() const { return runDir() + "/entities.pid"; }
std::string EntitiesSchedule::outPath() const { return runDir() + "/entities.out"; }
std::string EntitiesSchedule::errPath() const { return runDir() + "/entities.stderr"; }
std::string EntitiesSchedule::logPath() const { return logsDir() + "/entities.log"; }

void EntitiesSchedule::report(const std::string& line) {
  // Only a line equal to the one just before is dropped, so a run of clean passes logs once, and
  // the same line appears again after a different one.
  if (lastLine_ == line) return;
  lastLine_ = line;
  Log::write(line);
}

void EntitiesSchedule::record(std::int32_t pid) {
  if (auto line = PassFiles::record(pid, pidFile(), "entities")) Log::write(*line);
}

void EntitiesSchedule::clearRecord() { ::unlink(pidFile().c_str()); }

std::string EntitiesSchedule::drain(const std::string& path) { return PassFiles::drain(path, logPath(), false); }

void EntitiesSchedule::noteSpawnFailure(const std::string& sentence) {
  yorv::Json j = {{"at", Clock::now()}, {"error", sentence}};
  auto text = yorv::dumpJson(j);
  if (!text) return;
  if (auto published = AppHome::publish(*text, homeDir() + "/" + failureFile, true); !published)
    Log::write("entities: could not record why the pass did not start: " + published.error().description());
}

void EntitiesSchedule::clearSpawnFailure() {
  // Having no failure file is the normal case after a good start, so ENOENT is not logged.
  if (::unlink((homeDir() + "/" + failureFile).c_str()) != 0 && errno != ENOENT)
    Log::write(std::string("entities: could not clear ") + failureFile + ": " + platform::errnoText(errno));
}

void EntitiesSchedule::tick(bool enabled, const std::string& python, const std::string& script,
                            const std::function<ChildEnvironment()>& environment, double now) {
  // Comes before the `enabled` check, so a pass that is still running when topics are disabled is
  // collected all the same.
  if (pid_ > 0) {
    finish(now);
    return;
  }
  if (!enabled) return;
  if (!due_) {
    due_ = now + firstDelay;
    return;
  }
  if (now >= *due_) start(python, script, environment ? environment() : ChildEnvironment{}, now);
}

void EntitiesSchedule::start(const std::string& python, const std::string& script, const ChildEnvironment& environment,
                             double now) {
  // Set before anything can fail, so each early return below waits an hour instead of trying again
  // on the next tick. A successful spawn clears it, and finish() then sets the real one.
  due_ = now + retryDelay;
  if (!PassFiles::readableFile(script)) {
    // The flag is not reset, so a missing script is logged and recorded once for the life of this
    // object, though it is looked for again every hour.
    if (!missingScriptSaid_) {
      Log::write("entities: " + script + " is not in this payload; entities are not extracted");
      noteSpawnFailure(
          "This build has no topics pass (entities_job.py is missing), so topics are not extracted. Install the "
          "latest Ombrel Viraro.");
    }
    missingScriptSaid_ = true;
    return;
  }
  if (auto rotated = LogRotation::rotateIfNeeded(logPath()); rotated.kind == LogRotation::Outcome::Kind::failed)
    Log::write("entities: cannot rotate " + logPath() + ": " + rotated.text);
  ::unlink(outPath().c_str());
  ::unlink(errPath().c_str());
  // The old output files were unlinked just above, so what is drained after this pass comes from
  // this pass.
  auto spawned = Spawn::run(python, EntitiesContract::arguments(script), environment, std::nullopt, {}, outPath(),
                            errPath());
  if (!spawned) {
    const std::string description = spawned.error().description();
    report("entities: did not start: " + description);
    noteSpawnFailure("The app could not start the topics pass (" + description +
                     "); it tries again within the hour. If this stays, quit and reopen Ombrel Viraro.");
    return;
  }
  pid_ = spawned->pid;
  started_ = now;
  due_.reset();
  record(pid_);
  clearSpawnFailure();
}

// The negative pid addresses the whole process group, so children of the job are signalled too.
// pid_ must be above 0, as both callers check: kill with 0 would signal the helper's own group.
// The caller is blocked for up to both waits together.
bool EntitiesSchedule::stopGroup(double termWait, double killWait) {
  ::kill(-pid_, SIGTERM);
  if (Spawn::reap(pid_, termWait)) return true;
  ::kill(-pid_, SIGKILL);
  return Spawn::reap(pid_, killWait);
}

void EntitiesSchedule::finish(double now) {
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // Saved at once, because the unlink and file work below may overwrite errno before the sentence
  // is built.
  const int waitError = errno;
  // A result of 0 means the job still runs. An error also ends the watch, since without a
  // collectable child the schedule would poll the same pid forever; there is no exit status then,
  // so the plain retry delay applies.
  if (r == pid_ || r < 0) {
    pid_ = 0;
    clearRecord();
    drain(outPath());
    // Standard output goes to the log alone; the end of standard error also serves the outcome
    // line, for status 6 and unknown ones.
    const auto tail = PassFiles::tail(drain(errPath()));
    if (r < 0) {
      due_ = now + retryDelay;
      report("entities: a pass could not be collected: " + platform::errnoText(waitError));
      return;
    }
    EntitiesOutcome outcome{PassFiles::exitStatus(status)};
    due_ = now + outcome.delay();
    report(outcome.line(tail));
    return;
  }
  // A pass at exactly 12600 seconds is still left alone.
  if (now - started_ <= runLimit) return;
  stopGroup(10, 5);
  pid_ = 0;
  clearRecord();
  due_ = now + afterStopDelay;
  drain(outPath());
  drain(errPath());
  report("entities: a pass did not finish within 12600s and was stopped; read " + logPath());
}

void EntitiesSchedule::cancel() {
  // Cleared even with nothing running, so after a cancel the next enabled tick plans 600 seconds
  // ahead unless setDue() is called first.
  due_.reset();
  if (pid_ <= 0) return;
  stopGroup(10, 3);
  pid_ = 0;
  clearRecord();
  drain(outPath());
  drain(errPath());
  report("entities: pass stopped with the runtime");
}

// Looks at the pid file and not at pid_, so it belongs before the first start: the file of a
// running pass names this helper's own child.
void EntitiesSchedule::reconcileOrphan() {
  auto text = platform::readFileBounded(pidFile(), 4096);
  std::optional<DerivePIDRecord> record;
  if (text) record = DerivePIDRecord::parse(*text);
  if (!record) return;
  const auto probe = ProcessProbe::system();
  // Probes the process afresh on each call. The start time and executable go in beside the pid
  // because the system may have given that number to another process.
  auto decide = [&] {
    return DeriveOrphan::decide(record, probe.startTime(record->pid), probe.executable(record->pid),
                                "pass of entities_job.py", "run/entities.pid");
  };
  auto action = decide();
  if (action.kind == DeriveOrphan::Action::Kind::none) return;
  Log::write("entities reconcile: " + action.sentence);
  if (action.kind == DeriveOrphan::Action::Kind::stop) {
    const pid_t pid = action.pid;
    // The group is signalled only when the process leads it; otherwise its pid does not name its
    // group and the process alone is the target.
    const pid_t target = ::getpgid(pid) == pid ? -pid : pid;
    ::kill(target, SIGTERM);
    // Polled through the probe, as waitpid collects only a process's own children.
    if (!ProcessState::waitUntilGone(pid, 10, probe)) {
      // Asked again because the pid may have changed hands during the ten seconds, and SIGKILL
      // must not reach a stranger.
      if (decide().kind == DeriveOrphan::Action::Kind::stop) {
        ::kill(target, SIGKILL);
        (void)ProcessState::waitUntilGone(pid, 5, probe);
      } else {
        Log::write("entities reconcile: pid " + std::to_string(pid) +
                   " is no longer the pass recorded \u2014 not signalling it again");
      }
    }
  }
  clearRecord();
}

}  // namespace helper
