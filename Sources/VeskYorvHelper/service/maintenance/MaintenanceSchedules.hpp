// The maintenance jobs' schedules on the runtime: the derive pass, the
// embedding pass, backup jobs and the index check run only while the
// scheduled role (derive) is in the active plan. Arming happens when that
// role starts, one step per job in every supervisor tick, cancelling when
// the services stop or the supervisor is disarmed. What a job does when it
// starts and how it is collected belongs to the job's own family; they are
// reached through the hooks below, filled in service/Assembly.cpp. An empty
// hook does nothing.
//
// Everything runs on the runtime queue. The job states'
// pids are also read by request threads, under the job state's own lock;
// no job state's lock is taken inside the runtime's state lock.
#pragma once
#include "passes/EmbedOperations.hpp"
#include "runtime/maintenance/AmcheckScheduleState.hpp"
#include "backup/BackupRuntime.hpp"
#include "runtime/RuntimeCore.hpp"
#include "passes/RuntimeSidePasses.hpp"

#include "Files.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace helper {

class MaintenanceSchedules {
 public:
  static constexpr double embedFirstDelay = 60;
  static constexpr const char* deriveWaiting = "waiting for the first derivation pass";
  static constexpr const char* embedFirstSkip = "the first pass has not run yet";
  static constexpr const char* embedPausedSkip = "Paused. Click Resume to go on.";

  enum class BackupCancel { nothingRunning, stopped, leftAlone };

  MaintenanceSchedules(RuntimeCore& core, BackupRuntime& backup, AmcheckScheduleState& amcheck,
                       RuntimeSidePasses& passes)
      : core_(core),
        backup_(backup),
        amcheck_(amcheck),
        passes_(passes),
        ledgerReader_(core.homeWatch().addReader({core.appHome() + "/run/backup-state.json", core.appHome() + "/init.json"})),
        destReader_(core.homeWatch().addReader({core.appHome() + "/backup.json"})),
        amcheckReader_(core.homeWatch().addReader({core.appHome() + "/.amcheck.json"})) {}

  // ---------------------------------------------------------------- the jobs' own members
  std::function<void()> startDerivePassLocked;   // sets derivePID and the next deriveDue
  std::function<void()> finishDerivePassLocked;  // collects a pass whose derivePID is above 0
  // The embedding pass's own state: its pid, its due time (uptime seconds,
  // moved by the pass itself on every attempt) and the text the Library page
  // shows when it is skipped.
  EmbedScheduleState* embedState = nullptr;
  std::function<void()> startEmbedPassLocked;
  std::function<void()> finishEmbedPassLocked;
  std::function<void()> cancelEmbedPassLocked;   // stops a running pass and settles its report
  std::function<void()> startAmcheckLocked;
  std::function<void()> finishAmcheckLocked;

  // Queue-only schedule fields of the derive pass.
  std::int32_t derivePID = 0;
  std::optional<double> deriveDue;

  // ---------------------------------------------------------------- arming (the scheduled role's start)
  void armLocked();
  void startDeriveSchedule();
  void startEmbedSchedule();
  void startBackupSchedule();

  // ---------------------------------------------------------------- the tick
  // Derive, embed, backup; the board drain, side passes and topics; the index check.
  void superviseLocked(yorv::YorvPhase phase);
  void superviseDeriveLocked();
  void superviseEmbedLocked();
  void superviseBackupLocked();
  void superviseAmcheckLocked();
  // Seconds from now until a job's step above has work: a job of its own
  // that runs is looked at on the regular tick, the rest at its due time;
  // nothing while none may run or is due (a backup due with no folder to
  // write to waits for the folder to be chosen). The side passes answer
  // for themselves.
  std::optional<double> nextWorkLocked();

  // ---------------------------------------------------------------- cancelling
  // Derive, embed, backup (adopted jobs left alone), every pass, the index check.
  void cancelAllLocked();
  void cancelDeriveSchedule();
  void cancelEmbedSchedule();
  BackupCancel cancelBackupJob(bool stopAdopted);
  void cancelAmcheckJob();

 private:
  bool jobsMayRun();
  // What the tick reads from files, each read again only when the watch on
  // the app home and its run folder named that file (or the folder went):
  // the last backup's time from the ledger and the library identity
  // (init.json); the backup folder setting (backup.json); when the last
  // index check finished (.amcheck.json).
  std::optional<std::string> lastBackupSuccessLocked();
  std::expected<std::optional<std::string>, std::string> backupDestLocked();
  std::optional<double> amcheckFinishedLocked();

  RuntimeCore& core_;
  BackupRuntime& backup_;
  AmcheckScheduleState& amcheck_;
  RuntimeSidePasses& passes_;
  std::size_t ledgerReader_, destReader_, amcheckReader_;
  std::optional<std::optional<std::string>> lastSuccessSeen_;
  std::optional<std::expected<std::optional<std::string>, std::string>> destSeen_;
  std::optional<std::optional<double>> amcheckFinishedSeen_;
};

}  // namespace helper
