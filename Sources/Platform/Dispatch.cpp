#include "Dispatch.hpp"

#include "System.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <unistd.h>

namespace platform {

namespace {

// A timer's wait is cut into slices so that time spent suspended (which the
// condition variable's clock does not count) still brings the timer due, at
// most one slice after the system resumes. A slice as long as the shortest
// repeating timer (the supervisor's two seconds) wakes an idle queue only
// when a timer is due.
constexpr double longestSlice = 2.0;

}  // namespace

void QueueTimer::cancel() {
  std::lock_guard g(lock_);
  cancelled_ = true;
}

bool QueueTimer::cancelled() const {
  std::lock_guard g(lock_);
  return cancelled_;
}

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() { finish(); }

void SerialQueue::finish() {
  shutDown();
  if (!thread_.joinable()) return;
  if (std::this_thread::get_id() == thread_.get_id())
    thread_.detach();
  else
    thread_.join();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialQueue::shutDown() {
  std::lock_guard g(lock_);
  ending_ = true;
  items_.clear();
  timers_.clear();
  wake_.notify_all();
}

void SerialQueue::async(std::function<void()> work) {
  std::lock_guard g(lock_);
  if (ending_) return;
  items_.push_back(std::move(work));
  wake_.notify_all();
}

void SerialQueue::sync(const std::function<void()>& work) {
  if (isCurrent()) {
    std::string text = "a synchronous call onto the serial queue \"" + label_ +
                       "\" was made from that queue itself and would wait for ever \u2014 ending the process\n";
    (void)!::write(2, text.data(), text.size());
    std::abort();
  }
  // The item tells the waiter when it is destroyed: after it ran, or unrun
  // when the queue was shut down first.
  struct Waiter {
    std::mutex lock;
    std::condition_variable wake;
    bool done = false;
  };
  struct Signal {
    explicit Signal(std::shared_ptr<Waiter> w) : waiter(std::move(w)) {}
    Signal(const Signal&) = delete;
    std::shared_ptr<Waiter> waiter;
    ~Signal() {
      std::lock_guard d(waiter->lock);
      waiter->done = true;
      waiter->wake.notify_all();
    }
  };
  auto waiter = std::make_shared<Waiter>();
  std::exception_ptr failure;
  {
    auto signal = std::make_shared<Signal>(waiter);
    std::lock_guard g(lock_);
    if (ending_) return;
    items_.push_back([&work, &failure, signal] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    wake_.notify_all();
  }
  std::unique_lock d(waiter->lock);
  waiter->wake.wait(d, [&] { return waiter->done; });
  if (failure) std::rethrow_exception(failure);
}

void SerialQueue::endDropped() const {
  std::string text = "the serial queue \"" + label_ +
                     "\" was shut down before it ran work whose result was awaited \u2014 ending the process\n";
  (void)!::write(2, text.data(), text.size());
  std::abort();
}

std::shared_ptr<QueueTimer> SerialQueue::after(double after, std::function<void()> handler) {
  return arm(after, std::nullopt, std::move(handler));
}

std::shared_ptr<QueueTimer> SerialQueue::every(double first, double interval, std::function<void()> handler) {
  return arm(first, std::max(interval, 0.001), std::move(handler));
}

std::shared_ptr<QueueTimer> SerialQueue::arm(double first, std::optional<double> interval,
                                             std::function<void()> handler) {
  auto timer = std::make_shared<QueueTimer>();
  timer->handler_ = std::move(handler);
  timer->due_ = uptimeSeconds() + std::max(first, 0.0);
  timer->interval_ = interval;
  std::lock_guard g(lock_);
  if (ending_) {
    timer->cancel();
    return timer;
  }
  timers_.push_back(timer);
  wake_.notify_all();
  return timer;
}

void SerialQueue::run() {
  std::unique_lock g(lock_);
  for (;;) {
    if (ending_) return;
    if (!items_.empty()) {
      auto work = std::move(items_.front());
      items_.pop_front();
      g.unlock();
      try {
        work();
      } catch (const std::exception& e) {
        std::string text = "an item on the serial queue \"" + label_ + "\" threw: " + e.what() + "\n";
        (void)!::write(2, text.data(), text.size());
      } catch (...) {
        std::string text = "an item on the serial queue \"" + label_ + "\" threw\n";
        (void)!::write(2, text.data(), text.size());
      }
      work = nullptr;
      g.lock();
      continue;
    }
    // Timers: drop the cancelled ones, fire the first that is due.
    std::erase_if(timers_, [](const std::shared_ptr<QueueTimer>& t) { return t->cancelled(); });
    if (timers_.empty()) {
      wake_.wait(g);
      continue;
    }
    const double now = uptimeSeconds();
    auto next = std::min_element(timers_.begin(), timers_.end(),
                                 [](const auto& a, const auto& b) { return a->due_ < b->due_; });
    if ((*next)->due_ > now) {
      double wait = std::min((*next)->due_ - now, longestSlice);
      wake_.wait_for(g, std::chrono::duration<double>(wait));
      continue;
    }
    std::shared_ptr<QueueTimer> timer = *next;
    if (timer->interval_)
      timer->due_ = now + *timer->interval_;
    else
      timers_.erase(next);
    g.unlock();
    if (!timer->cancelled()) {
      try {
        timer->handler_();
      } catch (...) {
        std::string text = "a timer on the serial queue \"" + label_ + "\" threw\n";
        (void)!::write(2, text.data(), text.size());
      }
    }
    timer.reset();
    g.lock();
  }
}

}  // namespace platform
