/*
 * Runs one update pass over a managed library: it reads the migration tool's plan, makes sure
 * there is something to fall back on, then applies pending files in order, reading the plan again
 * after each. upgradeManagedLibrary drives the pass; readPlan, secureCopy and shortOfRoom either
 * let it go on or end it. Progress goes out as whole records through publish, under the core's
 * state lock, and a pending stop is looked for between steps and inside child runs. Success means
 * the start may continue, even with files left waiting or deferred; an error means it may not.
 */
#include "library/LibraryUpdate.hpp"

#include "Text.hpp"
#include "YorvCopy.hpp"
#include "YorvJSON.hpp"
#include "YorvNames.hpp"
#include "YorvUpgradeCopy.hpp"
#include "core/AppHome.hpp"
#include "core/Environment.hpp"
#include "library/LibraryFacts.hpp"
#include "postgres/PgClient.hpp"
#include "postgres/PgText.hpp"

#include <cstdio>
#include <set>
#include <sys/stat.h>

namespace helper {

using yorv::YorvLibraryUpgrade;
using yorv::YorvMigrationStep;
using yorv::YorvUpgradePlan;
using yorv::YorvUpgradePolicy;
using yorv::YorvUpgradeState;

namespace {

// False for every stat failure, so a path that may not be searched counts as missing too. Links
// are followed, so a dangling one is missing.
bool updatePathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

YorvLibraryUpgrade record(YorvUpgradeState state) {
  YorvLibraryUpgrade u;
  u.state = state;
  return u;
}

bool matches(const std::optional<YorvUpgradePolicy::Approval>& approval, const YorvMigrationStep& step) {
  return YorvUpgradePolicy::approves(approval, step);
}

}  // namespace

LibraryUpdate::LibraryUpdate(RuntimeCore& core) : core_(core) {
  runner = LibraryUpgrade::ownGroupRunner();
  volume = [](const std::string& path) { return LibraryUpgrade::volume(path); };
  // The calendar is read at the time of the call, so one replaced after construction is honoured.
  // The closure holds a bare this and must not outlive the object.
  backupToday = [this](double now) {
    return BackupRecency::usable(BackupRecency::completedBackupToday(core_.appHome(), now, calendar));
  };
}

// Stops are counted, not flagged: with two requests outstanding the update stays cancelled until
// both have been taken back.
bool LibraryUpdate::stopPending() { return core_.withState([](LockedState& s) { return s.pendingStops > 0; }); }

// The test may be polled from a child run that outlasts this object, so it holds only a weak
// pointer and answers "cancel" once the object is gone. The object must be owned by a shared_ptr;
// otherwise the weak pointer is empty and every run is cancelled at once.
std::function<bool()> LibraryUpdate::cancelTest() {
  std::weak_ptr<LibraryUpdate> weak = weak_from_this();
  return [weak] {
    auto self = weak.lock();
    return !self || self->stopPending();
  };
}

// Replaces the whole record, so callers fill in every field they want to keep showing. Passing
// nothing clears it.
void LibraryUpdate::publish(std::optional<YorvLibraryUpgrade> upgrade) {
  core_.withState([&](LockedState& s) { s.upgrade = std::move(upgrade); });
}

// ------------------------------------------------------------------ target and plan

YorvResult<LibraryUpgrade::Target> LibraryUpdate::upgradeTarget() {
  // Everything the tool needs is checked before its first run, so the error can name the first
  // missing path instead of surfacing as a tool failure. The password files are passed on as
  // paths; their contents are not read here.
  LibraryUpgrade::Target t;
  const std::string resources = core_.resources();
  const std::string home = core_.appHome();
  t.python = resources + "/runtime/bin/python3";
  t.script = resources + "/payload/library_migrate.py";
  t.migrations = resources + "/payload/migrations";
  t.superuserPasswordFile = home + "/run/pg.pw";
  t.rolePasswordFile = home + "/run/role.pw";
  for (const auto* path : {&t.python, &t.script, &t.migrations, &t.superuserPasswordFile, &t.rolePasswordFile})
    if (!updatePathExists(*path)) return yorvFail("this build cannot update a library: " + *path + " is missing");
  t.port = static_cast<long>(core_.port(yorv::YorvRole::postgres));
  if (t.port < 1) return yorvFail("the managed postmaster reported no port");
  t.environment = childEnvironment(recordedResolution(), home);
  t.cancel = cancelTest();
  t.appHome = home;
  return t;
}

YorvResult<YorvUpgradePlan> LibraryUpdate::readPlan(const LibraryUpgrade::Target& target) {
  // The busy limit counts from here across all rounds of this call. Each later call, made after an
  // applied file, starts a fresh count.
  const double began = core_.uptime();
  for (;;) {
    if (stopPending()) return std::unexpected(cancelled());
    auto answer = LibraryUpgrade::plan(target, true, runner);
    if (answer.kind == LibraryUpgrade::PlanAnswer::Kind::cancelled) return std::unexpected(cancelled());
    if (answer.kind == LibraryUpgrade::PlanAnswer::Kind::failure) {
      auto r = record(YorvUpgradeState::failed);
      r.code = "plan";
      r.detail = answer.failure;
      return std::unexpected(upgradeFailed(r));
    }
    const YorvUpgradePlan& p = *answer.plan;
    if (!p.blocked) return p;
    // Only "busy" is worth waiting out, because another run will let go of the app home. Any other
    // block ends the pass with the tool's own code and detail.
    if (*p.blocked != "busy") {
      auto r = record(YorvUpgradeState::failed);
      r.code = p.blocked;
      r.detail = p.detail;
      return std::unexpected(upgradeFailed(r));
    }
    // Tested after an answer has come in, so the tool is asked at least once. The sentence below
    // spells out 600 and has to change together with busyLimit.
    if (core_.uptime() - began >= busyLimit) {
      auto r = record(YorvUpgradeState::failed);
      r.code = "busy";
      r.detail = "another library_init or library_migrate run held the app home for 600 s: " + p.detail.value_or("");
      return std::unexpected(upgradeFailed(r));
    }
    auto checking = record(YorvUpgradeState::checking);
    checking.code = "busy";
    checking.detail = p.detail;
    publish(checking);
    // Two seconds are slept in slices of 0.05, about 40 of them, so a stop is noticed within one
    // slice; the check at the top of the loop then returns the cancelled error.
    const double until = core_.uptime() + busyRound;
    while (core_.uptime() < until && !stopPending()) core_.sleep(busySleep);
  }
}

// ------------------------------------------------------------------ the update

YorvResult<> LibraryUpdate::upgradeManagedLibrary() {
  publish(record(YorvUpgradeState::checking));
  auto target = upgradeTarget();
  if (!target) {
    auto r = record(YorvUpgradeState::failed);
    r.code = "missing";
    r.detail = target.error().description();
    return std::unexpected(upgradeFailed(r));
  }
  // The approval is taken and cleared under one lock, so it serves a single pass. It is used up
  // even when reading the plan then fails or is cancelled, but a missing target, which returns
  // earlier, leaves it in place.
  const auto [approval, startID] = core_.withState([](LockedState& s) {
    std::optional<YorvUpgradePolicy::Approval> a;
    if (s.upgradeApproval) a = YorvUpgradePolicy::Approval{s.upgradeApproval->first, s.upgradeApproval->second};
    s.upgradeApproval.reset();
    return std::pair{a, s.startID};
  });
  auto planned = readPlan(*target);
  if (!planned) return std::unexpected(planned.error());
  YorvUpgradePlan plan = *planned;

  // Nothing may run in this pass: either no file is pending or the first one lacks its approval.
  // That is still a success, so the library opens; an older deferral note is dropped because it no
  // longer describes what is holding the update.
  if (plan.pending.empty() || (plan.pending.front().needsConfirmation && !matches(approval, plan.pending.front()))) {
    noteDeferredUpdate(std::nullopt);
    if (plan.confirm) {
      core_.log("library update: " + plan.confirm->filename + " waits for a person on the Library page: " +
                pgtext::join(plan.confirm->reasons, "; "));
      auto waiting = record(YorvUpgradeState::waiting);
      waiting.plan = plan;
      publish(waiting);
    } else {
      publish(std::nullopt);
    }
    return {};
  }

  // The batch is the unbroken run of files from the front. With A free to run, B unapproved and C
  // free to run, it is just A with a total of 1; C is not taken past B, since files apply in
  // order.
  std::vector<YorvMigrationStep> batch;
  for (const auto& step : plan.pending) {
    if (step.needsConfirmation && !matches(approval, step)) break;
    batch.push_back(step);
  }
  const auto total = static_cast<std::int64_t>(batch.size());
  const double now = core_.now();
  auto secured = secureCopy(plan, batch, total, now);
  if (!secured) return std::unexpected(secured.error());
  // deferOrFail has already published the pending record and written the note, so nothing may be
  // published over them here.
  if (secured->deferred) return {};
  const std::optional<std::string> reliedOn = secured->reliedOn;

  std::vector<std::string> done;
  bool deferred = false;
  // A record of where this run stands: the plan, the batch's size, what is done
  // and the copy relied on.
  auto progress = [&](YorvUpgradeState state, std::optional<std::string> current) {
    YorvLibraryUpgrade r = record(state);
    r.plan = plan;
    r.current = std::move(current);
    r.total = total;
    r.done = done;
    r.copyPath = reliedOn;
    return r;
  };
  // Each round takes the front of the latest plan, not the next entry of the batch, so the tool's
  // own account of what is pending decides. The total stays that of the first plan while done
  // grows.
  for (;;) {
    const YorvMigrationStep step = plan.pending.front();
    // Asked again because the plan has been read anew since the batch was made. It also guarantees
    // that the confirmation flag given to apply below is only set for a file the approval matched.
    if (step.needsConfirmation && !matches(approval, step)) break;
    if (stopPending()) return std::unexpected(cancelled());
    // Taken before the file runs, so done lists only earlier files. It serves both the
    // short-of-room record and the apply failure.
    YorvLibraryUpgrade base = progress(YorvUpgradeState::failed, step.filename);
    const std::optional<std::int64_t> wal = plan.walBytes;
    auto shortRecord = shortOfRoom(
        [&step, wal](std::int64_t totalBytes) {
          auto need = YorvUpgradePolicy::fileNeed(step, wal, totalBytes);
          return std::pair{need.needed, need.atLeast};
        },
        base, step.filename);
    if (shortRecord) {
      auto left = deferOrFail(step, *shortRecord, progress(YorvUpgradeState::pending, std::nullopt));
      if (!left) return std::unexpected(left.error());
      deferred = true;
      break;
    }
    publish(progress(YorvUpgradeState::applying, step.filename));
    core_.log("library update: applying " + step.filename +
              (step.needsConfirmation ? " (confirmed on the Library page)" : ""));
    const auto outcome = LibraryUpgrade::apply(*target, step, step.needsConfirmation, runner);
    if (outcome.blocked == std::optional<std::string>("cancelled")) return std::unexpected(cancelled());
    // A stop can make the child fail, and such a failure must not be shown as a broken library, so
    // it becomes a cancel. A file that succeeded despite the stop is still noted as done; the next
    // readPlan then returns the cancel.
    const bool stopping = stopPending();
    if (!outcome.ok && stopping) return std::unexpected(cancelled());
    if (!outcome.ok) {
      core_.log("library update tail: " + outcome.tail.value_or(""));
      YorvLibraryUpgrade failed = base;
      failed.code = "failed";
      failed.mayBePartial = outcome.mayBePartial.value_or(false);
      failed.persistent = outcome.persistent.value_or(false);
      failed.detail = failureDetail(outcome);
      return std::unexpected(upgradeFailed(failed));
    }
    done.push_back(step.filename);
    core_.log("library update: " + step.filename + " applied; schema " + outcome.schemaVersion.value_or("?"));
    auto again = readPlan(*target);
    if (!again) return std::unexpected(again.error());
    plan = *again;
    if (plan.pending.empty()) break;
    // A tool that lists the file it has just applied would loop here for ever.
    const YorvMigrationStep& next = plan.pending.front();
    if (next.version == step.version && next.checksum == step.checksum) {
      YorvLibraryUpgrade looped = record(YorvUpgradeState::failed);
      looped.plan = plan;
      looped.current = next.filename;
      looped.total = total;
      looped.done = done;
      looped.copyPath = reliedOn;
      looped.code = "failed";
      looped.detail = "library_migrate.py reported " + next.filename + " applied but still lists it as pending";
      return std::unexpected(upgradeFailed(looped));
    }
  }

  // Copy bookkeeping: copies whose versions are all applied are finished.
  if (auto copies = LibraryUpgrade::loadCopies(core_.appHome(), core_.now())) {
    // Taken from the last plan read, so files left by a deferral or an unapproved step still count
    // as pending and the copies held for them are not finished early.
    std::set<std::string> pendingVersions;
    for (const auto& step : plan.pending) pendingVersions.insert(step.version);
    auto updated = yorv::YorvPreUpdateRetention::afterPass(*copies, pendingVersions, startID);
    // Written only on a change. A failure is just logged, because the files are already applied
    // and the start need not fail over bookkeeping.
    if (updated != *copies)
      if (auto written = LibraryUpgrade::writeCopies(updated, core_.appHome()); !written)
        core_.log("pre-update copies: could not record a finished update: " + written.error().description());
  }
  // Leaving here keeps the pending record and the note on disk; the lines below would erase both.
  if (deferred) return {};
  noteDeferredUpdate(std::nullopt);
  if (plan.confirm) core_.log("library update: " + plan.confirm->filename + " waits for a person");
  YorvLibraryUpgrade finished = record(plan.pending.empty() ? YorvUpgradeState::current : YorvUpgradeState::waiting);
  finished.plan = plan;
  finished.total = total;
  finished.done = done;
  finished.copyPath = reliedOn;
  publish(finished);
  return {};
}

// Goes from the general to the particular and skips absent parts. With SQLSTATE 42501, detail
// "permission denied" and neither block nor tail, the result is "SQLSTATE 42501: permission
// denied". Of the tail only the last line is used; the whole of it goes to the log.
std::string LibraryUpdate::failureDetail(const yorv::YorvMigrationOutcome& outcome) {
  std::vector<std::string> parts;
  if (outcome.blocked) parts.push_back(*outcome.blocked);
  if (outcome.sqlstate) parts.push_back("SQLSTATE " + *outcome.sqlstate);
  if (outcome.detail) parts.push_back(*outcome.detail);
  if (outcome.tail)
    if (auto last = platform::lastLine(*outcome.tail)) parts.push_back(*last);
  return pgtext::join(parts, ": ");
}

YorvError LibraryUpdate::upgradeFailed(YorvLibraryUpgrade r) {
  // A value the caller has set stands, even false; only an absent one is derived from the code.
  // Apply failures always set it, so for them the tool's answer decides.
  if (!r.persistent) r.persistent = YorvUpgradePolicy::isPersistent(r.code, std::nullopt);
  publish(r);
  const auto page = yorv::YorvUpgradeCopy::page(r);
  // A busy record at file X that is persistent gives "library update stopped (busy, at X,
  // persistent): ..." The same line goes to the log, the lane's detail and the returned error, so
  // the three can be matched up.
  std::string line = "library update stopped (" + r.code.value_or("unknown");
  if (r.current) line += ", at " + *r.current;
  if (r.persistent.value_or(false)) line += ", persistent";
  line += "): " + r.detail.value_or("no detail");
  core_.log(line);
  yorv::YorvLane lane;
  lane.health = yorv::YorvHealth::failed;
  lane.reason = page ? page->headline : std::string("Your library could not be updated.");
  lane.recovery = page ? page->step : std::string(yorv::YorvCopy::quitAndReopen);
  lane.detail = line;
  core_.setLane(yorv::YorvRole::postgres, lane);
  return YorvError(line);
}

// ------------------------------------------------------------------ the copy and the room

YorvResult<LibraryUpdate::Secured> LibraryUpdate::secureCopy(const YorvUpgradePlan& plan,
                                                             const std::vector<YorvMigrationStep>& batch,
                                                             std::int64_t total, double now) {
  const std::string home = core_.appHome();
  // A completed backup from today outranks everything else: with one at hand, the copies are
  // neither verified nor marked.
  const auto backup = backupToday ? backupToday(now) : std::nullopt;
  auto loaded = LibraryUpgrade::loadCopies(home, now);
  if (!loaded) {
    auto r = record(YorvUpgradeState::failed);
    r.plan = plan;
    r.total = total;
    r.code = "copy";
    r.detail = LibraryUpgrade::copiesRecord(home) + " cannot be read and could not be moved aside, so no new copy "
                                                    "can be recorded";
    return std::unexpected(upgradeFailed(r));
  }
  Secured secured;
  secured.copies = *loaded;
  const bool wanted = YorvUpgradePolicy::copyWanted(batch);
  std::optional<std::string> reused;
  if (wanted && !backup) {
    // The first copy that still verifies is taken. A rejected one is logged and the next is tried;
    // if all fail, a new copy is made.
    for (const auto& copy :
         yorv::YorvPreUpdateRetention::fromToday(secured.copies, yorv::YorvDate::fromUnix(now), calendar)) {
      auto reason = LibraryUpgrade::verify(copy, home, [](const std::string& path) -> std::optional<LibraryUpgrade::Digest> {
        auto d = LibraryFacts::sha256(path);
        if (!d) return std::nullopt;
        return LibraryUpgrade::Digest{d->hex, d->bytes};
      });
      // verify answers with the reason for a rejection, so no reason means the file passed.
      if (!reason) {
        reused = copy.path;
        break;
      }
      core_.log("library update: not reusing a copy from today: " + *reason);
    }
  }
  if (!backup && !reused && !wanted) {
    core_.log("library update: no copy needed; every file to apply is reviewed and changes no row (one transaction, "
              "or one index build)");
  } else if (backup || reused) {
    // Set whenever a backup exists, even if the batch did not call for a copy, so later records
    // can still point to it.
    secured.reliedOn = backup ? backup->location : *reused;
    core_.log("library update: relying on a verified copy from today at " + *secured.reliedOn);
  } else {
    // A new copy, when the volume has room for it.
    YorvLibraryUpgrade base = record(YorvUpgradeState::failed);
    base.plan = plan;
    base.current = plan.pending.front().filename;
    base.total = total;
    const std::optional<std::int64_t> databaseBytes = plan.databaseBytes;
    auto shortRecord = shortOfRoom(
        [databaseBytes](std::int64_t totalBytes) {
          auto need = YorvUpgradePolicy::copyNeed(databaseBytes, totalBytes);
          return std::pair{need, YorvUpgradePolicy::floor(totalBytes)};
        },
        base, "the copy before the update");
    if (shortRecord) {
      YorvLibraryUpgrade pending = record(YorvUpgradeState::pending);
      pending.plan = plan;
      pending.total = total;
      // Whether the copy can wait is judged by the first pending file, since without the copy that
      // file cannot run. If it can, the whole pass is put off and no file is applied.
      auto left = deferOrFail(plan.pending.front(), *shortRecord, pending);
      if (!left) return std::unexpected(left.error());
      secured.deferred = true;
      return secured;
    }
    YorvLibraryUpgrade saving = record(YorvUpgradeState::savingCopy);
    saving.plan = plan;
    saving.total = total;
    // The folder stands in while the dump runs; the file's own path is known only once it has been
    // staged.
    saving.copyPath = LibraryUpgrade::copiesFolder(home);
    publish(saving);
    auto taken = takePreUpdateCopy(plan.top, now, secured.copies);
    if (!taken) {
      if (stopPending()) return std::unexpected(cancelled());
      auto r = record(YorvUpgradeState::failed);
      r.plan = plan;
      r.total = total;
      r.code = "copy";
      r.detail = taken.error();
      return std::unexpected(upgradeFailed(r));
    }
    core_.log("library update: copy saved at " + taken->first);
    secured.copies = taken->second;
    secured.reliedOn = taken->first;
  }
  // Ties the batch's versions to the copy before the first file is applied, which lets the closing
  // bookkeeping tell when the copy has served its purpose. If that cannot be recorded, the update
  // stops while the database is still untouched.
  if (!backup && secured.reliedOn) {
    std::vector<std::string> versions;
    for (const auto& step : batch) versions.push_back(step.version);
    secured.copies = yorv::YorvPreUpdateRetention::protect(secured.copies, *secured.reliedOn, versions);
    if (auto written = LibraryUpgrade::writeCopies(secured.copies, home); !written) {
      auto r = record(YorvUpgradeState::failed);
      r.plan = plan;
      r.total = total;
      r.copyPath = secured.reliedOn;
      r.code = "copy";
      r.detail = "the copy's record could not be written: " + written.error().description();
      return std::unexpected(upgradeFailed(r));
    }
  }
  return secured;
}

YorvResult<bool> LibraryUpdate::deferOrFail(const YorvMigrationStep& step, const YorvLibraryUpgrade& shortRecord,
                                            const YorvLibraryUpgrade& pending) {
  // The answer is true or an error, never false. A file that may not be deferred turns the
  // shortage into a failed start.
  if (!YorvUpgradePolicy::defersWhenShort(step)) return std::unexpected(upgradeFailed(shortRecord));
  core_.log("library update: " + shortRecord.current.value_or("an update") +
            " does not fit and is left for later; the library opens. " + shortRecord.detail.value_or(""));
  noteDeferredUpdate(shortRecord);
  // Plan, total, done and copy path come from the pending record, the file and the byte figures
  // from the short one. The code is cleared because a deferral is not a failure.
  YorvLibraryUpgrade left = pending;
  left.state = YorvUpgradeState::pending;
  left.current = shortRecord.current;
  left.detail = shortRecord.detail;
  left.freeNeeded = shortRecord.freeNeeded;
  left.spaceNeeded = shortRecord.spaceNeeded;
  left.code.reset();
  publish(left);
  return true;
}

std::optional<YorvLibraryUpgrade> LibraryUpdate::shortOfRoom(const Need& need, const YorvLibraryUpgrade& base,
                                                             const std::string& what) {
  const std::string home = core_.appHome();
  const auto v = volume ? volume(home) : std::nullopt;
  std::optional<std::int64_t> needed;
  std::optional<std::int64_t> atLeast;
  // Starts as unmeasured and stays so when the volume gives no figures. Only "enough" lets the
  // work go on, so an unknown volume yields a record just as a full one does.
  YorvUpgradePolicy::Room room = YorvUpgradePolicy::Room::unmeasured(std::nullopt);
  if (v) {
    auto [n, least] = need(v->total);
    needed = n;
    atLeast = least;
    room = YorvUpgradePolicy::room(v->free, needed, atLeast);
  }
  if (room.kind() == YorvUpgradePolicy::Room::Kind::enough) return std::nullopt;
  auto figure = [](std::optional<std::int64_t> n) { return n ? std::to_string(*n) : std::string("unmeasured"); };
  YorvLibraryUpgrade r = base;
  r.state = YorvUpgradeState::failed;
  r.code = "disk";
  // With 500 bytes free of 1000, a need of 900 and a floor of 200, this reads "free 500 of 1000
  // bytes under <home>; needs 900 (at least 200)". A need that could not be worked out shows as
  // "unmeasured".
  r.detail = what + ": free " + (v ? std::to_string(v->free) : "unmeasured") + " of " +
             (v ? std::to_string(v->total) : "unmeasured") + " bytes under " + home + "; needs " + figure(needed) +
             " (at least " + figure(atLeast) + ")";
  if (room.kind() == YorvUpgradePolicy::Room::Kind::shortOf) {
    r.freeNeeded = room.missing();
    r.spaceNeeded = room.needed();
  } else {
    r.spaceNeeded = room.needed();
  }
  return r;
}

std::string LibraryUpdate::deferredDocument(const YorvLibraryUpgrade& r, double now) {
  yorv::Json document = yorv::Json::object();
  document["state"] = "deferred";
  document["file"] = r.current.value_or("");
  document["at"] = yorv::iso8601(now);
  if (r.freeNeeded) document["free_needed_bytes"] = *r.freeNeeded;
  try {
    // The strict handler throws on text that is not valid UTF-8. The empty string returned then
    // tells noteDeferredUpdate to write nothing, which leaves an earlier note as it was.
    return document.dump(-1, ' ', false, yorv::Json::error_handler_t::strict);
  } catch (...) {
    return {};
  }
}

void LibraryUpdate::noteDeferredUpdate(const std::optional<YorvLibraryUpgrade>& r) {
  const std::string file = core_.appHome() + "/library-update.json";
  // No record means no deferral. The result of the removal is ignored, since the note is usually
  // not there.
  if (!r) {
    (void)std::remove(file.c_str());
    return;
  }
  const std::string text = deferredDocument(*r, core_.now());
  if (text.empty()) return;
  if (auto written = AppHome::publish(text, file, true); !written)
    core_.log("library update: could not write " + file + ": " + written.error().description());
}

std::expected<std::pair<std::string, LibraryUpdate::Copies>, std::string> LibraryUpdate::takePreUpdateCopy(
    const std::optional<std::string>& fromSchema, double now, const Copies& existing) {
  auto socket = AppHome::pgSocketDirectory();
  if (!socket) return std::unexpected("the database's socket folder could not be found: " + socket.error().description());
  const long port = static_cast<long>(core_.port(yorv::YorvRole::postgres));
  if (port < 1) return std::unexpected(std::string("the database reported no port to copy from"));
  const std::string home = core_.appHome();
  const std::string folder = LibraryUpgrade::copiesFolder(home);
  const std::string pgDump = core_.resources() + "/pgsql/bin/pg_dump";
  const auto environment = childEnvironment(recordedResolution(), home);
  const std::string socketDirectory = *socket;
  auto cancel = cancelTest();
  auto run = [&](const std::string& partial) -> Spawn::Capture {
    // -w keeps pg_dump from prompting for a password, which nobody could answer here. -f has to
    // stay last in the list because the partial path pushed next is its value.
    auto args = PgClient::Endpoint::socket(socketDirectory, port).arguments();
    for (const char* a : {"-U", yorv::YorvNames::managedSuperuser, "-d", yorv::YorvNames::managedDatabase, "-w", "-Fc",
                          "--no-owner", "-f"})
      args.emplace_back(a);
    args.push_back(partial);
    if (dump) return dump(partial);
    return LibraryFacts::runPgDump(pgDump, args, environment, copyTimeout, cancel);
  };
  auto exported = LibraryFacts::stageDump(folder, now, nullptr, run);
  if (!exported) return std::unexpected(exported.error());
  yorv::YorvPreUpdateCopy copy;
  copy.path = exported->stagedPath;
  copy.sha256 = exported->sha256;
  copy.bytes = exported->bytes;
  copy.takenAt = yorv::YorvDate::fromUnix(now);
  copy.fromSchema = fromSchema;
  copy.state = yorv::YorvPreUpdateCopy::protecting;
  // Works on its own list, so the caller's copies are unchanged if recording fails. In that case
  // the new dump is deleted as well, since no record would lead to it.
  Copies list = existing;
  list.push_back(copy);
  if (auto written = LibraryUpgrade::writeCopies(list, home); !written) {
    (void)std::remove(copy.path.c_str());
    return std::unexpected("the copy was saved but could not be recorded: " + written.error().description());
  }
  return std::pair{copy.path, list};
}

}  // namespace helper
