// The index check's schedule state, one per runtime: the pid of a running
// check (which refuses every backup job's start) and whether a check is
// wanted ahead of its schedule, both read by request threads under the
// state's own lock; the rest is touched only on the runtime queue.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace helper {

class AmcheckScheduleState {
 public:
  std::int32_t pid() const {
    std::lock_guard g(lock_);
    return pid_;
  }
  void setPID(std::int32_t pid) {
    std::lock_guard g(lock_);
    pid_ = pid;
  }
  bool requested() const {
    std::lock_guard g(lock_);
    return requested_;
  }
  void setRequested(bool requested) {
    std::lock_guard g(lock_);
    requested_ = requested;
  }
  // Whether a check was asked for, clearing the request in the same hold, so
  // a request made meanwhile is never lost between the read and the clear.
  bool takeRequested() {
    std::lock_guard g(lock_);
    return std::exchange(requested_, false);
  }

  double started = -62135596800;  // uptime seconds of the running check's spawn; the distant past
  std::optional<double> armedAt;
  std::optional<double> lastAttemptEnded;
  double lastRetryAfter = 0;
  std::string stdoutPath;
  std::string stderrPath;
  std::optional<double> reportAtStart;

 private:
  mutable std::mutex lock_;
  std::int32_t pid_ = 0;
  bool requested_ = false;
};

}  // namespace helper
