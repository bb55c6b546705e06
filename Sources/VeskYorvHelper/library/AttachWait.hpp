// An existing installation that someone else runs: waiting for its database
// when it does not answer at start (a one-shot retry of the whole start with a
// growing back-off), and watching it once attached (every 10 s off the runtime
// queue; the third miss in a row stops the services and waits again).
#pragma once
#include "library/YorvRefusal.hpp"
#include "runtime/OneShotRetry.hpp"
#include "runtime/RuntimeCore.hpp"
#include "runtime/RuntimeStop.hpp"

#include "Dispatch.hpp"
#include "YorvLibraryConfig.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace helper {

class AttachWait : public std::enable_shared_from_this<AttachWait> {
 public:
  static constexpr const char* watchQueueLabel = "net.ombrel.vesk.yorv.attach-watch";
  static constexpr double watchCadence = 10;
  static constexpr double watchTimeout = 8;
  static constexpr std::int64_t missLimit = 3;
  static constexpr const char* attachedReason = "attached as a client; this app does not run it";

  using Check = std::expected<void, YorvRefusal>;

  AttachWait(RuntimeCore& core, RuntimeStop& stop);

  // The start again on a retry (set by the assembly); its result is dropped.
  std::function<void(bool retryingAttach, std::uint64_t asked)> startLocked;
  // Cancels the supervisor's timer and what it drives (set by the assembly).
  std::function<void()> disarmSupervisor;
  // Asks the database whether it answers; the real check unless a test replaces it.
  std::function<Check(const yorv::YorvPostgresConnection&, double timeout)> reachable;

  // ---------------------------------------------------------------- the wait
  void enterAttachWaitLocked(const YorvRefusal& refusal, const std::optional<yorv::YorvPostgresConnection>& connection,
                             std::uint64_t asked);
  void armAttachRetryLocked(double seconds, std::uint64_t asked);
  void cancelAttachRetry() { retry_.cancel(); }
  void clearAttachWait();
  // The retry timer's handler; public so that tests fire it by hand.
  void attachRetryFired(std::uint64_t asked);
  const OneShotRetry& retry() const { return retry_; }

  // ---------------------------------------------------------------- the watch
  // A start attached: the watch counts afresh and first asks 10 s from now.
  void attachedLocked();
  // From the supervisor tick: starts at most one check when one is due.
  void watchAttachedDatabaseLocked();
  // Seconds from now until the watch asks the attached database again;
  // nothing while it does not watch.
  std::optional<double> nextWatchLocked();
  void applyAttachWatchLocked(const Check& result, const yorv::YorvPostgresConnection& pg, std::uint64_t asked);
  // Sets the lane only while `lifecycle` equals `asked` and no stop is pending.
  bool setLaneIfFresh(yorv::YorvRole role, const yorv::YorvLane& lane, std::uint64_t asked);
  // The answer of a check as it comes back to the runtime queue.
  void watchAnswerLocked(const Check& result, const yorv::YorvPostgresConnection& pg, std::uint64_t asked);

  std::int64_t misses() const { return misses_; }
  double due() const { return due_; }
  bool inFlight() const { return inFlight_; }

  // "user@host:port/database", or "the recorded database" with no connection.
  static std::string address(const std::optional<yorv::YorvPostgresConnection>& connection);

 private:
  void dropped(const yorv::YorvPostgresConnection& pg);
  bool fresh(std::uint64_t asked);

  RuntimeCore& core_;
  RuntimeStop& stop_;
  OneShotRetry retry_;
  // The watch's own fields, touched only on the runtime queue.
  double due_ = std::numeric_limits<double>::infinity();  // uptime seconds
  std::int64_t misses_ = 0;
  bool inFlight_ = false;
  platform::SerialQueue watchQueue_{watchQueueLabel};
};

}  // namespace helper
