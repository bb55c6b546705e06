// The backup schedule's state: the one running backup, restore or finish job
// and the schedule around it. The runtime owns one for its life. The job's
// pid, kind and skip sentence, and the schedule times the status reads, are
// read by request threads too, so they are kept under the state's own lock.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace helper {

class BackupScheduleState {
  template <class F>
  auto locked(F&& f) const -> decltype(f()) {
    std::lock_guard g(lock_);
    return f();
  }

 public:
  struct Schedule {
    std::optional<double> armedAt;
    std::optional<double> lastAttemptEnded;
    bool lastFailed = false;
  };

  std::int32_t pid() const { return locked([&] { return pid_; }); }
  std::optional<std::string> kind() const { return locked([&] { return kind_; }); }
  std::optional<std::string> skip() const { return locked([&] { return skip_; }); }
  Schedule schedule() const { return locked([&] { return schedule_; }); }

  void setJob(std::int32_t pid, std::optional<std::string> kind) {
    locked([&] {
      pid_ = pid;
      kind_ = std::move(kind);
    });
  }
  void setSkip(std::optional<std::string> skip) { locked([&] { skip_ = std::move(skip); }); }
  // Arms the schedule; the start of the scheduled service calls it.
  void arm(double at) { locked([&] { schedule_.armedAt = at; }); }
  void disarm() { locked([&] { schedule_.armedAt.reset(); }); }
  // The end (or refusal) of a backup or finish attempt.
  void attemptEnded(double at, bool failed) {
    locked([&] {
      schedule_.lastAttemptEnded = at;
      schedule_.lastFailed = failed;
    });
  }

  // The ledger's last backup run failed, ending at `at` when that is known.
  void lastRunFailed(std::optional<double> at) {
    locked([&] {
      schedule_.lastAttemptEnded = at;
      schedule_.lastFailed = true;
    });
  }

  // Queue-only fields.
  double started = -62135596800;  // boot-clock seconds; the distant past
  std::string stdoutPath;
  std::string stderrPath;
  bool adopted = false;
  std::set<std::string> finishTried;

 private:
  mutable std::mutex lock_;
  std::int32_t pid_ = 0;
  std::optional<std::string> kind_;
  std::optional<std::string> skip_;
  Schedule schedule_;
};

}  // namespace helper
