// The main queue's timers on Qt's event loop: one QTimer per armed timer. A
// timer stopped is kept for the next one armed (a few at most): the window's
// poll arms a one-shot timer from the task of the last, every two seconds,
// and a QTimer made and deleted each time would cost the event loop an extra
// wake-up for the deferred delete.
#pragma once
#include "queues/MainTimer.hpp"

#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <map>
#include <vector>

class QObject;

namespace shell::qt {

class QtMainTimers : public TimerBackend {
 public:
  // The timers live in the thread of `context` (the application object) and
  // go with it: a timer cancelled after the application object is gone (a
  // process-wide object released at exit) is simply forgotten.
  explicit QtMainTimers(QObject* context) : context_(context) { spare_.reserve(maxSpare); }
  ~QtMainTimers() override;
  std::uint64_t start(double seconds, bool repeats, Task task) override;
  void stop(std::uint64_t id) override;

 private:
  QObject* context_;
  std::map<std::uint64_t, QPointer<QTimer>> timers_;
  std::vector<QPointer<QTimer>> spare_;
  static constexpr std::size_t maxSpare = 4;
  std::uint64_t next_ = 1;
};

}  // namespace shell::qt
