// The small records behind ingest's slow retry and its entry in run/roles.json:
// one retry episode, why the worker keeps failing, the ingest state word and
// the change key that tells the writer whether the roles file changed.
#pragma once
#include "YorvDiskSpace.hpp"
#include "YorvCoder.hpp"
#include "YorvRoles.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace helper {

// Why the worker keeps failing; the raw value is the roles file's "cause".
struct IngestFailureCause {
  enum class Kind { diskFull, crashing };
  Kind kind = Kind::crashing;

  static IngestFailureCause diskFull() { return {Kind::diskFull}; }
  static IngestFailureCause crashing() { return {Kind::crashing}; }
  std::string_view rawValue() const;  // "disk_full", "crashing"

  // The line's words come first: a line that names the full disk wins even
  // when the disk has room now; then fewer than lowBytes free is a full disk.
  static IngestFailureCause classify(const std::optional<std::string>& lastLine,
                                     const std::optional<yorv::YorvDiskSpace::Reading>& disk);
  bool operator==(const IngestFailureCause&) const = default;
};

struct IngestRetryWait {
  double since = 0;  // Unix seconds
  std::int64_t tries = 0;
  double nextTry = 0;
  IngestFailureCause cause = IngestFailureCause::crashing();
  std::optional<double> recoveredAt;  // set once the worker came back

  bool active() const { return !recoveredAt.has_value(); }
  bool operator==(const IngestRetryWait&) const = default;
};

struct RolesFile {
  // "not_run", "retrying", "starting", "running", "restarting" or "waiting".
  static std::string ingestState(const std::optional<yorv::YorvLane>& lane, const std::optional<IngestRetryWait>& wait,
                                 bool planned);
  // The document as compact JSON with sorted keys, without its top-level
  // "written_at"; empty when it cannot be written.
  static std::string changeKey(const yorv::Json& document);
};

}  // namespace helper
