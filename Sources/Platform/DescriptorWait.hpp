// The one way a thread of its own sleeps on descriptors: until one of them is
// ready, another thread nudges it to look again, or stops it for good. It
// keeps no timer of its own: a sleep ends at a time only when its caller asks
// for one, so at rest nothing wakes the thread but the kernel or another
// thread. DescriptorLoop builds on it for a thread that serves many.
#pragma once
#include <atomic>
#include <cstddef>
#include <poll.h>
#include <span>

namespace platform {

class DescriptorWait {
 public:
  DescriptorWait();
  ~DescriptorWait();
  DescriptorWait(const DescriptorWait&) = delete;
  DescriptorWait& operator=(const DescriptorWait&) = delete;

  // False when the kernel gave no descriptor to be woken by: a sleep could
  // then never be ended, and is not begun.
  bool usable() const { return stop_ >= 0 && nudge_ >= 0; }

  enum class Woken {
    ready,    // one of the descriptors is ready, a nudge came, or a signal broke the sleep
    stopped,  // `stop` was called, now or before
    failed,   // the kernel refused the sleep
  };
  // Sleeps until one of `fds` is ready, a nudge, the stop, or `timeoutMs`
  // have passed (-1: no end; a sleep that ran out is `ready` with no revents
  // set). Their revents are set as poll sets them whatever it answers, so
  // that news which came with the stop is still there to be taken.
  Woken sleep(std::span<pollfd> fds, int timeoutMs = -1);
  // The same sleep on a set its caller keeps from one sleep to the next, so
  // that nothing is copied or allocated for it: its last `ownSlots` entries
  // are the wait's own (filled in here), the rest are the caller's.
  static constexpr std::size_t ownSlots = 2;
  Woken sleepKept(std::span<pollfd> fdsThenOwn, int timeoutMs = -1);

  // The sleeper looks again (at a new set of descriptors, say). Any thread.
  void nudge();
  // Ends every sleep, now and later. Any thread.
  void stop();
  bool stopped() const { return stopped_.load(); }
  // Readable from the stop on, for a loop that sleeps in a library's own
  // poll and ends when this descriptor is ready.
  int stopDescriptor() const { return stop_; }

 private:
  int stop_ = -1;   // an eventfd written once by `stop`, never read
  int nudge_ = -1;  // an eventfd each sleep empties
  std::atomic<bool> stopped_{false};
};

}  // namespace platform
