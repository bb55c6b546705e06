// Service roles, their health, one service's lane, and the runtime phase.
#pragma once
#include "YorvCoder.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace yorv {

enum class YorvRole { postgres, ingest, web, derive };
YORV_ENUM(YorvRole, {YorvRole::postgres, "postgres"}, {YorvRole::ingest, "ingest"}, {YorvRole::web, "web"},
          {YorvRole::derive, "derive"})

enum class YorvHealth { starting, ready, failed, unknown };
YORV_ENUM(YorvHealth, {YorvHealth::starting, "starting"}, {YorvHealth::ready, "ready"},
          {YorvHealth::failed, "failed"}, {YorvHealth::unknown, "unknown"})

enum class YorvPhase { idle, starting, ready, stopping, stopped, failed, heldForUpdate };
// The text of heldForUpdate is "held-for-update"; the other phases use their enumerator's name
// unchanged.
YORV_ENUM(YorvPhase, {YorvPhase::idle, "idle"}, {YorvPhase::starting, "starting"}, {YorvPhase::ready, "ready"},
          {YorvPhase::stopping, "stopping"}, {YorvPhase::stopped, "stopped"}, {YorvPhase::failed, "failed"},
          {YorvPhase::heldForUpdate, "held-for-update"})

struct YorvLane {
  // untouched() compares against this exact text, so a lane that carries an older or different
  // wording no longer counts as untouched.
  static constexpr const char* notStartedReason = "not started";

  // With reason absent as well, a default-constructed lane is untouched and not failed.
  YorvHealth health = YorvHealth::unknown;
  std::optional<std::string> reason;
  std::optional<std::int32_t> pid;
  std::optional<std::int64_t> port;
  std::optional<std::string> recovery;
  std::optional<std::int64_t> restarts;
  std::optional<std::string> detail;
  // failedForGood() looks at whether this is present and not at the time it holds, so a failed
  // lane with a date already past still counts as due for another attempt.
  std::optional<YorvDate> nextTry;

  // Given up on: failed with no next attempt planned.
  bool failedForGood() const { return health == YorvHealth::failed && !nextTry; }
  // Nothing has happened to the service yet.
  bool untouched() const {
    // The order matters, as *reason may be read just when it is present. Unknown health with "not
    // started" gives true; unknown with another reason gives false, and so does ready with no
    // reason.
    return health == YorvHealth::unknown && (!reason || *reason == notStartedReason);
  }

  template <class IO>
  void fields(IO& io) {
    io("health", health);
    io("reason", reason);
    io("pid", pid);
    io("port", port);
    io("recovery", recovery);
    io("restarts", restarts);
    io("detail", detail);
    io("nextTry", nextTry);
  }
  bool operator==(const YorvLane&) const = default;
};
YORV_RECORD(yorv::YorvLane)

}  // namespace yorv
