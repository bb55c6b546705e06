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
  all.push_back({stop_, POLLIN, 0});
  all.push_back({nudge_, POLLIN, 0});
  const int r = ::poll(all.data(), all.size(), timeoutMs);
  if (r < 0 && errno != EINTR) return Woken::failed;
  for (std::size_t i = 0; i < fds.size(); ++i) fds[i].revents = r < 0 ? 0 : all[i].revents;
  if (r < 0) return stopped() ? Woken::stopped : Woken::ready;
  if (all.back().revents & POLLIN) {
    std::uint64_t count;
    (void)!::read(nudge_, &count, sizeof count);
  }
  // The stop's descriptor is never emptied, so every later sleep ends at once.
  return (all[fds.size()].revents & POLLIN) ? Woken::stopped : Woken::ready;
}

void DescriptorWait::nudge() { post(nudge_); }

void DescriptorWait::stop() {
  stopped_.store(true);
  post(stop_);
}

}  // namespace platform
