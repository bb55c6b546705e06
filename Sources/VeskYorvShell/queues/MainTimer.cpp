/*
 * Hands delayed tasks to a replaceable backend and keeps a handle that can stop them. MainTimer's
 * once and repeating start a timer on the current backend and remember that backend weakly, with
 * the timer's id, for cancel to use. Until install supplies another backend, ManualTimers holds
 * the tasks, and they run only when fireDue is called. runCaught turns an exception from a task
 * into a log line.
 */
#include "queues/MainTimer.hpp"

#include "clock/ShellClock.hpp"
#include "log/AppLog.hpp"

#include "FailureLine.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>

namespace shell {

namespace {

std::mutex backendInstalled;

std::shared_ptr<TimerBackend>& currentTimerBackend() {
  static std::shared_ptr<TimerBackend> b = std::make_shared<ManualTimers>();
  return b;
}

}  // namespace

void runCaught(const Task& task, std::string_view who) noexcept {
  // Said when the line of a failure cannot be made (memory may be what ran
  // out): made before any task runs.
  static const std::string taskFailedLine = "a task failed";
  const auto say = [](const std::string& line) { AppLog::write(line); };
  try {
    task();
  } catch (const std::exception& e) {
    platform::sayAsAble(say, [&] { return std::string(who) + ": a task failed: " + e.what(); }, taskFailedLine);
  } catch (...) {
    platform::sayAsAble(say, [&] { return std::string(who) + ": a task failed"; }, taskFailedLine);
  }
}

std::uint64_t ManualTimers::start(double seconds, bool repeats, Task task) {
  const double delay = std::max(0.0, seconds);
  const std::uint64_t id = next_++;
  // A repeat of zero seconds gets an interval of 0.001, because fireDue takes an interval of 0 as
  // a one-shot timer.
  timers_[id] = Armed{ShellClock::uptime() + delay, repeats ? std::max(delay, 0.001) : 0.0,
                      std::make_shared<Task>(std::move(task))};
  return id;
}

void ManualTimers::stop(std::uint64_t id) { timers_.erase(id); }

std::optional<double> ManualTimers::nextDue() const {
  std::optional<double> earliest;
  for (const auto& [id, armed] : timers_)
    if (!earliest || armed.due < *earliest) earliest = armed.due;
  return earliest;
}

std::size_t ManualTimers::fireDue() {
  // Needs no memory between the tasks it runs, as a real timer's slot.
  const double now = ShellClock::uptime();
  // A repeating timer is stamped with this round so it fires at most once per call, even if still
  // overdue: with interval 1, due 5 and now 8, it runs once and is next due at 6.
  const std::uint64_t round = ++round_;
  std::size_t ran = 0;
  // The search starts afresh after each task, since a task may start or stop timers and leave an
  // old iterator dangling.
  for (;;) {
    auto due = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.due > now || it->second.firedIn == round) continue;
      if (due == timers_.end() || it->second.due < due->second.due) due = it;
    }
    if (due == timers_.end()) return ran;
    // This copy keeps the task alive while it runs, though its entry may be erased below or by the
    // task itself.
    std::shared_ptr<Task> task = due->second.task;
    if (due->second.interval > 0) {
      due->second.due += due->second.interval;
      due->second.firedIn = round;
    } else {
      timers_.erase(due);
    }
    runCaught(*task, "main timer");
    ++ran;
  }
}

MainTimer::MainTimer(MainTimer&& other) noexcept : backend_(std::move(other.backend_)), id_(other.id_) {
  // cancel takes id 0 as no timer, so the emptied handle can no longer stop the one it gave away.
  other.id_ = 0;
}

MainTimer& MainTimer::operator=(MainTimer&& other) noexcept {
  if (this != &other) {
    cancel();
    backend_ = std::move(other.backend_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

MainTimer MainTimer::once(double seconds, Task task) {
  auto b = backend();
  const std::uint64_t id = b->start(seconds, false, std::move(task));
  return MainTimer(b, id);
}

MainTimer MainTimer::repeating(double seconds, Task task) {
  auto b = backend();
  const std::uint64_t id = b->start(seconds, true, std::move(task));
  return MainTimer(b, id);
}

void MainTimer::cancel() {
  if (id_ == 0) return;
  if (auto b = backend_.lock()) b->stop(id_);
  id_ = 0;
  backend_.reset();
}

void MainTimer::install(std::shared_ptr<TimerBackend> backend) {
  std::lock_guard g(backendInstalled);
  currentTimerBackend() = backend ? std::move(backend) : std::make_shared<ManualTimers>();
}

std::shared_ptr<TimerBackend> MainTimer::backend() {
  std::lock_guard g(backendInstalled);
  return currentTimerBackend();
}

}  // namespace shell
