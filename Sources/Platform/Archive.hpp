// Zip archives, written in-process with libarchive.
#pragma once
#include <expected>
#include <functional>
#include <string>

namespace platform {

struct ArchiveFailure {
  enum class Kind { timedOut, failed };
  Kind kind = Kind::failed;
  int err = 0;          // errno of the failure, when one is known
  std::string message;  // the archiver's or the system's own text
};

// Writes a zip of the regular files directly inside `folder` (members at the
// archive's root, in ascending order of their names; sub-folders, links and
// anything else are left out) into a new file `destination` (created with
// O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600). `expired` is asked before every write
// to the file; once it answers true the write fails and so does the zip, with
// `timedOut`. The destination is left as far as it was written on failure.
std::expected<void, ArchiveFailure> zipFolderFiles(const std::string& folder, const std::string& destination,
                                                   const std::function<bool()>& expired);

}  // namespace platform
