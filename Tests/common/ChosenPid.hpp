// A child started under a number the test chooses: that of a process which
// ended and was collected, so that a test meets a number the kernel gives
// again, as it does on a busy machine, without waiting for the numbers to
// wrap.
#pragma once
#include <cstdint>
#include <csignal>
#include <linux/sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testsupport {

// Forks a child numbered `pid`, which runs `body` and exits; -1 with errno
// when the kernel refuses: EPERM where this process may not choose a number
// (that takes root), EEXIST when another process holds it. As after a fork,
// the child may only make calls that are safe after one (`body` execs, or
// sleeps).
template <class Body>
pid_t forkNumbered(pid_t pid, Body&& body) {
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
