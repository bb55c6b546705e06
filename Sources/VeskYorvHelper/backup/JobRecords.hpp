// Job processes that may outlive the helper (the derive pass, the index
// check, backup jobs): their pid records, whether a recorded process is still
// the recorded job (stopped then, else forgotten), stopping a job's process
// group with escalating signals, moving a job's output into its log, the
// backup jobs' log, and the summary a derive pass prints. Runs on the
// runtime queue; the waits block it (at most 15 s for a reconcile, 18 s for a
// group).
#pragma once
#include "backup/LibraryBackup.hpp"
#include "ProcessIdentity.hpp"
#include "backup/BackupHost.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace helper {

// The "derive-summary:" line a derive pass prints last.
struct DeriveSummary {
  static constexpr const char* prefix = "derive-summary:";
  std::vector<std::string> derived;
  std::vector<std::string> skipped;
  bool found = false;

  static DeriveSummary find(std::string_view output);
  // One line for the derive lane and log.
  std::string reason(bool lockHit) const;
  bool operator==(const DeriveSummary&) const = default;
};

class JobRecords {
 public:
  explicit JobRecords(const BackupHost& host) : host_(host) {}

  // Stop (still the recorded process), or forget (gone, or the pid was reused).
  procid::DeriveOrphan::Action jobDecision(const LibraryBackup::JobRecord& record) const;
  // The same decision for any recorded job, named by `what` and `file`.
  procid::DeriveOrphan::Action decide(const std::optional<procid::DerivePIDRecord>& record, std::string_view what,
                                      std::string_view file) const;

  // run/derive.pid: written only when the start time could be read.
  void recordDerivePID(std::int32_t pid, const std::string& executable) const;
  void clearDerivePIDRecord() const;
  // run/amcheck.pid, the same three lines: written only when the start time
  // could be read; a failure to write it is ignored.
  void recordAmcheckPID(std::int32_t pid, const std::string& executable) const;
  // A derive pass or index check an earlier helper left: stopped while it is
  // still the recorded process, else forgotten; the record is removed.
  void reconcileOrphanedDeriveLocked() const;
  void reconcileOrphanedAmcheckLocked() const;
  // SIGTERM, then SIGKILL, to an own index check's group, then the sweep.
  void stopAmcheckGroup(std::int32_t pid) const;
  std::string derivePIDPath() const { return host_.appHome + "/run/derive.pid"; }
  std::string amcheckPIDPath() const { return host_.appHome + "/run/amcheck.pid"; }
  // SIGTERM, then SIGKILL, to the job's process group. An own job is reaped
  // by its pid; an adopted one is signalled only while it is still the
  // recorded process. Stragglers of the group are killed for up to 5 s after.
  void stopJobGroup(std::int32_t pid, bool adopted) const;
  // Appends the text unchanged to logs/backup.log (created owner-only); errors ignored.
  void appendBackupLog(const std::string& text) const;
  // The same for any job log.
  static void appendLog(const std::string& log, const std::string& text);
  std::string backupLogPath() const { return host_.appHome + "/logs/backup.log"; }

 private:
  enum class Recorded { written, noStartTime, notWritten };
  // Publishes the pid record of a running job; `failure` receives the write error.
  Recorded writePIDRecord(std::int32_t pid, const std::string& executable, const std::string& path,
                          std::string& failure) const;
  void reconcileRecorded(const std::string& path, std::string_view what, std::string_view file,
                         const std::string& prefix, const std::string& notAgain, bool group) const;
  void sweepGroup(std::int32_t pid) const;

  const BackupHost& host_;
};

}  // namespace helper
