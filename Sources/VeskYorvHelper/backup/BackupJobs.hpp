// The backup job runner: starts the backup script's long jobs (backup,
// restore, finish) as children with their configuration on descriptor 4,
// records each in run/backup-job.json, collects it when it ends or passes its
// six-hour deadline, adopts or settles a job an earlier helper left behind,
// and folds every outcome into the backup ledger.
//
// Everything here runs on the runtime queue; the schedule state's job fields
// are also read by request threads, under the state's own lock.
#pragma once
#include "backup/LibraryBackup.hpp"
#include "runtime/maintenance/AmcheckScheduleState.hpp"
#include "backup/BackupCommand.hpp"
#include "backup/BackupHost.hpp"
#include "backup/BackupScheduleState.hpp"
#include "backup/JobRecords.hpp"

#include "YorvCoder.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace helper {

class BackupJobs {
 public:
  static constexpr double deadline = 21600;  // six hours

  BackupJobs(const BackupHost& host, BackupScheduleState& state, const AmcheckScheduleState& amcheck,
             const JobRecords& records, const BackupCommand& command)
      : host_(host), state_(state), amcheck_(amcheck), records_(records), command_(command) {}

  // Starts a job; nothing when it started, else the refusal. The key members
  // of `config` are wiped either way.
  std::optional<std::string> spawnBackupJobLocked(const std::string& kind, const std::string& command,
                                                  yorv::Json config);
  std::optional<std::string> startBackupLocked();
  std::optional<std::string> startFinishLocked(const yorv::YorvFailedBackup& failed);
  // Collects the running job when it ended or overran.
  void finishBackupJobLocked();
  // Adopts or settles a job recorded by an earlier helper process.
  void reconcileBackupJobLocked();
  // Records the outcome of a recorded job whose process is gone, then deletes the record.
  void settleDeadJob(const LibraryBackup::JobRecord& record);
  // Logs a finished run and folds it into the ledger.
  void recordBackupRun(const yorv::YorvBackupRun& run);
  // The managed server's socket folder and port, while it listens.
  std::optional<std::pair<std::string, std::int64_t>> backupConnection() const;
  // Forgets the running job and deletes its record.
  void clearJob();

 private:
  yorv::YorvBackupRun plainRun(const std::string& kind, const std::string& state, const std::string& detail) const;
  std::string readText(const std::string& path) const;

  const BackupHost& host_;
  BackupScheduleState& state_;
  const AmcheckScheduleState& amcheck_;
  const JobRecords& records_;
  const BackupCommand& command_;
};

}  // namespace helper
