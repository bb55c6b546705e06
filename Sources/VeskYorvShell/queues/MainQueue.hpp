// The main thread's queue: work that touches the user interface, or that must
// not race with it, is posted here. The Qt layer installs an executor that runs
// tasks on the event loop; tests install a manual one and run it by hand.
#pragma once
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace shell {

using Task = std::function<void()>;

// Something that runs tasks one at a time, in the order they were posted.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(Task task) = 0;
};

// An executor that only queues: `runPending` runs what is queued on the
// calling thread. The main queue uses one until the program installs its own.
class ManualExecutor : public Executor {
 public:
  void post(Task task) override;
  // Runs every queued task, including tasks they post, until none is left.
  // Returns how many ran.
  std::size_t runPending();
  std::size_t pending() const;

 private:
  mutable std::mutex lock_;
  std::deque<Task> tasks_;
};

struct MainQueue {
  // Posts a task; any thread may call. A task that throws is caught and logged.
  static void post(Task task);
  // Replaces the executor; nothing restores a fresh manual one.
  static void install(std::shared_ptr<Executor> executor);
  static std::shared_ptr<Executor> executor();
};

}  // namespace shell
