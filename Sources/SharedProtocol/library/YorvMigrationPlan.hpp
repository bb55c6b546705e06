// The migration script's plan for a managed library: one record per pending
// migration file and the plan around them. Both keep the script's snake_case
// keys wherever they are written, also inside the envelope.
#pragma once
#include "YorvCoder.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yorv {

namespace migrationjson {
// A field that has a default on reading: missing or null reads as `fallback`,
// a value of the wrong type fails the record. Always written.
template <class IO, class T>
void withDefault(IO& io, std::string_view key, T& value, const T& fallback) {
  if constexpr (IO::reading) {
    std::optional<T> read;
    io(key, read);
    if (io.ok) value = read ? std::move(*read) : fallback;
  } else {
    io(key, value);
  }
}

// The last line of a script's output that, trimmed of blanks, begins with "{"
// and reads as a T. Lines are split at line feeds; a record printed over
// several lines is never found.
template <class T>
std::optional<T> lastRecordLine(std::string_view output);  // for YorvUpgradePlan and YorvMigrationOutcome
}  // namespace migrationjson

struct YorvMigrationStep {
  std::string version;
  std::string name;
  std::string filename;
  std::string checksum;
  bool transaction = false;
  std::vector<std::string> destructive;
  bool listed = false;
  std::vector<std::string> reasons;
  bool concurrent = false;
  std::optional<std::int64_t> workspaceBytes;
  bool needsConfirmation = true;

  // Parameters in the order version, name, filename, checksum, transaction,
  // destructive, needsConfirmation, listed, reasons, concurrent, workspaceBytes.
  static YorvMigrationStep make(std::string version, std::string name, std::string filename, std::string checksum,
                                bool transaction, std::vector<std::string> destructive, bool needsConfirmation,
                                bool listed, std::vector<std::string> reasons, bool concurrent,
                                std::optional<std::int64_t> workspaceBytes = std::nullopt);

  template <class IO>
  void fields(IO& io) {
    using migrationjson::withDefault;
    io("version", version);
    io("name", name);
    io("filename", filename);
    io("checksum", checksum);
    io("transaction", transaction);
    withDefault(io, "destructive", destructive, std::vector<std::string>{});
    withDefault(io, "listed", listed, false);
    withDefault(io, "reasons", reasons, std::vector<std::string>{});
    withDefault(io, "concurrent", concurrent, false);
    io("workspace_bytes", workspaceBytes);
    withDefault(io, "needs_confirmation", needsConfirmation, true);
  }
  bool operator==(const YorvMigrationStep&) const = default;
};
YORV_RECORD(yorv::YorvMigrationStep)

struct YorvUpgradePlan {
  std::vector<YorvMigrationStep> pending;
  std::vector<YorvMigrationStep> auto_;  // "auto"
  std::optional<YorvMigrationStep> confirm;
  std::vector<YorvMigrationStep> after;
  std::optional<std::string> top;
  bool populated = false;
  std::optional<std::int64_t> databaseBytes;
  std::optional<std::int64_t> walBytes;
  std::optional<std::string> schemaVersion;
  std::optional<std::string> blocked;
  std::optional<std::string> detail;
  std::optional<std::string> digest;

  // The plan the script printed: the last line of its output that begins with
  // "{" and reads as a plan; absent when there is none.
  static std::optional<YorvUpgradePlan> parse(std::string_view output);

  template <class IO>
  void fields(IO& io) {
    using migrationjson::withDefault;
    using Steps = std::vector<YorvMigrationStep>;
    withDefault(io, "pending", pending, Steps{});
    withDefault(io, "auto", auto_, Steps{});
    io("confirm", confirm);
    withDefault(io, "after", after, Steps{});
    io("top", top);
    withDefault(io, "populated", populated, false);
    io("database_bytes", databaseBytes);
    io("wal_bytes", walBytes);
    io("schema_version", schemaVersion);
    io("blocked", blocked);
    io("detail", detail);
    io("digest", digest);
  }
  bool operator==(const YorvUpgradePlan&) const = default;
};
YORV_RECORD(yorv::YorvUpgradePlan)

}  // namespace yorv
