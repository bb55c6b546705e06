// The main queue on Qt's event loop: posted tasks run on the GUI thread.
#pragma once
#include "dispatch/MainQueue.hpp"

class QObject;

namespace shell::qt {

class QtMainQueue : public Executor {
 public:
  // Tasks run in the thread of `context` (the application object).
  explicit QtMainQueue(QObject* context) : context_(context) {}
  void post(Task task) override;

 private:
  QObject* context_;
};

}  // namespace shell::qt
