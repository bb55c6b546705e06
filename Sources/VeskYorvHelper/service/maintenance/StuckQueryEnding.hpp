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
#include <variant>

namespace helper {

class MaintenanceSchedules;
class RuntimeSidePasses;
class RuntimeStop;
struct ServiceSpec;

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

  // What the service above lends this family, filled where the runtime is
  // assembled: the superuser's psql, and death handling's restart of a
  // service (on the queue).
  struct Service {
    std::function<std::optional<Spawn::Capture>(const std::string& sql, double timeout)> superuserPsql;
    std::function<void(const ServiceSpec& spec)> restartLocked;
  };

  StuckQueryEnding(RuntimeCore& core, Service service, MaintenanceSchedules& schedules, RuntimeSidePasses& passes,
                   AmcheckScheduleState& amcheck, RuntimeStop& stop);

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

  // The steps of endStuckQuery, in order; each either answers the request or
  // hands on to the next.
  using Result = std::expected<yorv::YorvEndQuery, std::string>;
  // The lifecycle the request was asked in, or why the library ends nothing
  // (attached read-only, not running).
  std::expected<std::uint64_t, std::string> admittedLifecycle();
  // The row a confirmed request ends, or the whole answer: refused, gone, or
  // the preview of an unconfirmed request.
  std::variant<yorv::YorvBackendRow, Result> rowToEnd(const yorv::YorvEndQueryRequest& request);
  // The maintenance log's start record; an answer when it cannot be written or
  // the runtime moved on since the request was asked.
  std::optional<Result> recordStart(const yorv::YorvBackendRow& row, std::uint64_t asked);
  // pg_terminate_backend; an answer unless the backend was signalled.
  std::optional<Result> terminate(const yorv::YorvBackendRow& row);
  // Watches the backend go for the grace; an answer unless it stays.
  std::optional<Result> watchEnd(const yorv::YorvBackendRow& row, std::uint64_t asked);
  // The jobs stopped behind the library job lock and PostgreSQL's restart
  // queued, or who holds the library.
  Result restartBehindLock(const yorv::YorvBackendRow& row, std::uint64_t asked);

  std::optional<Spawn::Capture> psql(const std::string& sql);
  std::uint64_t lifecycle();
  void appendEnd(std::int32_t pid, const std::string& result, int exit, const std::optional<std::string>& holder);

  RuntimeCore& core_;
  Service service_;
  MaintenanceSchedules& schedules_;
  RuntimeSidePasses& passes_;
  AmcheckScheduleState& amcheck_;
  RuntimeStop& stop_;
};

}  // namespace helper
