// The runtime's index-check family: one run of the payload's amcheck_job.py,
// collected on a supervisor tick or stopped (its whole process group) after
// six hours, and its outcome with the back-off before the next attempt. When
// a check is due is MaintenanceSchedules' (arming, the tick's step, the cancel
// with the scheduled role), on the one AmcheckScheduleState; its pid record
// and group stop are JobRecords'.
//
// Everything runs on the runtime queue; the state's pid and request are
// touched only through its own lock.
#pragma once
#include "runtime/maintenance/AmcheckScheduleState.hpp"
#include "backup/JobRecords.hpp"
#include "runtime/RuntimeCore.hpp"
#include "sources/WorkerConfig.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace helper {

class RuntimeIndexCheck {
 public:
  static constexpr double spawnBackoff = 3600;     // after a check that did not start
  static constexpr std::int32_t deadlineStatus = -1;
  static constexpr std::int32_t uncollectedStatus = -2;

  // `connection`: the managed library's connection for worker processes.
  RuntimeIndexCheck(RuntimeCore& core, AmcheckScheduleState& state, JobRecords& records,
                    std::function<WorkerConnection()> connection);

  // Spawns one check, or records a failed start (a pending request is kept).
  void startAmcheckLocked();
  // Settles an ended check, stops and settles an overdue one, else nothing.
  void finishAmcheckLocked();
  // Clears the check, keeps the back-off, appends its output to
  // logs/amcheck.log and logs the outcome.
  void settleAmcheck(std::int32_t status);

  // The outcome's words after "index check " for a status; `published`: the
  // check left a new report.
  static std::string outcome(std::int32_t status, bool published);
  std::string logPath() const { return core_.appHome() + "/logs/amcheck.log"; }

 private:
  RuntimeCore& core_;
  AmcheckScheduleState& state_;
  JobRecords& records_;
  std::function<WorkerConnection()> connection_;
};

}  // namespace helper
