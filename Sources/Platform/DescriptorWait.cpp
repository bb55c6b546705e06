/*
 * Blocks a thread in poll on its caller's descriptors plus two eventfds, one for the stop and one
 * for nudges. Both sleeps go through sleepKept; sleep only copies the set in and the revents back
 * out. A nudge or stop adds to its eventfd's counter, so one made before the sleep begins still
 * ends it.
 */
#include "DescriptorWait.hpp"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

void post(int fd) {
  if (fd < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

DescriptorWait::DescriptorWait()
    : stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), nudge_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DescriptorWait::~DescriptorWait() {
  if (stop_ >= 0) ::close(stop_);
  if (nudge_ >= 0) ::close(nudge_);
}

DescriptorWait::Woken DescriptorWait::sleep(std::span<pollfd> fds, int timeoutMs) {
  if (!usable()) return Woken::failed;
  std::vector<pollfd> all(fds.begin(), fds.end());
  all.resize(fds.size() + ownSlots);
  const Woken woken = sleepKept(all, timeoutMs);
  for (std::size_t i = 0; i < fds.size(); ++i) fds[i].revents = all[i].revents;
  return woken;
}

DescriptorWait::Woken DescriptorWait::sleepKept(std::span<pollfd> all, int timeoutMs) {
  if (!usable() || all.size() < ownSlots) return Woken::failed;
  const std::size_t theirs = all.size() - ownSlots;
  // With five entries, theirs is 3: the stop goes at index 3, the nudge at 4.
  all[theirs] = {stop_, POLLIN, 0};
  all[theirs + 1] = {nudge_, POLLIN, 0};
  const int r = ::poll(all.data(), all.size(), timeoutMs);
  if (r < 0 && errno != EINTR) return Woken::failed;
  if (r < 0) {
    // A broken sleep leaves what the one before reported.
    for (auto& entry : all) entry.revents = 0;
    return stopped() ? Woken::stopped : Woken::ready;
  }
  if (all[theirs + 1].revents & POLLIN) {
    // One read zeroes the counter, so several nudges can end a single sleep; left unread, it would
    // end each later one at once.
    std::uint64_t count;
    (void)!::read(nudge_, &count, sizeof count);
  }
  // The stop's descriptor is never emptied, so every later sleep ends at once.
  return (all[theirs].revents & POLLIN) ? Woken::stopped : Woken::ready;
}

void DescriptorWait::nudge() { post(nudge_); }

void DescriptorWait::stop() {
  // Set before the write, so a thread woken by the eventfd already finds stopped() true.
  stopped_.store(true);
  post(stop_);
}

}  // namespace platform
