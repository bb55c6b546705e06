// The user-initiated background queue: each task on a thread of its own, so
// a long helper call (an export waits up to an hour) never holds back
// another action. Answers go back through the main queue.
#pragma once
#include "queues/MainQueue.hpp"

#include <memory>

namespace shell {

class GlobalQueue : public Executor {
 public:
  // A task that throws is caught and logged.
  void post(Task task) override;
  static std::shared_ptr<Executor> userInitiated();
};

}  // namespace shell
