// Measuring and copying the library: sizes of files and folder trees under a
// deadline, whether the disk can take a copy of the database, a crash-safe
// pg_dump copy with its SHA-256, the start marker in the PostgreSQL log, and
// canonical paths. Stateless.
#pragma once
#include "YorvDiskSpace.hpp"
#include "YorvLibraryFacts.hpp"
#include "core/Spawn.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace helper {

struct LibraryFacts {
  // Room left for the running database besides a copy of it: 3 GiB.
  static constexpr std::int64_t exportRoomBytes = 3'221'225'472;

  // The allocated size of a file or of every regular file in a tree, or why
  // no size is given. The deadline is looked at every 256 entries.
  static yorv::YorvSizeFact size(const std::string& label, const std::string& path, double deadline);

  static std::optional<std::string> exportDiskRefusal(const yorv::YorvDiskSpace::Reading& free,
                                                      std::optional<std::int64_t> dbBytes);

  // Given the open descriptor: 0 on success, else errno is set.
  using Sync = std::function<int(int)>;
  // Given the partial file's path: writes the dump there; (status, output).
  using Dump = std::function<Spawn::Capture(const std::string&)>;
  // "vesk-memory-<stamp>.dump" in `folder`, written as ".partial" first,
  // digested, synced, moved into place without replacing anything, and the
  // folder synced; every failure removes what it made.
  static std::expected<yorv::YorvLibraryExport, std::string> stageDump(const std::string& folder, double nowUnix,
                                                                       const Sync& sync, const Dump& dump);
  // Runs the payload's pg_dump with the caller's arguments, time-out and
  // cancel; without an executable file there, exit -3 and "the app's own
  // pg_dump is no longer at <path>", and nothing is started.
  static Spawn::Capture runPgDump(const std::string& pgDump, const std::vector<std::string>& arguments,
                                  const Spawn::Environment& environment, double timeout,
                                  const std::function<bool()>& cancel = {});
  // The file name stamp: the ISO 8601 time with its colons removed.
  static std::string stamp(double nowUnix);

  struct Digest {
    std::string hex;  // 64 lower-case hexadecimal digits
    std::int64_t bytes = 0;
  };
  static std::optional<Digest> sha256(const std::string& path);

  // Appends the start marker line; trouble only reaches the helper log.
  static void markStart(const std::string& logPath, double nowUnix);

  // The real path, or the path as given when it cannot be resolved.
  static std::string canonical(const std::string& path);
};

}  // namespace helper
