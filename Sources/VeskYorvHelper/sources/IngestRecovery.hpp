// The ingest worker after the start: starting it once it was skipped for want
// of approved sources ("ingest.start", a start that finds the runtime ready, a
// slow try), retrying it slowly once its fast restart budget is spent, and
// watching the approved folders while it runs.
#pragma once
#include "runtime/OneShotRetry.hpp"
#include "runtime/RuntimeCore.hpp"
#include "runtime/RuntimeStop.hpp"
#include "runtime/ServiceLogs.hpp"
#include "runtime/IngestRetry.hpp"
#include "sources/SourceHealth.hpp"

#include "YorvDiskSpace.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace helper {

class IngestRecovery : public std::enable_shared_from_this<IngestRecovery> {
 public:
  static constexpr double firstSlowDelay = 60;
  static constexpr double maxSlowDelay = 600;
  // A new exhaustion this soon after a recovery continues the old escalation.
  static constexpr double recoveryGrace = 600;
  static constexpr double sourceProbeInterval = 300;

  IngestRecovery(RuntimeCore& core, RuntimeStop& stop, ServiceLogs& logs);

  // The root probe of the source supervision; tests replace it.
  std::function<SourceHealthVerdict::Value(const yorv::YorvSourcesDocument&)> sourceHealthProbe;
  // Free space of the app home's volume; tests replace it.
  std::function<std::optional<yorv::YorvDiskSpace::Reading>()> diskReading;

  // ---------------------------------------------------------------- starting a skipped worker
  // The "ingest.start" entry: on the runtime queue, only while starting or ready.
  yorv::YorvLane startIngestIfSkipped();
  yorv::YorvLane startIngestIfSkippedLocked();
  void endIngestRetryLocked(bool recovered, const std::string& note);

  // ---------------------------------------------------------------- slow retry
  void enterIngestRetryLocked(const ServiceSpec& spec, const std::string& what, std::int64_t attempt);
  void armIngestRetryLocked(double seconds, std::uint64_t asked);
  // The retry timer's handler; public so that tests fire it by hand.
  void ingestRetryFired(std::uint64_t asked);
  void slowTryIngestLocked(std::uint64_t asked);
  void restoreReadyAfterIngestLocked();
  std::optional<IngestRetryWait> ingestRetry();
  const OneShotRetry& retry() const { return retry_; }

  // min(60 · 2^tries, 600) seconds.
  static double slowDelay(std::int64_t tries);

  // ---------------------------------------------------------------- sources
  void superviseSourcesLocked();
  // Seconds from now until superviseSourcesLocked looks again; nothing
  // while ingest is not supervised.
  std::optional<double> nextSourcesCheckLocked();
  bool sourcesUnreadable() const { return sourcesUnreadable_; }

 private:
  struct Failure {
    double now;
    std::optional<std::string> lastLine;
    IngestFailureCause cause;
  };
  Failure failureNow();
  std::string story(std::int64_t tries, const Failure& f, double nextTry) const;
  yorv::YorvLane retryLane(const Failure& f, double nextTry, std::optional<std::int64_t> restarts,
                           std::string detail) const;
  bool alive(yorv::YorvRole role);

  RuntimeCore& core_;
  RuntimeStop& stop_;
  ServiceLogs& logs_;
  OneShotRetry retry_;
  std::optional<IngestRetryWait> record_;  // guarded by the state lock
  // Runtime queue only.
  double lastSourceProbe_ = -std::numeric_limits<double>::infinity();  // uptime seconds
  bool sourcesUnreadable_ = false;
  int ingestStartedWithRoots_ = 0;
};

}  // namespace helper
