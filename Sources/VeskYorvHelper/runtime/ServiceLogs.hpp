// The services' logs (rotation, the last line that explains a failure) and
// run/roles.json, the published state of the helper's roles.
#pragma once
#include "runtime/RuntimeCore.hpp"
#include "runtime/IngestRetry.hpp"

#include "YorvCoder.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace helper {

class ServiceLogs {
 public:
  // A write is refreshed, and a failed one tried again, after this long.
  static constexpr double rolesRefresh = 30;

  explicit ServiceLogs(RuntimeCore& core) : core_(core) {}

  // The ingest slow-retry record, when that family is present.
  std::function<std::optional<IngestRetryWait>()> ingestRetry;

  // Writes run/roles.json when it changed, when 30 s passed, or at once when forced.
  void publishRolesLocked(bool force);
  // Seconds from now until publishRolesLocked(false) would write: at once
  // once the state it shows changed, else at the refresh or the retry.
  std::optional<double> nextPublishLocked();
  // The roles document at `now` (Unix seconds).
  static yorv::Json rolesDocument(const std::optional<yorv::YorvLane>& lane, const std::optional<IngestRetryWait>& wait,
                                  bool planned, std::int32_t helperPID, double now);

  // Rotates the role's log at 10 MiB; a failure is reported once per text.
  void rotateLog(yorv::YorvRole role);
  // The last non-empty line among the last `limit` bytes of the role's log.
  std::optional<std::string> lastLogLine(yorv::YorvRole role, std::size_t limit);

 private:
  RuntimeCore& core_;
  // The ingest state and the active retry wait the last written file showed.
  struct WrittenFrom {
    std::string state;
    std::optional<IngestRetryWait> wait;
    bool operator==(const WrittenFrom&) const = default;
  };
  // What the document would say now, and what it is made from.
  struct Current {
    std::optional<yorv::YorvLane> lane;
    std::optional<IngestRetryWait> wait;
    bool planned = false;
    WrittenFrom from;
  };
  Current currentFrom();
  std::optional<double> writtenAt_;  // uptime seconds
  std::optional<WrittenFrom> writtenFrom_;
  std::optional<double> failedAt_;
  std::optional<std::string> writeTrouble_;
};

}  // namespace helper
