// A named queue that runs its tasks one at a time, in order, on a thread of
// its own: helper calls and other blocking work go here, never on the main
// queue.
#pragma once
#include "queues/MainQueue.hpp"

#include <memory>
#include <string>
#include <thread>

namespace shell {

class SerialQueue : public Executor {
 public:
  explicit SerialQueue(std::string label);
  // Runs what is already queued, then stops the thread. The last owner may
  // be one of the queue's own tasks (a callback holding the queue): then
  // the thread finishes the queue on its own instead of waiting for itself.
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
  struct State;
  static void run(const std::shared_ptr<State>& state, const std::string& who);

  std::string label_;
  // Shared with the thread, which may outlive this object by the tasks left.
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace shell
