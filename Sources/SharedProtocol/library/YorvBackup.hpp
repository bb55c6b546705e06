// Backups: the records the helper reports to the shell, the nightly schedule
// rule with its constants, and the sentences about backups.
//
// Times inside the records are ISO 8601 UTC text; the schedule rule takes
// points in time as Unix seconds.
#pragma once
#include "YorvFormat.hpp"
#include "YorvCoder.hpp"
#include "YorvStamp.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

namespace yorv {

// One finished run of a backup, finish, restore or switch job.
struct YorvBackupRun {
  std::string kind;    // "backup", "finish", "restore" or "switch"
  std::string state;   // "ok", the job's failure word, or "failed"
  std::string at;      // "2026-11-13T03:15:00Z"
  std::string detail;  // one sentence for the user
  std::optional<std::string> backupID;
  std::optional<std::string> path;
  std::optional<std::int64_t> bytes;
  std::optional<std::string> backupCreatedUTC;

  template <class IO>
  void fields(IO& io) {
    io("kind", kind);
    io("state", state);
    io("at", at);
    io("detail", detail);
    io("backupID", backupID);
    io("path", path);
    io("bytes", bytes);
    io("backupCreatedUTC", backupCreatedUTC);
  }
  bool operator==(const YorvBackupRun&) const = default;
};
YORV_RECORD(yorv::YorvBackupRun)

// A library a restore has staged, waiting for the user to switch to it.
struct YorvRestoredLibrary {
  std::string staged;
  std::string database;
  std::string backupID;
  std::string restoredAt;

  template <class IO>
  void fields(IO& io) {
    io("staged", staged);
    io("database", database);
    io("backupID", backupID);
    io("restoredAt", restoredAt);
  }
  bool operator==(const YorvRestoredLibrary&) const = default;
};
YORV_RECORD(yorv::YorvRestoredLibrary)

// The newest backup attempt of this library that did not complete.
struct YorvFailedBackup {
  std::string backupID;
  std::string path;
  bool finishable = false;
  std::optional<std::string> reason;
  std::optional<std::string> lastWrittenUTC;

  template <class IO>
  void fields(IO& io) {
    io("backupID", backupID);
    io("path", path);
    io("finishable", finishable);
    io("reason", reason);
    io("lastWrittenUTC", lastWrittenUTC);
  }
  bool operator==(const YorvFailedBackup&) const = default;
};
YORV_RECORD(yorv::YorvFailedBackup)

// The lock of the chosen backup folder, as read.
struct YorvBackupLock {
  static constexpr const char* fallbackWord = "CLEAR";

  bool readable = false;
  std::optional<std::string> host;
  std::optional<std::int32_t> pid;
  std::optional<std::string> startedUTC;
  bool thisHost = false;
  bool stale = false;

  // What the user types to clear the lock: the owner's host, or "CLEAR" when
  // the owner record cannot be read or names no host. Never empty, so typing
  // nothing can never clear a lock.
  std::string confirmation() const {
    if (readable && host && !host->empty()) return *host;
    return fallbackWord;
  }
  bool accepts(std::string_view typed) const { return !typed.empty() && typed == confirmation(); }
  std::string mismatch() const { return "That does not match. Type " + confirmation() + " to clear the lock."; }

  template <class IO>
  void fields(IO& io) {
    io("readable", readable);
    io("host", host);
    io("pid", pid);
    io("startedUTC", startedUTC);
    io("thisHost", thisHost);
    io("stale", stale);
  }
  bool operator==(const YorvBackupLock&) const = default;
};
YORV_RECORD(yorv::YorvBackupLock)

// Everything the library page shows about backups.
// How far the running backup or restore is: its phase ("database",
// "context", "files" or "checking") and the bytes sealed or opened so far of
// those it expects (the database's size for a backup, the backup's recorded
// artifact sizes for a restore).
struct YorvBackupProgress {
  std::string phase;
  std::int64_t done = 0;
  std::int64_t total = 0;

  template <class IO>
  void fields(IO& io) {
    io("phase", phase);
    io("done", done);
    io("total", total);
  }
  bool operator==(const YorvBackupProgress&) const = default;
};
YORV_RECORD(yorv::YorvBackupProgress)

struct YorvBackupStatus {
  YorvLibraryMode mode = YorvLibraryMode::managed;
  std::optional<std::string> dest;
  std::string keyState;  // "present", "absent" or "unreadable"
  bool recoveryKeyOffered = false;
  std::optional<std::string> running;
  std::optional<YorvBackupProgress> progress;  // while a backup or restore runs and says how far it is
  std::optional<YorvBackupRun> lastBackup;
  std::optional<std::string> lastSuccessAt;
  std::optional<std::string> nextDue;
  std::optional<std::string> skip;
  std::optional<YorvBackupRun> lastRestore;
  std::optional<YorvRestoredLibrary> pendingSwitch;
  std::optional<YorvBackupRun> lastSwitch;
  std::optional<YorvFailedBackup> failedAttempt;
  std::optional<YorvBackupLock> lock;

  template <class IO>
  void fields(IO& io) {
    io("mode", mode);
    io("dest", dest);
    io("keyState", keyState);
    io("recoveryKeyOffered", recoveryKeyOffered);
    io("running", running);
    io("progress", progress);
    io("lastBackup", lastBackup);
    io("lastSuccessAt", lastSuccessAt);
    io("nextDue", nextDue);
    io("skip", skip);
    io("lastRestore", lastRestore);
    io("pendingSwitch", pendingSwitch);
    io("lastSwitch", lastSwitch);
    io("failedAttempt", failedAttempt);
    io("lock", lock);
  }
  bool operator==(const YorvBackupStatus&) const = default;
};
YORV_RECORD(yorv::YorvBackupStatus)

// One complete backup found in a backup folder (not sent anywhere).
struct YorvBackupRecord {
  std::string backupID;
  std::string path;
  std::string createdUTC;

  template <class IO>
  void fields(IO& io) {
    io("backupID", backupID);
    io("path", path);
    io("createdUTC", createdUTC);
  }
  bool operator==(const YorvBackupRecord&) const = default;
};
YORV_RECORD(yorv::YorvBackupRecord)

struct YorvBackupPolicy {
  static constexpr double firstDelay = 600;
  static constexpr double nightAge = 43200;
  static constexpr double dayAge = 90000;
  static constexpr double retryAfterFailure = 3600;
  static constexpr double runDeadline = 21600;
  static constexpr double autoFinishAge = 43200;
  static constexpr double lockStaleAfter = 7200;
  static constexpr int nightHoursBegin = 1;  // night is [begin, end): 01:00 to 05:59
  static constexpr int nightHoursEnd = 6;
  static constexpr const char* format = "vesk-app-backup/1";
  static constexpr const char* markerName = ".vesk-backup-dest";
  static constexpr const char* configName = "backup.json";

  // Whether a scheduled backup is due at `now`. A time that lies ahead of
  // `now` (the clock was set back) never holds backups back: such a last
  // success counts as long past, and such an attempt end or arming time as
  // having waited its full delay.
  static bool isDue(double now, std::optional<double> lastSuccess, std::optional<double> lastAttemptEnded,
                    bool lastFailed, double armedAt, const YorvCalendar& calendar);
  static bool isNight(double t, const YorvCalendar& calendar);
  // The moment the next scheduled backup falls due, read from the record of
  // the schedule and the last backup alone: `now` itself when it is due
  // already, otherwise the first moment within two days at which one of the
  // rules above turns it due; nothing when none does. Unlike a search in
  // steps from `now`, the answer stays put as `now` moves on.
  static std::optional<double> nextDue(double now, std::optional<double> lastSuccess,
                                       std::optional<double> lastAttemptEnded, bool lastFailed, double armedAt,
                                       const YorvCalendar& calendar);
  // Of `turns` and the night's beginnings around `now`, the first after
  // `now` and within two days at which `due` holds; the search both
  // schedules' next due time is made by.
  static std::optional<double> firstDueTurn(double now, std::vector<double> turns,
                                            const std::function<bool(double)>& due, const YorvCalendar& calendar);
  // "20261113T031500Z", optionally followed by "-" and a suffix that begins
  // with a letter or digit and goes on with letters, digits, ".", "_" or "-".
  static bool isBackupID(std::string_view text);
};

struct YorvBackupCopy {
  static constexpr const char* existingRefusal =
      "This app reads an installation it does not own and never backs it up. That installation's operator takes "
      "its backups with its own tools.";
  static constexpr const char* noFolder = "No backup folder is chosen yet. Click Choose folder\u2026 to pick one.";
  static constexpr const char* switchStarted =
      "Switching to the restored library. The app restarts its services; this page reloads when they are back.";
  // The question a restore of a backup that is not encrypted asks first;
  // `made` names the backup by its time ("made 2026-12-18 07:12 UTC").
  static std::string unsealedQuestion(const std::string& made) {
    return "The backup " + made + " is not encrypted: it was made by an earlier version of the app, and anyone able "
           "to write where it lay could have changed it. Restore it only if you know where it has been.";
  }
  static bool isUnsealedQuestion(std::string_view refusal) {
    return refusal.starts_with("The backup ") &&
           refusal.find(" is not encrypted: it was made by an earlier version of the app") != std::string_view::npos;
  }
  static std::string switchBlocked(const std::string& reason) {
    return "A switch to a restored library did not finish, and the app could neither finish nor undo it (" + reason +
           "). Nothing was started on that library. Open logs, read logs/backup.log, then quit and reopen the app.";
  }
};

}  // namespace yorv
