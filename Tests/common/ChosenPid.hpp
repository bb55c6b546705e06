// A child started under a number the test chooses: that of a process which
// ended and was collected, so that a test meets a number the kernel gives
// again, as it does on a busy machine, without waiting for the numbers to
// wrap.
#pragma once
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <ctime>
#include <linux/sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testsupport {

// Returns once the clock tick after boot that the kernel stamps a process's
// start with (CLOCK_BOOTTIME in steps of 1/_SC_CLK_TCK s) has moved past the
// one it was in when called. A process that ended before the call started at
// that tick or earlier; one started after it, at a later tick. The kernel
// itself gives a number again only after going round all of them, which
// takes far longer than a tick, so a test that hands a number over sooner
// makes a reuse no machine makes. It sleeps to the tick's end on the same
// clock (at most one tick, 10 ms at the usual rate) rather than for a guessed
// while, and looks at the clock again after each wake.
inline void awaitNextStartTick() {
  const long perSecond = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
  const long long tick = 1'000'000'000LL / perSecond;
  auto now = [] {
    timespec t{};
    ::clock_gettime(CLOCK_BOOTTIME, &t);
    return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
  };
  const long long next = (now() / tick + 1) * tick;
  const timespec until{static_cast<time_t>(next / 1'000'000'000LL), static_cast<long>(next % 1'000'000'000LL)};
  while (now() < next)
    if (const int r = ::clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &until, nullptr); r != 0 && r != EINTR) break;
}

// Forks a child numbered `pid`, which runs `body` and exits; -1 with errno
// when the kernel refuses: EPERM where this process may not choose a number
// (that takes root), EEXIST when another process holds it. The child starts
// at a later clock tick than any process that held the number before the
// call, as it would if the kernel had come round to the number again
// (awaitNextStartTick). As after a fork, the child may only make calls that
// are safe after one (`body` execs, or sleeps).
template <class Body>
pid_t forkNumbered(pid_t pid, Body&& body) {
  awaitNextStartTick();
  pid_t wanted = pid;
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uint64_t>(&wanted);
  args.set_tid_size = 1;
  const long child = ::syscall(SYS_clone3, &args, sizeof args);
  if (child == 0) {
    body();
    ::_exit(0);
  }
  return static_cast<pid_t>(child);
}

}  // namespace testsupport
