// What a restore may read: which backup the folder a person picked means
// (that backup itself, or the newest complete backup in the backup folder
// that holds them), and whether the backup folder and every file the restore
// reads are the person's alone. A backup another user could have written is
// never restored, whatever its manifest says.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace helper {

struct RestoreChoice {
  std::string folder;      // the backup's own folder, handed to the backup script
  std::string backupID;
  std::string createdUTC;  // as its manifest records it; may be empty
  bool sealed = true;      // false for a backup made before backups were encrypted
  std::int64_t bytes = 0;  // its artifacts' recorded sizes, summed

  // The backup picked as `picked`: a backup's own folder, or a backup folder
  // whose complete backups are all of one library (its newest is meant).
  // `libraryID` is this library's, when it has one. The sentence says why
  // none is meant, and which to pick where the folder holds backups of more
  // than one library.
  static std::expected<RestoreChoice, std::string> of(const std::string& picked,
                                                      const std::optional<std::string>& libraryID);

  // The newest complete backup of the library `libraryID` in the backup
  // folder `dest`, of any generation: what the folder holds, whatever the
  // ledger remembers.
  static std::optional<RestoreChoice> newestOf(const std::string& dest, const std::string& libraryID);

  // Why the backup folder `folder` is not the person's alone, as a sentence
  // whose advice ends with `then`, or nothing.
  static std::optional<std::string> folderRefusal(const std::string& folder, const std::string& then);
  // The same for a backup's own folder and every entry in it.
  static std::optional<std::string> backupRefusal(const std::string& folder, const std::string& then);

  // "made 2026-12-18 07:12 UTC", or "named <id>" without a readable time.
  std::string madeAt() const;
};

}  // namespace helper
