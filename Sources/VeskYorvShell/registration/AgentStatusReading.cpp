#include "registration/AgentStatusReading.hpp"

#include "queues/MainQueue.hpp"

namespace shell {

std::shared_ptr<AgentStatusReading> AgentStatusReading::make(AgentStatusSource source,
                                                             std::shared_ptr<Executor> worker) {
  return std::shared_ptr<AgentStatusReading>(new AgentStatusReading(std::move(source), std::move(worker)));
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
  return [weak = weak_from_this()] {
    auto self = weak.lock();
    return self ? self->last() : AgentStatus{-1, true};
  };
}

void AgentStatusReading::renew(std::function<void()> done) {
  if (done) waiting_.push_back(std::move(done));
  if (reading_) return;
  reading_ = true;
  worker_->post([self = shared_from_this()] {
    const AgentStatus read = self->source_();
    {
      std::lock_guard g(self->lock_);
      self->last_ = read;
    }
    MainQueue::post([self] {
      self->reading_ = false;
      auto waiting = std::move(self->waiting_);
      self->waiting_.clear();
      for (auto& task : waiting) task();
    });
  });
}

}  // namespace shell
