// Unpacking a downloaded gzip tar without letting it reach outside its
// folder: a first pass checks every entry before anything is written, the
// second writes with libarchive's secure flags.
#pragma once
#include <cstddef>
#include <cstdint>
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
//     stays inside that folder, also when followed through the archive's
//     other links,
//   - is not a sparse file,
// and unless the archive holds at most `maxArchiveMembers` entries whose
// files unpack to at most `unpackedByteLimit` of its own size.
// Owners are not restored; set-id, sticky and group/other write bits are
// dropped. On a failure part-way, what was written is removed again.
// The bounds of what one archive may unpack to: its size times
// `unpackedRatio`, but never less than `minUnpackedAllowance` nor more than
// `maxUnpackedBytes`.
inline constexpr std::size_t maxArchiveMembers = 100000;
inline constexpr std::uint64_t unpackedRatio = 16;
inline constexpr std::uint64_t minUnpackedAllowance = std::uint64_t{64} << 20;
inline constexpr std::uint64_t maxUnpackedBytes = std::uint64_t{2} << 30;
std::uint64_t unpackedByteLimit(std::uint64_t archiveBytes);

std::expected<std::string, std::string> extractSingleFolderArchive(const std::string& archivePath,
                                                                   const std::string& destination,
                                                                   std::string_view topSuffix);

}  // namespace platform
