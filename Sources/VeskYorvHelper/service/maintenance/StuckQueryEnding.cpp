/*
 * Ends one long-running database statement through a chain of steps, each of which either answers
 * the request or lets the next, harsher one run: check the runtime, find the row, log the start,
 * signal the backend, watch it, and finally restart the server. The lifecycle number read first is
 * compared again at later steps, so that a request never acts on a runtime that has restarted
 * since. The row is the other thread through the chain: pid and backend start together identify
 * the session, because a pid can be reused. The restart itself is queued, so the caller gets its
 * answer before it has happened.
 */
#include "service/maintenance/StuckQueryEnding.hpp"
#include "YorvJSON.hpp"

#include "YorvNames.hpp"
#include "core/AppHome.hpp"
#include "runtime/maintenance/MaintenanceLog.hpp"
#include "runtime/RuntimeStop.hpp"
#include "service/maintenance/MaintenanceSchedules.hpp"
#include "passes/RuntimeSidePasses.hpp"
#include "runtime/ServicePlan.hpp"

#include <cmath>
#include <cstdio>
#include <tuple>
#include <variant>
#include <unistd.h>

namespace helper {

using yorv::YorvBackendRow;
using yorv::YorvEndQuery;
using yorv::YorvPhase;

namespace {

constexpr const char* restartedWhileWaiting =
    "The library restarted while the app waited for that statement to end. Reload the Library page.";

// Whole seconds as a bare integer ("10"), anything else as printf's %g.
std::string seconds(double value) {
  // For example 10.0 gives "10" and 0.5 gives "0.5", where std::to_string would print six
  // decimals.
  if (value == std::floor(value)) return std::to_string(static_cast<long long>(value));
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

// The library job lock's descriptor, closed when the last holder lets go, so
// that a restart dropped with the runtime queue still releases the lock.
struct HeldLock {
  int fd;
  explicit HeldLock(int fd) : fd(fd) {}
  ~HeldLock() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor twice, and the second close could hit an unrelated file
  // that had been given the number meanwhile.
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
};

// The answer about the row a confirmed request ends.
YorvEndQuery reply(const YorvBackendRow& row, YorvEndQuery::State state, std::string text) {
  // The fields are filled by position, so this order has to match the members of YorvEndQuery.
  return YorvEndQuery{state, row.pid, row.backendStart, row.ageSeconds, row.role, row.query, std::move(text)};
}

}  // namespace

StuckQueryEnding::StuckQueryEnding(RuntimeCore& core, Service service, MaintenanceSchedules& schedules,
                                   RuntimeSidePasses& passes, AmcheckScheduleState& amcheck, RuntimeStop& stop)
    : core_(core),
      service_(std::move(service)),
      schedules_(schedules),
      passes_(passes),
      amcheck_(amcheck),
      stop_(stop) {}

std::optional<Spawn::Capture> StuckQueryEnding::psql(const std::string& sql) {
  if (seams.psql) return seams.psql(sql, seams.psqlTimeout);
  return service_.superuserPsql(sql, seams.psqlTimeout);
}

std::uint64_t StuckQueryEnding::lifecycle() {
  return core_.withState([](LockedState& s) { return s.lifecycle; });
}

// Callers take an empty row as proof that the backend is gone and an error as not knowing. A
// failed read must therefore never be turned into an empty row, or a running statement would be
// reported as ended.
std::expected<std::optional<YorvBackendRow>, std::string> StuckQueryEnding::readBackend(std::int32_t pid) {
  auto sql = yorv::YorvEndQueryPolicy::activityQuery(pid);
  if (!sql) return std::optional<YorvBackendRow>();  // no backend has such a number
  auto answer = psql(*sql);
  if (!answer) return std::unexpected(std::string("the database is not running"));
  return StuckQuery::parseActivity(answer->status, answer->output);
}

// The exit value is 1 when the database gave no usable answer, 3 when a restart or a held library
// stopped the attempt, and 0 otherwise. A failed write is only logged here, unlike in recordStart,
// because by now there may be nothing left to hold back.
void StuckQueryEnding::appendEnd(std::int32_t pid, const std::string& result, int exit,
                                 const std::optional<std::string>& holder) {
  std::map<std::string, yorv::Json> record{
      {"phase", "end"}, {"action", "end-query"}, {"pid", pid}, {"result", result}, {"exit", exit}};
  if (holder) record["holder"] = *holder;
  if (auto written = MaintenanceLog::append(core_.appHome(), std::move(record), core_.now()); !written)
    core_.log("maintenance log: the end record was not written: " + written.error());
}

std::expected<YorvEndQuery, std::string> StuckQueryEnding::endStuckQuery(const yorv::YorvEndQueryRequest& request) {
  const auto asked = admittedLifecycle();
  if (!asked) return std::unexpected(asked.error());
  auto found = rowToEnd(request);
  // Refusals, previews and vanished rows leave here, before anything is logged or signalled.
  if (auto* answered = std::get_if<Result>(&found)) return std::move(*answered);
  // From here every reply carries the row.
  const YorvBackendRow& row = std::get<YorvBackendRow>(found);
  if (auto answered = recordStart(row, *asked)) return std::move(*answered);
  if (auto answered = terminate(row)) return std::move(*answered);
  if (auto answered = watchEnd(row, *asked)) return std::move(*answered);
  return restartBehindLock(row, *asked);
}

std::expected<std::uint64_t, std::string> StuckQueryEnding::admittedLifecycle() {
  // All three values are read under one hold of the lock, so the lifecycle number belongs to the
  // phase that is checked with it.
  const auto [asked, mode, phase] = core_.withState([](LockedState& s) {
    return std::tuple{s.lifecycle, s.libraryMode, s.phase};
  });
  if (mode != yorv::YorvLibraryMode::managed)
    return std::unexpected(std::string("This library is attached read-only, so the app never ends a statement in it. "
                                       "Its operator runs pg_terminate_backend."));
  if (phase != YorvPhase::ready)
    return std::unexpected(std::string("The library is not running. Wait for it to start, then try again."));
  return asked;
}

std::variant<YorvBackendRow, StuckQueryEnding::Result> StuckQueryEnding::rowToEnd(
    const yorv::YorvEndQueryRequest& request) {
  auto first = readBackend(request.pid);
  if (!first)
    return Result(std::unexpected("The app could not ask the database about that statement: " + first.error()));
  const auto decision = yorv::YorvEndQueryPolicy::decide(request, *first, yorv::YorvNames::managedDatabase, {},
                                                         seams.afterSeconds);
  using Kind = yorv::YorvEndQueryPolicy::Decision::Kind;
  if (decision.kind == Kind::refuse) return Result(std::unexpected(decision.text));
  if (decision.kind == Kind::gone)
    return Result(YorvEndQuery{YorvEndQuery::State::gone, request.pid, request.backendStart, std::nullopt,
                               std::nullopt, std::nullopt, decision.text});
  // The row is used without a test, so any new kind of decision that carries none has to be
  // answered above this line.
  const YorvBackendRow& row = *decision.row;
  // Confirmation is looked at only after the decision, so an unconfirmed request also learns that
  // the statement is refused or gone.
  if (!request.confirm) return Result(reply(row, YorvEndQuery::State::preview, yorv::YorvEndQueryPolicy::previewText(row)));
  return row;
}

std::optional<StuckQueryEnding::Result> StuckQueryEnding::recordStart(const YorvBackendRow& row, std::uint64_t asked) {
  const std::int32_t pid = row.pid;
  std::map<std::string, yorv::Json> start{{"phase", "start"},
                                          {"action", "end-query"},
                                          {"pid", pid},
                                          {"backend_start", row.backendStart},
                                          {"age_s", row.ageSeconds.value_or(-1)}};
  // The start record must be on disk before the backend is signalled; when it cannot be written
  // the attempt ends here. An unknown age is stored as -1.
  if (auto written = MaintenanceLog::append(core_.appHome(), std::move(start), core_.now()); !written)
    return std::unexpected("The maintenance log could not be written (" + written.error() +
                           "), so nothing was ended. Free some space on this computer, then try again.");

  // Reading the backend and writing the log took time, so the runtime is checked again right
  // before the step that cannot be undone.
  const auto [now, phaseNow] = core_.withState([](LockedState& s) { return std::pair{s.lifecycle, s.phase}; });
  if (now != asked || phaseNow != YorvPhase::ready) {
    appendEnd(pid, "abandoned", 3, std::nullopt);
    return reply(row, YorvEndQuery::State::unknown,
                 "The library restarted while this was asked, so nothing was ended. Reload the Library page.");
  }
  return std::nullopt;
}

std::optional<StuckQueryEnding::Result> StuckQueryEnding::terminate(const YorvBackendRow& row) {
  const std::int32_t pid = row.pid;
  core_.log("ending pid " + std::to_string(pid) + " (running " + std::to_string(row.ageSeconds.value_or(-1)) +
            "s as " + row.role.value_or("") + ") with pg_terminate_backend");
  // Set before the signal is sent, so an index check stays requested even when the outcome below
  // is unknown. startAmcheckLocked takes the request and names it in its log line.
  amcheck_.setRequested(true);

  // The statement carries the backend's start and the age threshold along with the pid, so a
  // session that took over the number since the row was read is not signalled.
  auto terminated = psql(StuckQuery::terminateSQL(pid, row.backendStart, seams.afterSeconds));
  // No server to ask becomes status -1 with empty output, which sends that case through the same
  // parsing as a psql run that failed.
  const Spawn::Capture ran = terminated.value_or(Spawn::Capture{-1, ""});
  auto matched = StuckQuery::parseTerminate(ran.status, ran.output);
  if (!matched) {
    core_.log("pg_terminate_backend did not run: " + matched.error());
    appendEnd(pid, "unknown", 1, std::nullopt);
    return reply(row, YorvEndQuery::State::unknown,
                 "The app could not reach the database to end that statement, so it does not know whether it ended, "
                 "and the database was not restarted. Reload the Library page.");
  }
  if (!*matched) {
    appendEnd(pid, "gone", 0, std::nullopt);
    return reply(row, YorvEndQuery::State::gone,
                 "That statement had already ended, or its process number now belongs to another session, which was "
                 "left alone.");
  }
  return std::nullopt;
}

std::optional<StuckQueryEnding::Result> StuckQueryEnding::watchEnd(const YorvBackendRow& row, std::uint64_t asked) {
  const std::int32_t pid = row.pid;
  const std::string pidText = std::to_string(pid);
  // The backend counts as gone when its pid has no row or when the row's start time differs by the
  // tolerance or more. The times are doubles, hence no test for equality.
  auto replaced = [&row](const std::optional<YorvBackendRow>& seen) {
    return !seen || !(std::fabs(seen->backendStart - row.backendStart) < yorv::YorvEndQueryPolicy::startTolerance);
  };
  const double deadline = core_.uptime() + seams.grace;
  for (;;) {
    // This comes before the read because after a restart the old pid would be missing too, and the
    // loop would wrongly report that the signal had worked.
    if (lifecycle() != asked) {
      appendEnd(pid, "abandoned", 3, std::nullopt);
      return reply(row, YorvEndQuery::State::unknown, restartedWhileWaiting);
    }
    auto seen = readBackend(pid);
    // A failed read is no verdict inside the loop; it just costs one round. Only the last look
    // after the grace treats it as final.
    if (seen && replaced(*seen)) {
      core_.log("pid " + pidText + " ended");
      appendEnd(pid, "ended", 0, std::nullopt);
      return reply(row, YorvEndQuery::State::ended, "Ended.");
    }
    core_.sleep(seams.poll);
    // Testing after the sleep guarantees at least one read, even with a grace of 0. With a grace
    // of 2 and a poll of 0.5, and reads that take no time, the loop reads at 0, 0.5, 1 and 1.5 and
    // leaves at 2.
    if (core_.uptime() >= deadline) break;
  }

  // The grace is over: one last look before anything is restarted.
  auto last = readBackend(pid);
  // Without proof that the statement still runs there is no ground for restarting the database
  // under everyone else.
  if (!last) {
    core_.log("could not tell whether pid " + pidText + " ended: " + last.error() + " \u2014 not restarting");
    appendEnd(pid, "unknown", 1, std::nullopt);
    return reply(row, YorvEndQuery::State::unknown,
                 "The app asked the statement to stop but could not read whether it did, so the database was not "
                 "restarted. Reload the Library page.");
  }
  if (replaced(*last)) {
    appendEnd(pid, "ended", 0, std::nullopt);
    return reply(row, YorvEndQuery::State::ended, "Ended.");
  }
  if (lifecycle() != asked) {
    appendEnd(pid, "abandoned", 3, std::nullopt);
    return reply(row, YorvEndQuery::State::unknown, restartedWhileWaiting);
  }
  // The one way on to the restart: the same backend was seen after the grace and the lifecycle is
  // unchanged.
  return std::nullopt;
}

StuckQueryEnding::Result StuckQueryEnding::restartBehindLock(const YorvBackendRow& row, std::uint64_t asked) {
  const std::int32_t pid = row.pid;
  Stopped stopped;
  // sync waits for the queue, which is one reason this may not run on the queue itself: it would
  // be waiting for its own end.
  core_.queue().sync([&] { stopped = stopAndLockLocked(); });
  if (!stopped.lockFD) {
    // stopAndLockLocked has already cancelled the index check, and no restart follows on this
    // path, so its schedule is armed again here.
    core_.queue().sync([&] { rearmAmcheckLocked(); });
    std::string holder;
    std::string result;
    if (stopped.unprovable) {
      holder = "a backup or restore an earlier helper started, which cannot be proved to be the one it recorded";
      result = "unknown";
    } else {
      // The holder's name comes from the content of the lock file, with a general phrase when
      // nothing can be made of it.
      holder = LibraryJobHolder::describe(
                   AppHome::boundedRead(LibraryJobLock::path(core_.appHome()), AppHome::boundedReadCeiling))
                   .value_or("another maintenance job");
      result = "blocked";
    }
    appendEnd(pid, result, 3, holder);
    return reply(row, stopped.unprovable ? YorvEndQuery::State::unknown : YorvEndQuery::State::blocked,
                 "The statement is still running, and " + holder +
                     " holds the library, so the database was not restarted. Try again when it finishes.");
  }

  // This is the attempt's end record, written before the restart is queued. If
  // restartForStuckQueryLocked then declines, only the core log tells.
  appendEnd(pid, "restarting", 0, std::nullopt);
  // The descriptor changes owner here; from now on HeldLock alone closes it. It is shared because
  // the lambda holds it and HeldLock itself cannot be copied.
  auto lock = std::make_shared<HeldLock>(*stopped.lockFD);
  core_.queue().async([weak = weak_from_this(), lock, pid, asked]() mutable {
    // If this object is gone by the time the queue gets here, the block only releases the lock.
    if (auto self = weak.lock()) self->restartForStuckQueryLocked(pid, asked);
    lock.reset();  // released only after the restart returned
  });
  return reply(row, YorvEndQuery::State::restarting, "Restarting the database.");
}

StuckQueryEnding::Stopped StuckQueryEnding::stopAndLockLocked() {
  const auto backup = schedules_.cancelBackupJob(true);
  schedules_.cancelAmcheckJob();
  passes_.cancelAll();  // the board drain, cache warner, pull-request sync, ChatGPT API, then topics
  // The lock is not even tried while a backup job was left alone. The index check and the side
  // passes have been cancelled by then all the same.
  if (backup == MaintenanceSchedules::BackupCancel::leftAlone) return Stopped{std::nullopt, true};
  return Stopped{LibraryJobLock::take(core_.appHome(), lockHolder), false};
}

void StuckQueryEnding::rearmAmcheckLocked() {
  // An existing arm time is kept, so a blocked attempt does not push an already armed check
  // further back.
  if (!amcheck_.armedAt) amcheck_.armedAt = core_.now();
}

void StuckQueryEnding::restartForStuckQueryLocked(std::int32_t pid, std::uint64_t asked) {
  const std::string pidText = std::to_string(pid);
  const auto [now, pending, phase] = core_.withState([](LockedState& s) {
    return std::tuple{s.lifecycle, s.pendingStops, s.phase};
  });
  // The block may have waited in the queue behind a stop or another restart, so the request's
  // lifecycle is checked one last time, together with pending stops.
  if (now != asked || pending != 0 || phase != YorvPhase::ready) {
    core_.log("not restarting for pid " + pidText + ": the runtime stopped or moved on");
    return;
  }
  core_.log("pid " + pidText + " ignored pg_terminate_backend for " + seconds(seams.grace) +
            "s \u2014 restarting the managed PostgreSQL through the supervisor");
  // Leaving the ready phase first makes admittedLifecycle turn new requests away while the
  // services are being stopped.
  core_.setPhase(YorvPhase::starting);  // also publishes the command-line environment for it
  const auto mode = core_.withState([](LockedState& s) { return s.libraryMode; });
  // The whole chain for postgres in the current library mode is stopped before the restart, while
  // restartLocked is given the postgres spec alone.
  stop_.stopSpecsLocked(Plan::chain(yorv::YorvRole::postgres, mode), "a statement ignored pg_terminate_backend");
  service_.restartLocked(Plan::spec(yorv::YorvRole::postgres));
}

}  // namespace helper
