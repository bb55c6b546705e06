#include "web/ListenerCheck.hpp"

#include <utility>

namespace shell {

std::shared_ptr<ListenerCheck> ListenerCheck::make(Probe probe, std::shared_ptr<Executor> queue) {
  return std::shared_ptr<ListenerCheck>(new ListenerCheck(std::move(probe), std::move(queue)));
}

ListenerCheck::ListenerCheck(Probe probe, std::shared_ptr<Executor> queue)
    : probe_(std::move(probe)), queue_(std::move(queue)) {}

std::uint64_t ListenerCheck::moveOn(Release release) {
  std::uint64_t now = held_.load();
  std::uint64_t next;
  do {
    const std::uint64_t letGo = release == Release::keep ? now & letGoBit : release == Release::set ? letGoBit : 0;
    next = (((now >> generationShift) + 1) << generationShift) | letGo;
  } while (!held_.compare_exchange_weak(now, next));
  return next >> generationShift;
}

void ListenerCheck::letGo() { moveOn(Release::set); }

void ListenerCheck::hold(std::uint64_t generation, int port) {
  std::uint64_t now = held_.load();
  while ((now >> generationShift) == generation && !(now & letGoBit) &&
         !held_.compare_exchange_weak(now, (generation << generationShift) |
                                               (static_cast<std::uint64_t>(port) & portBits))) {
  }
}

void ListenerCheck::confirm(const WebProcess& process) {
  if (process.port <= 0) {
    withdraw();
    return;
  }
  if (process_ == process && !withdrawn_) return;
  // Only a status after the withdrawal that followed a let-go names a web
  // process anew; one taken in before it names what the helper said before
  // it ended.
  const bool afterWithdrawal = withdrawn_;
  // Another run of the web process, or the first status after a withdrawal:
  // nothing of the earlier decision stands.
  if (process_ && *process_ != process) withdraw();
  const bool another = !process_;
  process_ = process;
  withdrawn_ = false;
  if (afterWithdrawal && lettingGo()) moveOn(Release::clear);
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
    moveOn();
    // The waiters of the port left behind are told it is no one's.
    for (auto& waiter : std::exchange(waiting_, {}))
      if (waiter) waiter(false);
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
  again_ = false;
  moveOn();
}

void ListenerCheck::recheck() {
  if (port_ <= 0 || withdrawn_) return;
  // The port may have changed hands: no one's until the kernel says again.
  decided_ = false;
  moveOn();
  ask();
}

void ListenerCheck::ask() {
  // Nothing is asked between a let-go and the status after its withdrawal.
  if (lettingGo()) return;
  // At most one question is out; however many failures come meanwhile, one
  // more follows it.
  if (asking_) {
    again_ = true;
    return;
  }
  asking_ = true;
  again_ = false;
  queue_->post([weak = weak_from_this(), probe = probe_, port = port_, generation = generation()] {
    auto answer = port > 0 && probe ? probe(port) : std::expected<bool, std::string>(false);
    MainQueue::post([weak, port, generation, answer = std::move(answer)] {
      if (const auto self = weak.lock()) self->answered(port, generation, answer);
    });
  });
}

void ListenerCheck::answered(int port, std::uint64_t generation, const std::expected<bool, std::string>& answer) {
  asking_ = false;
  // Let go since: the withdrawal on its way and the next status decide.
  if (lettingGo()) return;
  // An answer asked before the port moved, the decision was withdrawn or
  // the port was asked about again decides nothing.
  if (port == port_ && generation == this->generation()) {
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
    hold(generation, own ? port : 0);
    for (auto& waiter : std::exchange(waiting_, {}))
      if (waiter) waiter(isOwn(port));
  }
  if (withdrawn_) return;
  if (again_ || (!decided_ && port_ > 0)) ask();
}

}  // namespace shell
