// The helper's records about backups of the managed library and what it reads
// in a backup folder: the chosen folder (backup.json), the ledger
// (run/backup-state.json), the running job's record (run/backup-job.json), the
// library identity (init.json), the backup stamps, the destination scans, and
// the outcome of a finished run of the backup script.
//
// Stateless apart from the ledger lock; paths are under the given app home.
#pragma once
#include "YorvBackup.hpp"
#include "YorvFormat.hpp"
#include "YorvCoder.hpp"
#include "core/YorvError.hpp"

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace helper {

// What the helper remembers about backups of one library. Every field is
// optional; unknown keys are ignored.
struct BackupLedger {
  std::optional<std::string> libraryID;
  std::optional<std::string> generation;
  std::optional<std::string> lastSuccessAt;
  std::optional<yorv::YorvBackupRun> lastBackup;
  std::optional<yorv::YorvBackupRun> lastRestore;
  std::optional<yorv::YorvRestoredLibrary> pendingSwitch;
  std::optional<yorv::YorvBackupRun> lastSwitch;
  std::optional<bool> recoveryKeyOffered;

  template <class IO>
  void fields(IO& io) {
    io("libraryID", libraryID);
    io("generation", generation);
    io("lastSuccessAt", lastSuccessAt);
    io("lastBackup", lastBackup);
    io("lastRestore", lastRestore);
    io("pendingSwitch", pendingSwitch);
    io("lastSwitch", lastSwitch);
    io("recoveryKeyOffered", recoveryKeyOffered);
  }
  bool operator==(const BackupLedger&) const = default;
};

struct LibraryBackup {
  // Which library (and which generation of it) this app home holds.
  struct LibraryIdentity {
    std::string id;
    std::string generation;
    bool operator==(const LibraryIdentity&) const = default;
  };

  // The running backup, restore or finish job, as run/backup-job.json keeps it.
  struct JobRecord {
    std::int32_t pid = 0;
    std::int64_t startTime = 0;  // whole seconds since 1970, as the kernel reports it
    std::string executable;      // the interpreter's resolved path
    std::string kind;            // "backup", "restore" or "finish"
    std::optional<std::string> into;      // restore only
    std::optional<std::string> database;  // restore only

    template <class IO>
    void fields(IO& io) {
      io("pid", pid);
      io("startTime", startTime);
      io("executable", executable);
      io("kind", kind);
      io("into", into);
      io("database", database);
    }
    bool operator==(const JobRecord&) const = default;
  };

  // ---------------------------------------------------------------- records
  // Serialises every read-change-write of the ledger.
  static std::mutex& ledgerLock();

  // The chosen folder, none when none is chosen, or the sentence about a bad setting.
  static std::expected<std::optional<std::string>, std::string> readDest(const std::string& appHome);
  // Replaces backup.json ({"chosen_at","dest"}, compact, sorted keys).
  static YorvResult<> writeDest(const std::string& dest, const std::string& appHome, double now);
  static std::expected<LibraryIdentity, std::string> readIdentity(const std::string& appHome);

  // The ledger bound to the current identity; the empty ledger when the file
  // is missing or damaged. Never fails.
  static BackupLedger readLedger(const std::string& appHome);
  // A ledger of another library or generation forgets its last backup.
  static BackupLedger rebound(BackupLedger ledger, const LibraryIdentity& identity);
  // Folds one finished run into the ledger.
  static void record(const yorv::YorvBackupRun& run, BackupLedger& ledger);
  static std::optional<std::string> later(const std::optional<std::string>& a, const std::optional<std::string>& b);
  // A failure is logged, not returned.
  static void writeLedger(const BackupLedger& ledger, const std::string& appHome);

  // "vesk_viraro_restore_<id in lower case>" for ".../restore-<backup id>".
  static std::optional<std::string> restoreDatabase(std::string_view staged);
  // "20250304T050607Z": the UTC time to the second.
  static std::string stamp(double unixSeconds);
  static bool isLibraryUUID(std::string_view text);

  static std::optional<JobRecord> readJob(const std::string& appHome);
  static YorvResult<> writeJob(const JobRecord& record, const std::string& appHome);
  static std::string jobFile(const std::string& appHome);    // <home>/run/backup-job.json
  static std::string ledgerFile(const std::string& appHome); // <home>/run/backup-state.json
  // How far the job with this pid says it is (<home>/run/backup-progress.json,
  // which the job rewrites as it goes); none when the file names another job.
  static std::optional<yorv::YorvBackupProgress> readProgress(const std::string& appHome, std::int32_t pid);
  static std::string progressFile(const std::string& appHome);

  // ---------------------------------------------------------------- scans
  static const std::set<std::string>& requiredKinds();  // {"context", "files", "pg"}

  // The newest complete, verified backup of this library made on the
  // calendar's current day, or none; a sentence when the folder is unusable.
  static std::expected<std::optional<yorv::YorvBackupRecord>, std::string> completedBackupToday(
      const std::string& dest, const std::string& source, const LibraryIdentity& identity, double now,
      const yorv::YorvCalendar& calendar);
  // The newest unfinished attempt of this library, and whether it can be finished.
  static std::optional<yorv::YorvFailedBackup> newestFailed(const std::string& dest, const std::string& libraryID);
  // Whether the scheduler finishes this attempt instead of starting a backup.
  static bool autoFinishes(const yorv::YorvFailedBackup& failed, double now);
  static std::optional<yorv::YorvBackupLock> lockInfo(const std::string& dest, double now);
  static std::string hostName();
  // The newest schema version among the payload's migration files.
  static std::optional<std::string> maxSupportedSchema(const std::string& migrations);

  // ---------------------------------------------------------------- outcomes
  // The object of the last "backup-summary: " line, or none.
  static std::optional<yorv::Json> summary(std::string_view stdoutText);
  // The run record of a finished job.
  static yorv::YorvBackupRun outcome(std::string_view kind, std::int32_t status, std::string_view stdoutText,
                                     std::string_view stderrText, double now);
};

}  // namespace helper

YORV_RECORD(helper::BackupLedger)
YORV_RECORD(helper::LibraryBackup::JobRecord)
