/*
 * Holds the state that the parts of the service runtime share, and the hooks through which they
 * reach each other. Lanes, pids, ports, restart times and the phase sit in LockedState and are
 * reached through withState. QueueState has no lock and may be touched only on the runtime queue.
 * Breaking either rule ends the process with a message. Slots and launchers are filled from
 * outside and may be empty, so they are tested before use.
 */
#include "runtime/RuntimeCore.hpp"

#include "Crypto.hpp"
#include "Files.hpp"
#include "System.hpp"
#include "YorvCopy.hpp"
#include "core/AppHome.hpp"
#include "core/Clock.hpp"
#include "core/Log.hpp"

#include <chrono>
#include <cmath>
#include <poll.h>
#include <cstdlib>
#include <thread>
#include <tuple>
#include <unistd.h>

using procid::ProcessProbe;

namespace helper {

using yorv::YorvHealth;
using yorv::YorvLane;
using yorv::YorvLibraryMode;
using yorv::YorvPhase;
using yorv::YorvRole;

namespace {

// A restart counts against the budget for this long.
constexpr double restartWindow = 120;

// Writes straight to standard error, past the log hook. abort runs no destructors, so the queue is
// not finished in an orderly way.
[[noreturn]] void endWith(const std::string& text) {
  const std::string line = text + "\n";
  (void)!::write(2, line.data(), line.size());
  std::abort();
}

}  // namespace

RuntimeEnvironment RuntimeEnvironment::system(std::string appHome, std::string helperBuild,
                                              std::optional<std::string> helperBundlePath) {
  RuntimeEnvironment e;
  e.appHome = std::move(appHome);
  e.helperBuild = std::move(helperBuild);
  e.helperBundlePath = std::move(helperBundlePath);
  e.pid = static_cast<std::int32_t>(::getpid());
  e.uptime = [] { return platform::uptimeSeconds(); };
  e.now = [] { return Clock::now(); };
  e.sleep = [](double s) {
    if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
  };
  e.waitReadable = [](int fd, double s) {
    // A negative timeout would make poll wait without limit, so such values return here.
    if (s <= 0) return;
    // The milliseconds are rounded up: 0.0004 s becomes 1 ms, where rounding down would give 0 and
    // no wait at all. The result is dropped, so the caller cannot tell data from a timeout and
    // must look at the descriptor itself.
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(std::ceil(s * 1000)));
  };
  e.log = [](const std::string& line) { Log::write(line); };
  e.resources = [] { return PayloadRoot::url(); };
  e.probe = ProcessProbe::system();
  return e;
}

// Each role gets a lane at once, so a status taken before the first start finds an entry for all
// of them.
LockedState::LockedState() : startID(platform::uuidUpper()) {
  for (auto role : yorv::allCases<YorvRole>()) lanes[role] = RuntimeCore::plainLane(YorvHealth::unknown, YorvLane::notStartedReason);
}

std::string Recovery::diedDetail(YorvRole role, const std::string& log) {
  // The third death within the window gives up, so two restarts is the most.
  return "The " + std::string(yorv::rawValue(role)) + " process exited. The supervisor will restart it up to 2 times; "
         "its log is at " + log + ".";
}

std::string Recovery::startFailedDetail(YorvRole role, const std::string& log) {
  return "The " + std::string(yorv::rawValue(role)) + " process did not start. Its log is at " + log + ".";
}

std::string Recovery::exhaustedDetail(YorvRole role, std::int64_t attempts, const std::string& log) {
  return "The " + std::string(yorv::rawValue(role)) + " process crashed " + std::to_string(attempts) +
         " times in a row, so the app stopped restarting it rather than looping. Its log is at " + log + ".";
}

RuntimeCore::RuntimeCore(RuntimeEnvironment env)
    : env_(std::move(env)),
      homeWatch_(std::make_unique<platform::FolderWatch>(
          std::vector<std::string>{env_.appHome, env_.appHome + "/run"})),
      queue_(queueLabel) {
  // Missing functions are filled in so that later code can call them unchecked. The log and
  // resources hooks are not filled in here and are tested where they are used.
  if (!env_.uptime) env_.uptime = [] { return platform::uptimeSeconds(); };
  if (!env_.now) env_.now = [] { return platform::unixNow(); };
  if (!env_.sleep)
    env_.sleep = [](double s) {
      if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
    };
  // A probe without a running function is replaced whole. One that has it keeps its own functions
  // and gains only a missing startTicks.
  if (!env_.probe.running) env_.probe = ProcessProbe::system();
  if (!env_.probe.startTicks) env_.probe.startTicks = ProcessProbe::system().startTicks;
  // Until a real launcher is put in its place, starting one of these roles returns a failure that
  // says so.
  for (auto role : {YorvRole::ingest, YorvRole::web})
    launchers_[role] = [role](const ServiceSpec&) -> YorvResult<> { return yorvFail(notCarried(role)); };
}

// The queue is finished before any member is destroyed, since its jobs may still use them.
RuntimeCore::~RuntimeCore() { queue_.finish(); }

void RuntimeCore::enter() {
  // Only the holder can find its own id here, and waiting would then be waiting for itself. Ending
  // with a message replaces a silent hang.
  if (stateOwner_.load() == std::this_thread::get_id())
    endWith("the runtime's state lock was asked for again by the thread that holds it \u2014 ending the process");
}

QueueState& RuntimeCore::queueState() {
  // Checked on every access, which is what lets this state do without a lock.
  if (!queue_.isCurrent())
    endWith("the runtime's queue-only state was touched off the queue \"" + queue_.label() + "\" \u2014 ending the process");
  return queueState_;
}

void RuntimeCore::log(const std::string& line) const {
  if (env_.log) env_.log(line);
}

std::string RuntimeCore::resources() const { return env_.resources ? env_.resources() : PayloadRoot::url(); }

YorvPhase RuntimeCore::phase() {
  return withState([](LockedState& s) { return s.phase; });
}

void RuntimeCore::setPhase(YorvPhase phase) {
  withState([&](LockedState& s) { s.phase = phase; });
  // Called after the lock is given back, so the hook may read the locked state; from inside
  // withState that would end the process.
  if (slots_.syncCLIEnvironment) slots_.syncCLIEnvironment(phase);
}

void RuntimeCore::setLane(YorvRole role, const YorvLane& lane) {
  withState([&](LockedState& s) { s.lanes[role] = lane; });
}

YorvLane RuntimeCore::currentLane(YorvRole role) {
  return withState([&](LockedState& s) {
    auto it = s.lanes.find(role);
    YorvLane lane = it != s.lanes.end() ? it->second : plainLane(YorvHealth::unknown, "no lane");
    // Works on a copy: the recovery text goes to the caller and the stored lane stays unchanged.
    return yorv::YorvRecovery::filled(std::move(lane), role, s.libraryMode);
  });
}

std::int32_t RuntimeCore::pid(YorvRole role) {
  return withState([&](LockedState& s) {
    auto it = s.childPIDs.find(role);
    return it == s.childPIDs.end() ? 0 : it->second;
  });
}

void RuntimeCore::setPID(YorvRole role, std::int32_t pid) {
  // One read of /proc for each start, rather than one for each tick of the
  // supervisor's for as long as the child lives.
  std::uint64_t ticks = 0;
  // Read before the lock is taken, so that no other thread waits for the probe. Pid 0 stores 0
  // ticks, which also clears the value of the previous child.
  if (pid >= 1 && env_.probe.startTicks) ticks = env_.probe.startTicks(pid).value_or(0);
  withState([&](LockedState& s) {
    // Both are set under one lock, so a reader that takes them together cannot pair a new pid with
    // old ticks.
    s.childPIDs[role] = pid;
    s.childStartTicks[role] = ticks;
  });
}

std::uint64_t RuntimeCore::startTicks(YorvRole role) {
  return withState([&](LockedState& s) -> std::uint64_t {
    auto it = s.childStartTicks.find(role);
    return it == s.childStartTicks.end() ? 0 : it->second;
  });
}

std::int64_t RuntimeCore::port(YorvRole role) {
  return withState([&](LockedState& s) -> std::int64_t {
    auto it = s.childPorts.find(role);
    return it == s.childPorts.end() ? 0 : it->second;
  });
}

void RuntimeCore::setPort(YorvRole role, std::int64_t port) {
  withState([&](LockedState& s) { s.childPorts[role] = port; });
}

std::optional<std::int64_t> RuntimeCore::restarts(YorvRole role) {
  return withState([&](LockedState& s) -> std::optional<std::int64_t> {
    auto it = s.restartHistory.find(role);
    // No entry means that no restart was ever recorded, which is kept apart from a count. Old
    // times are dropped in recordRestart, not here.
    if (it == s.restartHistory.end()) return std::nullopt;
    return static_cast<std::int64_t>(it->second.size());
  });
}

std::int64_t RuntimeCore::recordRestart(YorvRole role, double at) {
  return withState([&](LockedState& s) {
    auto& list = s.restartHistory[role];
    // With times 0 and 50 and a restart at 130, the first is 130 s old and is dropped, the second
    // is 80 s old and stays, and the new one makes the count 2. An age of exactly 120 s still
    // counts.
    std::erase_if(list, [&](double t) { return at - t > restartWindow; });
    list.push_back(at);
    return static_cast<std::int64_t>(list.size());
  });
}

void RuntimeCore::setLibraryState(const yorv::YorvLibraryState& state) {
  // Comparing and storing share one lock, so two callers cannot both take the same change for new.
  // The file is written after the lock is released, and only for a state that differs.
  const bool same = withState([&](LockedState& s) {
    bool equal = s.libraryState == state;
    s.libraryState = state;
    return equal;
  });
  if (same) return;
  if (auto written = AppHome::writeLibraryState(state, env_.appHome + "/library.json"); !written)
    log("could not record the library state: " + written.error().description());
}

bool RuntimeCore::stopPending() {
  return withState([](LockedState& s) { return s.pendingStops > 0; });
}

void RuntimeCore::beginStopRequest() {
  withState([](LockedState& s) {
    // The lifecycle only goes up, so work that remembered an older number can tell that a stop was
    // asked for since.
    s.lifecycle += 1;
    // A count rather than a flag, because stops can overlap: after two begins and one end it is 1,
    // and stopPending still holds.
    s.pendingStops += 1;
  });
}

void RuntimeCore::endStopRequest() {
  // Held at 0, so an end without a begin cannot push the count below zero.
  withState([](LockedState& s) { s.pendingStops = s.pendingStops > 0 ? s.pendingStops - 1 : 0; });
}

std::optional<Skip> RuntimeCore::skipReason(const ServiceSpec& spec) {
  if (spec.role != YorvRole::ingest || !slots_.skipReason) return std::nullopt;
  return slots_.skipReason(spec);
}

YorvResult<> RuntimeCore::startService(const ServiceSpec& spec) {
  // Scheduled work has no process to launch. It succeeds even when no schedule hook is set.
  if (spec.kind == ServiceKind::scheduled) {
    if (slots_.armSchedules) slots_.armSchedules();
    return {};
  }
  auto it = launchers_.find(spec.role);
  // Calling an empty function would throw, so a missing or empty launcher becomes an ordinary
  // failure.
  if (it == launchers_.end() || !it->second) return yorvFail(notCarried(spec.role));
  return it->second(spec);
}

YorvLane RuntimeCore::readyLane(YorvRole role) {
  // The three values are copied under one lock, so they belong together. The lock must be free
  // again before pid(), port() and restarts() below, as each takes it.
  const auto [mode, vector, browserTaken] = withState([](LockedState& s) {
    return std::tuple{s.libraryMode, s.pgvectorVersionSeen, s.browserPortTaken};
  });
  YorvLane lane;
  // A managed database is reported ready only once a pgvector version has been seen; an empty or
  // unknown version gives unknown health. In another library mode it is ready without that check.
  if (role == YorvRole::postgres && mode == YorvLibraryMode::managed &&
      (vector.empty() || vector == yorv::YorvStamp::unknownVector)) {
    lane.health = YorvHealth::unknown;
    lane.reason = "the database is up, and pgvector has not been checked on it yet";
    lane.recovery = "Nothing is wrong yet and nothing needs doing: the app asks this database whether the pgvector "
                    "extension loads, and it has not answered on this postmaster. The lane goes green as soon as it "
                    "does, and red if it cannot.";
  } else {
    lane.health = YorvHealth::ready;
  }
  lane.pid = pid(role);
  lane.port = port(role);
  lane.restarts = restarts(role);
  // A port the person chose that another program holds is said where the
  // shell shows the web lane, not only in the log.
  if (role == YorvRole::web) lane.detail = browserTaken;
  return lane;
}

ChildEnvironment RuntimeCore::childEnvironment() const {
  // Stays empty when the library record cannot be read or resolved; the environment is then built
  // from the app home alone.
  std::optional<yorv::YorvLibraryResolution> resolution;
  if (auto config = AppHome::library())
    if (auto resolved = yorv::YorvLibrary::resolve(*config)) resolution = *resolved;
  return helper::childEnvironment(resolution, env_.appHome);
}

std::string RuntimeCore::logPath(YorvRole role) const {
  return env_.appHome + "/logs/" + std::string(yorv::rawValue(role)) + ".log";
}

std::string RuntimeCore::notCarried(YorvRole role) {
  return std::string(yorv::rawValue(role)) + " cannot start: this build does not carry it yet";
}

// Has to be static, since LockedState's constructor calls it without a RuntimeCore object.
YorvLane RuntimeCore::plainLane(YorvHealth health, std::optional<std::string> reason) {
  YorvLane lane;
  lane.health = health;
  lane.reason = std::move(reason);
  return lane;
}

}  // namespace helper
