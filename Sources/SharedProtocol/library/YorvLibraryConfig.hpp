// The recorded library choice (library.json), the connection of an existing
// installation, and the one place where a recorded choice is checked and
// turned into what the helper acts on.
#pragma once
#include "YorvCoder.hpp"
#include "YorvLibraryState.hpp"
#include "YorvStamp.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yorv {

// How to reach the PostgreSQL server of an existing installation. Never holds
// a password.
struct YorvPostgresConnection {
  std::string host;
  std::int64_t port = 0;
  std::string database;
  std::string user;

  // "user@host:port/database", for log lines and screens.
  std::string describedForLog() const;

  // Absent when host, database and user may all be handed to a PostgreSQL
  // client; otherwise the sentence that refuses the first one that may not
  // (see YorvLibrary::connectionValueRefusal). Every caller checks a
  // connection with this before any of its values reaches a command line, a
  // connection string, SQL or a log line.
  std::optional<std::string> refusal() const;

  template <class IO>
  void fields(IO& io) {
    io("host", host);
    io("port", port);
    io("database", database);
    io("user", user);
  }
  bool operator==(const YorvPostgresConnection&) const = default;
};
YORV_RECORD(yorv::YorvPostgresConnection)

struct YorvLibraryConfig {
  YorvLibraryMode mode = YorvLibraryMode::managed;
  std::string managedRoot;
  std::optional<std::string> existingRoot;
  std::optional<YorvPostgresConnection> existingPostgres;
  std::optional<std::string> existingReadOnlyRole;
  std::string recordedAt;  // ISO 8601 UTC, whole seconds, "Z"
  std::optional<YorvLibraryState> state;

  template <class IO>
  void fields(IO& io) {
    io("mode", mode);
    io("managedRoot", managedRoot);
    io("existingRoot", existingRoot);
    io("existingPostgres", existingPostgres);
    io("existingReadOnlyRole", existingReadOnlyRole);
    io("recordedAt", recordedAt);
    io("state", state);
  }
  bool operator==(const YorvLibraryConfig&) const = default;
};
YORV_RECORD(yorv::YorvLibraryConfig)

// What a valid record means for the helper; built only by YorvLibrary::resolve.
struct YorvLibraryResolution {
  YorvLibraryMode mode = YorvLibraryMode::managed;
  std::string dataDirectory;
  bool writable = false;
  bool postgresOwned = false;
  std::optional<YorvPostgresConnection> connection;
  std::optional<std::string> corpusRoot;
  bool privilegeProtected = false;
  std::optional<std::string> reason;

  bool operator==(const YorvLibraryResolution&) const = default;
};

struct YorvLibrary {
  static std::expected<YorvLibraryResolution, std::string> resolve(const YorvLibraryConfig& config);
  static std::expected<void, std::string> validateTransition(const YorvLibraryConfig& from,
                                                             const YorvLibraryConfig& to);
  static std::string managedDataDirectory(std::string_view managedRoot);

  // The path as the file system would resolve it, also when its tail does not
  // exist yet. The one canonicalisation wherever two library paths are compared.
  static std::string canonical(std::string_view path);
  // Absent when unrelated; otherwise "are the same directory" or
  // "would nest one inside the other".
  static std::optional<std::string> overlap(std::string_view a, std::string_view b);
  static bool sameDirectory(std::string_view a, std::string_view b);

  // The check that a recorded connection value may be handed to a PostgreSQL
  // client. `field` is "host", "database", "user" or "read-only role". Refuses
  // control characters and a leading "-" (an option to a command) in every
  // field, and for the database an "=" or a "postgres://" / "postgresql://"
  // prefix (which clients read as connection settings instead of a name).
  static std::optional<std::string> connectionValueRefusal(std::string_view field, std::string_view value);

  // Building blocks of the path rules.
  static std::string trimmed(std::string_view path);
  static std::vector<std::string> components(std::string_view path);
  static bool isPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b);
};

}  // namespace yorv
