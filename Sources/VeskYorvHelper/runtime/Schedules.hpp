// The maintenance jobs' schedules on the runtime: the derive pass, the
// embedding pass, backup jobs and the index check run only while the
// scheduled role (derive) is in the active plan. Arming happens when that
// role starts, one step per job in every supervisor tick, cancelling when
// the services stop or the supervisor is disarmed. What a job does when it
// starts and how it is collected belongs to the job's own family; they are
// reached through the hooks below, filled in runtime/Assembly.cpp. An empty
// hook does nothing.
//
// Everything but embedPaused() runs on the runtime queue. The job states'
// pids are also read by request threads, under the job state's own lock;
// no job state's lock is taken inside the runtime's state lock.
#pragma once
#include "runtime/AmcheckScheduleState.hpp"
#include "runtime/BackupRuntime.hpp"
#include "runtime/RuntimeCore.hpp"
#include "runtime/SidePasses.hpp"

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
  static constexpr const char* pauseUnreadable =
      "The pause setting cannot be read. Open logs, then click Pause to set it again.";

  enum class BackupCancel { nothingRunning, stopped, leftAlone };

  MaintenanceSchedules(RuntimeCore& core, BackupRuntime& backup, AmcheckScheduleState& amcheck,
                       RuntimeSidePasses& passes)
      : core_(core), backup_(backup), amcheck_(amcheck), passes_(passes) {}

  // ---------------------------------------------------------------- the jobs' own members
  std::function<void()> startDerivePassLocked;   // sets derivePID and the next deriveDue
  std::function<void()> finishDerivePassLocked;  // collects a pass whose derivePID is above 0
  std::function<std::int32_t()> embedPID;        // the running embedding pass, 0 for none
  std::function<void()> startEmbedPassLocked;
  std::function<void()> finishEmbedPassLocked;
  std::function<void(const std::string&)> setEmbedSkip;  // the text the Library page shows
  std::function<void()> cancelEmbedPassLocked;   // stops a running pass and settles its report
  std::function<void()> startAmcheckLocked;
  std::function<void()> finishAmcheckLocked;

  // Queue-only schedule fields of the derive and embedding passes.
  std::int32_t derivePID = 0;
  std::optional<double> deriveDue;
  std::optional<double> embedDue;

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

  // ---------------------------------------------------------------- cancelling
  // Derive, embed, backup (adopted jobs left alone), every pass, the index check.
  void cancelAllLocked();
  void cancelDeriveSchedule();
  void cancelEmbedSchedule();
  BackupCancel cancelBackupJob(bool stopAdopted);
  void cancelAmcheckJob();

  // Whether run/embed-paused is a regular file; any thread.
  std::expected<bool, std::string> embedPaused() const;

 private:
  bool jobsMayRun();

  RuntimeCore& core_;
  BackupRuntime& backup_;
  AmcheckScheduleState& amcheck_;
  RuntimeSidePasses& passes_;
};

}  // namespace helper
