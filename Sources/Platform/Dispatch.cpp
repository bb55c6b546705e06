#include "Dispatch.hpp"

#include "System.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <exception>
#include <sys/timerfd.h>
#include <unistd.h>

namespace platform {

namespace {

// Where no timer descriptor could be had, a timer's wait on the condition
// variable is cut into slices so that time spent suspended (which its clock
// does not count) still brings the timer due, at most one slice after the
// system resumes.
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

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), clock_(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK)) {
  thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
  finish();
  if (clock_ >= 0) ::close(clock_);
}

void SerialQueue::afterEach(std::function<void()> hook) {
  if (isCurrent()) {
    afterEach_ = std::move(hook);
    return;
  }
  sync([&] { afterEach_ = std::move(hook); });
}

void SerialQueue::runAfterEach() {
  if (!afterEach_) return;
  try {
    afterEach_();
  } catch (...) {
    std::string text = "the step after each item on the serial queue \"" + label_ + "\" threw\n";
    (void)!::write(2, text.data(), text.size());
  }
}

void SerialQueue::wakeLocked() {
  wake_.notify_all();
  // The queue's own thread looks at its items and timers again before it
  // sleeps: a nudge from it would only wake it once more for nothing.
  if (!isCurrent()) sleep_.nudge();
}

void SerialQueue::sleepUntil(std::unique_lock<std::mutex>& g, std::optional<double> due) {
  if (clock_ < 0 || !sleep_.usable()) {
    if (!due)
      wake_.wait(g);
    else
      wake_.wait_for(g, std::chrono::duration<double>(std::min(*due - uptimeSeconds(), longestSlice)));
    return;
  }
  // The kernel keeps the due time on the clock that counts time suspended,
  // so the thread sleeps through until then (or a nudge) in one wait.
  itimerspec at{};
  if (due) {
    const double whole = std::floor(std::max(*due, 0.0));
    at.it_value.tv_sec = static_cast<time_t>(whole);
    at.it_value.tv_nsec = static_cast<long>((std::max(*due, 0.0) - whole) * 1e9);
    if (at.it_value.tv_sec == 0 && at.it_value.tv_nsec == 0) at.it_value.tv_nsec = 1;  // zero would disarm it
  }
  (void)::timerfd_settime(clock_, TFD_TIMER_ABSTIME, &at, nullptr);
  g.unlock();
  pollfd clock{clock_, POLLIN, 0};
  const auto woken = sleep_.sleep({&clock, 1});
  if (clock.revents & POLLIN) {
    std::uint64_t expirations;
    (void)!::read(clock_, &expirations, sizeof expirations);
  }
  g.lock();
  // A sleep the kernel refused must not become a spin: the condition
  // variable's slice stands in for it.
  if (woken == DescriptorWait::Woken::failed && !ending_)
    wake_.wait_for(g, std::chrono::duration<double>(longestSlice));
}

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
  wakeLocked();
}

void SerialQueue::async(std::function<void()> work) {
  std::lock_guard g(lock_);
  if (ending_) return;
  items_.push_back(std::move(work));
  wakeLocked();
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
    wakeLocked();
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
  wakeLocked();
  return timer;
}

void SerialQueue::run() {
  nameThisThread(label_);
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
      runAfterEach();
      g.lock();
      continue;
    }
    // Timers: drop the cancelled ones, fire the first that is due.
    std::erase_if(timers_, [](const std::shared_ptr<QueueTimer>& t) { return t->cancelled(); });
    if (timers_.empty()) {
      sleepUntil(g, std::nullopt);
      continue;
    }
    const double now = uptimeSeconds();
    auto next = std::min_element(timers_.begin(), timers_.end(),
                                 [](const auto& a, const auto& b) { return a->due_ < b->due_; });
    if ((*next)->due_ > now) {
      sleepUntil(g, (*next)->due_);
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
    runAfterEach();
    g.lock();
  }
}

}  // namespace platform
