/*
 * Runs connection scans one at a time on a queue and reports each result on the main queue. Two
 * timers and application activation lead to request, which either starts a drain or, while one is
 * running, leaves a single pending value behind. drain loops until nothing is pending, so running_
 * stays true from the first request through the last follow-up. lock_ guards the state that the
 * requesting and scanning threads share.
 */
#include "integrations/scan/MCPConnectionScanScheduler.hpp"

#include "clock/ShellClock.hpp"
#include "queues/SerialQueue.hpp"
#include "integrations/MCPRegistrationModel.hpp"

namespace shell {

std::shared_ptr<MCPConnectionScanScheduler> MCPConnectionScanScheduler::make(std::shared_ptr<Executor> queue,
                                                                             Scan scan) {
  if (!scan) {
    auto model = std::make_shared<MCPRegistrationModel>(
        [](const yorv::YorvRequest&) -> std::expected<yorv::YorvResponse, std::string> {
          return std::unexpected(noHelper);
        });
    // The lambda owns the model, so it lives as long as the scan function does. The empty runner
    // makes scanConnections use its own default.
    scan = [model](bool manual) { return model->scanConnections(manual, {}, ShellClock::now()); };
  }
  return std::shared_ptr<MCPConnectionScanScheduler>(new MCPConnectionScanScheduler(std::move(queue), std::move(scan)));
}

std::shared_ptr<MCPConnectionScanScheduler> MCPRegistrationModel::connectionScans() {
  static const auto scheduler =
      MCPConnectionScanScheduler::make(std::make_shared<SerialQueue>(MCPConnectionScanScheduler::queueLabel));
  return scheduler;
}

MCPConnectionScanScheduler::MCPConnectionScanScheduler(std::shared_ptr<Executor> queue, Scan scan)
    : queue_(std::move(queue)), scan_(std::move(scan)) {}

MCPConnectionScanScheduler::~MCPConnectionScanScheduler() {
  if (activation_) LocalNotifications::center().removeObserver(*activation_);
}

void MCPConnectionScanScheduler::statusArrived(bool ready) {
  if (!ready || armed_) return;
  armed_ = true;
  // The timers are members, so a strong capture in their callbacks would keep the scheduler alive
  // through itself.
  std::weak_ptr<MCPConnectionScanScheduler> weak = weak_from_this();
  first_ = MainTimer::once(firstDelay, [weak] {
    if (auto self = weak.lock()) self->request(false);
  });
  timer_ = MainTimer::repeating(interval, [weak] {
    if (auto self = weak.lock()) self->request(false);
  });
  activation_ = LocalNotifications::center().addObserver(applicationDidBecomeActive, [weak] {
    if (auto self = weak.lock()) self->activated();
  });
}

void MCPConnectionScanScheduler::activated() {
  bool due = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Before any scan has ended, activation is always due. After one ends at uptime 1000,
    // activation at 1300 is not due, at 1301 it is.
    due = !lastFinished_ || ShellClock::uptime() - *lastFinished_ > activationGap;
  }
  if (due) request(false);
}

void MCPConnectionScanScheduler::request(bool manual) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (running_) {
      // Manual sticks: a background request after a manual one leaves the value true.
      pending_ = manual || pending_.value_or(false);
      return;
    }
    running_ = true;
  }
  queue_->post([self = shared_from_this(), manual] { self->drain(manual); });
}

void MCPConnectionScanScheduler::drain(bool manual) {
  for (;;) {
    // The scan runs outside the lock.
    auto result = scan_(manual);
    std::optional<bool> next;
    {
      std::lock_guard<std::mutex> hold(lock_);
      lastFinished_ = ShellClock::uptime();
      // Taking the pending value and clearing running_ under one lock means a request is either
      // picked up here or starts a new drain; none falls between.
      next = pending_;
      pending_.reset();
      if (!next) running_ = false;
    }
    MainQueue::post([result, followed = next.has_value()] {
      LocalNotifications::UserInfo info;
      if (followed) info[followedKey] = "yes";
      if (result) {
        LocalNotifications::center().post(didScan, info);
      } else {
        info["reason"] = result.error();
        LocalNotifications::center().post(didFailToPublish, info);
      }
    });
    if (!next) return;
    manual = *next;
  }
}

}  // namespace shell
