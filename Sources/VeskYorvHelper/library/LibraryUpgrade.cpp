/*
 * Runs the schema migration tool as a child process, turns its exit status and output into a plan
 * or a step outcome, and keeps the record of database copies made before an update. Planning and
 * applying share one argument list and take the process runner as a parameter, so the way the
 * child is started can be replaced. The copy methods share one JSON record, which is loaded whole,
 * changed in memory and written back whole. After a good start, files are deleted first and the
 * record is rewritten afterwards.
 */
#include "library/LibraryUpgrade.hpp"
#include "YorvJSON.hpp"

#include "Crypto.hpp"
#include "Files.hpp"
#include "System.hpp"
#include "Text.hpp"
#include "YorvCoder.hpp"
#include "YorvFormat.hpp"
#include "YorvNames.hpp"
#include "core/AppHome.hpp"
#include "core/Clock.hpp"
#include "core/Log.hpp"
#include "library/LibraryFiles.hpp"
#include "postgres/PgText.hpp"

#include <cerrno>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace helper {

using yorv::YorvMigrationOutcome;
using yorv::YorvMigrationStep;
using yorv::YorvPreUpdateCopy;
using yorv::YorvUpgradePlan;

LibraryUpgrade::Runner LibraryUpgrade::ownGroupRunner() {
  return [](const std::string& exe, const std::vector<std::string>& args, const Spawn::Environment& env,
            double timeout, const std::function<bool()>& cancel) {
    return Spawn::captureInOwnGroup(exe, args, env, timeout, cancel);
  };
}

std::vector<std::string> LibraryUpgrade::arguments(const Target& t, const std::string& command) {
  return {t.script,
          command,
          "--app-home",
          t.appHome,
          "--pg-host",
          "127.0.0.1",
          "--pg-port",
          std::to_string(t.port),
          "--pg-superuser",
          yorv::YorvNames::managedSuperuser,
          "--pg-superuser-password-file",
          t.superuserPasswordFile,
          "--db-name",
          yorv::YorvNames::managedDatabase,
          "--db-user",
          yorv::YorvNames::managedRole,
          "--db-password-file",
          t.rolePasswordFile,
          "--migrations-dir",
          t.migrations};
}

LibraryUpgrade::PlanAnswer LibraryUpgrade::plan(const Target& target, bool reconcile, const Runner& run) {
  auto args = arguments(target, "plan");
  if (reconcile) args.emplace_back("--reconcile");
  auto result = run(target.python, args, target.environment, planTimeout, target.cancel);
  if (result.status == Spawn::cancelled) return {PlanAnswer::Kind::cancelled, std::nullopt, {}};

  // The output is parsed before the status is judged, because a busy run (exit 3) must still give
  // a readable answer: its detail is carried over. Exit 3 with unreadable output is a failure, as
  // is exit 1 with a readable plan.
  auto read = YorvUpgradePlan::parse(result.output);
  auto failure = [&] {
    auto line = platform::lastLine(pgtext::suffixCharacters(result.output, 800));
    return PlanAnswer{PlanAnswer::Kind::failure, std::nullopt,
                      "library_migrate.py plan exited " + std::to_string(result.status) + ": " +
                          line.value_or("it said nothing")};
  };
  // A plan counts only from a tool that finished normally: a run that was
  // killed, timed out or failed may have printed half of its work.
  if (!read || (result.status != 0 && result.status != 3)) return failure();
  // The busy plan is built afresh and takes over only the detail, so steps printed by a busy run
  // cannot reach the caller as work to do.
  if (result.status == 3) {
    YorvUpgradePlan busy;
    busy.blocked = "busy";
    busy.detail = read->detail;
    return {PlanAnswer::Kind::plan, busy, {}};
  }
  return {PlanAnswer::Kind::plan, std::move(*read), {}};
}

YorvMigrationOutcome LibraryUpgrade::apply(const Target& target, const YorvMigrationStep& step, bool confirmed,
                                           const Runner& run) {
  auto args = arguments(target, "apply");
  for (const auto& a : {std::string("--version"), step.version, std::string("--checksum"), step.checksum,
                        std::string("--statement-timeout"), std::string(statementTimeout)})
    args.push_back(a);
  if (confirmed) args.emplace_back("--confirmed");
  // A concurrent step gets the limit of 2592000 instead of 15000, so a long run of that kind is
  // not cut off by the ordinary deadline.
  auto result = run(target.python, args, target.environment,
                    step.concurrent ? concurrentStepTimeout : stepTimeout, target.cancel);

  const std::string exited = "library_migrate.py apply exited " + std::to_string(result.status);
  std::optional<std::string> detail = exited + " with no answer";
  std::optional<std::string> blocked;
  if (result.status == Spawn::cancelled) {
    blocked = "cancelled";
    detail = "stopped for a quit";
  } else if (result.status == Spawn::timedOut) {
    blocked = "deadline";
  } else if (result.status >= 0) {
    // A reported failure is returned as the tool wrote it, whatever its exit status. A reported
    // success needs exit 0: ok with exit 1 falls through to the failure built below, with a detail
    // that says why.
    if (auto read = YorvMigrationOutcome::parse(result.output)) {
      if (!read->ok || result.status == 0) return *read;
      detail = exited + " after reporting success, so the step is not taken as applied";
    }
  } else if (YorvMigrationOutcome::parse(result.output)) {
    detail = exited + " (it did not end by itself), so what it printed is not believed";
  }

  // Reached when the tool's own answer is absent or not accepted, so the outcome is filled in from
  // the step that was asked for. A step outside a transaction has no rollback to undo its finished
  // part, hence mayBePartial is the opposite of transaction.
  YorvMigrationOutcome o;
  o.ok = false;
  o.version = step.version;
  o.filename = step.filename;
  o.exit = result.status;
  o.transaction = step.transaction;
  o.mayBePartial = !step.transaction;
  o.tail = pgtext::suffixCharacters(result.output, 2000);
  o.blocked = blocked;
  o.detail = detail;
  return o;
}

// ---------------------------------------------------------------- copies

std::string LibraryUpgrade::copiesFolder(const std::string& appHome) {
  return yorv::YorvPreUpdateRetention::folder(appHome);
}

std::string LibraryUpgrade::copiesRecord(const std::string& appHome) { return copiesFolder(appHome) + "/copies.json"; }

std::optional<std::vector<YorvPreUpdateCopy>> LibraryUpgrade::loadCopies(const std::string& appHome, double now) {
  const std::string path = copiesRecord(appHome);
  struct stat st{};
  // Only ENOENT means that there is no record. lstat does not follow links, so a dangling link at
  // this path is handled as an unreadable record and not as an absent one.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::vector<YorvPreUpdateCopy>{};

  if (auto bytes = platform::readFileBounded(path, 64u * 1024 * 1024))
    if (auto list = yorv::YorvCoder::decode<std::vector<YorvPreUpdateCopy>>(*bytes)) return *list;

  // The colons are taken out of the time for the file name, so 12:30:05 becomes 123005. The eight
  // characters of a UUID keep two records set aside in the same second apart.
  std::string stamp = yorv::iso8601(now);
  std::erase(stamp, ':');
  const std::string aside = path + ".unreadable-" + stamp + "-" + platform::uuidLower().substr(0, 8);
  // When the move fails the result is nothing, not an empty list: a caller that took it for empty
  // could write a new record over the one still lying there.
  if (auto moved = libraryfiles::moveNoReplace(path, aside); !moved) {
    Log::write("pre-update copies: " + path + " could not be read or moved aside: " + moved.error().description());
    return std::nullopt;
  }
  Log::write("pre-update copies: " + path + " could not be read; moved aside to " + aside +
             ". Copies it names are kept, not removed.");
  return std::vector<YorvPreUpdateCopy>{};
}

YorvResult<> LibraryUpgrade::writeCopies(const std::vector<YorvPreUpdateCopy>& copies, const std::string& appHome) {
  const std::string folder = copiesFolder(appHome);
  if (auto made = libraryfiles::makeFolders(folder, 0700); !made) return made;
  auto json = yorv::toJson(copies);
  std::optional<std::string> text = json ? yorv::dumpJsonPretty(*json) : std::nullopt;
  if (!text) return yorvFail("the record of pre-update copies could not be encoded");
  return AppHome::publish(*text, copiesRecord(appHome), true);
}

std::optional<std::string> LibraryUpgrade::verify(const YorvPreUpdateCopy& copy, const std::string& appHome,
                                                  const Hash& hash) {
  const std::string& path = copy.path;
  // The path is judged by its text before the disk is touched. The parent must equal the copies
  // folder exactly, so with the folder /h/c the file /h/c/a passes, while /h/c/x/a and /h/a are
  // refused.
  const std::string file = libraryfiles::standardized(path);
  if (path.empty() || path.front() != '/' ||
      pgtext::parentPath(file) != libraryfiles::standardized(copiesFolder(appHome)))
    return path + " is not in the copies folder";
  struct stat st{};
  // Because lstat looks at the entry itself, a symbolic link is refused even when it points to a
  // regular file.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return path + " is not there";
  const std::int64_t size = static_cast<std::int64_t>(st.st_size);
  // The size is compared first, so a truncated copy is found without reading the whole file for
  // its hash.
  if (size != copy.bytes)
    return path + " is " + std::to_string(size) + " bytes, not the " + std::to_string(copy.bytes) + " recorded";
  auto digest = hash(file);
  if (!digest) return path + " could not be read";
  // The number of bytes hashed must also equal the size seen by lstat, which catches a file that
  // grew or shrank between the two.
  if (digest->hex != copy.sha256 || digest->bytes != size)
    return path + " does not match the sha256 recorded when it was taken";
  return std::nullopt;
}

std::optional<LibraryUpgrade::Volume> LibraryUpgrade::volume(const std::string& path) {
  auto space = platform::diskSpace(path);
  if (!space) return std::nullopt;
  // Sizes are limited to the largest signed 64-bit value before the cast, since a larger unsigned
  // number would turn negative. An ordinary volume is unaffected: 10 free blocks of 4096 give
  // 40960.
  constexpr std::uint64_t most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto bytes = [&](std::uint64_t blocks) {
    std::uint64_t product = platform::saturatingMultiply(std::min(blocks, most), space->blockSize);
    return static_cast<std::int64_t>(std::min(product, most));
  };
  return Volume{bytes(space->blocksAvailable), static_cast<std::int64_t>(std::min(space->totalBytes, most))};
}

std::vector<std::string> LibraryUpgrade::recordGoodStart(const std::string& appHome, const std::string& start) {
  auto loaded = loadCopies(appHome, Clock::now());
  if (!loaded || loaded->empty()) return {};
  auto updated = yorv::YorvPreUpdateRetention::atGoodStart(*loaded, start);
  auto removable = yorv::YorvPreUpdateRetention::removable(updated, start);
  const std::string folder = copiesFolder(appHome);

  std::vector<YorvPreUpdateCopy> kept;
  std::vector<std::string> removed;
  for (const auto& copy : updated) {
    bool remove = std::find(removable.begin(), removable.end(), copy) != removable.end();
    // An entry is dropped only if it is both removable and directly in the copies folder. One that
    // points elsewhere stays in the record and its file is not touched.
    if (!remove || !yorv::YorvPreUpdateRetention::liesDirectlyIn(copy.path, folder)) {
      kept.push_back(copy);
      continue;
    }
    struct stat st{};
    // A file that is already gone counts as removed, so its entry goes too. If unlink fails for
    // another reason the entry is kept, and a later good start can try again.
    if (::lstat(copy.path.c_str(), &st) == 0 && ::unlink(copy.path.c_str()) != 0 && errno != ENOENT) {
      Log::write("pre-update copy " + copy.path + " could not be removed: " + platform::errnoText(errno));
      kept.push_back(copy);
      continue;
    }
    removed.push_back(copy.path);
  }
  // The comparison is with the list as loaded, so a change of status alone is also saved. If this
  // write fails after files were deleted, the old record names missing files, which the loop above
  // accepts next time.
  if (kept != *loaded)
    if (auto written = writeCopies(kept, appHome); !written)
      Log::write("pre-update copies: the record could not be rewritten: " + written.error().description());
  if (!removed.empty())
    Log::write("removed " + std::to_string(removed.size()) +
               (removed.size() == 1 ? " pre-update copy" : " pre-update copies") +
               " after a second good start on the new schema");
  return removed;
}

}  // namespace helper
