// The library mode and a managed library's build stamp (STAMP.json).
#pragma once
#include "YorvCoder.hpp"

#include <cstdint>
#include <string>

namespace yorv {

enum class YorvLibraryMode { managed, existing };
YORV_ENUM(YorvLibraryMode, {YorvLibraryMode::managed, "managed"}, {YorvLibraryMode::existing, "existing"})

struct YorvStamp {
  static constexpr const char* unknownVector = "unknown";

  std::string appBuild;
  // Stays 0 until a stamp is read or filled in.
  std::int64_t schemaVersion = 0;
  std::string postgresVersion;
  std::string pgvectorVersion;
  std::string createdAt;  // ISO 8601 UTC, whole seconds

  template <class IO>
  void fields(IO& io) {
    // The members are passed by reference under their keys, so one list serves reading and
    // writing. A new member has to be added here as well; operator== would compare it, but the
    // record would not carry it.
    io("appBuild", appBuild);
    io("schemaVersion", schemaVersion);
    io("postgresVersion", postgresVersion);
    io("pgvectorVersion", pgvectorVersion);
    io("createdAt", createdAt);
  }
  bool operator==(const YorvStamp&) const = default;
};
YORV_RECORD(yorv::YorvStamp)

}  // namespace yorv
