#include "DetachedChildren.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

// The child collected when it has ended: its wait status; nothing while it
// runs. notOwn is set when it is no child of this process to collect (anyone
// else collected it, or it never was one).
std::optional<int> collectedDetached(pid_t pid, bool& notOwn) {
  notOwn = false;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    notOwn = true;
    return std::nullopt;
  }
}

}  // namespace

DetachedChildren::DetachedChildren() : DetachedChildren(Settings{}) {}

DetachedChildren::DetachedChildren(Settings settings) : settings_(settings) {
  std::lock_guard guard(lock_);
  (void)ensureThread();
}

DetachedChildren::~DetachedChildren() {
  sleep_.stop();
  if (thread_.joinable()) thread_.join();
  for (auto& [pid, child] : children_)
    if (child.fd >= 0) ::close(child.fd);
}

bool DetachedChildren::ensureThread() {
  if (thread_.joinable()) return true;
  if (!sleep_.usable()) return false;
  // At the process limit no thread can be made; a later hand-over tries
  // again, and the children held meanwhile are collected by that thread.
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool DetachedChildren::collecting() {
  std::lock_guard guard(lock_);
  return ensureThread();
}

std::size_t DetachedChildren::held() const {
  std::lock_guard guard(lock_);
  return children_.size();
}

std::expected<pid_t, int> DetachedChildren::start(const SpawnRequest& request, Ended ended) {
  {
    // Nothing is started that could not be collected once it ends.
    std::lock_guard guard(lock_);
    if (!ensureThread()) return std::unexpected(EAGAIN);
  }
  const auto child = spawnProcess(request);
  if (!child) return child;
  (void)adopt(*child, std::move(ended));
  return child;
}

DetachedChildren::Hold DetachedChildren::adopt(pid_t child, Ended ended) {
  if (child <= 0) return Hold::notOwn;
  bool notOwn = false;
  if (const auto status = collectedDetached(child, notOwn)) {
    if (ended) ended(*status);
    return Hold::ended;
  }
  if (notOwn) return Hold::notOwn;
  // Process descriptors are closed across exec by the kernel. Where none can
  // be had (descriptors run out), the child is looked at instead: it is still
  // collected, only later than its end.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  Hold hold = fd >= 0 ? Hold::watched : Hold::looked;
  {
    std::lock_guard guard(lock_);
    auto& held = children_[child];
    if (held.fd >= 0) ::close(held.fd);
    held = Child{fd, std::move(ended)};
    if (!ensureThread()) hold = Hold::pending;
  }
  sleep_.nudge();
  return hold;
}

std::vector<std::pair<DetachedChildren::Ended, int>> DetachedChildren::collect() {
  std::vector<std::pair<Ended, int>> reports;
  std::lock_guard guard(lock_);
  for (auto it = children_.begin(); it != children_.end();) {
    bool notOwn = false;
    const auto status = collectedDetached(it->first, notOwn);
    if (!status && !notOwn) {
      ++it;
      continue;
    }
    // One collected by anyone else is no longer this one's to report.
    if (status && it->second.ended) reports.emplace_back(std::move(it->second.ended), *status);
    if (it->second.fd >= 0) ::close(it->second.fd);
    it = children_.erase(it);
  }
  return reports;
}

void DetachedChildren::run() {
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    bool looking = false;
    {
      std::lock_guard guard(lock_);
      for (const auto& [pid, child] : children_) {
        if (child.fd >= 0)
          fds.push_back({child.fd, POLLIN, 0});
        else
          looking = true;
      }
    }
    const int timeout = looking ? static_cast<int>(settings_.lookInterval.count()) : -1;
    const auto woken = sleep_.sleep(fds, timeout);
    if (woken == DescriptorWait::Woken::stopped) return;
    // A sleep the kernel refused is a look at the interval, not a spin.
    if (woken == DescriptorWait::Woken::failed) std::this_thread::sleep_for(settings_.lookInterval);
    for (auto& [ended, status] : collect()) ended(status);
  }
}

DetachedChildren& DetachedChildren::shared() {
  static std::mutex made;
  static DetachedChildren* one = nullptr;
  static pid_t madeIn = 0;
  std::lock_guard guard(made);
  // Never destroyed: a child may outlive every other object. The copy a fork
  // left is let be, as its thread cannot be joined.
  if (!one || madeIn != ::getpid()) {
    one = new DetachedChildren;
    madeIn = ::getpid();
  }
  return *one;
}

}  // namespace platform
