/*
 * Routes each library page operation to one runtime call and turns the result into the helper's
 * response. The override `perform` takes a request, passes its fields to `backup`, and packs the
 * returned status and optional recovery key into the response, or the refusal sentence into a
 * failed outcome. Text is checked for NULs before the switch, and a path must be absolute before
 * the runtime sees it.
 */
#include "backup/BackupOperations.hpp"

#include "core/Log.hpp"

namespace helper {

using yorv::YorvOp;

namespace {

// An empty string fails here as a missing path does, so `front()` is never called on empty text
// and callers may dereference the path afterwards.
bool absolute(const std::optional<std::string>& path) { return path && !path->empty() && path->front() == '/'; }

bool holdsNul(const std::optional<std::string>& text) { return text && text->find('\0') != std::string::npos; }

// For the operations that yield no recovery key: the runtime's error sentence passes through
// unchanged.
std::expected<BackupOperations::Answer, std::string> statusOnly(const BackupRuntime::Answer& answer) {
  if (!answer) return std::unexpected(answer.error());
  return BackupOperations::Answer{*answer, std::nullopt};
}

}  // namespace

std::expected<BackupOperations::Answer, std::string> BackupOperations::backup(
    YorvOp op, const std::optional<std::string>& path, const std::optional<std::string>& value, bool unsealedConfirmed) {
  // The path and the typed text reach the backup script's command line and
  // file names, where a NUL would cut them short.
  if (holdsNul(path))
    return std::unexpected(std::string("That path holds a NUL character, which no file name can hold. Pick the folder again."));
  if (holdsNul(value)) return std::unexpected(std::string("The text holds a NUL character. Type it again."));
  switch (op) {
    case YorvOp::libraryBackupStatus:
      return Answer{runtime_.backupStatus(), std::nullopt};
    case YorvOp::libraryBackupChoose:
      if (!absolute(path))
        return std::unexpected(std::string("No folder was named. Click Choose folder\u2026 and pick one."));
      return statusOnly(runtime_.chooseBackupFolder(*path));
    case YorvOp::libraryBackupRun:
      return statusOnly(runtime_.backupNow());
    case YorvOp::libraryBackupRecoveryKey: {
      auto key = runtime_.backupRecoveryKey();
      if (!key) return std::unexpected(key.error());
      // The status is read after the key was written out, so it already shows the key as offered.
      return Answer{runtime_.backupStatus(), std::move(*key)};
    }
    case YorvOp::libraryRestore:
      if (!absolute(path))
        return std::unexpected(std::string("No backup was named. Click Restore\u2026 and pick a backup folder."));
      return statusOnly(runtime_.restoreLibrary(*path, value, unsealedConfirmed));
    case YorvOp::librarySwitch:
      return statusOnly(runtime_.switchLibrary());
    case YorvOp::libraryBackupFinish:
      return statusOnly(runtime_.finishBackup());
    case YorvOp::libraryBackupClearLock:
      // A missing confirmation becomes empty text, leaving the runtime to decide whether it
      // matches the lock.
      return statusOnly(runtime_.clearBackupLock(value.value_or("")));
    default:
      return std::unexpected(std::string(yorv::rawValue(op)) + " is not a backup operation");
  }
}

Outcome BackupOperations::perform(YorvOp op, const Call& call) {
  const std::string name(yorv::rawValue(op));
  if (op != YorvOp::libraryBackupStatus) log(name + " requested over " + std::string(call.transport));
  // An absent confirmation counts as no: an unencrypted backup is restored only on an explicit
  // true.
  auto answer = backup(op, call.request.backupPath, call.request.value, call.request.restoreUnsealed.value_or(false));
  if (!answer) {
    log(name + " refused: " + logValue(answer.error()));
    return Outcome::failed(answer.error());
  }
  yorv::YorvResponse fields{true};
  fields.backup = std::move(answer->status);
  fields.recoveryKey = std::move(answer->recoveryKey);
  return Outcome::success(std::move(fields));
}

}  // namespace helper
