/*
 * Decides on each supervisor tick which maintenance job to collect or start, and tells the
 * supervisor when it next has work. The job steps share one shape: return if jobs may not run,
 * collect a job that has a pid, otherwise start one that is due. nextWorkLocked repeats the
 * conditions of those steps, so a change to one belongs in the other, or the supervisor wakes for
 * nothing or sleeps past a job. Derive, backup and index check times are on the core's now()
 * clock, while the embedding pass uses uptime(). A backup and an index check keep out of each
 * other's way through their pids.
 */
#include "service/maintenance/MaintenanceSchedules.hpp"

#include "YorvBackup.hpp"
#include "YorvFormat.hpp"
#include "YorvIntegrityCheck.hpp"
#include "backup/LibraryBackup.hpp"
#include "core/AppHome.hpp"
#include "core/Spawn.hpp"

#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using procid::DeriveOrphan;

namespace helper {

using yorv::YorvRole;

namespace {

bool planHasDerive(yorv::YorvLibraryMode mode) {
  for (const auto& spec : Plan::active(mode))
    if (spec.role == YorvRole::derive) return true;
  return false;
}

std::optional<double> isoTime(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return yorv::parseISO8601(*text);
}

}  // namespace

// ------------------------------------------------------------------ arming

void MaintenanceSchedules::armLocked() {
  // The backup and index check steps do nothing while their armedAt is empty, so setting it is
  // what switches them on. The reconciling calls deal with jobs on record from before.
  startDeriveSchedule();
  startEmbedSchedule();
  startBackupSchedule();
  amcheck_.armedAt = core_.now();
  backup_.records().reconcileOrphanedAmcheckLocked();
}

void MaintenanceSchedules::startDeriveSchedule() {
  core_.setLane(YorvRole::derive, RuntimeCore::plainLane(yorv::YorvHealth::starting, deriveWaiting));
  derivePID = 0;
  // Due at once: the first tick on which jobs may run starts a pass.
  deriveDue = core_.now();
}

void MaintenanceSchedules::startEmbedSchedule() {
  if (!embedState) return;
  // Armed at uptime 100, the first pass is due at 160. This due time must only be compared with
  // uptime(), never with now().
  embedState->due = core_.uptime() + embedFirstDelay;
  embedState->setSkip(std::string(embedFirstSkip));
}

void MaintenanceSchedules::startBackupSchedule() {
  auto& state = backup_.backupState();
  state.arm(core_.now());
  state.setSkip(std::nullopt);
  auto ledger = LibraryBackup::readLedger(core_.appHome());
  // Carries a failure in the ledger over into the new state, so the due calculation still knows of
  // it after a restart.
  if (ledger.lastBackup && ledger.lastBackup->state != "ok") state.lastRunFailed(isoTime(ledger.lastBackup->at));
  backup_.jobs().reconcileBackupJobLocked();
}

// ------------------------------------------------------------------ the tick

bool MaintenanceSchedules::jobsMayRun() {
  // Both values are taken under one lock, so they belong to the same moment. While a stop is
  // pending the steps return at once, which holds back collecting as well as starting.
  const auto [mode, pending] = core_.withState([](LockedState& s) { return std::pair{s.libraryMode, s.pendingStops}; });
  return planHasDerive(mode) && pending == 0;
}

// The backup step comes before the index check: when both are due on one tick, a backup that has
// started blocks the check.
void MaintenanceSchedules::superviseLocked(yorv::YorvPhase phase) {
  superviseDeriveLocked();
  superviseEmbedLocked();
  superviseBackupLocked();
  passes_.superviseLocked(phase);
  superviseAmcheckLocked();
}

void MaintenanceSchedules::superviseDeriveLocked() {
  if (!jobsMayRun()) return;
  // A running pass is only collected on this tick; a new one has to wait for a later tick, even if
  // it is already due.
  if (derivePID > 0) {
    if (finishDerivePassLocked) finishDerivePassLocked();
    return;
  }
  if (deriveDue && core_.now() >= *deriveDue && startDerivePassLocked) startDerivePassLocked();
}

void MaintenanceSchedules::superviseEmbedLocked() {
  if (!jobsMayRun() || !embedState) return;
  auto& state = *embedState;
  // Collecting comes before the pause is looked at, so a pause holds back new passes here but does
  // not stop a running one.
  if (state.currentPID() > 0) {
    if (finishEmbedPassLocked) finishEmbedPassLocked();
    return;
  }
  auto paused = EmbedPauseControl::paused(core_.appHome() + "/run");
  // A pause state that cannot be read counts as a reason to skip, not as permission to run.
  if (!paused) {
    state.setSkip(paused.error());
    return;
  }
  if (*paused) {
    state.setSkip(std::string(embedPausedSkip));
    return;
  }
  if (state.due && core_.uptime() >= *state.due && startEmbedPassLocked) startEmbedPassLocked();
}

// The outer optional says whether the ledger was read, the inner one whether it names a success. A
// library without a backup is thus remembered too and not read again on every tick.
std::optional<std::string> MaintenanceSchedules::lastBackupSuccessLocked() {
  // The watch is asked every time, so that a change is not left for later.
  if (core_.homeWatch().changed(ledgerReader_) || !lastSuccessSeen_)
    lastSuccessSeen_ = LibraryBackup::readLedger(core_.appHome()).lastSuccessAt;
  return *lastSuccessSeen_;
}

// Three answers: an error when the setting cannot be read, an empty value when no folder is
// chosen, or the folder. All three are kept until the watch reports a change.
std::expected<std::optional<std::string>, std::string> MaintenanceSchedules::backupDestLocked() {
  if (core_.homeWatch().changed(destReader_) || !destSeen_) destSeen_ = LibraryBackup::readDest(core_.appHome());
  return *destSeen_;
}

std::optional<double> MaintenanceSchedules::amcheckFinishedLocked() {
  if (core_.homeWatch().changed(amcheckReader_) || !amcheckFinishedSeen_)
    amcheckFinishedSeen_ = yorv::YorvAmcheckPolicy::finishedAt(AppHome::boundedRead(
        core_.appHome() + "/" + yorv::YorvAmcheckPolicy::reportName, AppHome::boundedReadCeiling));
  return *amcheckFinishedSeen_;
}

void MaintenanceSchedules::superviseBackupLocked() {
  if (!jobsMayRun()) return;
  auto& state = backup_.backupState();
  if (state.pid() > 0) {
    backup_.jobs().finishBackupJobLocked();
    return;
  }
  const auto mode = core_.withState([](LockedState& s) { return s.libraryMode; });
  const auto schedule = state.schedule();
  if (mode != yorv::YorvLibraryMode::managed || !schedule.armedAt) return;
  if (amcheck_.pid() != 0) return;  // the index check first
  const double now = core_.now();
  if (!yorv::YorvBackupPolicy::isDue(now, isoTime(lastBackupSuccessLocked()), schedule.lastAttemptEnded,
                                     schedule.lastFailed, *schedule.armedAt, backup_.calendar))
    return;
  // Asked only once a backup is due, so the missing folder is not reported before it matters.
  auto dest = backupDestLocked();
  if (!dest) {
    state.setSkip(dest.error());
    return;
  }
  if (!*dest) {
    state.setSkip(std::string(yorv::YorvBackupCopy::noFolder));
    return;
  }
  std::optional<std::string> refused;
  auto failed = backup_.currentFailedAttempt();
  if (failed && LibraryBackup::autoFinishes(*failed, now) && !state.finishTried.contains(failed->backupID)) {
    // Noted before the start, so a refused finish counts as tried. If attempt A is refused here,
    // the next due run finds A in the set and starts a fresh backup.
    state.finishTried.insert(failed->backupID);
    refused = backup_.jobs().startFinishLocked(*failed);
  } else {
    refused = backup_.jobs().startBackupLocked();
  }
  if (refused) {
    state.setSkip(*refused);
    // A refusal counts as a failed attempt ending now, which gives the due calculation a time to
    // count from.
    state.attemptEnded(core_.now(), true);
  }
}

void MaintenanceSchedules::superviseAmcheckLocked() {
  if (!jobsMayRun()) return;
  if (amcheck_.pid() > 0) {
    if (finishAmcheckLocked) finishAmcheckLocked();
    return;
  }
  const auto mode = core_.withState([](LockedState& s) { return s.libraryMode; });
  if (mode != yorv::YorvLibraryMode::managed || !amcheck_.armedAt) return;
  // A running backup is passed to the policy as a block, so a requested check also goes through
  // that decision.
  const bool blocked = backup_.backupState().pid() > 0;
  if (yorv::YorvAmcheckPolicy::isDue(core_.now(), amcheckFinishedLocked(),
                                     amcheck_.lastAttemptEnded, amcheck_.lastRetryAfter, *amcheck_.armedAt,
                                     amcheck_.requested(), blocked, backup_.calendar) &&
      startAmcheckLocked)
    startAmcheckLocked();
}

// Returns the shortest wait among the jobs, or nothing when none has work. A wait can be negative
// for a job that is overdue.
std::optional<double> MaintenanceSchedules::nextWorkLocked() {
  if (!jobsMayRun()) return std::nullopt;
  Soonest soonest;
  const double now = core_.now();
  if (derivePID > 0)
    soonest.in(supervisorInterval);
  else if (deriveDue && startDerivePassLocked)
    soonest.in(*deriveDue - now);
  if (embedState) {
    if (embedState->currentPID() > 0) {
      soonest.in(supervisorInterval);
    } else if (embedState->due && startEmbedPassLocked) {
      auto paused = EmbedPauseControl::paused(core_.appHome() + "/run");
      // A paused or unreadable state adds no wait; otherwise an overdue pass that may not start
      // would wake the supervisor again and again.
      if (paused && !*paused) soonest.in(*embedState->due - core_.uptime());
    }
  }
  const auto mode = core_.withState([](LockedState& s) { return s.libraryMode; });
  auto& backup = backup_.backupState();
  // While either of the two runs, the other cannot start, so their due times do not matter and the
  // regular tick is enough.
  if (backup.pid() > 0 || amcheck_.pid() > 0) {
    soonest.in(supervisorInterval);
    return soonest.seconds;
  }
  if (mode != yorv::YorvLibraryMode::managed) return soonest.seconds;
  if (const auto schedule = backup.schedule(); schedule.armedAt) {
    const auto due = yorv::YorvBackupPolicy::nextDue(now, isoTime(lastBackupSuccessLocked()), schedule.lastAttemptEnded,
                                                     schedule.lastFailed, *schedule.armedAt, backup_.calendar);
    // Due with no folder to write to (or one that cannot be read) is a skip
    // the tick has said already; choosing a folder is a request of its own.
    const auto dest = backupDestLocked();
    // With now at 1000, a backup due at 1600 gives 600 whether or not a folder is set. One due at
    // 900 counts only if there is a folder to write to.
    if (due && (*due > now || (dest && *dest))) soonest.in(*due - now);
  }
  if (amcheck_.armedAt && startAmcheckLocked)
    soonest.in(yorv::YorvAmcheckPolicy::nextDue(now, amcheckFinishedLocked(), amcheck_.lastAttemptEnded,
                                                amcheck_.lastRetryAfter, *amcheck_.armedAt, amcheck_.requested(),
                                                backup_.calendar)
                   .transform([now](double at) { return at - now; }));
  return soonest.seconds;
}

// ------------------------------------------------------------------ cancelling

void MaintenanceSchedules::cancelAllLocked() {
  // Clears due times as well as stopping jobs, so a later tick does not start them again before
  // the next arming.
  cancelDeriveSchedule();
  cancelEmbedSchedule();
  (void)cancelBackupJob(false);
  passes_.cancelAll();
  cancelAmcheckJob();
}

void MaintenanceSchedules::cancelDeriveSchedule() {
  deriveDue.reset();
  // The guard matters for the signals below: kill with pid 0 reaches the caller's whole process
  // group, and with -1 nearly every process it may signal.
  if (derivePID < 1) return;
  const std::int32_t pid = derivePID;
  ::kill(pid, SIGTERM);
  // SIGKILL follows only if the child was not collected after SIGTERM.
  if (!Spawn::reap(pid, 5)) {
    ::kill(pid, SIGKILL);
    Spawn::reap(pid, 2);
  }
  derivePID = 0;
  core_.setPID(YorvRole::derive, 0);
  backup_.records().clearDerivePIDRecord();
}

void MaintenanceSchedules::cancelEmbedSchedule() {
  if (embedState) embedState->due.reset();
  if (cancelEmbedPassLocked) cancelEmbedPassLocked();
}

// Handles two cases: a job of this run is stopped outright, an adopted one only on request and
// only when its identity is proved. An adopted job that is merely let go also reports
// nothingRunning, although its process may live on.
MaintenanceSchedules::BackupCancel MaintenanceSchedules::cancelBackupJob(bool stopAdopted) {
  auto& state = backup_.backupState();
  auto& jobs = backup_.jobs();
  const std::int32_t pid = state.pid();
  if (pid < 1) return BackupCancel::nothingRunning;
  const std::string kind = state.kind().value_or("backup");
  if (!state.adopted) {
    backup_.records().stopJobGroup(pid, false);
    // Read before clearJob, because settling the job afterwards needs what the record said.
    auto record = LibraryBackup::readJob(core_.appHome());
    jobs.clearJob();
    if (record) {
      jobs.settleDeadJob(*record);
    } else {
      // Without a record there is nothing to settle from, so a failed run is written to keep the
      // stopped job from vanishing silently.
      jobs.recordBackupRun(yorv::YorvBackupRun{kind, "failed", yorv::iso8601(core_.now()),
                                               "stopped with the app's services"});
    }
    core_.log(kind + " stopped with the runtime");
    return BackupCancel::stopped;
  }
  if (!stopAdopted) {
    state.setJob(0, std::nullopt);
    state.adopted = false;
    return BackupCancel::nothingRunning;
  }
  auto record = LibraryBackup::readJob(core_.appHome());
  // A pid may have been reused by another process since the record was written, so the group is
  // signalled only when the record's check says stop.
  if (record && backup_.records().jobDecision(*record).kind == DeriveOrphan::Action::Kind::stop) {
    backup_.records().stopJobGroup(pid, true);
  } else {
    // Signal 0 only tests for existence. EPERM means the process exists but belongs to someone
    // else, so it does not count as gone.
    const bool gone = ::kill(pid, 0) != 0 && errno != EPERM;
    if (!gone) {
      core_.log("adopted " + kind + " pid " + std::to_string(pid) +
                " cannot be proved to be the job recorded; leaving it, and its record, alone");
      // Returned before the job is cleared, so state and record stay as they were and the caller
      // can see that a process is still there.
      return BackupCancel::leftAlone;
    }
  }
  jobs.clearJob();
  if (record) jobs.settleDeadJob(*record);
  core_.log("adopted " + kind + " stopped before a database restart");
  return BackupCancel::stopped;
}

void MaintenanceSchedules::cancelAmcheckJob() {
  // Cleared even when no check is running, so superviseAmcheckLocked starts none until the next
  // arming.
  amcheck_.armedAt.reset();
  const std::int32_t pid = amcheck_.pid();
  if (pid <= 0) return;
  // The group is stopped before the pid file is removed, so the file still names the job should
  // the helper end in between.
  backup_.records().stopAmcheckGroup(pid);
  amcheck_.setPID(0);
  (void)::unlink(backup_.records().amcheckPIDPath().c_str());
  amcheck_.lastAttemptEnded = core_.now();
  amcheck_.lastRetryAfter = 0;
  core_.log("index check stopped with the runtime");
}

}  // namespace helper
