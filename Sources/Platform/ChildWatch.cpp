#include "ChildWatch.hpp"

#include "System.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <set>
#include <system_error>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

// Process descriptors are closed across exec by the kernel.
int openDescriptor(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Whether a process held without a descriptor has ended: its number free,
// given to a later process, or a zombie of it waiting to be collected. What
// cannot be read (descriptors ran out) is no end: only the kernel's word
// that no such process is.
bool lookedEnded(const ProcessKey& key) {
  if (const auto facts = processFacts(key.pid))
    return facts->startTicks != key.startTicks || facts->state == 'Z' || facts->state == 'X';
  return ::kill(key.pid, 0) != 0 && errno == ESRCH;
}

// How a process handed over to be reported is held.
struct Opened {
  int fd = -1;
  bool looked = false;  // fd -1 and not looked: it has ended
};

// A descriptor on the process `key` names. The key was taken before the
// descriptor is opened and a number holds one process at a time, in the order
// they start: a start read afterwards that still matches proves the
// descriptor is of that process. One that could not be had for a process
// that may still be there (descriptors ran out) is not its end: it is looked
// at instead.
Opened openProcess(const ProcessKey& key) {
  const int fd = openDescriptor(key.pid);
  const int error = errno;
  const auto now = processKey(key.pid);
  if (fd >= 0) {
    if (now == std::optional<ProcessKey>(key)) return {fd, false};
    ::close(fd);
    return {};
  }
  if (error == ESRCH || (now && *now != key)) return {};
  return {-1, true};
}

// The wait status a siginfo of waitid speaks of, as waitpid gives it.
int waitStatusOf(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED: return (info.si_status & 0xff) << 8;
    case CLD_KILLED: return info.si_status & 0x7f;
    case CLD_DUMPED: return (info.si_status & 0x7f) | 0x80;
    default: return 0;
  }
}

enum class Collect { ended, running, notOwn };

// Collects the child `pid` when it has ended, through its descriptor `fd`
// where one is held: exactly the process held, whoever holds its number by
// then. Without one (none could be had, or a kernel older than 5.4 that
// cannot wait on one) it is collected by its number, which names it alone
// until it is collected. notOwn: no child of this process to collect (anyone
// else collected it, or it never was one).
Collect collectChild(pid_t pid, int fd, int& status) {
  if (fd >= 0) {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED | WNOHANG) == 0) {
        if (info.si_pid == 0) return Collect::running;
        status = waitStatusOf(info);
        return Collect::ended;
      }
      if (errno == EINTR) continue;
      if (errno != EINVAL) return Collect::notOwn;
      break;
    }
  }
  for (;;) {
    int s = 0;
    const pid_t r = ::waitpid(pid, &s, WNOHANG);
    if (r == pid) {
      status = s;
      return Collect::ended;
    }
    if (r == 0) return Collect::running;
    if (errno == EINTR) continue;
    return Collect::notOwn;
  }
}

}  // namespace

ChildWatch::ChildWatch(Exited exited) : ChildWatch(std::move(exited), Settings{}) {}

ChildWatch::ChildWatch(Settings settings) : ChildWatch(Exited{}, settings) {}

ChildWatch::ChildWatch(Exited exited, Settings settings)
    : exited_(std::move(exited)), settings_(settings), madeIn_(::getpid()) {
  std::lock_guard guard(lock_);
  (void)ensureThread();
}

ChildWatch::~ChildWatch() {
  sleep_.stop();
  if (thread_.joinable()) thread_.join();
  for (auto& [key, held] : reported_)
    if (held.fd >= 0) ::close(held.fd);
  for (auto& [pid, child] : collected_)
    if (child.fd >= 0) ::close(child.fd);
  for (int fd : retired_) ::close(fd);
}

bool ChildWatch::ensureThread() {
  if (thread_.joinable()) return true;
  if (!sleep_.usable()) return false;
  // At the process limit no thread can be made; a later hand-over tries
  // again, and what was held meanwhile is watched by that thread.
  try {
    thread_ = std::thread([this] {
      nameThisThread("child-watch");
      run();
    });
  } catch (...) {
    return false;
  }
  return true;
}

// ------------------------------------------------------------ hold and report

bool ChildWatch::watch(const std::vector<ProcessKey>& processes) {
  bool moved = false, running = false;
  {
    std::lock_guard guard(lock_);
    for (auto it = reported_.begin(); it != reported_.end();) {
      if (std::find(processes.begin(), processes.end(), it->first) != processes.end()) {
        ++it;
        continue;
      }
      if (it->second.fd >= 0) retired_.push_back(it->second.fd);
      it = reported_.erase(it);
      moved = true;
    }
    for (const ProcessKey& key : processes) {
      if (key.pid <= 0 || reported_.contains(key)) continue;
      const auto opened = openProcess(key);
      reported_[key] = Reported{opened.fd, opened.looked, false};
      moved = true;
    }
    running = ensureThread();
  }
  // The thread looks at a new set only when there is one.
  if (moved) sleep_.nudge();
  return running;
}

std::map<pid_t, bool> ChildWatch::ended(const std::vector<pid_t>& pids) {
  std::lock_guard guard(lock_);
  std::vector<pollfd> fds;
  std::vector<ProcessKey> who;
  std::vector<bool> looked;
  for (pid_t pid : pids)
    for (auto it = reported_.lower_bound(ProcessKey{pid, 0}); pid > 0 && it != reported_.end() && it->first.pid == pid;
         ++it) {
      fds.push_back({it->second.fd, POLLIN, 0});
      who.push_back(it->first);
      looked.push_back(it->second.looked);
    }
  std::map<pid_t, bool> out;
  if (fds.empty()) return out;
  int r;
  do r = ::poll(fds.data(), fds.size(), 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) return out;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // poll leaves out a negative descriptor: that process had ended already,
    // or is one looked at.
    const bool over = fds[i].fd < 0 ? !looked[i] || lookedEnded(who[i])
                                    : (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    const pid_t pid = who[i].pid;
    // A running process is the one its number names now.
    if (!over) {
      out[pid] = false;
      continue;
    }
    // An ended one speaks for its number only while no later process holds it.
    if (out.contains(pid)) continue;
    if (const auto now = processKey(pid); now && *now != who[i]) continue;
    out[pid] = true;
  }
  return out;
}

void ChildWatch::gatherReported(std::vector<ProcessKey>& out) {
  for (auto& [key, held] : reported_) {
    if (held.reported || held.fd >= 0) continue;
    if (held.looked && !lookedEnded(key)) continue;
    held.reported = true;
    out.push_back(key);
  }
}

// ----------------------------------------------------- start and collect

bool ChildWatch::collecting() {
  std::lock_guard guard(lock_);
  return ensureThread();
}

std::size_t ChildWatch::held() const {
  std::lock_guard guard(lock_);
  return collected_.size() + reporting_;
}

ChildWatch::Entry ChildWatch::entryFor(Ended ended) {
  std::map<pid_t, Collected> made;
  return made.extract(made.emplace(0, Collected{-1, false, std::move(ended)}).first);
}

std::expected<pid_t, int> ChildWatch::start(const SpawnRequest& request, Ended ended) {
  Entry entry = entryFor(std::move(ended));
  {
    // Nothing is started that could not be collected once it ends.
    std::lock_guard guard(lock_);
    if (!ensureThread()) return std::unexpected(EAGAIN);
  }
  const auto child = spawnProcess(request);
  if (!child) return child;
  (void)hold(*child, std::move(entry));
  return child;
}

ChildWatch::Hold ChildWatch::adopt(pid_t child, Ended ended) {
  if (child <= 0) return Hold::notOwn;
  return hold(child, entryFor(std::move(ended)));
}

ChildWatch::Hold ChildWatch::hold(pid_t child, Entry entry) noexcept {
  if (child <= 0) return Hold::notOwn;
  // A child stays a zombie until it is collected, so its number names it
  // alone until then, and the descriptor opened now is of it.
  const int fd = openDescriptor(child);
  int status = 0;
  switch (collectChild(child, fd, status)) {
    case Collect::ended:
      if (fd >= 0) ::close(fd);
      if (auto& ended = entry.mapped().ended) {
        try {
          ended(status);
        } catch (...) {
        }
      }
      return Hold::ended;
    case Collect::notOwn:
      if (fd >= 0) ::close(fd);
      return Hold::notOwn;
    case Collect::running: break;
  }
  Hold hold = fd >= 0 ? Hold::watched : Hold::looked;
  entry.key() = child;
  entry.mapped().fd = fd;
  {
    std::lock_guard guard(lock_);
    // An entry of the same number is of a child collected by someone else
    // and not yet noticed: the new child takes its place.
    auto placed = collected_.insert(std::move(entry));
    if (!placed.inserted) {
      auto& held = placed.position->second;
      if (held.fd >= 0) {
        try {
          retired_.push_back(held.fd);
        } catch (...) {
          // No room to leave it to the thread: closed here, a sleep under
          // way reports it closed and is looked at again.
          ::close(held.fd);
        }
      }
      held.fd = fd;
      held.waiting = false;
      held.ended = std::move(placed.node.mapped().ended);
    }
    if (!ensureThread()) hold = Hold::pending;
  }
  sleep_.nudge();
  return hold;
}

void ChildWatch::gatherCollected(std::vector<std::pair<Ended, int>>& out) {
  for (auto it = collected_.begin(); it != collected_.end();) {
    int status = 0;
    const auto collected = collectChild(it->first, it->second.fd, status);
    if (collected == Collect::running) {
      ++it;
      continue;
    }
    // One collected by anyone else is no longer this one's to report.
    if (collected == Collect::ended && it->second.ended) {
      out.emplace_back(std::move(it->second.ended), status);
      ++reporting_;
    }
    if (it->second.fd >= 0) ::close(it->second.fd);
    it = collected_.erase(it);
  }
}

// ------------------------------------------------------------ the thread

void ChildWatch::run() noexcept {
  std::vector<pollfd> fds;
  std::vector<ProcessKey> keys;  // of fds' first keys.size() entries
  std::vector<pid_t> pids;       // of the rest
  std::array<pollfd, DescriptorWait::ownSlots> rest{};
  for (;;) {
    try {
      if (!turn(fds, keys, pids)) return;
      continue;
    } catch (...) {
    }
    // A turn that failed (memory ran out) is tried again after the look
    // interval, never at once: a turn that keeps failing waits, whatever
    // failed. What it had gathered is still held and found again.
    if (sleep_.sleepKept(rest, static_cast<int>(settings_.lookInterval.count())) == DescriptorWait::Woken::stopped)
      return;
  }
}

bool ChildWatch::turn(std::vector<pollfd>& fds, std::vector<ProcessKey>& keys, std::vector<pid_t>& pids) {
  fds.clear();
  keys.clear();
  pids.clear();
  std::vector<ProcessKey> exits;
  std::vector<std::pair<Ended, int>> ends;
  bool looking = false, now = false;
  {
    std::lock_guard guard(lock_);
    for (int fd : retired_) ::close(fd);
    retired_.clear();
    for (auto& [key, held] : reported_) {
      if (held.reported) continue;
      if (held.fd >= 0) {
        fds.push_back({held.fd, POLLIN, 0});
        keys.push_back(key);
      } else {
        // One that had ended when it was handed over is reported at once.
        (held.looked ? looking : now) = true;
      }
    }
    for (const auto& [pid, child] : collected_) {
      if (child.fd >= 0 && !child.waiting) {
        fds.push_back({child.fd, POLLIN, 0});
        pids.push_back(pid);
      } else {
        looking = true;
      }
    }
  }
  const int timeout = now ? 0 : looking ? static_cast<int>(settings_.lookInterval.count()) : -1;
  const auto woken = sleep_.sleep(fds, timeout);
  if (woken == DescriptorWait::Woken::stopped) return false;
  // A sleep the kernel refused is a look at the interval, not a spin.
  if (woken == DescriptorWait::Woken::failed) std::this_thread::sleep_for(settings_.lookInterval);
  {
    std::lock_guard guard(lock_);
    std::set<pid_t> ready;
    for (std::size_t i = 0; i < pids.size(); ++i)
      if (fds[keys.size() + i].revents) ready.insert(pids[i]);
    // Room for every report is made before the first is taken: a child
    // collected, or an end marked reported, is never lost to memory.
    exits.reserve(reported_.size());
    ends.reserve(collected_.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!fds[i].revents) continue;
      // Let go of, or held afresh, while the sleep ran: not this one's news.
      auto it = reported_.find(keys[i]);
      if (it == reported_.end() || it->second.fd != fds[i].fd || it->second.reported) continue;
      it->second.reported = true;
      exits.push_back(keys[i]);
    }
    gatherReported(exits);
    gatherCollected(ends);
    // Ended by its descriptor yet not to be collected: a tracer holds it
    // until it has seen the end. Its descriptor would wake the thread at
    // once again, so it is looked at instead until it can be collected.
    for (auto& [pid, child] : collected_)
      if (ready.contains(pid)) child.waiting = true;
  }
  // A report that fails costs itself.
  for (const ProcessKey& key : exits) {
    try {
      if (exited_) exited_(key);
    } catch (...) {
    }
  }
  for (auto& [ended, status] : ends) {
    try {
      ended(status);
    } catch (...) {
    }
    std::lock_guard guard(lock_);
    --reporting_;
  }
  return true;
}

namespace {
constinit std::atomic<ChildWatch*> sharedWatch{nullptr};
}  // namespace

ChildWatch& ChildWatch::shared() {
  const pid_t self = ::getpid();
  for (;;) {
    ChildWatch* now = sharedWatch.load();
    if (now && now->madeIn_ == self) return *now;
    // Never destroyed: a child may outlive every other object. The one a
    // fork left in a copy is let be, as its thread cannot be joined there and
    // its lock may be held for good.
    auto* made = new ChildWatch;
    if (sharedWatch.compare_exchange_strong(now, made)) return *made;
    // Another thread of this process made one first.
    delete made;
  }
}

}  // namespace platform
