// Keeping the services running once the runtime is ready: the supervisor's
// tick on the runtime queue, which hands a service it finds dead to
// DeathHandling. The tick sleeps until one of its steps has work: a child's
// end wakes it at once, work that runs is looked at every two seconds, and
// otherwise it waits for the soonest deadline its steps name (the roles
// heartbeat every 30 s at the longest); after every item on the queue (a
// request that moved a schedule, a start) it looks again.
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
  static constexpr double interval = supervisorInterval;
  // The longest the tick sleeps: the roles heartbeat's refresh, which also
  // looks again at what the tick reads from files.
  static constexpr double longestRest = 30;

  Supervisor(RuntimeCore& core, ServiceLogs& logs, VectorProbing& probing, DeathHandling& deaths)
      : core_(core), logs_(logs), probing_(probing), deaths_(deaths) {}

  void armSupervisor();
  void disarmSupervisor();
  bool armed() const { return armed_; }
  // One tick, then the next one planned; public so that tests can drive it
  // on the queue.
  void superviseLocked();
  // Seconds from now until the tick has work: the soonest wait of its steps
  // and of the families' (RuntimeSlots::tickWaits), at most longestRest.
  double nextTickLocked();
  // Uptime seconds (the queue's clock) at which the next tick is armed; none
  // while disarmed.
  std::optional<double> nextTickAt() const;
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
  std::shared_ptr<platform::QueueTimer> timer_;  // the next tick
  double timerAt_ = 0;                           // platform::uptimeSeconds() it fires at
  bool armed_ = false;
  bool planned_ = false;  // the item that ran was a tick, which planned the next itself
  std::unique_ptr<platform::ChildWatch> exits_;  // made once, before any request

  // On the queue: the watch follows the supervised children's current pids.
  void watchSupervisedLocked();
  void tickLocked();
  // Arms the next tick `seconds` from now, in place of the one armed.
  void armTickLocked(double seconds);
  // After a tick: the next one at its soonest wait (a deadline the tick let
  // pass, blocked by something else, on the regular interval). After any
  // other item: sooner, where that item gave a step work before then.
  void planLocked(bool afterTick);
};

}  // namespace helper
