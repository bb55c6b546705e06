// The ingest worker's launch: its configuration on one pipe (kept open as the
// worker's lifeline), its readiness as the line "ready" on another, and the
// generic launcher of any worker without a port. Also the managed library's
// connection as every worker is given it, and the delivery of a child's
// configuration line shared with the web launch.
#pragma once
#include "runtime/RuntimeCore.hpp"
#include "runtime/ServiceLogs.hpp"
#include "sources/WorkerConfig.hpp"

#include "YorvCoder.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace helper {

// Splits what a worker writes on its ready pipe into lines and says when the
// line "ready" came. Lines end at U+000A to U+000D, U+0085, U+2028 or U+2029
// (CR LF is one end); tabs and Unicode spaces are trimmed from both ends; text
// without a line end is dropped once it passes 4096 bytes.
class ReadyLines {
 public:
  static constexpr std::size_t bufferLimit = 4096;
  static constexpr std::size_t strayShown = 120;  // characters of a stray line in the log

  // Feeds bytes; true once a line "ready" was taken (the rest is dropped).
  // Every other complete line goes to `stray`, cut to 120 characters.
  bool feed(std::string_view bytes, const std::function<void(const std::string&)>& stray);
  const std::string& pending() const { return buffer_; }

 private:
  std::string buffer_;   // decoded text, UTF-8
  std::string partial_;  // an incomplete UTF-8 sequence held over to the next read
  bool lastWasCR_ = false;
};

class WorkerLaunch {
 public:
  WorkerLaunch(RuntimeCore& core, ServiceLogs& logs) : core_(core), logs_(logs) {}

  // The ingest role's launcher.
  YorvResult<> startIngest(double deadline);
  YorvResult<> startPortlessWorker(yorv::YorvRole role, double deadline, const std::string& executable,
                                   const std::vector<std::string>& arguments, const yorv::Json& config);
  WaitOutcome waitForReadyLine(yorv::YorvRole role, int fd, double timeout);

  // The managed library's connection for workers: the recorded role password
  // or role.pw, and the postgres child's port.
  WorkerConnection managedConnection();

  // "ingest sources: claude=<a> codex=<b> claude_desktop=<c> droid=<d> agy=<e>"
  static std::string sourcesLine(const ApprovedSources& sources);

  // Writes all of `bytes` to `fd` (made non-blocking), polling a stop request
  // and the deadline: nothing when delivered; `exited` when the reader is
  // gone (EPIPE or another write error), `abandoned` on a stop request,
  // `timedOut` when the deadline passed first.
  static std::optional<WaitOutcome> deliver(RuntimeCore& core, int fd, std::string_view bytes, double deadline);

 private:
  RuntimeCore& core_;
  ServiceLogs& logs_;
};

}  // namespace helper
