// Ending a statement that has run too long in the managed library's database,
// asked for by the Library page ("library.end-query"). A preview only reads
// the backend; a confirmed request asks PostgreSQL to end it, watches it go,
// and when it stays restarts the managed PostgreSQL through death handling,
// holding the library job lock as "database restart" until that returns.
// Every confirmed attempt leaves a start and an end record in
// maintenance.jsonl.
//
// endStuckQuery runs on the request thread, never on the runtime queue: it
// reads the runtime only under the state lock, and hands the stop of the jobs
// and the re-arm of the index check to the queue synchronously, the restart
// asynchronously (holding this family weakly).
#pragma once
#include "YorvEndQuery.hpp"
#include "core/Spawn.hpp"
#include "runtime/maintenance/AmcheckScheduleState.hpp"
#include "runtime/RuntimeCore.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace helper {

class DeathHandling;
class MaintenanceSchedules;
class RuntimeSidePasses;
class RuntimeStop;
class SuperuserQueries;

class StuckQueryEnding : public std::enable_shared_from_this<StuckQueryEnding> {
 public:
  static constexpr const char* lockHolder = "database restart";

  // What tests replace: the psql runner (nothing when no managed server runs
  // to ask) and the timings.
  struct Seams {
    std::function<std::optional<Spawn::Capture>(const std::string& sql, double timeout)> psql;
    std::int64_t afterSeconds = yorv::YorvEndQueryPolicy::defaultAfterSeconds;  // statement age threshold
    double psqlTimeout = 10;
    double grace = yorv::YorvEndQueryPolicy::terminateGrace;  // wait for the backend to go
    double poll = 0.5;
  };

  StuckQueryEnding(RuntimeCore& core, SuperuserQueries& queries, MaintenanceSchedules& schedules,
                   RuntimeSidePasses& passes, AmcheckScheduleState& amcheck, RuntimeStop& stop, DeathHandling& deaths);

  Seams seams;

  // The whole operation, on the request thread.
  std::expected<yorv::YorvEndQuery, std::string> endStuckQuery(const yorv::YorvEndQueryRequest& request);
  // One activity row by pid: the row, no row, or a failure sentence.
  std::expected<std::optional<yorv::YorvBackendRow>, std::string> readBackend(std::int32_t pid);
  // On the queue: restarts the managed PostgreSQL chain unless the runtime
  // moved on since the request read `asked`.
  void restartForStuckQueryLocked(std::int32_t pid, std::uint64_t asked);

 private:
  struct Stopped {
    std::optional<int> lockFD;  // the library job lock, taken as "database restart"
    bool unprovable = false;    // an adopted backup job was left running
  };
  // On the queue: the backup job (adopted ones too), the index check, the
  // board drain, the three side passes and topics; then the lock.
  Stopped stopAndLockLocked();
  // On the queue: the index check's schedule armed again when it is not.
  void rearmAmcheckLocked();

  std::optional<Spawn::Capture> psql(const std::string& sql);
  std::uint64_t lifecycle();
  void appendEnd(std::int32_t pid, const std::string& result, int exit, const std::optional<std::string>& holder);

  RuntimeCore& core_;
  SuperuserQueries& queries_;
  MaintenanceSchedules& schedules_;
  RuntimeSidePasses& passes_;
  AmcheckScheduleState& amcheck_;
  RuntimeStop& stop_;
  DeathHandling& deaths_;
};

}  // namespace helper
