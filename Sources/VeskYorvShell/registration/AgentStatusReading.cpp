/*
 * Shares one status reading among many askers: renew queues the callbacks and starts a reading if
 * none is running, keep stores the value under lock_, and finish runs the callbacks. Call renew on
 * the main queue, since reading_ and waiting_ have no lock.
 */
#include "registration/AgentStatusReading.hpp"

#include "queues/MainQueue.hpp"

namespace shell {

std::shared_ptr<AgentStatusReading> AgentStatusReading::make(AgentStatusSource source,
                                                             std::shared_ptr<Executor> worker,
                                                             SettledSource settled) {
  return std::shared_ptr<AgentStatusReading>(
      new AgentStatusReading(std::move(source), std::move(worker), std::move(settled)));
}

AgentStatus AgentStatusReading::last() const {
  std::lock_guard g(lock_);
  return last_.value_or(AgentStatus{-1, true});
}

bool AgentStatusReading::hasReading() const {
  std::lock_guard g(lock_);
  return last_.has_value();
}

AgentStatusSource AgentStatusReading::source() {
  // The weak pointer lets a client hold this source without keeping the reading alive.
  return [weak = weak_from_this()] {
    auto self = weak.lock();
    return self ? self->last() : AgentStatus{-1, true};
  };
}

void AgentStatusReading::renew(std::function<void()> done) {
  if (done) waiting_.push_back(std::move(done));
  if (reading_) return;
  reading_ = true;
  // An answer known without asking is this poll's reading as it stands: the
  // worker's thread is not woken for it, and `done` still comes after.
  if (settled_) {
    if (const auto known = settled_()) {
      keep(*known);
      MainQueue::post([self = shared_from_this()] { self->finish(); });
      return;
    }
  }
  worker_->post([self = shared_from_this()] {
    // source_ runs before keep takes lock_, so a slow manager does not block last().
    self->keep(self->source_());
    MainQueue::post([self] { self->finish(); });
  });
}

void AgentStatusReading::keep(const AgentStatus& read) {
  std::lock_guard g(lock_);
  last_ = read;
}

void AgentStatusReading::finish() {
  // Both are reset before the callbacks run, so a callback may call renew again: it starts a new
  // reading and joins the new list.
  reading_ = false;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& task : waiting) task();
}

}  // namespace shell
