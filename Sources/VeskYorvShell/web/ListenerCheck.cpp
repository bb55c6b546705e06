#include "web/ListenerCheck.hpp"

#include <utility>

namespace shell {

std::shared_ptr<ListenerCheck> ListenerCheck::make(Probe probe, std::shared_ptr<Executor> queue) {
  return std::shared_ptr<ListenerCheck>(new ListenerCheck(std::move(probe), std::move(queue)));
}

ListenerCheck::ListenerCheck(Probe probe, std::shared_ptr<Executor> queue)
    : probe_(std::move(probe)), queue_(std::move(queue)) {}

void ListenerCheck::decide(int port, std::function<void(bool own)> then) {
  if (port != port_) {
    port_ = port;
    decided_ = false;
    // The waiters of the port left behind are told it is no one's.
    for (auto& waiter : std::exchange(waiting_, {}))
      if (waiter) waiter(false);
    if (ownPort_.exchange(0) != 0 && changed) changed();
  }
  if (then) {
    if (decided_)
      then(isOwn(port));
    else
      waiting_.push_back(std::move(then));
  }
  ask();
}

void ListenerCheck::recheck() {
  if (port_ > 0) ask();
}

void ListenerCheck::ask() {
  // At most one question is out; however many statuses and failures come
  // meanwhile, one more follows it.
  if (asking_) {
    again_ = true;
    return;
  }
  asking_ = true;
  again_ = false;
  queue_->post([weak = weak_from_this(), probe = probe_, port = port_] {
    auto answer = port > 0 && probe ? probe(port) : std::expected<bool, std::string>(false);
    MainQueue::post([weak, port, answer = std::move(answer)] {
      if (const auto self = weak.lock()) self->answered(port, answer);
    });
  });
}

void ListenerCheck::answered(int port, const std::expected<bool, std::string>& answer) {
  asking_ = false;
  if (port == port_) {
    // A question the kernel could not answer holds the port no one's.
    const bool own = answer.value_or(false);
    const std::string line =
        !answer ? "cannot tell whose program listens at loopback port " + std::to_string(port) + ": " + answer.error()
        : own   ? std::string()
                : "loopback port " + std::to_string(port) +
                      " counts as someone else's: no program of this user alone listens there";
    if (line != lastLine_) {
      lastLine_ = line;
      if (!line.empty() && log) log(line);
    }
    decided_ = true;
    const int was = ownPort_.exchange(own ? port : 0);
    if (was != ownPort_.load() && changed) changed();
    for (auto& waiter : std::exchange(waiting_, {}))
      if (waiter) waiter(own);
  }
  if (again_) ask();
}

}  // namespace shell
