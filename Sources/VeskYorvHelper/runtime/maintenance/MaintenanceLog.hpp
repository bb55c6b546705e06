// What maintenance on the whole managed library shares: the library job lock
// (<app home>/.library-job.lock, an flock with a record of who holds it), the
// append-only maintenance log (<app home>/maintenance.jsonl, one JSON record
// a line, safe against writers in other processes and torn lines), and the
// psql pieces of ending a stuck statement.
#pragma once
#include "YorvEndQuery.hpp"
#include "YorvCoder.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace helper {

struct LibraryJobHolder {
  // {"holder":…,"pid":…} with sorted keys and a line feed; nothing when it
  // cannot be encoded.
  static std::optional<std::string> record(const std::string& holder, std::int32_t pid);
  // "<holder> (pid N)", "<holder>", or nothing for a record that names no holder.
  static std::optional<std::string> describe(const std::optional<std::string>& bytes);
};

struct LibraryJobLock {
  // The open, locked descriptor (the caller closes it to release the lock),
  // or nothing when the lock is held elsewhere or cannot be taken.
  static std::optional<int> take(const std::string& appHome, const std::string& holder);
  static std::string path(const std::string& appHome) { return appHome + "/.library-job.lock"; }
};

struct MaintenanceLog {
  static std::string path(const std::string& appHome) { return appHome + "/maintenance.jsonl"; }
  // Appends one record, with "ts" (`now`, ISO 8601 UTC) and "caller" added.
  static std::expected<void, std::string> append(const std::string& appHome, std::map<std::string, yorv::Json> record,
                                                 double now);
  // The record's line as it is written: sorted keys, compact, "/" as "\/".
  static std::optional<std::string> line(const yorv::Json& record);
};

struct StuckQuery {
  static std::expected<std::optional<yorv::YorvBackendRow>, std::string> parseActivity(int status,
                                                                                         std::string_view output);
  static std::string terminateSQL(std::int32_t pid, double backendStart, std::int64_t afterSeconds);
  static std::expected<bool, std::string> parseTerminate(int status, std::string_view output);
};

}  // namespace helper
