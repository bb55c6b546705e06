/*
 * Brings the services up in plan order, or rolls everything back. start notes the lifecycle count
 * and enters the runtime queue; startLocked passes the gates, prepares the app home and records
 * the library; walkLocked then launches each active role and sets the ready phase. Failures from
 * the app home step onward go through fail, which stops what runs and decides which lanes keep
 * their own explanation. paintedThisStart_ links the two: the walk notes the roles whose lanes
 * already explain themselves, and fail reads it.
 */
#include "service/RuntimeStart.hpp"

#include "Crypto.hpp"
#include "YorvCopy.hpp"
#include "core/AppHome.hpp"
#include "core/Secrets.hpp"
#include "library/LibraryUpgrade.hpp"

namespace helper {

using yorv::YorvHealth;
using yorv::YorvLane;
using yorv::YorvLibraryMode;
using yorv::YorvPhase;
using yorv::YorvRole;

namespace {

constexpr const char* planMismatch = "the service plan and YorvRole.allCases disagree \u2014 refusing to start";
// The derive pass interval, written here as the log states it.
constexpr int deriveInterval = 900;
// The managed library's preparation may take this long beyond postgres's own deadline.
constexpr double preparationAllowance = 300;

// An absent text and an empty one both count as missing.
bool textPresent(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

StartResult RuntimeStart::start() {
  // Read before waiting for the queue. If a stop moves the count from 4 to 5 while this start
  // waits its turn, startLocked finds 5 instead of 4 and drops the start.
  const std::uint64_t asked = core_.withState([](LockedState& s) { return s.lifecycle; });
  return core_.queue().syncResult([&] { return startLocked(false, asked); });
}

StartResult RuntimeStart::startLocked(bool retryingAttach, std::uint64_t asked) {
  auto& slots = core_.slots();
  // 1. A stop or hold asked for since this start was asked for wins.
  if (core_.withState([](LockedState& s) { return s.lifecycle; }) != asked) {
    core_.log("dropping a start asked for before the latest stop or update");
    return std::unexpected(std::string("superseded by a later stop or update"));
  }
  // 2. Hold.
  if (slots.updateHoldRefusal) {
    if (auto refusal = slots.updateHoldRefusal()) {
      core_.log("not starting: " + *refusal);
      // Done here too because this branch returns before the later reconcile; a held start still
      // deals with orphans. An attach retry skips both calls.
      if (!retryingAttach && slots.reconcileOrphans) slots.reconcileOrphans();
      core_.setPhase(YorvPhase::heldForUpdate);
      return std::unexpected(*refusal);
    }
  }
  // 3. Plan check.
  if (!Plan::coversEveryRole()) {
    core_.log(planMismatch);
    core_.setPhase(YorvPhase::failed);
    return std::unexpected(std::string(planMismatch));
  }
  // 4. Already ready.
  if (core_.phase() == YorvPhase::ready) {
    // A start on a ready runtime restarts nothing; it only gives a skipped ingest another chance
    // and reports success.
    if (slots.startIngestIfSkippedLocked) slots.startIngestIfSkippedLocked();
    return {};
  }
  // A start that finds children still recorded (a failed start after a web
  // give-up, a restart that failed half-way) would launch a second worker and
  // take its own postmaster for an orphan: clear them first.
  {
    const bool leftRunning = core_.withState([](LockedState& s) {
      for (auto& [role, pid] : s.childPIDs)
        if (pid > 0) return true;
      return false;
    });
    // Either record alone is enough, since they can disagree: after a failed registry restart,
    // roles are supervised with no process behind them. This must run before reconcileOrphans
    // below.
    if (leftRunning || !core_.queueState().supervised.empty())
      stop_.stopLocked("clearing what an earlier start left running");
  }
  // 5. Begin.
  paintedThisStart_.clear();
  core_.setPhase(YorvPhase::starting);
  // The new ID names this start alone; walkLocked hands it to recordGoodStart once every role has
  // been walked.
  core_.withState([](LockedState& s) {
    s.upgrade.reset();
    s.startID = platform::uuidUpper();
  });
  if (slots.cancelAttachRetry) slots.cancelAttachRetry();
  if (slots.endIngestRetryLocked) slots.endIngestRetryLocked(false, "a new start");

  // 6. App home.
  if (auto prepared = AppHome::prepare(); !prepared) {
    // Only a managed library gets a failed library state. If the configuration cannot be read
    // either, just the start fails.
    if (auto config = AppHome::library(); config && config->mode == YorvLibraryMode::managed)
      core_.setLibraryState(yorv::YorvLibraryState::failed(yorv::YorvLibraryPhase::files, prepared.error().description()));
    return fail(prepared.error().description());
  }
  core_.log("app home " + core_.appHome());
  if (!retryingAttach) {
    (void)Secrets::sweepStalePasswordFiles();
    if (slots.reconcileOrphans) slots.reconcileOrphans();
  }
  auto config = AppHome::library();
  if (!config) return fail(config.error().description());
  auto resolution = yorv::YorvLibrary::resolve(*config);
  if (!resolution) return fail(resolution.error());

  // 7. Record the library.
  const std::string libraryJSON = core_.appHome() + "/library.json";
  // The three are set under one lock, so that a reader never sees the mode of one library with the
  // folder of another. fail also picks its plan from libraryMode, so a failure before this point
  // uses the mode recorded earlier.
  core_.withState([&](LockedState& s) {
    s.libraryMode = resolution->mode;
    s.libraryRoot = resolution->dataDirectory;
    s.libraryResolution = *resolution;
  });
  auto recordedState = resolution->mode == YorvLibraryMode::managed ? AppHome::readLibraryState(libraryJSON)
                                                                    : yorv::YorvLibraryState::uninitialized();
  core_.withState([&](LockedState& s) { s.libraryState = recordedState; });

  // 8. Library checks.
  if (resolution->postgresOwned)
    core_.log("library mode " + std::string(yorv::rawValue(resolution->mode)) + ", data " + resolution->dataDirectory);
  // An empty answer lets the start go on. Any other answer, success included, ends it here with
  // that result.
  if (slots.libraryChecks)
    if (auto ended = slots.libraryChecks(*resolution, retryingAttach, asked)) return *ended;

  // 9-10.
  return walkLocked(*resolution);
}

StartResult RuntimeStart::walkLocked(const yorv::YorvLibraryResolution& resolution) {
  auto& slots = core_.slots();
  const YorvLibraryMode mode = core_.withState([](LockedState& s) { return s.libraryMode; });
  // Cleared again so that the walk's notes begin with the walk and hold nothing from the library
  // checks.
  paintedThisStart_.clear();
  if (mode != YorvLibraryMode::existing && askSourcesApprovalAhead) askSourcesApprovalAhead();
  for (const auto& spec : Plan::active(mode)) {
    const std::string role(yorv::rawValue(spec.role));
    // A skip is not a failure: the walk goes on and the start can still end ready. Noting the role
    // as painted lets its reason survive if a later role fails.
    if (auto skip = core_.skipReason(spec)) {
      core_.log(role + " not started: " + skip->detail);
      YorvLane lane = RuntimeCore::plainLane(YorvHealth::unknown, skip->reason);
      lane.recovery = skip->recovery;
      core_.setLane(spec.role, lane);
      paintedThisStart_.insert(spec.role);
      continue;
    }
    // Set before the launch because two tests rely on it: a lane no longer starting after a
    // failure was painted by the launcher, and fail treats one still starting as stuck.
    core_.setLane(spec.role, RuntimeCore::plainLane(YorvHealth::starting, startingReason(spec.role)));
    if (auto started = core_.startService(spec); !started) {
      // A launcher that painted its lane on failure has explained itself.
      if (core_.currentLane(spec.role).health != YorvHealth::starting) paintedThisStart_.insert(spec.role);
      return fail(started.error().description());
    }
    // A scheduled service is not marked ready or supervised here, as there is no lasting process
    // to watch.
    if (spec.kind == ServiceKind::scheduled) {
      core_.log(role + " scheduled every " + std::to_string(deriveInterval) + "s");
      continue;
    }
    core_.setLane(spec.role, core_.readyLane(spec.role));
    core_.queueState().supervised.insert(spec.role);
    core_.log(role + " ready: pid " + std::to_string(core_.pid(spec.role)));
    if (spec.role == YorvRole::postgres && resolution.mode == YorvLibraryMode::managed) {
      // What the preparation paints (the runtime role's check, pgvector, the
      // library update) explains a failure the same as a launcher's own lane.
      const auto before = core_.withState([](LockedState& s) { return s.lanes; });
      // Runs inside the walk, so the roles after postgres start only once the library is prepared.
      // The switch comes first and its failure skips the preparation; a slot that is not set
      // counts as success.
      auto prepared = [&]() -> YorvResult<> {
        if (slots.prepareLibrarySwitchLocked)
          if (auto switched = slots.prepareLibrarySwitchLocked(); !switched) return switched;
        // With a start deadline of 60 seconds, the preparation gets 360.
        if (slots.prepareManagedLibrary) return slots.prepareManagedLibrary(spec.startDeadline + preparationAllowance);
        return {};
      }();
      if (!prepared) {
        core_.withState([&](LockedState& s) {
          // Compares with the lanes taken before the preparation, so only a lane that is new or
          // changed counts as painted. If postgres went from ready to failed, it is noted; an
          // untouched lane is not.
          for (const auto& [role, lane] : s.lanes)
            if (auto was = before.find(role); was == before.end() || !(was->second == lane))
              paintedThisStart_.insert(role);
        });
        return fail(prepared.error().description());
      }
    }
  }

  // The condition has to match the one on askSourcesApprovalAhead above. It comes before the ready
  // phase, so ready is not shown until this returns.
  if (mode != YorvLibraryMode::existing && awaitSourcesApproval) awaitSourcesApproval();
  core_.setPhase(YorvPhase::ready);
  if (slots.armSupervisor) slots.armSupervisor();
  if (mode == YorvLibraryMode::managed) {
    // Reached only after the whole plan was walked. The result is ignored, so failing to record a
    // good start does not fail the start.
    const std::string startID = core_.withState([](LockedState& s) { return s.startID; });
    (void)LibraryUpgrade::recordGoodStart(core_.appHome(), startID);
  }
  // All five numbers come from one locked look. A role without an entry gives 0, so a skipped
  // ingest is logged as "ingest pid 0".
  const auto numbers = core_.withState([](LockedState& s) {
    auto get = [](const auto& map, YorvRole role) -> long long {
      auto it = map.find(role);
      return it == map.end() ? 0 : static_cast<long long>(it->second);
    };
    return std::array<long long, 5>{get(s.childPIDs, YorvRole::postgres), get(s.childPorts, YorvRole::postgres),
                                    get(s.childPIDs, YorvRole::ingest), get(s.childPIDs, YorvRole::web),
                                    get(s.childPorts, YorvRole::web)};
  });
  if (readStatusAhead) readStatusAhead();
  core_.log("runtime ready: pg pid " + std::to_string(numbers[0]) + " port " + std::to_string(numbers[1]) +
            ", ingest pid " + std::to_string(numbers[2]) + ", web pid " + std::to_string(numbers[3]) + " port " +
            std::to_string(numbers[4]));
  if (slots.clearAttachWait) slots.clearAttachWait();
  return {};
}

StartResult RuntimeStart::fail(const std::string& message) {
  auto& slots = core_.slots();
  // With a stop pending, the runtime ends as stopped rather than failed, and no lane gets a
  // failure text.
  if (core_.stopPending()) {
    core_.log("start abandoned: " + message);
    stop_.stopLocked("abandoning a start on shutdown");
    core_.setPhase(YorvPhase::stopped);
    if (slots.clearAttachWait) slots.clearAttachWait();
    return std::unexpected(message);
  }
  core_.log("start failed: " + message);
  // A launcher's own failure lane and a skip explain themselves; a lane still
  // starting is stuck. Any other lane (a database still waiting for its
  // pgvector check) stays as the stop leaves it.
  std::map<YorvRole, YorvLane> explained;
  std::vector<YorvRole> stuck;
  // Gathered before the stop, which changes the lanes. If postgres is ready, ingest is starting
  // and web was not reached, only ingest is stuck.
  core_.withState([&](LockedState& s) {
    for (const auto& spec : Plan::active(s.libraryMode)) {
      auto it = s.lanes.find(spec.role);
      if (it == s.lanes.end()) continue;
      if (it->second.health == YorvHealth::starting) stuck.push_back(spec.role);
      // Both texts are required: a painted lane lacking a reason or a recovery step is not kept,
      // and if it is still starting it gets the general text below.
      if (paintedThisStart_.contains(spec.role) && textPresent(it->second.reason) && textPresent(it->second.recovery))
        explained[spec.role] = it->second;
    }
  });
  stop_.stopLocked("rolling back a failed start");
  core_.withState([&](LockedState& s) {
    for (auto& [role, lane] : explained) {
      YorvLane kept = lane;
      // The process behind the lane has just been stopped, so its pid and port no longer hold.
      kept.pid.reset();
      kept.port.reset();
      s.lanes[role] = kept;
    }
    for (auto role : stuck) {
      // A role can be on both lists when its lane is still starting but was painted with both
      // texts; its own words win.
      if (explained.contains(role)) continue;
      YorvLane lane;
      lane.health = YorvHealth::failed;
      lane.reason = yorv::YorvCopy::didNotStart(role);
      lane.recovery = std::string(yorv::YorvCopy::quitAndReopen) + " " + yorv::YorvRecovery::supportStep();
      lane.detail = message + ". " + Recovery::startFailedDetail(role, core_.logPath(role));
      s.lanes[role] = lane;
    }
  });
  // Set after the lanes, so that whoever reacts to the failed phase finds the reasons in place.
  core_.setPhase(YorvPhase::failed);
  if (slots.clearAttachWait) slots.clearAttachWait();
  return std::unexpected(message);
}

}  // namespace helper
