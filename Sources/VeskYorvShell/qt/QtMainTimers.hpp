// The main queue's timers on Qt's event loop: one QTimer per armed timer.
#pragma once
#include "dispatch/MainTimer.hpp"

#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <map>

class QObject;

namespace shell::qt {

class QtMainTimers : public TimerBackend {
 public:
  // The timers live in the thread of `context` (the application object) and
  // go with it: a timer cancelled after the application object is gone (a
  // process-wide object released at exit) is simply forgotten.
  explicit QtMainTimers(QObject* context) : context_(context) {}
  ~QtMainTimers() override;
  std::uint64_t start(double seconds, bool repeats, Task task) override;
  void stop(std::uint64_t id) override;

 private:
  QObject* context_;
  std::map<std::uint64_t, QPointer<QTimer>> timers_;
  std::uint64_t next_ = 1;
};

}  // namespace shell::qt
