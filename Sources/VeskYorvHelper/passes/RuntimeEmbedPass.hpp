// The runtime's embedding family: the scheduled embedding pass's one state
// (`embedState`), one attempt to start the payload's embedding job with its
// configuration and secrets on a pipe, reading its report while it runs,
// acknowledging the ledger heads once they are stored, collecting it or
// stopping it at its deadline, the run controls (run now, pause, resume), the
// region change's embedding side, and what the status report reads of it.
//
// Members named ...Locked run on the runtime queue; so do the others but
// embedScheduleReport (any thread, the state's lock only) and the two that
// hand their body to the queue (embedControl, changeRegion).
#pragma once
#include "passes/EmbedOperations.hpp"
#include "passes/EmbedRecords.hpp"
#include "passes/EmbedSchedule.hpp"
#include "runtime/Runtime.hpp"

#include "YorvEmbed.hpp"
#include "YorvLibraryConfig.hpp"
#include "YorvOp.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace helper {

class RuntimeCore;
struct WorkerConnection;

// The bounded waits of a stop; tests shorten them.
struct EmbedPassTiming {
  double deadline = 1800;     // a job running longer than this is stopped
  double channelGrace = 5;    // after the channel closes, before any signal
  double terminateGrace = 5;  // after SIGTERM (the region stop)
  double killGrace = 2;       // after SIGKILL
};

class RuntimeEmbedPass {
 public:
  static constexpr double retryAfter = 600;
  static constexpr const char* readOnly =
      "This library is read-only. Choose the app's own library from Library to use these controls.";

  // `mode`: the runtime's library mode for status replies; `connection`: the
  // managed library's connection for worker processes.
  RuntimeEmbedPass(RuntimeCore& core, std::function<yorv::YorvLibraryMode()> mode,
                   std::function<WorkerConnection()> connection);
  ~RuntimeEmbedPass();

  EmbedScheduleState embedState;
  EmbedPassTiming timing;
  // Sends a signal to the job's process group, which the job leads; tests
  // watch when it is sent.
  std::function<void(std::int32_t group, int signal)> signalGroup;

  // What the status report shows of the pass; read under the state's lock.
  EmbedScheduleReport embedScheduleReport();

  void startEmbedPassLocked();
  void drainEmbedReport();
  void acknowledgeEmbedHeadsLocked();
  void finishEmbedPassLocked();
  void recordEmbedPass(std::string_view state, int status, std::string_view detail);

  // Run now, pause or resume, on the runtime queue; a note or the failure.
  std::expected<std::optional<std::string>, std::string> embedControl(yorv::YorvOp op);
  // The pass's side of cancelling the schedule when the services stop or the
  // supervisor is disarmed: a running job is stopped (channel closed, then
  // SIGTERM, then SIGKILL to its group), its report drained and its heads
  // recorded; no pass record is written.
  void cancelEmbedPassLocked();
  // Stops a running pass with a "region" line; whether one was running.
  bool stopEmbedPassForRegionLocked(yorv::YorvProviderRegion region);
  // The region change on the runtime queue, with this pass as its embedding side.
  std::expected<yorv::YorvProviderStatus, std::string> changeRegion(yorv::YorvProviderRegion to,
                                                                    const Runtime::RegionSetter& set);

  // <app home>/run/embed-paused: paused, not paused, or the sentence.
  std::expected<bool, std::string> embedPaused();
  // The job's configuration: the worker keys without source folders, the
  // provider key and region, the consent key as hex and the ledger mark.
  static yorv::Json configuration(const WorkerConnection& connection, const std::string& providerKey,
                                  yorv::YorvProviderRegion region, const std::optional<std::string>& consentKey,
                                  const std::optional<EmbedLedgerHead>& mark);

 private:
  std::expected<std::optional<std::string>, std::string> controlLocked(yorv::YorvOp op);
  // The job has ended (or was stopped): descriptors closed, report read, heads kept.
  void settleReportLocked();
  void writeChannel(std::string_view line);
  void closeChannel();
  // Waits for the job, signalling its group as the stop goes on; then ends
  // whatever is left of the group and only then collects the job.
  void reapGroup(std::int32_t pid, bool terminate);
  void appendLog();

  RuntimeCore& core_;
  std::function<yorv::YorvLibraryMode()> mode_;
  std::function<WorkerConnection()> connection_;
};

}  // namespace helper
