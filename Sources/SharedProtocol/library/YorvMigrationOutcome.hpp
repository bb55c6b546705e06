// What the migration script reports after applying one step, where a library
// update stands, and the request that reviews or confirms a waiting step.
#pragma once
#include "YorvCoder.hpp"
#include "YorvMigrationPlan.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yorv {

// Keys are the script's snake_case keys wherever the outcome is written.
struct YorvMigrationOutcome {
  bool ok = false;
  std::optional<std::string> version;
  std::optional<std::string> filename;
  std::optional<bool> recorded;
  std::optional<std::int64_t> exit;
  std::optional<bool> transaction;
  std::optional<bool> mayBePartial;
  std::optional<std::string> schemaVersion;
  std::optional<std::string> tail;
  std::optional<std::string> sqlstate;
  std::optional<bool> persistent;
  std::optional<std::string> blocked;  // "deadline", "cancelled" when the helper builds it
  std::optional<std::string> detail;

  // The outcome the script printed: the last line of its output that begins
  // with "{" and reads as an outcome (it needs a Boolean "ok").
  static std::optional<YorvMigrationOutcome> parse(std::string_view output);

  template <class IO>
  void fields(IO& io) {
    io("ok", ok);
    io("version", version);
    io("filename", filename);
    io("recorded", recorded);
    io("exit", exit);
    io("transaction", transaction);
    io("may_be_partial", mayBePartial);
    io("schema_version", schemaVersion);
    io("tail", tail);
    io("sqlstate", sqlstate);
    io("persistent", persistent);
    io("blocked", blocked);
    io("detail", detail);
  }
  bool operator==(const YorvMigrationOutcome&) const = default;
};
YORV_RECORD(yorv::YorvMigrationOutcome)

enum class YorvUpgradeState { checking, savingCopy, applying, waiting, pending, current, failed };
YORV_ENUM(YorvUpgradeState, {YorvUpgradeState::checking, "checking"},
          {YorvUpgradeState::savingCopy, "saving-copy"}, {YorvUpgradeState::applying, "applying"},
          {YorvUpgradeState::waiting, "waiting"}, {YorvUpgradeState::pending, "pending"},
          {YorvUpgradeState::current, "current"}, {YorvUpgradeState::failed, "failed"})

// The progress record of a library update. Its own keys are its field names;
// a plan inside keeps its snake_case keys.
struct YorvLibraryUpgrade {
  YorvUpgradeState state = YorvUpgradeState::checking;
  std::optional<YorvUpgradePlan> plan;
  std::optional<std::string> current;  // filename of the step being applied
  std::optional<std::int64_t> total;
  std::vector<std::string> done;  // filenames applied so far in this run
  std::optional<std::string> copyPath;
  std::optional<std::string> code;
  std::optional<std::string> detail;
  std::optional<bool> mayBePartial;
  std::optional<std::int64_t> freeNeeded;
  std::optional<std::int64_t> spaceNeeded;
  std::optional<bool> persistent;

  template <class IO>
  void fields(IO& io) {
    io("state", state);
    io("plan", plan);
    io("current", current);
    io("total", total);
    io("done", done);
    io("copyPath", copyPath);
    io("code", code);
    io("detail", detail);
    io("mayBePartial", mayBePartial);
    io("freeNeeded", freeNeeded);
    io("spaceNeeded", spaceNeeded);
    io("persistent", persistent);
  }
  bool operator==(const YorvLibraryUpgrade&) const = default;
};
YORV_RECORD(yorv::YorvLibraryUpgrade)

// The payload of "library.migrate".
struct YorvMigrateRequest {
  bool confirm = false;
  std::optional<std::string> digest;
  std::optional<std::string> typed;

  template <class IO>
  void fields(IO& io) {
    io("confirm", confirm);
    io("digest", digest);
    io("typed", typed);
  }
  bool operator==(const YorvMigrateRequest&) const = default;
};
YORV_RECORD(yorv::YorvMigrateRequest)

}  // namespace yorv
