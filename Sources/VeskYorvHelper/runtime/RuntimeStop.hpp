// Stopping the services: graceful first (a worker's lifeline closed, the
// service's own stop signal and grace, PostgreSQL's immediate shutdown),
// forceful last. stop() is the one entry for other threads; the Locked
// members run on the runtime queue and are reused by start, restarts and holds.
#pragma once
#include "runtime/RuntimeCore.hpp"

#include <string>
#include <vector>

namespace helper {

class RuntimeStop {
 public:
  explicit RuntimeStop(RuntimeCore& core) : core_(core) {}

  // Stops every service and waits until that is done. Never on the queue.
  void stop();
  // Every active spec of the current mode, in reverse plan order, and the
  // web's listener, lifeline, served registry and session token.
  void stopLocked(const std::string& note);
  // The given specs, last first; `note` goes into the log lines.
  void stopSpecsLocked(const std::vector<ServiceSpec>& specs, const std::string& note);
  // Waits up to `within` seconds for a recorded child to be reaped.
  bool reapChild(std::int32_t pid, double within);
  // postgres only: SIGQUIT and a further wait; false for every other role.
  bool postmasterImmediateShutdown(const ServiceSpec& spec, std::int32_t pid);

 private:
  void releaseWebLocked();

  RuntimeCore& core_;
};

}  // namespace helper
