// The hold record around updates, exports, uninstalls and library removal
// (run/update-hold.json): recording it stops the services and holds them; a
// start asks the recorded hold whether it still binds; only a shell of this
// helper's build may end an update hold.
//
// prepareUpdate, releaseUpdateHold and releaseOperationHold run on a request
// thread and hand their work to the runtime queue synchronously: never call
// them from the queue. updateHoldRefusal runs on the queue inside a start.
#pragma once
#include "YorvRequest.hpp"
#include "YorvUpdateHold.hpp"
#include "runtime/RuntimeCore.hpp"
#include "service/RuntimeStart.hpp"
#include "runtime/RuntimeStop.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace helper {

class RuntimeHolds {
 public:
  RuntimeHolds(RuntimeCore& core, RuntimeStart& start, RuntimeStop& stop) : core_(core), start_(start), stop_(stop) {}

  // The side passes and the topics pass still alive after the stop, each as
  // "<name> (pid N)", in the order they are named in the failure; on the
  // queue. Empty when no passes are wired.
  std::function<std::vector<std::string>()> survivingPasses;

  // Records the hold (purpose "update" when absent) before anything changes,
  // stops every service and sets the phase to held-for-update; fails when the
  // hold cannot be recorded or a pass survived the stop.
  std::expected<void, std::string> prepareUpdate(const std::optional<yorv::YorvHoldRequest>& hold);
  // Ends a recorded hold whose purpose is not "update".
  void releaseOperationHold();
  // Ends the hold when the asking shell may, then starts again.
  std::expected<void, std::string> releaseUpdateHold(const std::optional<std::string>& shellBuild);

  // The recorded hold, read from its file.
  std::optional<yorv::YorvUpdateHold> currentUpdateHold() const;
  // The start check: the sentence of a hold that still binds; a hold that is
  // over is cleared (and logged) and answers nothing.
  std::optional<std::string> updateHoldRefusal() const;

  std::expected<void, std::string> writeUpdateHold(yorv::YorvHoldPurpose purpose,
                                                   std::optional<std::int32_t> shellPID) const;
  // Removes the record (errors ignored) and makes the removal durable.
  void clearUpdateHold() const;
  // Whether somebody holds run/shell.lock (the lock is taken for an instant).
  bool shellIsAlive() const;

 private:
  std::string holdPath() const;

  RuntimeCore& core_;
  RuntimeStart& start_;
  RuntimeStop& stop_;
};

}  // namespace helper
