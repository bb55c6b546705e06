// How a test takes over the collecting of processes below it.
#pragma once
#include <csignal>
#include <sys/prctl.h>

namespace testsupport {

// While it lives, processes orphaned below this one come to it instead of to
// init.
struct AdoptingOrphans {
  AdoptingOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~AdoptingOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  AdoptingOrphans(const AdoptingOrphans&) = delete;
  AdoptingOrphans& operator=(const AdoptingOrphans&) = delete;
};

// While it lives, SIGCHLD is ignored, so the kernel collects this process's
// children as they exit and every wait for one fails with ECHILD: a child
// collected elsewhere, for real.
struct ChildrenCollectedByTheKernel {
  ChildrenCollectedByTheKernel() : old_(std::signal(SIGCHLD, SIG_IGN)) {}
  ~ChildrenCollectedByTheKernel() { std::signal(SIGCHLD, old_); }
  ChildrenCollectedByTheKernel(const ChildrenCollectedByTheKernel&) = delete;
  ChildrenCollectedByTheKernel& operator=(const ChildrenCollectedByTheKernel&) = delete;

 private:
  void (*old_)(int);
};

}  // namespace testsupport
