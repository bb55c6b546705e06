// Bringing a managed library's schema up to this build's migration files at
// every start: the tool's plan, a verified copy of the database from the same
// day before anything that may change rows, the room on the volume before the
// copy and before each file, one file at a time, a stop at a file that waits
// for a person, and a file that does not fit left for later while the library
// still opens. Its progress is the runtime's `upgrade` record.
#pragma once
#include "backup/BackupRecency.hpp"
#include "library/LibraryUpgrade.hpp"
#include "runtime/RuntimeCore.hpp"

#include "YorvFormat.hpp"
#include "YorvMigrationOutcome.hpp"
#include "YorvUpgradePolicy.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace helper {

class LibraryUpdate : public std::enable_shared_from_this<LibraryUpdate> {
 public:
  static constexpr const char* cancelledSentence = "a library update was stopped for a quit or a stop";
  static constexpr double busyLimit = 600;
  static constexpr double busyRound = 2;
  static constexpr double busySleep = 0.05;
  static constexpr double copyTimeout = 43200;

  using Copies = std::vector<yorv::YorvPreUpdateCopy>;
  using Need = std::function<std::pair<std::optional<std::int64_t>, std::int64_t>(std::int64_t totalBytes)>;

  explicit LibraryUpdate(RuntimeCore& core);

  // Seams the tests replace: the tool's runs, the volume's figures, the
  // pg_dump run given the partial path, today's completed backup, the calendar.
  LibraryUpgrade::Runner runner;
  std::function<std::optional<LibraryUpgrade::Volume>(const std::string& path)> volume;
  std::function<Spawn::Capture(const std::string& partial)> dump;
  std::function<std::optional<BackupRecency::CompletedBackup>(double now)> backupToday;
  yorv::YorvCalendar calendar = yorv::YorvCalendar::system();

  // Returns when the start may go on; an error (the stop line, or the
  // cancelled sentence) fails it.
  YorvResult<> upgradeManagedLibrary();
  YorvResult<LibraryUpgrade::Target> upgradeTarget();

  // Publishes the failed record, paints the postgres lane, logs; the error to fail with.
  YorvError upgradeFailed(yorv::YorvLibraryUpgrade record);
  std::optional<yorv::YorvLibraryUpgrade> shortOfRoom(const Need& need, const yorv::YorvLibraryUpgrade& base,
                                                      const std::string& what);
  void noteDeferredUpdate(const std::optional<yorv::YorvLibraryUpgrade>& record);
  std::expected<std::pair<std::string, Copies>, std::string> takePreUpdateCopy(
      const std::optional<std::string>& fromSchema, double now, const Copies& existing);

  static YorvError cancelled() { return YorvError(cancelledSentence); }
  // The apply failure's detail: the present parts joined by ": ".
  static std::string failureDetail(const yorv::YorvMigrationOutcome& outcome);
  static std::string deferredDocument(const yorv::YorvLibraryUpgrade& record, double now);

 private:
  struct Secured {
    bool deferred = false;
    Copies copies;
    std::optional<std::string> reliedOn;
  };
  YorvResult<yorv::YorvUpgradePlan> readPlan(const LibraryUpgrade::Target& target);
  YorvResult<Secured> secureCopy(const yorv::YorvUpgradePlan& plan, const std::vector<yorv::YorvMigrationStep>& batch,
                                 std::int64_t total, double now);
  // The deferral rule: true when the work was left for later.
  YorvResult<bool> deferOrFail(const yorv::YorvMigrationStep& step, const yorv::YorvLibraryUpgrade& shortRecord,
                               const yorv::YorvLibraryUpgrade& pending);
  void publish(std::optional<yorv::YorvLibraryUpgrade> record);
  bool stopPending();
  std::function<bool()> cancelTest();

  RuntimeCore& core_;
};

}  // namespace helper
