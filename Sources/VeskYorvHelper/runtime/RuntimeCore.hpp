// The heart of the helper's runtime: the runtime queue, the state lock and
// the state it guards, the queue-only state, the environment, the small
// accessors every family shares, and the named slots through which families
// reach each other. Families are classes built on a RuntimeCore&; only
// service/Assembly.cpp wires them into the slots (see service/README.md).
#pragma once
#include "Dispatch.hpp"
#include "YorvAttachWait.hpp"
#include "YorvLibraryConfig.hpp"
#include "YorvLibraryState.hpp"
#include "YorvMigrationOutcome.hpp"
#include "YorvRoles.hpp"
#include "YorvStamp.hpp"
#include "core/Environment.hpp"
#include "core/YorvError.hpp"
#include "ProcessIdentity.hpp"
#include "runtime/ServicePlan.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace platform {
class FolderWatch;
}

namespace helper {

// The supervisor's regular tick: how often it looks at work that runs (a
// pass or job of its own, a child its watch could not hold) and at a start.
inline constexpr double supervisorInterval = 2;

// The soonest of some waits, in seconds from now; nothing while none was
// given (only a change the waiter is told of can give it work).
struct Soonest {
  std::optional<double> seconds;
  void in(std::optional<double> wait) {
    if (wait && (!seconds || *wait < *seconds)) seconds = *wait;
  }
};

// The waits of stopping and launching that tests shorten.
struct RuntimeTiming {
  double lifelineWait = 5;             // a worker's exit after its lifeline closes
  double immediateShutdownReap = 15;   // postgres after SIGQUIT
  double forcedReap = 0;               // Spawn::stop's grace before SIGKILL
  double poll = 0.05;                  // the step of every polling wait
  double launchAttemptStop = 5;        // a failed launch attempt: SIGTERM, then SIGKILL
  // Per-role stop graces replacing the plan's; empty in the helper.
  std::map<yorv::YorvRole, double> stopGrace;
  double graceFor(const ServiceSpec& spec) const {
    auto it = stopGrace.find(spec.role);
    return it == stopGrace.end() ? spec.stopGrace : it->second;
  }
};

// What the runtime is given by the program (or a test).
struct RuntimeEnvironment {
  std::string appHome;                          // the app home root
  std::string helperBuild = "unknown";          // CFBundleVersion or "unknown"
  std::optional<std::string> helperBundlePath;  // the bundle the helper started from
  std::int32_t pid = 0;                         // the helper's own
  // Seconds on CLOCK_BOOTTIME: every deadline, interval and restart window.
  std::function<double()> uptime;
  // Wall time, Unix seconds: only what is stamped into records.
  std::function<double()> now;
  std::function<void(double seconds)> sleep;
  // Waits at most `seconds` for `fd` to have something to read (a pause that
  // ends early when a child writes); where it is not given, `sleep`.
  std::function<void(int fd, double seconds)> waitReadable;
  std::function<void(const std::string&)> log;
  // The payload root (the bundle's Contents/Resources).
  std::function<std::string()> resources;
  procid::ProcessProbe probe;
  RuntimeTiming timing;
  // A supervised child's end runs the supervisor's tick at once (a watch of
  // its process descriptor); without it, only the regular tick finds it.
  bool tickOnChildExit = true;

  // The system's clocks, sleep, probe and payload root, and the helper log.
  static RuntimeEnvironment system(std::string appHome, std::string helperBuild,
                                   std::optional<std::string> helperBundlePath);
};

// Fields read by other threads; touched only inside RuntimeCore::withState.
struct LockedState {
  yorv::YorvPhase phase = yorv::YorvPhase::idle;
  std::map<yorv::YorvRole, yorv::YorvLane> lanes;
  std::optional<std::string> sessionToken;
  // Why the person's browser port could not be bound at the web process's
  // latest start (another program holds it); the web lane's detail while set.
  std::optional<std::string> browserPortTaken;
  std::optional<yorv::YorvStamp> stamp;
  yorv::YorvLibraryMode libraryMode = yorv::YorvLibraryMode::managed;
  std::string libraryRoot;
  std::optional<yorv::YorvLibraryResolution> libraryResolution;
  yorv::YorvLibraryState libraryState = yorv::YorvLibraryState::uninitialized();
  std::string pgVersionSeen = "unknown";
  std::string pgvectorVersionSeen = "unknown";
  std::optional<double> lastVectorProbe;
  bool vectorLanePainted = false;
  std::optional<std::string> recordedClientPath;
  std::optional<std::string> recordedPayloadRoot;
  bool vectorProbeInFlight = false;
  std::uint64_t postgresGeneration = 0;
  std::string rolePassword;
  std::optional<yorv::YorvAttachWait> attachWait;
  std::optional<double> attachWaitStartedClock;
  std::map<yorv::YorvRole, std::int32_t> childPIDs;
  // The clock tick each of childPIDs started at, read once at its start
  // (0: not read); with the pid, the key the supervisor's watch holds it by.
  std::map<yorv::YorvRole, std::uint64_t> childStartTicks;
  std::map<yorv::YorvRole, std::int64_t> childPorts;
  std::map<yorv::YorvRole, std::vector<double>> restartHistory;  // uptime seconds
  std::optional<yorv::YorvLibraryUpgrade> upgrade;
  std::string startID;
  std::optional<std::pair<std::string, std::string>> upgradeApproval;  // version, checksum
  std::int64_t pendingStops = 0;
  std::uint64_t lifecycle = 0;

  LockedState();
};

// Fields touched only on the runtime queue.
struct QueueState {
  std::set<yorv::YorvRole> supervised;
  std::string pgPassword;
  int listenFD = -1;  // the web listener, held from its bind to the end of the run
  std::int64_t lastWebPort = 0;
  int browserListenFD = -1;  // the browser surface's listener, held like the web listener
  int lifelineWriteFD = -1;
  std::map<yorv::YorvRole, int> workerChannels;
  std::map<yorv::YorvRole, int> workerReadyChannels;
  std::map<yorv::YorvRole, std::string> rotationTrouble;
};

// The lane detail texts of a service that died or did not start.
struct Recovery {
  static std::string diedDetail(yorv::YorvRole role, const std::string& log);
  static std::string startFailedDetail(yorv::YorvRole role, const std::string& log);
  static std::string exhaustedDetail(yorv::YorvRole role, std::int64_t attempts, const std::string& log);
};

using StartResult = std::expected<void, std::string>;
// Launches one role's service within its spec's start deadline; records its
// pid and port through the core. Fails with the sentence a lane shows.
using ServiceLauncher = std::function<YorvResult<>(const ServiceSpec&)>;

// Members other families own. An empty slot does nothing (or answers
// "nothing to say"), so a runtime without that family still starts and stops.
struct RuntimeSlots {
  // The sentence of a hold that forbids starting; clears a stale hold.
  std::function<std::optional<std::string>()> updateHoldRefusal;
  // The checks before the walk: nothing lets the start go on, a result ends it.
  std::function<std::optional<StartResult>(const yorv::YorvLibraryResolution&, bool retryingAttach,
                                          std::uint64_t asked)>
      libraryChecks;
  std::function<YorvResult<>()> prepareLibrarySwitchLocked;
  std::function<YorvResult<>(double deadline)> prepareManagedLibrary;
  std::function<void(yorv::YorvPhase)> syncCLIEnvironment;
  std::function<void(bool recovered, const std::string& note)> endIngestRetryLocked;
  std::function<void()> clearAttachWait;
  std::function<void()> cancelAttachRetry;
  std::function<void()> startIngestIfSkippedLocked;
  std::function<void()> armSupervisor;
  // Steps of the supervisor tick: the approved folders while ingest runs, and
  // the attached database's watch (its last step).
  std::function<void()> superviseSources;
  std::function<void()> watchAttachedDatabase;
  std::function<void()> disarmSupervisor;
  // Of the pids given, whether each one the supervisor watches has ended (one
  // poll, any thread); pids it does not watch are left out, for the probe.
  std::function<std::map<std::int32_t, bool>(const std::vector<std::int32_t>&)> childrenEnded;
  // When each family's steps of the tick next have work, in seconds from now
  // (0: now; nothing: only a request or a change it is told of gives it
  // some). Asked on the runtime queue, after every item, so that the tick
  // sleeps until the soonest of them.
  std::vector<std::function<std::optional<double>()>> tickWaits;
  // Why a spec is not started now (the ingest gate); nothing starts it.
  std::function<std::optional<Skip>(const ServiceSpec&)> skipReason;
  // Processes and files an earlier helper run left behind.
  std::function<void()> reconcileOrphans;
  // The scheduled role: arm its schedules at start, cancel them at stop.
  std::function<void()> armSchedules;
  std::function<void()> cancelSchedules;
  // The supervisor tick's turn of the maintenance jobs and passes, with the
  // phase the tick read.
  std::function<void(yorv::YorvPhase)> superviseJobsLocked;
  // Forgets what was handed to the web process (its token registry).
  std::function<void()> forgetServedRegistry;
};

class RuntimeCore {
 public:
  static constexpr const char* queueLabel = "net.ombrel.vesk.yorv.runtime";

  explicit RuntimeCore(RuntimeEnvironment env);
  ~RuntimeCore();
  RuntimeCore(const RuntimeCore&) = delete;
  RuntimeCore& operator=(const RuntimeCore&) = delete;

  const RuntimeEnvironment& environment() const { return env_; }
  const std::string& appHome() const { return env_.appHome; }
  platform::SerialQueue& queue() { return queue_; }
  RuntimeSlots& slots() { return slots_; }
  std::map<yorv::YorvRole, ServiceLauncher>& launchers() { return launchers_; }
  // The one watch of the app home and its run/ folder; each family that
  // keeps what it read there is a reader of its own files on it.
  platform::FolderWatch& homeWatch() { return *homeWatch_; }

  // Runs `body` under the state lock. Taking the lock again on the thread that
  // holds it ends the process with a message (the mutex is not recursive).
  template <class F>
  auto withState(F&& body) -> std::invoke_result_t<F, LockedState&> {
    enter();
    std::lock_guard g(stateLock_);
    struct Leave {
      RuntimeCore& core;
      ~Leave() { core.stateOwner_.store(std::thread::id()); }
    } leave{*this};
    stateOwner_.store(std::this_thread::get_id());
    return std::forward<F>(body)(state_);
  }
  // The queue-only fields; ends the process when called off the queue.
  QueueState& queueState();

  // ---------------------------------------------------------------- clock, log
  double uptime() const { return env_.uptime(); }
  double now() const { return env_.now(); }
  void sleep(double seconds) const { env_.sleep(seconds); }
  void waitReadable(int fd, double seconds) const {
    if (env_.waitReadable)
      env_.waitReadable(fd, seconds);
    else
      env_.sleep(seconds);
  }
  void log(const std::string& line) const;
  std::string resources() const;
  const procid::ProcessProbe& probe() const { return env_.probe; }
  const RuntimeTiming& timing() const { return env_.timing; }

  // ---------------------------------------------------------------- accessors (each takes the lock)
  yorv::YorvPhase phase();
  // Sets the phase, then publishes the command-line environment for it.
  void setPhase(yorv::YorvPhase phase);
  void setLane(yorv::YorvRole role, const yorv::YorvLane& lane);
  // The lane with its recovery step filled in; a placeholder when absent.
  yorv::YorvLane currentLane(yorv::YorvRole role);
  std::int32_t pid(yorv::YorvRole role);
  // Records a child the runtime has just started (or 0), with the tick it
  // started at; the child is not collected yet, so its number still names it.
  void setPID(yorv::YorvRole role, std::int32_t pid);
  // The tick recorded with the role's pid; 0 when none was read.
  std::uint64_t startTicks(yorv::YorvRole role);
  std::int64_t port(yorv::YorvRole role);
  void setPort(yorv::YorvRole role, std::int64_t port);
  std::optional<std::int64_t> restarts(yorv::YorvRole role);
  // Records a death at `at` (uptime seconds) and answers the deaths within
  // the last 120 s, the new one included.
  std::int64_t recordRestart(yorv::YorvRole role, double at);
  // Records the state in memory and, when it changed, in library.json.
  void setLibraryState(const yorv::YorvLibraryState& state);
  bool stopPending();

  // Stop and hold requests: raise `lifecycle` and `pendingStops` before the
  // work is queued, lower `pendingStops` (never below 0) after it ran.
  void beginStopRequest();
  void endStopRequest();

  // ---------------------------------------------------------------- services (runtime queue)
  std::optional<Skip> skipReason(const ServiceSpec& spec);
  YorvResult<> startService(const ServiceSpec& spec);
  yorv::YorvLane readyLane(yorv::YorvRole role);

  // The environment of a payload or PostgreSQL child: that of the library
  // recorded in library.json (none when it cannot be read or resolved).
  ChildEnvironment childEnvironment() const;

  // <app home>/logs/<role>.log
  std::string logPath(yorv::YorvRole role) const;
  // "<role> cannot start: this build does not carry it yet"
  static std::string notCarried(yorv::YorvRole role);

  // A lane with health unknown and this reason, every other field empty.
  static yorv::YorvLane plainLane(yorv::YorvHealth health, std::optional<std::string> reason);

 private:
  void enter();

  RuntimeEnvironment env_;
  std::mutex stateLock_;
  std::atomic<std::thread::id> stateOwner_{};
  LockedState state_;
  QueueState queueState_;
  RuntimeSlots slots_;
  std::map<yorv::YorvRole, ServiceLauncher> launchers_;
  std::unique_ptr<platform::FolderWatch> homeWatch_;
  // Last member: its thread stops before the state above goes away.
  platform::SerialQueue queue_;
};

}  // namespace helper
