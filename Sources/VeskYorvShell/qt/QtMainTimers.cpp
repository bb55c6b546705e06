#include "qt/QtMainTimers.hpp"

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace shell::qt {

QtMainTimers::~QtMainTimers() {
  for (auto& [id, timer] : timers_) delete timer.data();
  for (auto& timer : spare_) delete timer.data();
}

std::uint64_t QtMainTimers::start(double seconds, bool repeats, Task task) {
  const std::uint64_t id = next_++;
  QTimer* timer = nullptr;
  while (!timer && !spare_.empty()) {
    timer = spare_.back().data();
    spare_.pop_back();
  }
  if (!timer) timer = new QTimer(context_);
  timer->setSingleShot(!repeats);
  timer->setTimerType(Qt::PreciseTimer);
  const double ms = std::isfinite(seconds) ? std::clamp(seconds * 1000.0, 0.0, 2.0e9) : 2.0e9;
  timer->setInterval(static_cast<int>(std::ceil(ms)));
  // Held, not copied at each time-out: a copy could need memory, and the
  // slot must need none outside the task it runs.
  auto held = std::make_shared<const Task>(std::move(task));
  QObject::connect(timer, &QTimer::timeout, timer, [this, id, repeats, held]() noexcept {
    // A one-shot timer is forgotten before its task runs, so the task may arm
    // another one.
    const std::shared_ptr<const Task> run = held;
    if (!repeats) {
      // Forgotten whatever else fails: a timer that cannot be kept for the
      // next one is left to its context.
      try {
        stop(id);
      } catch (...) {
      }
    }
    runCaught(*run, "main timer");
  });
  timers_[id] = timer;
  timer->start();
  return id;
}

void QtMainTimers::stop(std::uint64_t id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  QPointer<QTimer> timer = it->second;
  timers_.erase(it);
  if (!timer) return;
  timer->stop();
  // Disconnecting the task that may be running now is safe: Qt keeps the
  // slot alive until it returns, and a task armed on this timer again from
  // inside it is first called at the next time-out.
  QObject::disconnect(timer, &QTimer::timeout, nullptr, nullptr);
  if (spare_.size() < maxSpare)
    spare_.push_back(timer);
  else
    timer->deleteLater();
}

}  // namespace shell::qt
