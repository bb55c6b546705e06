// Serial queues and timers on them: one thread per queue runs its work items
// one after another, in the order they were queued, together with the
// handlers of the timers armed on it. An idle queue sleeps until its next
// timer is due, on the clock that counts time suspended, and wakes for
// nothing before.
#pragma once
#include "DescriptorWait.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace platform {

class SerialQueue;

// A timer armed on a serial queue. Its handler runs on that queue; once it is
// cancelled (from the queue) the handler never runs again.
class QueueTimer {
 public:
  // Stops the timer; a handler already running finishes.
  void cancel();
  bool cancelled() const;

 private:
  friend class SerialQueue;
  std::function<void()> handler_;
  double due_ = 0;                     // CLOCK_BOOTTIME seconds
  std::optional<double> interval_;     // repeating: seconds between firings
  mutable std::mutex lock_;
  bool cancelled_ = false;
};

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Finishes the item that runs, drops the queued ones and every timer, and
  // joins the thread (from the queue's own thread it detaches instead).
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  // True on the queue's own thread.
  bool isCurrent() const;

  // Queues `work` and returns at once.
  void async(std::function<void()> work);
  // Queues `work` and waits until it has run. Called from the queue itself it
  // would wait for ever: the process ends with a message naming the queue.
  // On a queue that was shut down the work is dropped and this returns.
  void sync(const std::function<void()>& work);
  // The same, handing back what `work` returns; there is nothing to hand
  // back from work a shut-down queue dropped, so that ends the process.
  template <class F>
  auto syncResult(F&& work) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      sync(std::forward<F>(work));
    } else {
      std::optional<R> out;
      sync([&] { out.emplace(work()); });
      if (!out) endDropped();
      return std::move(*out);
    }
  }

  // A one-shot timer: `handler` runs on this queue `after` seconds from now.
  std::shared_ptr<QueueTimer> after(double after, std::function<void()> handler);
  // A repeating timer: first `first` seconds from now, then every `interval`.
  std::shared_ptr<QueueTimer> every(double first, double interval, std::function<void()> handler);

  // Wraps a handler so that the timer holds its owner weakly: once the owner
  // is gone the handler does nothing.
  template <class Owner>
  static std::function<void()> weakly(const std::weak_ptr<Owner>& owner, std::function<void(Owner&)> handler) {
    return [owner, handler = std::move(handler)] {
      if (auto strong = owner.lock()) handler(*strong);
    };
  }

  // Runs `hook` on the queue after each item and each timer's handler (one
  // that throws is caught and said on stderr). Set it before it can matter:
  // it is read on the queue's thread without a lock of its own.
  void afterEach(std::function<void()> hook);

  // Drops the queued items and the timers and lets the thread end once the
  // running item is done; later items are dropped unrun.
  void shutDown();
  // shutDown(), then waits for the running item to end (from the queue's own
  // thread it cannot wait, and lets the thread end by itself).
  void finish();

 private:
  [[noreturn]] void endDropped() const;
  void run();
  std::shared_ptr<QueueTimer> arm(double first, std::optional<double> interval, std::function<void()> handler);

  // Wakes the thread to look at the items and timers again.
  void wakeLocked();
  void runAfterEach();
  // Sleeps, the lock released, until woken or `due` (CLOCK_BOOTTIME seconds; none: no end).
  void sleepUntil(std::unique_lock<std::mutex>& g, std::optional<double> due);

  std::string label_;
  std::mutex lock_;
  std::condition_variable wake_;  // where the kernel gave no descriptors to sleep on
  DescriptorWait sleep_;
  int clock_ = -1;  // a timer descriptor on CLOCK_BOOTTIME, set to the next timer's due time
  std::deque<std::function<void()>> items_;
  std::vector<std::shared_ptr<QueueTimer>> timers_;
  bool ending_ = false;
  std::function<void()> afterEach_;  // changed only on the queue or before work comes
  std::thread thread_;
};

}  // namespace platform
