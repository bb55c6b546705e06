// Keeping the services running once the runtime is ready: the supervisor's
// tick every two seconds on the runtime queue, and what happens when it finds
// a service dead (a restart of its chain within a budget of three deaths in
// 120 s, then giving up rather than looping).
#pragma once
#include "runtime/ManagedLibrary.hpp"
#include "runtime/RuntimeCore.hpp"
#include "runtime/RuntimeStop.hpp"
#include "runtime/ServiceLogs.hpp"
#include "runtime/VectorProbe.hpp"

#include "Dispatch.hpp"
#include "Process.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace helper {

struct RestartPolicy {
  static constexpr std::array<double, 3> backoff{1, 2, 4};
  // A death is restarted while the deaths in the window, this one included, are below this.
  static constexpr std::int64_t budget = 3;
  static constexpr double backoffPoll = 0.05;
};

class DeathHandling {
 public:
  DeathHandling(RuntimeCore& core, RuntimeStop& stop, ServiceLogs& logs, PostStartProof& proof)
      : core_(core), stop_(stop), logs_(logs), proof_(proof) {}

  // Cancels the supervisor's timer and what it drives (set by the assembly).
  std::function<void()> disarmSupervisor;
  // The ingest worker's slow retry, which takes its third death; without it
  // ingest gives up like every other role.
  std::function<void(const ServiceSpec&, const std::string& what, std::int64_t attempt)> enterIngestRetryLocked;

  void handleDeathLocked(const ServiceSpec& spec, std::int32_t pid);
  // A restarted managed PostgreSQL still holds the recorded library.
  YorvResult<> proveAfterStartLocked(const ServiceSpec& spec);

  // "<role> pid <pid> exited", or "<role> is not running" for no pid.
  static std::string what(std::int32_t pid);
  // The restart line: the third death gives up, so two restarts is the most.
  static std::string restartLine(yorv::YorvRole role, std::int32_t pid, std::int64_t n, double delay);

 private:
  void giveUpLocked(const ServiceSpec& spec, std::int32_t pid, std::int64_t n);
  void restartLocked(const ServiceSpec& spec, std::int32_t pid, std::int64_t n);
  void setPhase(yorv::YorvPhase phase);

  RuntimeCore& core_;
  RuntimeStop& stop_;
  ServiceLogs& logs_;
  PostStartProof& proof_;
};

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  static constexpr double interval = 2;

  Supervisor(RuntimeCore& core, ServiceLogs& logs, VectorProbing& probing, DeathHandling& deaths)
      : core_(core), logs_(logs), probing_(probing), deaths_(deaths) {}

  void armSupervisor();
  void disarmSupervisor();
  bool armed() const { return timer_ != nullptr; }
  // One tick; public so that tests can drive it on the queue.
  void superviseLocked();
  void drainReadyChannels();

  // Holds a process descriptor for each supervised child while armed, and
  // runs a tick on the queue as soon as one of them ends (the regular tick
  // stays, and so does the restart delay). The assembly calls it once, where
  // the environment asks for it.
  void watchChildExits();
  // Of `pids`, whether each one watched has ended, from one poll that does
  // not wait; pids not watched are left out.
  std::map<std::int32_t, bool> childrenEnded(const std::vector<std::int32_t>& pids);

 private:
  RuntimeCore& core_;
  ServiceLogs& logs_;
  VectorProbing& probing_;
  DeathHandling& deaths_;
  std::shared_ptr<platform::QueueTimer> timer_;
  std::unique_ptr<platform::ChildExitWatch> exits_;  // made once, before any request

  // On the queue: the watch follows the supervised children's current pids.
  void watchSupervisedLocked();
  void tickLocked();
};

}  // namespace helper
