// What the library operations ask of the service runtime besides its status,
// start and stop, and those members built on nothing more than that: the
// runtime that runs the library's services passes what only it knows (the
// database's port, the update target, where an approval goes); a helper
// without services passes nothing and answers truthfully that nothing runs.
#pragma once
#include "YorvEndQuery.hpp"
#include "YorvLibraryFacts.hpp"
#include "YorvLibraryState.hpp"
#include "YorvMigrationOutcome.hpp"
#include "library/LibraryUpgrade.hpp"
#include "runtime/Runtime.hpp"

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace helper {

class LibraryRuntime {
 public:
  virtual ~LibraryRuntime() = default;
  // Restarts the services so that the start sets the library up; refused
  // while a setup still runs.
  virtual std::expected<void, std::string> runLibrarySetup() = 0;
  // The library's setup state for the setup pages. Never fails.
  virtual yorv::YorvLibraryState libraryProgress() = 0;
  // Sizes, free space and the last PostgreSQL start. Never fails.
  virtual yorv::YorvLibraryFacts libraryFacts(bool startOnly) = 0;
  // A pg_dump copy of the managed database in exports/.
  virtual std::expected<yorv::YorvLibraryExport, std::string> exportLibraryCopy() = 0;
  // The reviewed update plan, or a confirmation of its waiting step.
  virtual std::expected<yorv::YorvLibraryUpgrade, std::string> libraryMigrate(
      const std::optional<yorv::YorvMigrateRequest>& request) = 0;
  // A preview of a stuck statement, or ending it.
  virtual std::expected<yorv::YorvEndQuery, std::string> endStuckQuery(const yorv::YorvEndQueryRequest& request) = 0;
};

class RuntimeLibraryMembers : public LibraryRuntime {
 public:
  struct Hooks {
    std::string appHome;
    // The payload root (the bundle's Contents/Resources).
    std::function<std::string()> resources;
    // The running managed database's port; 0 when there is none.
    std::function<long()> postgresPort;
    // The target of the update tool, or why there is none.
    std::function<std::expected<LibraryUpgrade::Target, std::string>()> upgradeTarget;
    // Records the step a person confirmed, for the next start to apply.
    std::function<void(const std::string& version, const std::string& checksum)> approve;
    // Restarts the services in the background (after a confirmed update).
    std::function<void()> restartInBackground;
    // Ends a stuck statement; empty in a helper without the jobs.
    std::function<std::expected<yorv::YorvEndQuery, std::string>(const yorv::YorvEndQueryRequest&)> endStuckQuery;
    std::function<void(const std::string&)> log;
    std::function<double()> now;  // Unix seconds
    // Waits this many seconds (an export waiting for a stamp of its own).
    std::function<void(double)> sleep;
  };

  RuntimeLibraryMembers(Runtime& runtime, Hooks hooks) : runtime_(runtime), hooks_(std::move(hooks)) {}

  std::expected<void, std::string> runLibrarySetup() override;
  yorv::YorvLibraryState libraryProgress() override;
  yorv::YorvLibraryFacts libraryFacts(bool startOnly) override;
  std::expected<yorv::YorvLibraryExport, std::string> exportLibraryCopy() override;
  std::expected<yorv::YorvLibraryUpgrade, std::string> libraryMigrate(
      const std::optional<yorv::YorvMigrateRequest>& request) override;
  std::expected<yorv::YorvEndQuery, std::string> endStuckQuery(const yorv::YorvEndQueryRequest& request) override;

  // The upgrade record a plan reads as.
  static yorv::YorvLibraryUpgrade record(const yorv::YorvUpgradePlan& plan);

 private:
  void log(const std::string& line) const {
    if (hooks_.log) hooks_.log(line);
  }

  double clock() const;

  Runtime& runtime_;
  Hooks hooks_;
  // Exports run one at a time, each in a second of its own, so that no two
  // share a file name (or the partial file pg_dump writes).
  std::mutex exportLine_;
  double lastExportSecond_ = -1;
};

}  // namespace helper
