// Timers on the main queue: one-shot or repeating, each owned by a handle
// that cancels it. The Qt layer installs timers on the event loop; tests keep
// the manual ones, which fire by ShellClock::uptime when told to.
#pragma once
#include "queues/MainQueue.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

namespace shell {

// Runs a task of a queue or of a timer; what it throws is caught and logged
// as "<who>: a task failed: <what>" (a fixed line when that cannot be made).
// The failure costs that task: nothing thrown leaves it.
void runCaught(const Task& task, std::string_view who) noexcept;

// What runs the timers. Every member is called on the main queue only.
class TimerBackend {
 public:
  virtual ~TimerBackend() = default;
  // Arms a timer that runs `task` after `seconds` and, when `repeats`, every
  // `seconds` after that until it is stopped. Returns its id.
  virtual std::uint64_t start(double seconds, bool repeats, Task task) = 0;
  // Stops it; an id that already fired (one-shot) or is unknown is ignored.
  virtual void stop(std::uint64_t id) = 0;
};

// Timers that fire only in `fireDue`, by ShellClock::uptime.
class ManualTimers : public TimerBackend {
 public:
  std::uint64_t start(double seconds, bool repeats, Task task) override;
  void stop(std::uint64_t id) override;
  // Runs, earliest first, every timer whose time has come, including those
  // armed or re-armed by the tasks it runs. A repeating timer fires once per
  // call at most. Returns how many ran.
  std::size_t fireDue();
  // How many timers are armed.
  std::size_t armed() const { return timers_.size(); }
  // When the earliest armed timer is due, if any.
  std::optional<double> nextDue() const;

 private:
  struct Armed {
    double due = 0;
    double interval = 0;  // 0: one-shot
    std::shared_ptr<Task> task;
    std::uint64_t firedIn = 0;  // the last fireDue that ran it (repeating)
  };
  std::map<std::uint64_t, Armed> timers_;
  std::uint64_t next_ = 1;
  std::uint64_t round_ = 0;  // fireDue calls so far
};

// A timer that stops when it is cancelled or its handle goes.
class MainTimer {
 public:
  MainTimer() = default;
  ~MainTimer() { cancel(); }
  MainTimer(MainTimer&& other) noexcept;
  MainTimer& operator=(MainTimer&& other) noexcept;
  MainTimer(const MainTimer&) = delete;
  MainTimer& operator=(const MainTimer&) = delete;

  // Runs `task` once, after `seconds`.
  static MainTimer once(double seconds, Task task);
  // Runs `task` every `seconds`, the first time after `seconds`.
  static MainTimer repeating(double seconds, Task task);
  void cancel();

  // Replaces the backend; nothing restores fresh manual timers. Timers armed
  // on the old backend stay there.
  static void install(std::shared_ptr<TimerBackend> backend);
  static std::shared_ptr<TimerBackend> backend();

 private:
  MainTimer(std::weak_ptr<TimerBackend> backend, std::uint64_t id) : backend_(std::move(backend)), id_(id) {}
  std::weak_ptr<TimerBackend> backend_;
  std::uint64_t id_ = 0;
};

}  // namespace shell
