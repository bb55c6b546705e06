// Unpacking a downloaded gzip tar without letting it reach outside its
// folder: a first pass checks every entry before anything is written, the
// second writes with libarchive's secure flags.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace platform {

// Unpacks the gzip tar at `archivePath` into the existing folder
// `destination` and answers the name of the one top-level folder it holds.
// Refused, with nothing written, unless every entry
//   - has a relative name without a ".." component,
//   - is a folder, a regular file or a symbolic link (no hard links, devices
//     or FIFOs),
//   - lies in one top-level folder whose name ends in `topSuffix`,
//   - is not below a link, and, for a link, names a relative target that
//     stays lexically inside that folder.
// Owners are not restored; set-id, sticky and group/other write bits are
// dropped. On a failure part-way, what was written is removed again.
std::expected<std::string, std::string> extractSingleFolderArchive(const std::string& archivePath,
                                                                   const std::string& destination,
                                                                   std::string_view topSuffix);

}  // namespace platform
