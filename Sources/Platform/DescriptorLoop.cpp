#include "DescriptorLoop.hpp"

#include "Files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <new>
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
  // Work is taken in from now on, and none before, which would wait for a
  // turn that might never come; unless the loop has ended already.
  std::lock_guard lock(postedMutex_);
  if (posting_ == Posting::notYet) posting_ = Posting::taken;
  return {};
}

void DescriptorLoop::stop() {
  {
    std::lock_guard lock(postedMutex_);
    posting_ = Posting::refused;
  }
  wait_.stop();
  if (thread_.joinable() && !onLoopThread()) thread_.join();
}

void DescriptorLoop::watch(int fd, short events, Handler handler) {
  if (fd < 0) return;
  const auto [it, added] = watched_.try_emplace(fd);
  auto& watch = it->second;
  if (added) {
    try {
      polled_.insert(polled_.end() - DescriptorWait::ownSlots, pollfd{fd, events, 0});
    } catch (...) {
      watched_.erase(it);
      throw;
    }
    watch.slot = polled_.size() - DescriptorWait::ownSlots - 1;
  } else {
    polled_[watch.slot].events = events;
  }
  watch.events = events;
  watch.handler = std::move(handler);
  watch.serial = nextSerial_++;
}

int DescriptorLoop::watch(Descriptor fd, short events, Handler handler) {
  const int number = fd.get();
  if (number < 0) return -1;
  watch(number, events, std::move(handler));
  auto& owned = watched_.at(number).owned;
  // A number the loop owned can be handed out again only if someone closed
  // it under the loop: that one is not closed a second time.
  if (owned.get() == number) (void)owned.release();
  owned = std::move(fd);
  return number;
}

Descriptor DescriptorLoop::unwatch(int fd) {
  const auto it = watched_.find(fd);
  if (it == watched_.end()) return {};
  Descriptor owned = std::move(it->second.owned);
  forget(it);
  return owned;
}

void DescriptorLoop::forget(Watches::iterator it) {
  // The last entry takes the place of the one that goes.
  const std::size_t slot = it->second.slot, last = polled_.size() - DescriptorWait::ownSlots - 1;
  if (slot != last) {
    polled_[slot] = polled_[last];
    watched_.at(polled_[slot].fd).slot = slot;
  }
  polled_.erase(polled_.begin() + static_cast<std::ptrdiff_t>(last));
  watched_.erase(it);
}

void DescriptorLoop::drop(int fd, std::uint64_t since, const std::string& why) {
  // Only the watch that went wrong, or one its own handler set for the same
  // descriptor while it ran; a watch made since by anyone else stands.
  const auto it = watched_.find(fd);
  if (it == watched_.end() || it->second.serial < since) return;
  forget(it);
  if (log_) log_(why);
}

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

bool DescriptorLoop::post(std::function<void()> work) {
  {
    std::lock_guard lock(postedMutex_);
    if (posting_ != Posting::taken) return false;
    try {
      posted_.push_back(std::move(work));
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  wait_.nudge();
  return true;
}

template <class Work>
bool DescriptorLoop::guarded(Work&& work, const char* what) {
  // One piece of work that fails (out of memory, say) loses its own work,
  // never the loop.
  try {
    work();
    return true;
  } catch (const std::exception& e) {
    if (log_) log_(std::string(what) + " failed: " + e.what());
  } catch (...) {
    if (log_) log_(std::string(what) + " failed");
  }
  return false;
}

void DescriptorLoop::runPosted() {
  std::vector<std::function<void()>> now;
  {
    std::lock_guard lock(postedMutex_);
    now.swap(posted_);
  }
  for (auto& work : now) guarded(work, "work posted to a descriptor loop");
}

void DescriptorLoop::runDue() {
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto node = timers_.extract(timers_.begin());
    timerAt_.erase(node.key().second);
    guarded(node.mapped(), "a descriptor loop's timer");
  }
}

void DescriptorLoop::run() {
  while (turn()) {
  }
  // Work taken in before the end still runs, once; none is taken in after.
  std::vector<std::function<void()>> last;
  {
    std::lock_guard lock(postedMutex_);
    posting_ = Posting::refused;
    last.swap(posted_);
  }
  for (auto& work : last) guarded(work, "work posted to a descriptor loop");
}

bool DescriptorLoop::turn() {
  if (wait_.stopped()) return false;
  runPosted();
  runDue();
  int timeoutMs = -1;
  if (!timers_.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first.first - Clock::now());
    timeoutMs = static_cast<int>(
        std::max<std::chrono::milliseconds::rep>(0, std::min<std::chrono::milliseconds::rep>(left.count(), 60'000)));
  }
  const auto woken = wait_.sleepKept(polled_, timeoutMs);
  ++turns_;
  if (woken == DescriptorWait::Woken::stopped) return false;
  if (woken == DescriptorWait::Woken::failed) {
    if (log_) log_("a descriptor loop cannot sleep: " + errnoText(errno));
    return false;
  }
  // Handlers change the set as they run: what this sleep reported is taken
  // aside first.
  ready_.clear();
  const std::size_t watches = polled_.size() - DescriptorWait::ownSlots;
  for (std::size_t i = 0; i < watches; ++i)
    if (polled_[i].revents) ready_.push_back({polled_[i].fd, polled_[i].revents, watched_.at(polled_[i].fd).serial});
  for (const Ready& ready : ready_) {
    // A handler before this one may have let the descriptor go, or
    // another watch may hold its number now.
    const auto it = watched_.find(ready.fd);
    if (it == watched_.end() || it->second.serial != ready.serial) continue;
    if (ready.revents & POLLNVAL) {
      // Someone closed it without unwatching it: the number is no one's,
      // or already another's, so the loop neither closes it nor asks its
      // handler, which would act on whatever holds the number next.
      (void)it->second.owned.release();
      drop(ready.fd, ready.serial,
           "descriptor " + std::to_string(ready.fd) + " was closed while watched; it is no longer watched");
      continue;
    }
    const Handler handler = it->second.handler;
    std::string failure;
    try {
      handler(ready.revents);
      continue;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "an unknown exception";
    }
    // Called again, it would most likely fail again, on every turn.
    drop(ready.fd, ready.serial,
         "a descriptor's handler failed: " + failure + "; descriptor " + std::to_string(ready.fd) +
             " is no longer watched");
  }
  return true;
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
      // What the taker throws (no memory to note the connection, say) is
      // the listener's trouble as much as a descriptor the kernel could not
      // hand over: that connection goes (the taker's copy of it is closed
      // as the throw leaves it) and the listener is left alone a while. The
      // listener itself is never given up for one connection.
      try {
        take_(Descriptor(fd));
      } catch (const std::exception& e) {
        return pause(e.what());
      } catch (...) {
        return pause("an unknown exception");
      }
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
        return pause(errnoText(errno));
    }
  }
}

void Acceptor::pause(const std::string& why) {
  // The connection stays queued and the listener stays ready: asking again
  // at once would only spin. The listener is left alone for a while.
  if (!said_ && log_)
    log_(what_ + ": cannot take a connection: " + why + "; trying again now and then until it can");
  said_ = true;
  pause_ = pause_.count() == 0 ? firstPause : std::min(pause_ * 2, longestPause);
  loop_.unwatch(listening_);
  resume_ = loop_.at(DescriptorLoop::Clock::now() + pause_, [this] {
    resume_ = 0;
    loop_.watch(listening_, POLLIN, [this](short) { ready(); });
  });
}

}  // namespace platform
