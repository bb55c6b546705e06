// The pull-request state switch of the General tab. The setting lives in
// the helper ("pr-sync.status", "pr-sync.set"); the switch is disabled until
// the first answer and while a request is out. After a failed change the
// note begins "Not changed. " and the state is read again once, a second
// later, however many failures come in that second.
#pragma once
#include "queues/MainQueue.hpp"
#include "queues/MainTimer.hpp"

#include "YorvRequest.hpp"
#include "YorvResponse.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace shell {

class PRSyncToggle : public std::enable_shared_from_this<PRSyncToggle> {
 public:
  using Reply = std::expected<yorv::YorvResponse, std::string>;
  using Send = std::function<Reply(const yorv::YorvRequest&)>;
  static constexpr double timeout = 20;
  static constexpr const char* title =
      "Refresh PR state from GitHub (sends PR links found in your sessions to GitHub via gh)";

  struct Display {
    bool enabled = false;
    bool on = false;
    std::string note;
    bool operator==(const Display&) const = default;
  };

  // `background`: where the helper call waits; `draw` runs on the main queue.
  static std::shared_ptr<PRSyncToggle> make(Send send, std::shared_ptr<Executor> background,
                                            std::function<void(const Display&)> draw);

  // The switch was clicked and is now `on`.
  void switched(bool on);
  // Sends off the main queue; the answer is applied on it.
  void ask(const yorv::YorvRequest& request);
  void apply(const Reply& result, const yorv::YorvRequest& request);
  void refreshAfterFailure();

  static Display display(const Reply& result);
  const std::optional<Display>& shown() const { return shown_; }
  bool retried() const { return retried_; }

 private:
  PRSyncToggle(Send send, std::shared_ptr<Executor> background, std::function<void(const Display&)> draw)
      : send_(std::move(send)), background_(std::move(background)), draw_(std::move(draw)) {}

  Send send_;
  std::shared_ptr<Executor> background_;
  std::function<void(const Display&)> draw_;
  std::optional<Display> shown_;
  bool retried_ = false;
  MainTimer retry_;
};

}  // namespace shell
