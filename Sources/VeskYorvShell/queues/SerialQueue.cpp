#include "queues/SerialQueue.hpp"

#include "queues/MainTimer.hpp"

#include "System.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace shell {

struct SerialQueue::State {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Task> tasks;
  bool running = false;
  bool stopping = false;
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
  // The name its failures are told by, made before any task runs; the
  // thread carries the label's last part, as /proc and a debugger show it.
  thread_ = std::thread([state = state_, who = "queue " + label_, label = label_] {
    platform::nameThisThread(label);
    run(state, who);
  });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard g(state_->lock);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

void SerialQueue::post(Task task) {
  {
    std::lock_guard g(state_->lock);
    state_->tasks.push_back(std::move(task));
  }
  state_->changed.notify_all();
}

void SerialQueue::drain() {
  std::unique_lock g(state_->lock);
  state_->changed.wait(g, [this] { return state_->tasks.empty() && !state_->running; });
}

void SerialQueue::run(const std::shared_ptr<State>& state, const std::string& who) {
  std::unique_lock g(state->lock);
  for (;;) {
    state->changed.wait(g, [&] { return state->stopping || !state->tasks.empty(); });
    if (state->tasks.empty()) return;
    Task next = std::move(state->tasks.front());
    state->tasks.pop_front();
    state->running = true;
    g.unlock();
    runCaught(next, who);
    // Dropping the task may drop the queue's last owner: only the shared
    // state is touched from here on.
    next = nullptr;
    g.lock();
    state->running = false;
    state->changed.notify_all();
  }
}

}  // namespace shell
