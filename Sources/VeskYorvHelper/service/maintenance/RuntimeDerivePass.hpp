// The runtime's derive family: one run of the payload's derive.py every
// 900 s while the managed library runs, collected on a supervisor tick or
// killed at the derive plan row's start deadline, and the derive lane that
// tells how the last pass went. Its schedule (arming, the tick's step, the
// cancel with the scheduled role) is MaintenanceSchedules', whose derivePID
// and deriveDue it moves; its pid record and output files are JobRecords'.
//
// Everything runs on the runtime queue; the lanes and childPIDs are written
// under the state lock.
#pragma once
#include "backup/JobRecords.hpp"
#include "runtime/RuntimeCore.hpp"
#include "service/maintenance/MaintenanceSchedules.hpp"
#include "runtime/ServiceLogs.hpp"
#include "sources/WorkerConfig.hpp"

#include "YorvRoles.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace helper {

class RuntimeDerivePass {
 public:
  static constexpr double interval = 900;  // after a pass ends, fails to start or is stopped
  static constexpr double killReap = 5;    // reaping after the deadline's SIGKILL
  static constexpr const char* runningReason = "a derivation pass is running";

  // `connection`: the managed library's connection for worker processes.
  RuntimeDerivePass(RuntimeCore& core, MaintenanceSchedules& schedules, JobRecords& records, ServiceLogs& logs,
                    std::function<WorkerConnection()> connection);

  // Uptime seconds of the running pass's spawn.
  double deriveStarted = 0;

  // Rotates the log, removes the run files and spawns a pass, or paints the
  // failed lane and waits 900 s.
  void startDerivePassLocked();
  // Collects an ended pass into its lane, kills one past the deadline, or does nothing.
  void finishDerivePassLocked();
  // Stores the derive lane unless a stop is pending or the runtime is stopping or stopped.
  void publishDeriveLane(const yorv::YorvLane& lane);

  // The lanes of a spawn failure, a pass that exited with `code` (its
  // summary and last error line read by the caller), one that could not be
  // collected, and one stopped at `deadline` seconds.
  static yorv::YorvLane spawnFailedLane(const std::string& error, const std::string& log);
  static yorv::YorvLane exitedLane(std::int32_t code, const DeriveSummary& summary,
                                   const std::optional<std::string>& lastError, const std::string& log);
  static yorv::YorvLane uncollectedLane(const std::string& error, const std::string& log);
  static yorv::YorvLane overdueLane(double deadline, const std::string& log);

 private:
  void forgetPass();
  std::string outPath() const { return core_.appHome() + "/run/derive.out"; }
  std::string errPath() const { return core_.appHome() + "/run/derive.stderr"; }

  RuntimeCore& core_;
  MaintenanceSchedules& schedules_;
  JobRecords& records_;
  ServiceLogs& logs_;
  std::function<WorkerConnection()> connection_;
};

}  // namespace helper
