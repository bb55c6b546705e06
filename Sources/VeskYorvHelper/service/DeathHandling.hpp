// What happens when the supervisor finds a service dead: a restart of its
// chain within a budget of three deaths in 120 s, then giving up rather than
// looping. Runs on the runtime queue.
#pragma once
#include "library/ManagedLibrary.hpp"
#include "runtime/RuntimeCore.hpp"
#include "runtime/RuntimeStop.hpp"
#include "runtime/ServiceLogs.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <string>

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

}  // namespace helper
