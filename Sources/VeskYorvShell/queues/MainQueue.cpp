#include "queues/MainQueue.hpp"

#include "queues/MainTimer.hpp"

namespace shell {

namespace {

std::mutex executorInstalled;

// Made once and never destroyed: a worker thread may still post while the
// process exits, after the statics are gone.
std::shared_ptr<Executor>& currentExecutor() {
  static auto* const e = new std::shared_ptr<Executor>(std::make_shared<ManualExecutor>());
  return *e;
}

// Exceptions never leave a task: the queue outlives every caller.
Task guarded(Task task) {
  return [task = std::move(task)] { runCaught(task, "main queue"); };
}

}  // namespace

void ManualExecutor::post(Task task) {
  std::lock_guard g(lock_);
  tasks_.push_back(std::move(task));
}

std::size_t ManualExecutor::runPending() {
  std::size_t ran = 0;
  for (;;) {
    Task next;
    {
      std::lock_guard g(lock_);
      if (tasks_.empty()) return ran;
      next = std::move(tasks_.front());
      tasks_.pop_front();
    }
    next();
    ++ran;
  }
}

std::size_t ManualExecutor::pending() const {
  std::lock_guard g(lock_);
  return tasks_.size();
}

void MainQueue::post(Task task) { executor()->post(guarded(std::move(task))); }

void MainQueue::install(std::shared_ptr<Executor> executor) {
  std::lock_guard g(executorInstalled);
  currentExecutor() = executor ? std::move(executor) : std::make_shared<ManualExecutor>();
}

std::shared_ptr<Executor> MainQueue::executor() {
  std::lock_guard g(executorInstalled);
  return currentExecutor();
}

}  // namespace shell
