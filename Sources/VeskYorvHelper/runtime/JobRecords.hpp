// Job processes that may outlive the helper: whether a recorded backup job is
// still the recorded process, stopping a job's process group with escalating
// signals, and the backup jobs' log.
#pragma once
#include "backup/LibraryBackup.hpp"
#include "postgres/ProcessIdentity.hpp"
#include "runtime/BackupHost.hpp"

#include <cstdint>
#include <string>

namespace helper {

class JobRecords {
 public:
  explicit JobRecords(const BackupHost& host) : host_(host) {}

  // Stop (still the recorded process), or forget (gone, or the pid was reused).
  DeriveOrphan::Action jobDecision(const LibraryBackup::JobRecord& record) const;
  // SIGTERM, then SIGKILL, to the job's process group. An own job is reaped
  // by its pid; an adopted one is signalled only while it is still the
  // recorded process. Stragglers of the group are killed for up to 5 s after.
  void stopJobGroup(std::int32_t pid, bool adopted) const;
  // Appends the text unchanged to logs/backup.log (created owner-only); errors ignored.
  void appendBackupLog(const std::string& text) const;
  std::string backupLogPath() const { return host_.appHome + "/logs/backup.log"; }

 private:
  const BackupHost& host_;
};

}  // namespace helper
