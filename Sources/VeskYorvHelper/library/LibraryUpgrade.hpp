// Updating a managed library's schema with the payload's library_migrate.py
// ("plan" and "apply" of one step), and the record of the database copies
// taken before an update (backups/pre-update/copies.json): reading it,
// rewriting it, checking one copy on disk and retiring copies once the
// library has started well twice on the new schema.
#pragma once
#include "YorvMigrationOutcome.hpp"
#include "YorvMigrationPlan.hpp"
#include "YorvUpgradePolicy.hpp"
#include "core/Spawn.hpp"
#include "core/YorvError.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace helper {

struct LibraryUpgrade {
  struct Target {
    std::string python;
    std::string script;
    std::string migrations;
    std::string appHome;
    long port = 0;
    std::string superuserPasswordFile;
    std::string rolePasswordFile;
    Spawn::Environment environment;  // the child's whole environment
    std::function<bool()> cancel;    // polled while the tool runs
  };

  struct PlanAnswer {
    enum class Kind { plan, failure, cancelled };
    Kind kind = Kind::cancelled;
    std::optional<yorv::YorvUpgradePlan> plan;  // plan
    std::string failure;                        // failure: one sentence
  };

  // (executable, arguments, environment, time-out, cancel) → (status, output).
  using Runner = std::function<Spawn::Capture(const std::string&, const std::vector<std::string>&,
                                              const Spawn::Environment&, double, const std::function<bool()>&)>;
  static Runner ownGroupRunner();

  static constexpr double planTimeout = 180;
  static constexpr double stepTimeout = 15000;
  static constexpr double concurrentStepTimeout = 2592000;
  static constexpr const char* statementTimeout = "14400000";

  // The tool's 20 arguments for a command word ("plan" or "apply").
  static std::vector<std::string> arguments(const Target& target, const std::string& command);

  // The pending migrations. A plan is believed only from a run that exited
  // 0, or 3 (busy, kept as a busy plan).
  static PlanAnswer plan(const Target& target, bool reconcile, const Runner& run = ownGroupRunner());
  // Applies one step; always an outcome. A successful outcome is believed
  // only from a run that exited 0; a run stopped at its deadline, killed or
  // cancelled is a failure whatever it printed.
  static yorv::YorvMigrationOutcome apply(const Target& target, const yorv::YorvMigrationStep& step, bool confirmed,
                                          const Runner& run = ownGroupRunner());

  // ---------------------------------------------------------------- copies
  static std::string copiesFolder(const std::string& appHome);  // <app home>/backups/pre-update
  static std::string copiesRecord(const std::string& appHome);  // …/copies.json

  // The copies recorded; empty when there is no record; an unreadable record
  // is moved aside (its copies stay on disk) and reads as empty; nothing when
  // it can be neither read nor moved aside.
  static std::optional<std::vector<yorv::YorvPreUpdateCopy>> loadCopies(const std::string& appHome, double nowUnix);
  static YorvResult<> writeCopies(const std::vector<yorv::YorvPreUpdateCopy>& copies, const std::string& appHome);

  struct Digest {
    std::string hex;
    std::int64_t bytes = 0;
  };
  using Hash = std::function<std::optional<Digest>(const std::string&)>;
  // Nothing when the copy is sound, else why not.
  static std::optional<std::string> verify(const yorv::YorvPreUpdateCopy& copy, const std::string& appHome,
                                           const Hash& hash);

  struct Volume {
    std::int64_t free = 0;
    std::int64_t total = 0;
  };
  static std::optional<Volume> volume(const std::string& path);

  // After a good start: finished copies become done, and done copies of an
  // earlier start are removed with their files. The paths removed.
  static std::vector<std::string> recordGoodStart(const std::string& appHome, const std::string& start);
};

}  // namespace helper
