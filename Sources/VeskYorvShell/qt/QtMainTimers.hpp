// The main queue's timers on Qt's event loop: one QTimer per armed timer.
#pragma once
#include "dispatch/MainTimer.hpp"

#include <cstdint>
#include <map>

class QObject;
class QTimer;

namespace shell::qt {

class QtMainTimers : public TimerBackend {
 public:
  // The timers live in the thread of `context` (the application object).
  explicit QtMainTimers(QObject* context) : context_(context) {}
  ~QtMainTimers() override;
  std::uint64_t start(double seconds, bool repeats, Task task) override;
  void stop(std::uint64_t id) override;

 private:
  QObject* context_;
  std::map<std::uint64_t, QTimer*> timers_;
  std::uint64_t next_ = 1;
};

}  // namespace shell::qt
