// A named queue that runs its tasks one at a time, in order, on a thread of
// its own: helper calls and other blocking work go here, never on the main
// queue.
#pragma once
#include "dispatch/MainQueue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace shell {

class SerialQueue : public Executor {
 public:
  explicit SerialQueue(std::string label);
  // Runs what is already queued, then stops the thread.
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  // Queues a task; any thread may call. A task that throws is caught and
  // logged, and the queue goes on.
  void post(Task task) override;
  // Waits until every task queued before this call has run. Never call it
  // from a task of this queue.
  void drain();

 private:
  void run();

  std::string label_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Task> tasks_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace shell
