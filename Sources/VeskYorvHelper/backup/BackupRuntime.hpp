// The runtime's backup family: the backup schedule state, the job runner and
// the eight backup operations of the library page (status, choose folder,
// back up now, recovery key, restore, switch, finish, clear lock), plus the
// sweep of dead work folders at start.
//
// Status, choose folder, recovery key, switch and clear lock run on the
// request's thread; back up now, finish and the second half of restore run
// on the runtime queue. Only managed libraries have backups: every operation
// but the status refuses in an existing library.
#pragma once
#include "runtime/maintenance/AmcheckScheduleState.hpp"
#include "backup/BackupCommand.hpp"
#include "backup/BackupHost.hpp"
#include "backup/BackupJobs.hpp"
#include "backup/BackupScheduleState.hpp"
#include "backup/JobRecords.hpp"

#include "YorvBackup.hpp"
#include "YorvFormat.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace helper {

class BackupRuntime {
 public:
  using Answer = std::expected<yorv::YorvBackupStatus, std::string>;

  // `amcheck` is the index check's state, owned by the runtime.
  BackupRuntime(BackupHost host, const AmcheckScheduleState& amcheck);
  BackupRuntime(const BackupRuntime&) = delete;
  BackupRuntime& operator=(const BackupRuntime&) = delete;

  BackupScheduleState& backupState() { return state_; }
  BackupJobs& jobs() { return jobs_; }
  JobRecords& records() { return records_; }
  BackupCommand& command() { return command_; }
  const BackupHost& host() const { return host_; }
  // The calendar of the schedule's due search; the system's local time unless a test sets one.
  yorv::YorvCalendar calendar = yorv::YorvCalendar::system();

  yorv::YorvBackupStatus backupStatus();
  Answer chooseBackupFolder(const std::string& path);
  Answer backupNow();
  std::expected<std::string, std::string> backupRecoveryKey();
  // `backup` is a backup's folder or the backup folder holding it (its
  // newest backup is meant); a backup that is not encrypted is restored
  // only once the person confirmed it.
  Answer restoreLibrary(const std::string& backup, const std::optional<std::string>& recoveryKey,
                        bool unsealedConfirmed = false);
  Answer switchLibrary();
  Answer finishBackup();
  Answer clearBackupLock(const std::string& confirm);
  void sweepDeadWorkFolders(const std::string& appHome);

  // The newest failed attempt of this library in the chosen folder.
  std::optional<yorv::YorvFailedBackup> currentFailedAttempt();

 private:
  std::optional<std::string> existingRefusal();

  BackupHost host_;
  BackupScheduleState state_;
  JobRecords records_;
  BackupCommand command_;
  BackupJobs jobs_;
};

}  // namespace helper
