/*
 * Decides whether a start may go ahead on the resolved library; nullopt lets it continue, and a
 * StartResult carries the reason it may not. A library whose PostgreSQL the app owns is judged
 * from its migration lock and stamp, while an existing installation goes through a chain of
 * replaceable check functions that ends at the first refusal. Refusals are published to the lanes
 * and the phase before they are returned, except that a waitable one is handed to the attach wait
 * and an abandoned check changes neither. The existing route compares the lifecycle value it was
 * started with against the current one, so a result overtaken by a stop or an update is dropped.
 */
#include "library/LibraryChecks.hpp"

#include "YorvStampPolicy.hpp"
#include "core/AppHome.hpp"
#include "library/ExistingLibrary.hpp"
#include "library/LibraryInit.hpp"

#include <sys/stat.h>

namespace helper {

using yorv::YorvHealth;
using yorv::YorvLane;
using yorv::YorvPhase;
using yorv::YorvRole;

namespace {

// Uses lstat, so a symbolic link counts as present even when its target is gone. Every lstat
// failure, a permission error included, reads as absent.
bool checkedPathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

constexpr const char* abandonedSentence = "abandoned for a stop or an update";

}  // namespace

LibraryChecks::LibraryChecks(RuntimeCore& core, AttachWait& attach) : core_(core), attach_(attach) {
  // Captures the core by reference, so the core must outlive these functions. The path is built
  // anew at each call.
  const auto clientRoot = [&core] { return core.resources() + "/pgsql"; };
  corpus = [](const std::string& path) { return ExistingLibrary::checkCorpus(path); };
  reachable = [clientRoot](const Connection& c, double timeout) {
    return ExistingLibrary::checkReachable(c, clientRoot(), std::nullopt, timeout);
  };
  identityAndLedger = [clientRoot](const Connection& c, double timeout) {
    return ExistingLibrary::checkIdentityAndLedger(c, clientRoot(), std::nullopt, timeout);
  };
  readOnlyPrivileges = [clientRoot](const Connection& c, double timeout, std::int64_t generation,
                                    const yorv::YorvLibraryResolution& resolution) {
    return ExistingLibrary::checkReadOnlyPrivileges(c, clientRoot(), std::nullopt, timeout, generation, resolution);
  };
}

std::optional<StartResult> LibraryChecks::check(const yorv::YorvLibraryResolution& resolution, std::uint64_t asked) {
  if (resolution.postgresOwned) return managed();
  return existing(resolution, asked);
}

// ------------------------------------------------------------------ managed

void LibraryChecks::failActiveLanes(const std::string& reason, const std::string& recovery,
                                    const std::optional<std::string>& detail) {
  // The lane list depends on the library mode, so lanes outside that mode's active set keep their
  // present state.
  const auto mode = core_.withState([](LockedState& s) { return s.libraryMode; });
  YorvLane lane;
  lane.health = YorvHealth::failed;
  lane.reason = reason;
  lane.recovery = recovery;
  lane.detail = detail;
  core_.withState([&](LockedState& s) {
    for (const auto& spec : Plan::active(mode)) s.lanes[spec.role] = lane;
  });
}

// Without a stamp argument the stamp already held in the state stays as it was; only a refusal
// based on a stamp that was read replaces it.
StartResult LibraryChecks::refuseLibrary(const std::string& reason, const std::string& recovery,
                                         const std::optional<yorv::YorvStamp>& stamp) {
  core_.log("refusing this library: " + reason);
  failActiveLanes(reason, recovery, std::nullopt);
  core_.setPhase(YorvPhase::failed);
  if (stamp) core_.withState([&](LockedState& s) { s.stamp = stamp; });
  attach_.clearAttachWait();
  return std::unexpected(reason);
}

std::optional<StartResult> LibraryChecks::managed() {
  const std::string home = core_.appHome();
  // An in-flight verdict ends the check before the stamp is read, so it takes precedence over
  // anything the stamp would say.
  if (auto verdict = yorv::YorvMigrationLock::inFlight(home, checkedPathExists))
    return refuseLibrary(verdict->reason, verdict->recovery);
  const auto read = AppHome::readStampResultAt(home);
  if (read.kind == AppHome::StampRead::Kind::unreadable)
    return refuseLibrary("this library's stamp cannot be read: " + read.reason,
                         "Restore STAMP.json from a backup or export, or remove it only if you are certain no newer "
                         "build has opened this library \u2014 removing it re-stamps with this build and the downgrade "
                         "gate starts again from here.");
  // With no stamp there is nothing to compare this build against, so the library passes without
  // its migrations being looked at.
  if (read.kind == AppHome::StampRead::Kind::absent || !read.stamp) return std::nullopt;
  const std::string migrations = core_.resources() + "/payload/migrations";
  const auto understood = LibraryInit::understoodSchemaVersion(migrations);
  if (!understood)
    return refuseLibrary("this build's migrations could not be read at " + migrations +
                             ", so the schema it understands is unknown",
                         "The app's payload is incomplete. Reinstall it.");
  const std::string version = postgresVersion ? postgresVersion() : std::string("unknown");
  // An unset postgresVersion and one that returns "unknown" both reach the policy as nullopt, so
  // the placeholder word is never compared as if it were a version.
  const auto verdict =
      yorv::YorvStampPolicy::decide(read.stamp, core_.environment().helperBuild, *understood,
                                    version == "unknown" ? std::nullopt : std::optional<std::string>(version));
  if (verdict.kind() == yorv::YorvStampVerdict::Kind::refuse)
    return refuseLibrary(verdict.reason(), verdict.recovery(), read.stamp);
  return std::nullopt;
}

// ------------------------------------------------------------------ existing

LibraryChecks::Check LibraryChecks::existingChecks(const yorv::YorvLibraryResolution& resolution,
                                                   std::uint64_t asked) {
  // Reads the state afresh at each call: with asked at 7 and the lifecycle now at 8, the attempt
  // is out of date.
  auto moved = [&] { return core_.withState([](LockedState& s) { return s.lifecycle; }) != asked; };
  const auto abandoned = YorvRefusal::plain("the check was abandoned: a stop or an update arrived while it ran",
                                            "Nothing to do. The app stopped because it was asked to.");
  if (!resolution.connection)
    return std::unexpected(YorvRefusal::plain(
        "existing-installation mode resolved without a PostgreSQL connection",
        "Re-record the existing installation with its host, port, database and user. The app does not guess any of "
        "them."));
  if (!resolution.corpusRoot)
    return std::unexpected(
        YorvRefusal::plain("existing-installation mode resolved without a corpus root",
                           "Re-record the existing installation with the Vesk Viraro directory that holds "
                           "context.jsonl."));
  const Connection& c = *resolution.connection;
  // Order matters: the local folder is tested before the server is contacted, and the server must
  // answer before it is queried. Each step receives the full checkTimeout rather than a share of
  // one budget, hence the moved() tests between the server steps. None follows the last step
  // because existing() compares again.
  if (auto r = corpus(*resolution.corpusRoot); !r) return r;
  if (auto r = reachable(c, checkTimeout); !r) return r;
  if (moved()) return std::unexpected(abandoned);
  if (auto r = identityAndLedger(c, checkTimeout); !r) return r;
  if (resolution.privilegeProtected) {
    if (moved()) return std::unexpected(abandoned);
    // The generation of this attempt was taken when the checks began.
    if (auto r = readOnlyPrivileges(c, checkTimeout, generation_, resolution); !r) return r;
  }
  return {};
}

std::optional<StartResult> LibraryChecks::existing(const yorv::YorvLibraryResolution& resolution,
                                                   std::uint64_t asked) {
  core_.log("library mode existing: " + resolution.reason.value_or("attaching"));
  const std::string where =
      resolution.connection ? resolution.connection->describedForLog() : std::string("the recorded database");
  core_.withState([&](LockedState& s) {
    // During an attach wait the lane keeps what it shows instead of returning to "starting" on a
    // repeated check.
    if (!s.attachWait) s.lanes[YorvRole::postgres] = RuntimeCore::plainLane(YorvHealth::starting, "checking PostgreSQL at " + where);
  });
  // Must precede existingChecks, which hands generation_ to the privilege proof. It runs even when
  // privilegeProtected is false, so an earlier proof is forgotten then too.
  generation_ = ExistingLibrary::beginCheckAttempt();
  const Check checked = existingChecks(resolution, asked);

  // Tested before the result is looked at, so neither a pass nor a refusal from an overtaken
  // attempt reaches the lanes.
  if (core_.withState([](LockedState& s) { return s.lifecycle; }) != asked) {
    core_.log("attach check abandoned: a stop or an update arrived while it ran");
    attach_.clearAttachWait();
    return StartResult(std::unexpected(std::string(abandonedSentence)));
  }
  if (checked) {
    core_.setLane(YorvRole::postgres, RuntimeCore::plainLane(YorvHealth::ready, AttachWait::attachedReason));
    attach_.attachedLocked();
    core_.log("attached to " + (resolution.connection ? resolution.connection->describedForLog() : "\u2014") +
              " as a client (this app does not own it); corpus " + resolution.corpusRoot.value_or("\u2014"));
    return std::nullopt;
  }
  const YorvRefusal& r = checked.error();
  // A waitable refusal becomes a wait only while no stop is pending; with pendingStops at 1 the
  // same refusal falls through to the failure path below.
  if (r.waitable && core_.withState([](LockedState& s) { return s.pendingStops; }) == 0) {
    attach_.enterAttachWaitLocked(r, resolution.connection, asked);
    return StartResult(std::unexpected(r.reason));
  }
  core_.log("refusing to attach: " + r.reason);
  // A headline or step replaces the plain text on the lanes, and the plain text then moves to the
  // detail. With headline H, no step, reason R and recovery C, the lanes show H and C with the
  // detail "R. C". The caller still gets R.
  const bool explained = r.headline.has_value() || r.step.has_value();
  const std::string reason = r.headline.value_or(r.reason);
  const std::string recovery = r.step.value_or(r.recovery);
  failActiveLanes(reason, recovery, explained ? std::optional(r.reason + ". " + r.recovery) : std::nullopt);
  // Written after failActiveLanes so that the postgres lane ends as unknown, not failed: a refusal
  // to attach does not establish the health of a server this app does not own.
  YorvLane pg = RuntimeCore::plainLane(YorvHealth::unknown, reason);
  pg.recovery = recovery;
  pg.detail = "not attached: " + r.reason + ". " + r.recovery;
  core_.setLane(YorvRole::postgres, pg);
  core_.setPhase(YorvPhase::failed);
  attach_.clearAttachWait();
  return StartResult(std::unexpected(r.reason));
}

}  // namespace helper
