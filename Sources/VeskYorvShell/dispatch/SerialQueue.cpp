/*
 * One worker thread sleeps on the condition variable until a task or the stop flag arrives, and
 * runs the task with the lock released, so other threads can keep posting meanwhile.
 */
#include "dispatch/SerialQueue.hpp"

#include "log/AppLog.hpp"

#include <exception>

namespace shell {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard g(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void SerialQueue::post(Task task) {
  {
    std::lock_guard g(lock_);
    tasks_.push_back(std::move(task));
  }
  changed_.notify_all();
}

void SerialQueue::drain() {
  std::unique_lock g(lock_);
  changed_.wait(g, [this] { return tasks_.empty() && !running_; });
}

void SerialQueue::run() {
  std::unique_lock g(lock_);
  for (;;) {
    changed_.wait(g, [this] { return stopping_ || !tasks_.empty(); });
    // Empty here means stopping: tasks still queued at destruction run before the thread ends.
    if (tasks_.empty()) return;
    Task next = std::move(tasks_.front());
    tasks_.pop_front();
    running_ = true;
    g.unlock();
    try {
      next();
    } catch (const std::exception& e) {
      AppLog::write("queue " + label_ + ": a task failed: " + e.what());
    } catch (...) {
      AppLog::write("queue " + label_ + ": a task failed");
    }
    // Frees the task's captures while unlocked; a destructor among them that posts to this queue
    // would otherwise deadlock.
    next = nullptr;
    g.lock();
    running_ = false;
    changed_.notify_all();
  }
}

}  // namespace shell
