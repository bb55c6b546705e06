// Programs started to go on by themselves (a web browser, a file manager, the
// desktop's settings): each is collected when it ends, whenever that is, and
// its starter told how it ended, so that none stays a zombie for the rest of
// this process's life.
#pragma once
#include "DescriptorWait.hpp"
#include "Process.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace platform {

class DetachedChildren {
 public:
  // Runs once the child is collected, with its wait status: on the
  // collector's thread, or on the caller's for a child handed over after its
  // end.
  using Ended = std::function<void(int waitStatus)>;

  // How a child handed over is held until it ends.
  enum class Hold {
    watched,  // through a process descriptor: its end is known at once
    looked,   // no descriptor could be had (none left): looked at every lookInterval
    ended,    // it had ended already: collected there and then, `ended` has run
    pending,  // no thread to collect with yet: one is made at the next hand-over
    notOwn,   // no child of this process waiting to be collected: nothing is done
  };

  struct Settings {
    // How often a child held without a descriptor is looked at.
    std::chrono::milliseconds lookInterval{250};
  };

  DetachedChildren();
  explicit DetachedChildren(Settings settings);
  // Stops the thread; a child still running then is left uncollected.
  ~DetachedChildren();
  DetachedChildren(const DetachedChildren&) = delete;
  DetachedChildren& operator=(const DetachedChildren&) = delete;

  // Starts `request` (spawnProcess) and hands the child over. The error
  // number of a start that failed; EAGAIN, with nothing started, when no
  // thread could be made to collect it.
  std::expected<pid_t, int> start(const SpawnRequest& request, Ended ended = {});

  // Hands over a child that another starter made and left uncollected (a
  // library's). A child of this process stays a zombie until it is
  // collected, so its number names it alone until then, whenever it ended.
  Hold adopt(pid_t child, Ended ended = {});

  // Whether a child handed over now would be collected: the collector's
  // thread runs (it is made here when it was not). A starter that cannot go
  // back on its start asks first.
  bool collecting();

  // The children handed over and not yet collected.
  std::size_t held() const;

  // The one of this process, made at its first use. A forked copy of the
  // process gets one of its own: the thread of the first is not the copy's,
  // and the children it holds are not the copy's children.
  static DetachedChildren& shared();

 private:
  struct Child {
    int fd = -1;  // its process descriptor; -1: looked at instead
    Ended ended;
  };
  bool ensureThread();  // under lock_
  void run();
  // Collects every held child that has ended; their reports, to be run
  // outside the lock.
  std::vector<std::pair<Ended, int>> collect();

  Settings settings_;
  mutable std::mutex lock_;
  std::map<pid_t, Child> children_;
  DescriptorWait sleep_;
  std::thread thread_;
};

}  // namespace platform
