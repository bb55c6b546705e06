// Replies of the library management page: where the library lives and how
// large it is, and the database dump staged for export.
#pragma once
#include "YorvCoder.hpp"
#include "YorvPostgresDiagnosis.hpp"
#include "YorvStamp.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace yorv {

struct YorvSizeFact {
  std::string name;  // "App home", "Database", "Logs", "Library data"
  std::string path;
  std::optional<std::int64_t> bytes;
  std::optional<std::string> reason;  // why no size is given

  template <class IO>
  void fields(IO& io) {
    io("name", name);
    io("path", path);
    io("bytes", bytes);
    io("reason", reason);
  }
  bool operator==(const YorvSizeFact&) const = default;
};
YORV_RECORD(yorv::YorvSizeFact)

struct YorvLibraryFacts {
  YorvLibraryMode mode = YorvLibraryMode::managed;
  std::string appHome;
  std::string diskPath;
  std::optional<std::int64_t> diskFree;
  std::optional<std::string> diskReason;
  std::vector<YorvSizeFact> sizes;
  std::optional<YorvPGStartFailure> postgresStart;
  std::optional<std::string> postgresStartNote;
  std::string measuredAt;  // ISO 8601 UTC

  template <class IO>
  void fields(IO& io) {
    io("mode", mode);
    io("appHome", appHome);
    io("diskPath", diskPath);
    io("diskFree", diskFree);
    io("diskReason", diskReason);
    io("sizes", sizes);
    io("postgresStart", postgresStart);
    io("postgresStartNote", postgresStartNote);
    io("measuredAt", measuredAt);
  }
  bool operator==(const YorvLibraryFacts&) const = default;
};
YORV_RECORD(yorv::YorvLibraryFacts)

struct YorvLibraryExport {
  std::string stagedPath;
  std::int64_t bytes = 0;
  std::string sha256;
  std::string takenAt;  // ISO 8601 UTC

  template <class IO>
  void fields(IO& io) {
    io("stagedPath", stagedPath);
    io("bytes", bytes);
    io("sha256", sha256);
    io("takenAt", takenAt);
  }
  bool operator==(const YorvLibraryExport&) const = default;
};
YORV_RECORD(yorv::YorvLibraryExport)

}  // namespace yorv
