// The hold record around updates, exports, uninstalls and library removal
// (run/update-hold.json): recording it stops the services and holds them; a
// start refuses while an update hold is recorded; only a shell of this
// helper's build may end an update hold.
#pragma once
#include "YorvRequest.hpp"
#include "YorvUpdateHold.hpp"
#include "runtime/RuntimeCore.hpp"
#include "runtime/RuntimeStart.hpp"
#include "runtime/RuntimeStop.hpp"

#include <expected>
#include <optional>
#include <string>

namespace helper {

class RuntimeHolds {
 public:
  RuntimeHolds(RuntimeCore& core, RuntimeStart& start, RuntimeStop& stop) : core_(core), start_(start), stop_(stop) {}

  // Records the hold (purpose "update" when absent), stops every service and
  // sets the phase to held-for-update.
  std::expected<void, std::string> prepareUpdate(const std::optional<yorv::YorvHoldRequest>& hold);
  // Ends a recorded hold whose purpose is not "update".
  void releaseOperationHold();
  // Ends the hold when the asking shell may, then starts again.
  std::expected<void, std::string> releaseUpdateHold(const std::optional<std::string>& shellBuild);

  // The recorded hold, read from its file.
  std::optional<yorv::YorvUpdateHold> currentUpdateHold() const;
  // The sentence of a recorded update hold that forbids starting.
  std::optional<std::string> updateHoldRefusal() const;

 private:
  std::string holdPath() const;

  RuntimeCore& core_;
  RuntimeStart& start_;
  RuntimeStop& stop_;
};

}  // namespace helper
