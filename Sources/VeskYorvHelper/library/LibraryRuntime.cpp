/*
 * Answers the library operations from the runtime's status, the files in the app home and the
 * hooks. Progress, facts, export and update each take one status snapshot and decide from it,
 * mainly by library mode: an existing library is never exported or updated here. Setup and a
 * confirmed update do not do the work themselves; they restart the services, and the next start
 * does it. Exports share a lock and the last second used, which keeps their stamps apart.
 */
#include "library/LibraryRuntime.hpp"

#include "Files.hpp"
#include "YorvDiskSpace.hpp"
#include "YorvFormat.hpp"
#include "YorvNames.hpp"
#include "YorvPostgresDiagnosis.hpp"
#include "YorvUpgradePolicy.hpp"
#include "core/AppHome.hpp"
#include "core/Clock.hpp"
#include "core/Environment.hpp"
#include "requests/Handler.hpp"
#include "library/LibraryFacts.hpp"
#include "library/LibraryInit.hpp"
#include "postgres/PgClient.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace helper {

using yorv::YorvLibraryMode;
using yorv::YorvLibraryState;

namespace {

// The lane of the postgres service in a snapshot, when it is planned.
std::optional<yorv::YorvLane> postgresLane(const yorv::YorvStatus& status) {
  // The first postgres service decides. An empty result means either that no such service is
  // planned or that it has no lane yet, and callers treat both as not ready.
  for (const auto& s : status.services)
    if (s.role == yorv::YorvRole::postgres) return s.lane;
  return std::nullopt;
}

// Follows symbolic links, and any stat failure, such as a folder that may not be searched, reads
// as absent.
bool runtimePathExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::expected<void, std::string> RuntimeLibraryMembers::runLibrarySetup() {
  // Checked before the stop, so a refused request leaves the services and the running script as
  // they were.
  if (auto pid = LibraryInit::liveInitializer(hooks_.appHome))
    return std::unexpected("a library setup is already running (pid " + std::to_string(*pid) +
                           ") \u2014 let it finish or fail before asking for another");
  runtime_.stop();
  return runtime_.start();
}

// Picks the setup state from several sources in order: the library mode, a recorded failure, the
// journal, and last the state in the snapshot.
YorvLibraryState RuntimeLibraryMembers::libraryProgress() {
  const auto status = runtime_.status("progress");
  if (status.libraryMode != YorvLibraryMode::managed)
    return YorvLibraryState::unknown("this app did not create this library");
  // With no script alive, a recorded failed or unknown state wins over the journal, so a journal
  // that broke off halfway is not shown as progress. Other recorded states fall through. While a
  // script is alive the record is skipped, since it may describe an earlier run.
  if (!LibraryInit::liveInitializer(hooks_.appHome)) {
    auto recorded = AppHome::readLibraryState(hooks_.appHome + "/library.json");
    if (recorded.kind() == YorvLibraryState::Kind::failed || recorded.kind() == YorvLibraryState::Kind::unknown)
      return recorded;
  }
  const std::string journal = hooks_.appHome + "/init.json";
  // Existence is tested apart from reading, so a journal that is there but unreadable gives
  // unknown with its path instead of falling back to the snapshot.
  if (runtimePathExists(journal)) {
    auto bytes = platform::readFileBounded(journal, AppHome::boundedReadCeiling);
    if (!bytes) return YorvLibraryState::unknown(journal + " exists but could not be read");
    return LibraryInit::state(*bytes);
  }
  return status.libraryState;
}

yorv::YorvLibraryFacts RuntimeLibraryMembers::libraryFacts(bool startOnly) {
  const auto status = runtime_.status("facts");
  const auto lane = postgresLane(status);
  // Joins the lane's reason and detail with one space: "exited" and "code 1" become "exited code
  // 1". It stays empty when neither holds text, so classify can tell no reason from a blank one.
  std::optional<std::string> laneReason;
  if (lane) {
    std::string text = lane->reason.value_or("");
    if (lane->detail) text += (text.empty() ? "" : " ") + *lane->detail;
    if (!text.empty()) laneReason = text;
  }

  yorv::YorvLibraryFacts facts;
  facts.mode = status.libraryMode;
  facts.appHome = status.appHome;
  facts.diskPath = status.appHome;
  facts.measuredAt = yorv::iso8601(clock());

  if (!status.libraryModeKnown()) {
    facts.postgresStartNote = "the app has not read which library it is on yet";
  } else if (status.libraryMode == YorvLibraryMode::existing) {
    facts.postgresStartNote = "this installation's PostgreSQL is not the app's to start, so the app keeps no log of its "
                              "starts";
  } else {
    // Reached only for a managed library, whose PostgreSQL log lies under the app home.
    const std::string log = status.appHome + "/logs/postgres.log";
    auto tail = yorv::YorvPostgresLog::readTail(log);
    if (tail) {
      facts.postgresStart = yorv::YorvPostgresLog::classify(*tail, laneReason, log);
      // No classification means the log tail shows no failed start, so a note takes its place.
      if (!facts.postgresStart) facts.postgresStartNote = "the last start reached ready";
    } else {
      facts.postgresStartNote = tail.error();
      // Without a readable log the lane's text is all there is to classify. An unknown cause is
      // dropped because it would add nothing to the note; a known one is given together with the
      // note on why the log could not be read.
      auto failure = yorv::YorvPostgresLog::classify("", laneReason, log);
      if (failure && failure->cause != yorv::YorvPGStartCause::unknown) facts.postgresStart = failure;
    }
  }

  // Free space is reported for the short answer too; only the folder sizes below are left out of
  // it.
  auto free = yorv::YorvDiskSpace::read(status.appHome);
  if (auto* m = std::get_if<yorv::YorvDiskSpace::Measured>(&free))
    facts.diskFree = m->free;
  else
    facts.diskReason = std::get<yorv::YorvDiskSpace::Unknown>(free).reason;

  if (!startOnly) {
    facts.sizes.push_back(LibraryFacts::size("App home", status.appHome, 2));
    // Only a managed library has its data directory at a place derived from the app home.
    if (status.libraryMode == YorvLibraryMode::managed)
      facts.sizes.push_back(
          LibraryFacts::size("Database", yorv::YorvLibrary::managedDataDirectory(status.appHome), 2));
    facts.sizes.push_back(LibraryFacts::size("Logs", status.appHome + "/logs", 2));
    // Canonical paths are compared, so a library root that is the app home spelled another way is
    // not listed twice.
    if (!status.libraryRoot.empty() &&
        LibraryFacts::canonical(status.libraryRoot) != LibraryFacts::canonical(status.appHome))
      facts.sizes.push_back(LibraryFacts::size("Library data", status.libraryRoot, 2));
  }
  return facts;
}

// Refuses on mode, database health, disk space, socket folder and port, in that order, before any
// dump starts.
std::expected<yorv::YorvLibraryExport, std::string> RuntimeLibraryMembers::exportLibraryCopy() {
  const auto status = runtime_.status("export");
  if (!status.libraryModeKnown())
    return std::unexpected(std::string("The app has not read which library it is on yet. Click Check now, then try "
                                       "again."));
  if (status.libraryMode == YorvLibraryMode::existing)
    return std::unexpected(std::string("This app reads an installation it does not own and never writes a copy of "
                                       "it. That installation's operator takes its backups with its own tools."));
  const auto lane = postgresLane(status);
  if (!lane || lane->health != yorv::YorvHealth::ready)
    return std::unexpected(std::string("The library's database is not running, so there is nothing to copy from. "
                                       "Start Ombrel Viraro's services, then try again."));

  const std::string home = status.appHome;
  auto database = LibraryFacts::size("Database", yorv::YorvLibrary::managedDataDirectory(home), 15);
  // The size of the data directory stands in for the size of the dump, which is not known
  // beforehand.
  if (auto refusal = LibraryFacts::exportDiskRefusal(yorv::YorvDiskSpace::read(home), database.bytes))
    return std::unexpected(*refusal);
  auto socket = AppHome::pgSocketDirectory();
  if (!socket) return std::unexpected("The database's socket folder could not be found: " + socket.error().description());
  // A missing hook and a hook that answers 0 both end in the refusal below.
  const long port = hooks_.postgresPort ? hooks_.postgresPort() : 0;
  if (port < 1) return std::unexpected(std::string("The database reported no port to read from."));

  const std::string pgDump = (hooks_.resources ? hooks_.resources() : PayloadRoot::url()) + "/pgsql/bin/pg_dump";
  const auto environment = childEnvironment(recordedResolution(), home);
  const std::string socketDirectory = *socket;
  // Captures locals by reference, so stageDump must be done with it before this method returns.
  // stageDump chooses the partial path and passes it in.
  auto dump = [&](const std::string& partial) -> Spawn::Capture {
    std::vector<std::string> args{"-U", yorv::YorvNames::managedSuperuser, "-d", yorv::YorvNames::managedDatabase};
    for (auto& a : PgClient::Endpoint::socket(socketDirectory, port).arguments()) args.push_back(a);
    // -w makes pg_dump fail instead of waiting for a password nobody can type, -Fc selects the
    // custom archive format, and --no-owner leaves out ownership commands. -f must stay last,
    // because the path added next is its value.
    for (const char* a : {"-w", "-Fc", "--no-owner", "-f"}) args.emplace_back(a);
    args.push_back(partial);
    return LibraryFacts::runPgDump(pgDump, args, environment, 3600);
  };
  // Held until the dump has ended, so a second export waits here and then picks its own second.
  std::lock_guard line(exportLine_);
  double at = clock();
  // With 100 as the last second and a clock at 100.4, the wait is 0.6 and the clock is read again,
  // giving 101 or later. A clock set back to 98 waits 3 seconds. The starting value of -1 lets the
  // first export straight through.
  while (std::floor(at) <= lastExportSecond_) {
    const double wait = lastExportSecond_ + 1 - at;
    if (hooks_.sleep)
      hooks_.sleep(wait);
    else
      std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    at = clock();
  }
  // Set before the dump runs, so a failed export uses up its second as well.
  lastExportSecond_ = std::floor(at);
  return LibraryFacts::stageDump(home + "/exports", at, nullptr, dump);
}

double RuntimeLibraryMembers::clock() const { return hooks_.now ? hooks_.now() : Clock::now(); }

// The order of the tests is the precedence: a blocked plan is failed whatever else it holds, and a
// plan with a step to confirm is waiting even when it also lists pending steps.
yorv::YorvLibraryUpgrade RuntimeLibraryMembers::record(const yorv::YorvUpgradePlan& plan) {
  yorv::YorvLibraryUpgrade u;
  if (plan.blocked)
    u.state = yorv::YorvUpgradeState::failed;
  else if (plan.confirm)
    u.state = yorv::YorvUpgradeState::waiting;
  else if (!plan.pending.empty())
    u.state = yorv::YorvUpgradeState::pending;
  else
    u.state = yorv::YorvUpgradeState::current;
  u.plan = plan;
  u.code = plan.blocked;
  u.detail = plan.detail;
  return u;
}

std::expected<yorv::YorvLibraryUpgrade, std::string> RuntimeLibraryMembers::libraryMigrate(
    const std::optional<yorv::YorvMigrateRequest>& request) {
  const auto status = runtime_.status("migrate");
  if (!status.libraryModeKnown())
    return std::unexpected(std::string("The app has not read which library it is on yet. Try again in a moment."));
  if (status.libraryMode == YorvLibraryMode::existing)
    return std::unexpected(std::string("This app reads a library it does not own and never changes it. Its owner "
                                       "applies updates with migrate.py."));
  const auto lane = postgresLane(status);
  // Stricter than the export: the whole app must be in its ready phase, not only the database.
  if (status.phase != yorv::YorvPhase::ready || !lane || lane->health != yorv::YorvHealth::ready)
    return std::unexpected(std::string("Your library is not open right now, so its updates cannot be read. Try again "
                                       "once Ombrel Viraro is open."));
  if (!hooks_.upgradeTarget)
    return std::unexpected(std::string("this helper cannot run the library's update tool"));
  auto target = hooks_.upgradeTarget();
  if (!target) return std::unexpected(target.error());

  // The plan is read anew on each call, so a confirmation is judged against the library as it is
  // now, not as the page last showed it.
  auto answer = LibraryUpgrade::plan(*target, false);
  if (answer.kind == LibraryUpgrade::PlanAnswer::Kind::failure)
    return std::unexpected("The update could not be read: " + answer.failure);
  if (answer.kind == LibraryUpgrade::PlanAnswer::Kind::cancelled)
    return std::unexpected(std::string("Ombrel Viraro is stopping."));
  const auto& plan = *answer.plan;
  auto reviewed = record(plan);
  // A dry run ends here, with the plan and nothing changed.
  if (!request || !request->confirm) return reviewed;

  // The dispatcher logs a refusal as "library.migrate refused: …".
  if (auto refusal = yorv::YorvUpgradePolicy::confirmRefusal(plan, request->digest, request->typed))
    return std::unexpected(*refusal);
  // Relies on confirmRefusal having turned down a plan with no step to confirm; the dereference
  // has no check of its own.
  const auto& step = *plan.confirm;
  // The approval has to be recorded before the restart, because the start that follows is what
  // applies it.
  if (hooks_.approve) hooks_.approve(step.version, step.checksum);
  log("library.migrate: " + step.filename + " confirmed by its typed version; restarting the services to apply it");
  if (hooks_.restartInBackground) hooks_.restartInBackground();
  // Returned while the restart goes on in the background, so applying means under way, not
  // finished.
  yorv::YorvLibraryUpgrade applying;
  applying.state = yorv::YorvUpgradeState::applying;
  applying.plan = plan;
  applying.current = step.filename;
  return applying;
}

std::expected<yorv::YorvEndQuery, std::string> RuntimeLibraryMembers::endStuckQuery(
    const yorv::YorvEndQueryRequest& request) {
  if (!hooks_.endStuckQuery) return std::unexpected(notAvailableInThisBuild(yorv::YorvOp::libraryEndQuery));
  return hooks_.endStuckQuery(request);
}

}  // namespace helper
