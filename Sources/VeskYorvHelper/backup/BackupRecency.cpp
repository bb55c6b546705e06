/*
 * Looks up today's completed backup by chaining the library identity, the chosen folder and the
 * search in that folder, each step ending the lookup with its own error sentence.
 */
#include "backup/BackupRecency.hpp"

#include "backup/LibraryBackup.hpp"

namespace helper {

BackupRecency::Result BackupRecency::completedBackupToday(const std::string& appHome, double now,
                                                          const yorv::YorvCalendar& calendar) {
  auto identity = LibraryBackup::readIdentity(appHome);
  if (!identity) return std::unexpected(identity.error());
  auto dest = LibraryBackup::readDest(appHome);
  if (!dest) return std::unexpected(dest.error());
  if (!*dest) return std::unexpected(std::string("no backup folder is chosen"));
  auto found = LibraryBackup::completedBackupToday(**dest, appHome, *identity, now, calendar);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<CompletedBackup>();
  auto finished = yorv::parseISO8601((*found)->createdUTC);
  // A backup whose creation time cannot be parsed counts as no backup rather than as an error.
  if (!finished) return std::optional<CompletedBackup>();
  return std::optional<CompletedBackup>(CompletedBackup{(*found)->path, *finished});
}

// The outer level holds failure and the inner one absence; both collapse to none here.
std::optional<BackupRecency::CompletedBackup> BackupRecency::usable(const Result& result) {
  if (!result || !*result) return std::nullopt;
  return **result;
}

}  // namespace helper
