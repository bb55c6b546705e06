// The one-shot retry timer of the attach wait and of ingest's slow retry: arming
// replaces the timer already there (also when it arms nothing new), a timer is
// armed only for the lifecycle it was asked in, and its handler holds its owner
// weakly and is given that lifecycle back.
#pragma once
#include "runtime/RuntimeCore.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace helper {

class OneShotRetry {
 public:
  // Cancels any armed timer; then, when `lifecycle` still equals `asked`,
  // arms one that runs `fired(asked)` on the runtime queue after `seconds`.
  template <class Owner>
  void arm(RuntimeCore& core, const std::weak_ptr<Owner>& owner, double seconds, std::uint64_t asked,
           void (Owner::*fired)(std::uint64_t)) {
    cancel();
    if (core.withState([](LockedState& s) { return s.lifecycle; }) != asked) return;
    armedDelay_ = seconds;
    armedFor_ = asked;
    timer_ = core.queue().after(seconds, platform::SerialQueue::weakly<Owner>(
                                             owner, [fired, asked](Owner& o) { (o.*fired)(asked); }));
  }
  void cancel() {
    if (timer_) timer_->cancel();
    timer_.reset();
    armedDelay_.reset();
    armedFor_.reset();
  }
  bool armed() const { return timer_ != nullptr; }
  // The delay and lifecycle of the armed timer, for tests that fire it by hand.
  std::optional<double> armedDelay() const { return armedDelay_; }
  std::optional<std::uint64_t> armedFor() const { return armedFor_; }

 private:
  std::shared_ptr<platform::QueueTimer> timer_;
  std::optional<double> armedDelay_;
  std::optional<std::uint64_t> armedFor_;
};

}  // namespace helper
