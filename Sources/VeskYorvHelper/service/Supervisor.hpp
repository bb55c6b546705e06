// Keeping the services running once the runtime is ready: the supervisor's
// tick every two seconds on the runtime queue, which hands a service it finds
// dead to DeathHandling.
#pragma once
#include "library/VectorProbe.hpp"
#include "service/DeathHandling.hpp"
#include "runtime/RuntimeCore.hpp"
#include "runtime/ServiceLogs.hpp"

#include "Dispatch.hpp"
#include "ChildWatch.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace helper {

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
  std::unique_ptr<platform::ChildWatch> exits_;  // made once, before any request

  // On the queue: the watch follows the supervised children's current pids.
  void watchSupervisedLocked();
  void tickLocked();
};

}  // namespace helper
