/*
 * Runs an index check as a child process, started by one call and settled by a later one, with
 * everything in between kept in the shared AmcheckScheduleState. Success is not judged by the exit
 * code alone: the finish time in the report file is read at the start and again at the end, and
 * the policy decides from both whether a new report appeared. That decision also yields the wait
 * before the next attempt.
 */
#include "service/maintenance/RuntimeIndexCheck.hpp"

#include "core/AppHome.hpp"
#include "core/Spawn.hpp"
#include "passes/PassFiles.hpp"

#include "Files.hpp"
#include "Text.hpp"
#include "YorvIntegrityCheck.hpp"

#include <unistd.h>

namespace helper {

using yorv::YorvAmcheckPolicy;

namespace {

// The time comes from inside the report, not from the file's timestamps, and the read is capped at
// boundedReadCeiling.
std::optional<double> reportFinishedAt(const std::string& appHome) {
  return YorvAmcheckPolicy::finishedAt(
      AppHome::boundedRead(appHome + "/" + YorvAmcheckPolicy::reportName, AppHome::boundedReadCeiling));
}

}  // namespace

RuntimeIndexCheck::RuntimeIndexCheck(RuntimeCore& core, AmcheckScheduleState& state, JobRecords& records,
                                     std::function<WorkerConnection()> connection)
    : core_(core), state_(state), records_(records), connection_(std::move(connection)) {}

std::string RuntimeIndexCheck::outcome(std::int32_t status, bool published) {
  // Codes 0 and 1 both mean the check ran through, 1 with findings, so for them the new report is
  // what counts. For the other codes published is ignored; exit 2, for example, gives "wrote
  // nothing (exit 2)".
  switch (status) {
    case 0:
    case 1:
      if (!published)
        return "exited " + std::to_string(status) + " but published no new report; trying again in an hour";
      return status == 0 ? "finished: every checkable index passed"
                         : "finished and found something (the Indexes panel names it)";
    case 3: return "did not run: a rebuild, backup or restore holds the library";
    case 4: return "ran but could not write its report; trying again in an hour";
    case uncollectedStatus: return "could not be collected";
    case deadlineStatus: return "was stopped at its deadline";
    default: return "wrote nothing (exit " + std::to_string(status) + ")";
  }
}

// ---------------------------------------------------------------- start

void RuntimeIndexCheck::startAmcheckLocked() {
  const std::string home = core_.appHome();
  const std::string out = home + "/run/amcheck.out", err = home + "/run/amcheck.stderr";
  (void)::unlink(out.c_str());
  (void)::unlink(err.c_str());

  const std::string resources = core_.resources();
  const std::string program = resources + "/runtime/bin/python3";
  auto environment = WorkerConfig::environment(connection_(), core_.childEnvironment());
  auto spawned = Spawn::run(program, {resources + "/payload/amcheck_job.py"}, environment, std::nullopt, {}, out, err);
  // This returns before takeRequested, which is how a pending request survives a failed start.
  if (!spawned) {
    state_.lastAttemptEnded = core_.now();
    state_.lastRetryAfter = spawnBackoff;
    core_.log("index check did not start: " + spawned.error().description());
    return;
  }

  const std::int32_t pid = spawned->pid;
  state_.setPID(pid);
  state_.started = core_.uptime();
  state_.stdoutPath = out;
  state_.stderrPath = err;
  // Kept for settleAmcheck, which compares it with the report found once the check is over.
  state_.reportAtStart = reportFinishedAt(home);
  const bool asked = state_.takeRequested();
  records_.recordAmcheckPID(pid, program);
  core_.log(std::string("index check started (") + (asked ? "asked for after a stuck statement" : "scheduled") +
            "): pid " + std::to_string(pid));
}

// ---------------------------------------------------------------- collect

void RuntimeIndexCheck::finishAmcheckLocked() {
  const std::int32_t pid = state_.pid();
  if (pid <= 0) return;
  const auto ended = Spawn::poll(pid);
  std::int32_t status = ended.status;
  if (ended.kind == Spawn::Poll::Kind::failed) status = uncollectedStatus;
  if (ended.kind == Spawn::Poll::Kind::running) {
    // Within the deadline nothing is changed, so the next call simply polls again.
    if (core_.uptime() - state_.started <= YorvAmcheckPolicy::runDeadline) return;
    core_.log("index check pid " + std::to_string(pid) + " passed its " +
              std::to_string(static_cast<long long>(YorvAmcheckPolicy::runDeadline / 3600)) +
              " h deadline \u2014 stopping it");
    // The group is stopped while its pid is still recorded; settleAmcheck then clears the pid and
    // deletes the record.
    records_.stopAmcheckGroup(pid);
    status = deadlineStatus;
  }
  settleAmcheck(status);
}

void RuntimeIndexCheck::settleAmcheck(std::int32_t status) {
  // With the pid at 0 a further finishAmcheckLocked returns at once, so a check is settled once.
  // The output paths stay in the state because they are read below.
  state_.setPID(0);
  (void)::unlink(records_.amcheckPIDPath().c_str());
  state_.lastAttemptEnded = core_.now();

  const auto settled = YorvAmcheckPolicy::settle(status, state_.reportAtStart, reportFinishedAt(core_.appHome()));
  // The back-off is kept as a length beside lastAttemptEnded, not as a point in time.
  state_.lastRetryAfter = settled.retryAfter;

  // The output files stay where they are; the log only grows.
  const std::string err = PassFiles::utf8Text(state_.stderrPath);
  // All of stdout comes before all of stderr, whatever order the lines were written in. The error
  // quoted in the log message below is taken from stderr alone.
  JobRecords::appendLog(logPath(), PassFiles::utf8Text(state_.stdoutPath) + err);

  const auto lastError = platform::lastLine(err, false);
  core_.log("index check " + outcome(status, settled.published) + (lastError ? " \u2014 " + *lastError : ""));
}

}  // namespace helper
