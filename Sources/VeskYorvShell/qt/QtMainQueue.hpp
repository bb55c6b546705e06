// The main queue on Qt's event loop: posted tasks run on the GUI thread.
#pragma once
#include "queues/MainQueue.hpp"

#include <memory>

class QObject;

namespace shell::qt {

class QtMainQueue : public Executor {
 public:
  // Tasks run in the thread of `context` (the application object). Once the
  // context is destroyed, tasks posted from any thread are dropped: a worker
  // that finishes while the process exits posts into nothing.
  explicit QtMainQueue(QObject* context);
  void post(Task task) override;

 private:
  struct Context;
  std::shared_ptr<Context> context_;
};

}  // namespace shell::qt
