#include "web/ListenerCheck.hpp"

#include <utility>

namespace shell {

std::shared_ptr<ListenerCheck> ListenerCheck::make(Probe probe, std::shared_ptr<Executor> queue) {
  return std::shared_ptr<ListenerCheck>(new ListenerCheck(std::move(probe), std::move(queue)));
}

ListenerCheck::ListenerCheck(Probe probe, std::shared_ptr<Executor> queue)
    : probe_(std::move(probe)), queue_(std::move(queue)) {}

void ListenerCheck::hold(int port) {
  ownPort_.store(port);
  if (std::exchange(told_, port) != port && changed) changed();
}

void ListenerCheck::confirm(const WebProcess& process) {
  if (process.port <= 0) {
    withdraw();
    return;
  }
  if (process_ == process && !withdrawn_) return;
  // Another run of the web process, or the first status after a withdrawal:
  // nothing of the earlier decision stands.
  if (process_ && *process_ != process) withdraw();
  const bool another = !process_;
  process_ = process;
  withdrawn_ = false;
  if (another && watchProcess) watchProcess(process.pid);
  decide(process.port);
}

void ListenerCheck::ended(std::int64_t pid) {
  if (process_ && process_->pid == pid) withdraw();
}

void ListenerCheck::decide(int port, std::function<void(bool own)> then) {
  if (port != port_) {
    port_ = port;
    decided_ = false;
    ++generation_;
    // The waiters of the port left behind are told it is no one's.
    for (auto& waiter : std::exchange(waiting_, {}))
      if (waiter) waiter(false);
    hold(0);
  }
  if (then) {
    if (decided_)
      then(isOwn(port));
    else
      waiting_.push_back(std::move(then));
  }
  if (!decided_ && !withdrawn_ && !asking_) ask();
}

void ListenerCheck::withdraw() {
  if (process_ && watchProcess) watchProcess(0);
  process_.reset();
  withdrawn_ = true;
  decided_ = false;
  ++generation_;
  again_ = false;
  hold(0);
}

void ListenerCheck::recheck() {
  if (port_ > 0 && !withdrawn_) ask();
}

void ListenerCheck::ask() {
  // At most one question is out; however many failures come meanwhile, one
  // more follows it.
  if (asking_) {
    again_ = true;
    return;
  }
  asking_ = true;
  again_ = false;
  queue_->post([weak = weak_from_this(), probe = probe_, port = port_, generation = generation_] {
    auto answer = port > 0 && probe ? probe(port) : std::expected<bool, std::string>(false);
    MainQueue::post([weak, port, generation, answer = std::move(answer)] {
      if (const auto self = weak.lock()) self->answered(port, generation, answer);
    });
  });
}

void ListenerCheck::answered(int port, std::uint64_t generation, const std::expected<bool, std::string>& answer) {
  asking_ = false;
  // An answer asked before the port moved or the decision was withdrawn
  // decides nothing.
  if (port == port_ && generation == generation_) {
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
    hold(own ? port : 0);
    for (auto& waiter : std::exchange(waiting_, {}))
      if (waiter) waiter(own);
  }
  if (withdrawn_) return;
  if (again_ || (!decided_ && port_ > 0)) ask();
}

}  // namespace shell
