/*
 * Builds the status snapshot and answers the smaller reads about the web process and the library
 * mode from the state the core guards. A status goes in three steps: a short look at the mode,
 * then the file reads and the sources approval outside the state lock, then one pass under that
 * lock which repaints lanes of ended processes before copying the fields out. Answers read from
 * files stay in files_ under fileLock_ until the home watch reports a change. The code here takes
 * the two locks one after the other, not nested. During a start, the approval can be asked ahead
 * on its own thread and awaited before a first status is built.
 */
#include "runtime/RuntimeStatus.hpp"

#include "System.hpp"
#include "YorvCopy.hpp"
#include "YorvNames.hpp"
#include "core/AppHome.hpp"
#include "core/Environment.hpp"

#include <cstdlib>

namespace helper {

using yorv::YorvHealth;
using yorv::YorvLane;
using yorv::YorvLibraryMode;
using yorv::YorvRole;

namespace {

constexpr const char* existingStateReason = "this app did not create this library";
constexpr const char* existingSourcesReason =
    "this app did not create this library, so it does not decide what it reads";

std::string notRunIn(YorvLibraryMode mode) {
  return "not run in " + std::string(yorv::rawValue(mode)) + "-installation mode";
}

}  // namespace

RuntimeStatus::RuntimeStatus(RuntimeCore& core)
    : core_(core),
      fileReader_(core.homeWatch().addReader({core.appHome() + "/library.json", core.appHome() + "/run/update-hold.json"})) {}

void RuntimeStatus::refreshFileReadsLocked() {
  // One change drops the three kept answers together, so a new hold file also makes the recorded
  // mode and the library home be read again.
  if (core_.homeWatch().changed(fileReader_)) files_ = FileReads{};
}

std::optional<YorvLibraryMode> RuntimeStatus::recordedLibraryModeLocked() {
  // The outer optional says whether the read was done, the inner one what it found. "Nothing
  // recorded" is therefore kept too, and does not open the file again at the next poll.
  if (!files_.recordedMode) files_.recordedMode = AppHome::recordedLibraryMode(core_.appHome());
  return *files_.recordedMode;
}

std::string RuntimeStatus::libraryHomeLocked() {
  if (!files_.libraryHome) files_.libraryHome = helper::libraryHome();
  return *files_.libraryHome;
}

std::optional<yorv::YorvUpdateHold> RuntimeStatus::updateHoldLocked() {
  // Nothing is kept while the slot is empty, so a function filled in later is asked at the next
  // status.
  if (!currentUpdateHold) return std::nullopt;
  if (!files_.updateHold) files_.updateHold = currentUpdateHold();
  return *files_.updateHold;
}

YorvLibraryMode RuntimeStatus::modeForStatus() {
  // Mode and resolution are read under one lock, so they belong to the same moment. The lock is
  // released before fileLock_ is taken and a file may be opened.
  auto [mode, resolved] =
      core_.withState([](LockedState& s) { return std::pair{s.libraryMode, s.libraryResolution.has_value()}; });
  if (resolved) return mode;
  std::lock_guard guard(fileLock_);
  refreshFileReadsLocked();
  return recordedLibraryModeLocked().value_or(YorvLibraryMode::existing);
}

// Runs inside withState, so nothing called from here, the childrenEnded slot included, may take
// the state lock again: that would end the process.
void RuntimeStatus::refreshLiveness(LockedState& s) {
  auto pidOf = [&s](YorvRole role) {
    auto recorded = s.childPIDs.find(role);
    return recorded == s.childPIDs.end() ? 0 : recorded->second;
  };
  // The children the supervisor watches are asked in one poll; the probe
  // answers for the others.
  std::map<std::int32_t, bool> ended;
  if (core_.slots().childrenEnded) {
    std::vector<std::int32_t> pids;
    for (const auto& spec : Plan::active(s.libraryMode))
      if (spec.kind == ServiceKind::longLived && pidOf(spec.role) > 0) pids.push_back(pidOf(spec.role));
    ended = core_.slots().childrenEnded(pids);
  }
  auto running = [&](std::int32_t pid) {
    // The watch's answer wins for a pid it knows, and is turned round: ended true means not
    // running.
    if (auto it = ended.find(pid); it != ended.end()) return !it->second;
    return core_.probe().running(pid);
  };
  for (const auto& spec : Plan::active(s.libraryMode)) {
    if (spec.kind != ServiceKind::longLived) continue;
    auto lane = s.lanes.find(spec.role);
    // Only a ready lane is judged. Once painted failed it no longer matches, so later polls leave
    // it as it is, and a lane still starting is not taken for a dead one.
    if (lane == s.lanes.end() || lane->second.health != YorvHealth::ready) continue;
    const std::int32_t pid = pidOf(spec.role);
    // A ready lane with no recorded pid has 0 here and is painted as gone without asking the
    // probe.
    if (pid > 0 && running(pid)) continue;
    YorvLane dead;
    dead.health = YorvHealth::failed;
    dead.reason = yorv::YorvCopy::restarting(spec.role);
    dead.pid = pid;
    // The old lane's port is carried over before the lane is replaced below.
    dead.port = lane->second.port;
    dead.recovery = yorv::YorvCopy::restartingStep;
    // The count shows deaths already recorded; this read adds none. With two entries in the
    // history the lane says 2, though the end just noticed may not be among them yet.
    if (auto h = s.restartHistory.find(spec.role); h != s.restartHistory.end())
      dead.restarts = static_cast<std::int64_t>(h->second.size());
    dead.detail = std::string(yorv::rawValue(spec.role)) + " pid " + std::to_string(pid) + " is gone. " +
                  Recovery::diedDetail(spec.role, core_.logPath(spec.role));
    lane->second = std::move(dead);
  }
}

void RuntimeStatus::askSourcesApprovalAhead() {
  if (!sourcesApproval) return;
  // An earlier ask is finished first, so two asks started from here do not overlap.
  awaitSourcesApproval();
  std::string home;
  {
    std::lock_guard guard(fileLock_);
    refreshFileReadsLocked();
    home = libraryHomeLocked();
  }
  // The thread gets its own copies of the function and the home, and starts after fileLock_ is
  // released, so a slow approval does not hold up the file reads of a status.
  approvalAhead_ = std::async(std::launch::async, [ask = sourcesApproval, home] { (void)ask(home); });
}

void RuntimeStatus::awaitSourcesApproval() {
  // get() also empties the future, so a second call returns at once. An exception thrown by the
  // approval comes out here, on the waiting thread.
  if (approvalAhead_.valid()) approvalAhead_.get();
}

void RuntimeStatus::readStatusAhead() { (void)status({}); }

yorv::YorvStatus RuntimeStatus::status(std::string_view transport) {
  // What comes from files (the watch asked once for all of them) and the
  // sources approval may read files or run a program, so they happen before
  // the state lock.
  auto [mode, resolved] =
      core_.withState([](LockedState& s) { return std::pair{s.libraryMode, s.libraryResolution.has_value()}; });
  YorvLibraryMode known = mode;
  std::optional<std::string> home;
  std::optional<yorv::YorvUpdateHold> hold;
  {
    std::lock_guard guard(fileLock_);
    refreshFileReadsLocked();
    // While the library is unresolved the recorded mode stands in for the one in memory; with none
    // recorded, the library counts as existing and its sources approval is not asked.
    if (!resolved) known = recordedLibraryModeLocked().value_or(YorvLibraryMode::existing);
    if (known != YorvLibraryMode::existing && sourcesApproval) home = libraryHomeLocked();
    hold = updateHoldLocked();
  }
  std::optional<std::pair<std::string, std::optional<std::string>>> approval;
  if (known == YorvLibraryMode::existing)
    approval = std::pair<std::string, std::optional<std::string>>{"unknown", existingSourcesReason};
  else if (home)
    approval = sourcesApproval(*home);

  const auto& env = core_.environment();
  yorv::YorvStatus out = core_.withState([&](LockedState& s) {
    // Goes first, so that the lanes and the web address below agree: a web process found gone has
    // a failed lane and no address in this same snapshot.
    refreshLiveness(s);
    auto laneOf = [&](YorvRole role) {
      auto it = s.lanes.find(role);
      YorvLane lane = it != s.lanes.end() ? it->second : RuntimeCore::plainLane(YorvHealth::unknown, "no lane");
      return yorv::YorvRecovery::filled(std::move(lane), role, s.libraryMode);
    };
    yorv::YorvStatus st;
    st.helperPID = env.pid;
    st.helperBuild = env.helperBuild;
    st.appHome = env.appHome;
    st.transport = std::string(transport);
    st.phase = s.phase;
    st.libraryMode = s.libraryMode;
    st.libraryRoot = s.libraryRoot;
    st.libraryState = s.libraryMode == YorvLibraryMode::existing ? yorv::YorvLibraryState::unknown(existingStateReason)
                                                                  : s.libraryState;
    for (const auto& spec : Plan::services()) {
      yorv::YorvService service;
      service.role = spec.role;
      // PostgreSQL counts as planned whatever modes its spec lists, so its real lane is shown in
      // each mode.
      service.planned = spec.role == YorvRole::postgres || spec.modes.contains(s.libraryMode);
      if (service.planned) {
        auto it = s.lanes.find(spec.role);
        service.lane = it != s.lanes.end() ? it->second : YorvLane{};
      } else {
        service.lane = RuntimeCore::plainLane(YorvHealth::unknown, notRunIn(s.libraryMode));
      }
      service.lane = yorv::YorvRecovery::filled(std::move(service.lane), spec.role, s.libraryMode);
      st.services.push_back(std::move(service));
    }
    st.postgres = laneOf(YorvRole::postgres);
    st.web = laneOf(YorvRole::web);
    // No address below port 1, as the page is not handed out without one.
    auto webPort = s.childPorts.find(YorvRole::web);
    const std::int64_t port = webPort == s.childPorts.end() ? 0 : webPort->second;
    if (st.web.health == YorvHealth::ready && port >= 1)
      st.webURL = "http://localhost:" + std::to_string(port) + "/";
    st.stamp = s.stamp;
    st.attachWait = s.attachWait;
    st.libraryModeResolved = s.libraryResolution.has_value();
    if (s.libraryMode != YorvLibraryMode::existing) st.libraryUpgrade = s.upgrade;
    st.updateHold = hold;
    st.helperBundlePath = env.helperBundlePath;
    return st;
  });
  // With neither an existing library nor a home to ask about, the approval fields keep their
  // defaults.
  if (approval) {
    out.sourcesApproval = approval->first;
    out.sourcesApprovalReason = approval->second;
  }
  return out;
}

std::optional<std::string> RuntimeStatus::currentSessionToken() {
  return core_.withState([](LockedState& s) -> std::optional<std::string> {
    auto web = s.lanes.find(YorvRole::web);
    // A token set while the web lane is still starting, or left after it failed, is not handed
    // out.
    if (web == s.lanes.end() || web->second.health != YorvHealth::ready) return std::nullopt;
    return s.sessionToken;
  });
}

std::optional<RuntimeStatus::Page> RuntimeStatus::currentPage() {
  // Port, health and token are read under one lock, so the address and the token come from the
  // same moment.
  return core_.withState([](LockedState& s) -> std::optional<Page> {
    auto webPort = s.childPorts.find(YorvRole::web);
    const std::int64_t port = webPort == s.childPorts.end() ? 0 : webPort->second;
    auto web = s.lanes.find(YorvRole::web);
    if (web == s.lanes.end() || web->second.health != YorvHealth::ready || !s.sessionToken || port < 1)
      return std::nullopt;
    return Page{"http://localhost:" + std::to_string(port) + "/", *s.sessionToken};
  });
}

bool RuntimeStatus::webHoldsConfig() {
  return core_.withState([](LockedState& s) {
    auto web = s.lanes.find(YorvRole::web);
    // A starting web process counts as well as a ready one; a failed or absent lane does not.
    return web != s.lanes.end() &&
           (web->second.health == YorvHealth::ready || web->second.health == YorvHealth::starting);
  });
}

std::optional<RuntimeStatus::Endpoints> RuntimeStatus::mcpEndpoints(yorv::YorvMCPClient client) {
  const bool ready = core_.withState([](LockedState& s) {
    auto web = s.lanes.find(YorvRole::web);
    return web != s.lanes.end() && web->second.health == YorvHealth::ready;
  });
  // port() takes the state lock itself, so it is called after the block above has ended. The port
  // may change between the two reads, hence its own check.
  const std::int64_t port = core_.port(YorvRole::web);
  if (!ready || port <= 0) return std::nullopt;
  const std::string root = core_.resources();
  Endpoints e;
  e.port = port;
  e.python = root + "/runtime/bin/python3";
  if (client == yorv::YorvMCPClient::wiki) {
    e.server = root + "/payload/" + yorv::YorvNames::wikiSyncScript;
    const char* home = std::getenv("HOME");
    // HOME counts only as an absolute path: "/home/a" is used, while an unset, empty or relative
    // value such as "work" falls back to the account's home directory.
    e.wikiHome = yorv::YorvNames::wikiHome(home && home[0] == '/' ? std::string(home) : platform::accountHomeDirectory());
  } else {
    e.server = root + "/payload/mcp_server.py";
  }
  return e;
}

}  // namespace helper
