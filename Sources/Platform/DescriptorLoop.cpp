#include "DescriptorLoop.hpp"

#include "System.hpp"

#include "FailureLine.hpp"
#include "Files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/socket.h>
#include <system_error>
#include <utility>

namespace platform {

namespace {

// The lines said when a failure's own line cannot be made: made before
// any loop runs, so saying them needs no memory.
const std::string handlerFailedLine = "a descriptor's handler failed; its descriptor is no longer watched";
const std::string closedUnderItLine = "a descriptor was closed while watched; it is no longer watched";
const std::string postedFailedLine = "work posted to a descriptor loop failed";
const std::string timerFailedLine = "a descriptor loop's timer failed";
const std::string cannotSleepLine = "a descriptor loop cannot sleep";
const std::string turnFailedLine = "a turn of a descriptor loop failed";

// A watch at rest keeps its entry in the poll set with a negative number,
// which poll passes over (and reports nothing for).
int numberOf(const pollfd& entry) { return entry.fd < 0 ? -1 - entry.fd : entry.fd; }

}  // namespace

DescriptorLoop::~DescriptorLoop() { stop(); }

std::expected<void, std::string> DescriptorLoop::start(Log log, Ended ended) {
  if (!wait_.usable()) return std::unexpected("no descriptor to wake the loop by: " + errnoText(errno));
  if (thread_.joinable()) return {};
  log_ = std::move(log);
  ended_ = std::move(ended);
  try {
    thread_ = std::thread([this] {
      nameThisThread("descriptor-loop");
      run();
    });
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
  // What may need memory comes first, so a watch that cannot be had
  // changes nothing.
  auto held = std::make_unique<const Handler>(std::move(handler));
  ready_.reserve(watched_.size() + 1);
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
    polled_[watch.slot] = pollfd{fd, events, 0};
    if (watch.resting) --resting_;
    watch.resting = false;
  }
  watch.events = events;
  retire(watch.handler);
  watch.handler = std::move(held);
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

void DescriptorLoop::rest(int fd, Clock::time_point until) noexcept {
  const auto it = watched_.find(fd);
  if (it == watched_.end()) return;
  auto& watch = it->second;
  if (watch.resting) {
    watch.restsUntil = std::max(watch.restsUntil, until);
    return;
  }
  watch.resting = true;
  watch.restsUntil = until;
  ++resting_;
  polled_[watch.slot].fd = -1 - fd;
}

void DescriptorLoop::retire(std::unique_ptr<const Handler>& handler) noexcept {
  if (handler && handler.get() == running_) retired_ = std::move(handler);
}

void DescriptorLoop::forget(Watches::iterator it) noexcept {
  // The last entry takes the place of the one that goes.
  const std::size_t slot = it->second.slot, last = polled_.size() - DescriptorWait::ownSlots - 1;
  if (slot != last) {
    polled_[slot] = polled_[last];
    if (const auto moved = watched_.find(numberOf(polled_[slot])); moved != watched_.end()) moved->second.slot = slot;
  }
  polled_.erase(polled_.begin() + static_cast<std::ptrdiff_t>(last));
  if (it->second.resting) --resting_;
  retire(it->second.handler);
  watched_.erase(it);
}

bool DescriptorLoop::drop(int fd, std::uint64_t since) noexcept {
  // Only the watch that went wrong, or one its own handler set for the same
  // descriptor while it ran; a watch made since by anyone else stands.
  const auto it = watched_.find(fd);
  if (it == watched_.end() || it->second.serial < since) return false;
  forget(it);
  return true;
}

void DescriptorLoop::handlerFailed(const Ready& ready, const char* why) noexcept {
  // Called again, it would most likely fail again, on every turn.
  if (!drop(ready.fd, ready.serial)) return;
  sayAsAble(
      log_,
      [&] {
        return "a descriptor's handler failed: " + std::string(why) + "; descriptor " + std::to_string(ready.fd) +
               " is no longer watched";
      },
      handlerFailedLine);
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
void DescriptorLoop::guarded(Work& work, const std::string& failed) noexcept {
  // One piece of work that fails (out of memory, say) loses its own work,
  // never the loop.
  try {
    work();
  } catch (const std::exception& e) {
    sayAsAble(log_, [&] { return failed + ": " + e.what(); }, failed);
  } catch (...) {
    sayAsAble(log_, failed);
  }
}

void DescriptorLoop::runPosted() {
  std::vector<std::function<void()>> now;
  {
    std::lock_guard lock(postedMutex_);
    now.swap(posted_);
  }
  for (auto& work : now) guarded(work, postedFailedLine);
}

void DescriptorLoop::runDue() {
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto node = timers_.extract(timers_.begin());
    timerAt_.erase(node.key().second);
    guarded(node.mapped(), timerFailedLine);
  }
}

int DescriptorLoop::sleepFor() {
  const auto now = Clock::now();
  auto wake = Clock::time_point::max();
  if (!timers_.empty()) wake = timers_.begin()->first.first;
  if (resting_ > 0) {
    // Watches whose rest is over are watched again; the next to end bounds
    // the sleep.
    for (auto& [fd, watch] : watched_) {
      if (!watch.resting) continue;
      if (watch.restsUntil <= now) {
        watch.resting = false;
        --resting_;
        polled_[watch.slot].fd = fd;
      } else {
        wake = std::min(wake, watch.restsUntil);
      }
    }
  }
  if (wake == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
  return static_cast<int>(
      std::max<std::chrono::milliseconds::rep>(0, std::min<std::chrono::milliseconds::rep>(left.count(), 60'000)));
}

void DescriptorLoop::run() noexcept {
  // Room for a rest with no watch, made before any turn: resting needs no
  // memory, and a stop still ends it at once.
  std::array<pollfd, DescriptorWait::ownSlots> rest{};
  auto pause = firstRest;
  for (;;) {
    // Each failure below is handled where it happens; one that is not
    // costs this turn, never the thread (which would end the process).
    try {
      if (!turn()) break;
      pause = firstRest;
      continue;
    } catch (...) {
      sayAsAble(log_, turnFailedLine);
    }
    // A turn that keeps failing waits before it tries again (each failure
    // in a row doubles the wait), rather than spin.
    if (wait_.sleepKept(rest, static_cast<int>(pause.count())) == DescriptorWait::Woken::stopped) break;
    pause = std::min(pause * 2, longestRest);
  }
  // Work taken in before the end still runs, once; none is taken in after.
  std::vector<std::function<void()>> last;
  {
    std::lock_guard lock(postedMutex_);
    posting_ = Posting::refused;
    last.swap(posted_);
  }
  for (auto& work : last) guarded(work, postedFailedLine);
  if (sleepError_ != 0 && ended_) {
    try {
      ended_(sleepError_);
    } catch (...) {
    }
  }
}

bool DescriptorLoop::turn() {
  if (wait_.stopped()) return false;
  runPosted();
  runDue();
  const auto woken = wait_.sleepKept(polled_, sleepFor());
  ++turns_;
  if (woken == DescriptorWait::Woken::stopped) return false;
  if (woken == DescriptorWait::Woken::failed) {
    const int error = errno;
    sleepError_ = error != 0 ? error : EINVAL;
    sayAsAble(log_, [&] { return cannotSleepLine + ": " + errnoText(error); }, cannotSleepLine);
    return false;
  }
  // Handlers change the set as they run: what this sleep reported is taken
  // aside first (into room made as the watches were added).
  ready_.clear();
  const std::size_t watches = polled_.size() - DescriptorWait::ownSlots;
  for (std::size_t i = 0; i < watches; ++i)
    if (polled_[i].revents) ready_.push_back({polled_[i].fd, polled_[i].revents, watched_.at(polled_[i].fd).serial});
  // By place and by value: a handler that adds watches makes room in this
  // list anew, which moves what it holds.
  for (std::size_t at = 0; at < ready_.size(); ++at) {
    const Ready ready = ready_[at];
    // A handler before this one may have let the descriptor go, or
    // another watch may hold its number now.
    const auto it = watched_.find(ready.fd);
    if (it == watched_.end() || it->second.serial != ready.serial) continue;
    if (ready.revents & POLLNVAL) {
      // Someone closed it without unwatching it: the number is no one's,
      // or already another's, so the loop neither closes it nor asks its
      // handler, which would act on whatever holds the number next.
      (void)it->second.owned.release();
      if (drop(ready.fd, ready.serial))
        sayAsAble(
            log_,
            [&] {
              return "descriptor " + std::to_string(ready.fd) + " was closed while watched; it is no longer watched";
            },
            closedUnderItLine);
      continue;
    }
    running_ = it->second.handler.get();
    try {
      (*running_)(ready.revents);
    } catch (const std::exception& e) {
      handlerFailed(ready, e.what());
    } catch (...) {
      handlerFailed(ready, "an unknown exception");
    }
    running_ = nullptr;
    retired_.reset();
  }
  return true;
}

// --- Acceptor ---------------------------------------------------------------

Acceptor::Acceptor(DescriptorLoop& loop, int listening, int flags, Take take, Log log, std::string what)
    : loop_(loop), listening_(listening), flags_(flags), take_(std::move(take)), log_(std::move(log)),
      what_(std::move(what)), againLine_(what_ + ": taking connections again"),
      cannotLine_(what_ + ": cannot take a connection; trying again now and then until it can") {
  // A connection reset between the poll and the accept must not hold the
  // loop in accept.
  if (const int now = ::fcntl(listening_, F_GETFL); now >= 0) ::fcntl(listening_, F_SETFL, now | O_NONBLOCK);
  loop_.watch(listening_, POLLIN, [this](short) { ready(); });
}

Acceptor::~Acceptor() { loop_.unwatch(listening_); }

void Acceptor::ready() noexcept {
  // A few at a time: the loop serves every other ready descriptor between
  // two turns of this one, so a flood of connections (each of which its
  // taker may have to judge) delays the connections already taken by no
  // more than a few; the rest wait in the queue for the next turn.
  for (int taken = 0; taken < perTurn; ++taken) {
    // Owned before anything else is done: whatever fails next closes it.
    Descriptor connection(::accept4(listening_, nullptr, nullptr, flags_));
    if (connection.valid()) {
      pause_ = std::chrono::milliseconds{0};
      if (said_) {
        said_ = false;
        sayAsAble(log_, againLine_);
      }
      // What the taker throws (no memory to note the connection, say) is
      // the listener's trouble as much as a descriptor the kernel could not
      // hand over: that connection goes (the taker's copy of it is closed
      // as the throw leaves it) and the listener is left alone a while. The
      // listener itself is never given up for one connection.
      try {
        take_(std::move(connection));
      } catch (const std::exception& e) {
        return pause(e.what(), 0);
      } catch (...) {
        return pause("an unknown exception", 0);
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
        return pause(nullptr, errno);
    }
  }
}

void Acceptor::pause(const char* why, int error) noexcept {
  // The connection stays queued and the listener stays ready: asking again
  // at once would only spin. The listener is left alone for a while, which
  // needs no memory (it may be what ran out); the line comes last.
  pause_ = pause_.count() == 0 ? firstPause : std::min(pause_ * 2, longestPause);
  loop_.rest(listening_, DescriptorLoop::Clock::now() + pause_);
  if (said_) return;
  said_ = true;
  sayAsAble(
      log_,
      [&] {
        return what_ + ": cannot take a connection: " + (why ? std::string(why) : errnoText(error)) +
               "; trying again now and then until it can";
      },
      cannotLine_);
}

}  // namespace platform
