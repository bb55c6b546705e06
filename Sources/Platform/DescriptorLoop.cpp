#include "DescriptorLoop.hpp"

#include "Files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <system_error>
#include <utility>

namespace platform {

DescriptorLoop::~DescriptorLoop() { stop(); }

std::expected<void, std::string> DescriptorLoop::start(Log log) {
  if (!wait_.usable()) return std::unexpected("no descriptor to wake the loop by: " + errnoText(errno));
  if (thread_.joinable()) return {};
  log_ = std::move(log);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    // A process at its task limit: the caller says what goes unserved.
    return std::unexpected(std::string("no thread for it: ") + e.what());
  }
  return {};
}

void DescriptorLoop::stop() {
  wait_.stop();
  if (thread_.joinable() && !onLoopThread()) thread_.join();
}

void DescriptorLoop::watch(int fd, short events, Handler handler) {
  if (fd < 0) return;
  watched_[fd] = Watch{events, std::move(handler), nextSerial_++};
}

void DescriptorLoop::unwatch(int fd) { watched_.erase(fd); }

DescriptorLoop::Timer DescriptorLoop::at(Clock::time_point when, std::function<void()> work) {
  const Timer timer = nextTimer_++;
  timers_.emplace(std::pair{when, timer}, std::move(work));
  timerAt_.emplace(timer, when);
  return timer;
}

void DescriptorLoop::cancel(Timer timer) {
  const auto it = timerAt_.find(timer);
  if (it == timerAt_.end()) return;
  timers_.erase({it->second, timer});
  timerAt_.erase(it);
}

void DescriptorLoop::post(std::function<void()> work) {
  {
    std::lock_guard lock(postedMutex_);
    posted_.push_back(std::move(work));
  }
  wait_.nudge();
}

template <class Work>
void DescriptorLoop::guarded(Work&& work) {
  // One handler out of memory loses its own work, never the loop.
  try {
    work();
  } catch (const std::exception& e) {
    if (log_) log_(std::string("a descriptor's handler failed: ") + e.what());
  }
}

void DescriptorLoop::runPosted() {
  std::vector<std::function<void()>> now;
  {
    std::lock_guard lock(postedMutex_);
    now.swap(posted_);
  }
  for (auto& work : now) guarded(work);
}

void DescriptorLoop::runDue() {
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto node = timers_.extract(timers_.begin());
    timerAt_.erase(node.key().second);
    guarded(node.mapped());
  }
}

void DescriptorLoop::run() {
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> serials;
  while (!wait_.stopped()) {
    runPosted();
    runDue();
    fds.clear();
    serials.clear();
    for (const auto& [fd, watch] : watched_) {
      fds.push_back({fd, watch.events, 0});
      serials.push_back(watch.serial);
    }
    int timeoutMs = -1;
    if (!timers_.empty()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first.first - Clock::now());
      timeoutMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, std::min<std::chrono::milliseconds::rep>(
                                                                                   left.count(), 60'000)));
    }
    const auto woken = wait_.sleep(fds, timeoutMs);
    ++turns_;
    if (woken == DescriptorWait::Woken::stopped) return;
    if (woken == DescriptorWait::Woken::failed) {
      if (log_) log_("a descriptor loop cannot sleep: " + errnoText(errno));
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      // A handler before this one may have let the descriptor go, or
      // another watch may hold its number now.
      const auto it = watched_.find(fds[i].fd);
      if (it == watched_.end() || it->second.serial != serials[i]) continue;
      const Handler handler = it->second.handler;
      guarded([&] { handler(fds[i].revents); });
    }
  }
}

// --- Acceptor ---------------------------------------------------------------

Acceptor::Acceptor(DescriptorLoop& loop, int listening, int flags, Take take, Log log, std::string what)
    : loop_(loop), listening_(listening), flags_(flags), take_(std::move(take)), log_(std::move(log)),
      what_(std::move(what)) {
  // A connection reset between the poll and the accept must not hold the
  // loop in accept.
  if (const int now = ::fcntl(listening_, F_GETFL); now >= 0) ::fcntl(listening_, F_SETFL, now | O_NONBLOCK);
  loop_.watch(listening_, POLLIN, [this](short) { ready(); });
}

Acceptor::~Acceptor() {
  loop_.unwatch(listening_);
  if (resume_) loop_.cancel(resume_);
}

void Acceptor::ready() {
  // A few at a time: the loop serves every other ready descriptor between
  // two turns of this one, so a flood of connections (each of which its
  // taker may have to judge) delays the connections already taken by no
  // more than a few; the rest wait in the queue for the next turn.
  for (int taken = 0; taken < perTurn; ++taken) {
    const int fd = ::accept4(listening_, nullptr, nullptr, flags_);
    if (fd >= 0) {
      if (said_ && log_) log_(what_ + ": taking connections again");
      said_ = false;
      pause_ = std::chrono::milliseconds{0};
      take_(Descriptor(fd));
      continue;
    }
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN:
        return;
      // The connection's own trouble, which accept hands over in its place:
      // that one is gone, the next may be taken.
      case ECONNABORTED:
      case EPROTO:
      case EPERM:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH:
        continue;
      default:
        return pause(errno);
    }
  }
}

void Acceptor::pause(int error) {
  // The connection stays queued and the listener stays ready: asking again
  // at once would only spin. The listener is left alone for a while.
  if (!said_ && log_)
    log_(what_ + ": cannot take a connection: " + errnoText(error) + "; trying again now and then until it can");
  said_ = true;
  pause_ = pause_.count() == 0 ? firstPause : std::min(pause_ * 2, longestPause);
  loop_.unwatch(listening_);
  resume_ = loop_.at(DescriptorLoop::Clock::now() + pause_, [this] {
    resume_ = 0;
    loop_.watch(listening_, POLLIN, [this](short) { ready(); });
  });
}

}  // namespace platform
