// The one watcher of processes' ends, on a thread of its own, under either
// of two policies:
//  - hold and report: processes named by their key (a child another part
//    collects, or a process the caller has proved, such as the helper the
//    shell connected to), each reported once when it ends;
//  - start detached and collect: programs started to go on by themselves (a
//    web browser, a file manager, the desktop's settings), each collected
//    when it ends, whenever that is, and its starter told how it ended, so
//    that none stays a zombie for the rest of this process's life.
// A process is held through a process descriptor, so that its end is known
// at once, and a child held so is collected through that descriptor: exactly
// the process held, never whatever holds its number by then. Where no
// descriptor can be had (none left), it is looked at every lookInterval
// instead: a process that could not be held is never taken for one that
// ended.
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
#include <vector>

namespace platform {

class ChildWatch {
 public:
  // Hold and report: runs on the watch's thread, once for each held process
  // that ends, or that had ended already when it was handed over.
  using Exited = std::function<void(ProcessKey)>;
  // Start and collect: runs once the child is collected, with its wait
  // status: on the watch's thread, or on the caller's for a child handed
  // over after its end.
  using Ended = std::function<void(int waitStatus)>;

  // How a child handed over to be collected is held until it ends.
  enum class Hold {
    watched,  // through a process descriptor: its end is known at once
    looked,   // no descriptor could be had (none left): looked at every lookInterval
    ended,    // it had ended already: collected there and then, `ended` has run
    pending,  // no thread to collect with yet: one is made at the next hand-over
    notOwn,   // no child of this process waiting to be collected: nothing is done
  };

  struct Settings {
    // How often a process held without a descriptor is looked at.
    std::chrono::milliseconds lookInterval{250};
  };

  explicit ChildWatch(Exited exited = {});
  explicit ChildWatch(Settings settings);
  ChildWatch(Exited exited, Settings settings);
  // Stops the thread; a child still running then is left uncollected.
  ~ChildWatch();
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  // ---- hold and report

  // Holds each of `processes` and lets go of every other held to be reported
  // (one let go of before its end is not reported). A process whose number
  // is free, or held by a process started at another tick, has ended. False
  // when the watch has no thread to report with.
  bool watch(const std::vector<ProcessKey>& processes);
  // For each of `pids` whose process this watch holds to report: whether it
  // has ended, from one look that does not wait. A pid not held, or held by
  // a process other than the one watched, is left out.
  std::map<pid_t, bool> ended(const std::vector<pid_t>& pids);

  // ---- start detached and collect

  // Starts `request` (spawnProcess) and hands the child over. The error
  // number of a start that failed; EAGAIN, with nothing started, when no
  // thread could be made to collect it. What holding the child needs is
  // made before it starts: a child that started is held, and its start
  // answered, whatever runs out after.
  std::expected<pid_t, int> start(const SpawnRequest& request, Ended ended = {});
  // Hands over a child that another starter made and left uncollected (a
  // library's).
  Hold adopt(pid_t child, Ended ended = {});
  // Whether a child handed over now would be collected: the watch's thread
  // runs (it is made here when it was not). A starter that cannot go back
  // on its start asks first.
  bool collecting();
  // The children handed over to be collected whose end has not yet been
  // reported (a child collected counts until its `ended` has run).
  std::size_t held() const;

  // The one of this process that collects, made at its first use. A forked
  // copy of the process gets one of its own: the thread of the first is not
  // the copy's, nor are the children it holds, and its lock may have been
  // taken when the copy was made. Nothing here waits on a lock for that.
  static ChildWatch& shared();

 private:
  // A process held to be reported.
  struct Reported {
    int fd = -1;          // its process descriptor; -1: see `looked`
    bool looked = false;  // no descriptor could be had: looked at instead; else it had ended
    bool reported = false;
  };
  // A child held to be collected.
  struct Collected {
    int fd = -1;          // its process descriptor; -1: looked at instead
    bool waiting = false;  // it ended but cannot be collected yet (a tracer holds it): looked at
    Ended ended;
  };
  // A child's entry, made before the child starts: handing a child over
  // with it needs no memory.
  using Entry = std::map<pid_t, Collected>::node_type;
  static Entry entryFor(Ended ended);
  Hold hold(pid_t child, Entry entry) noexcept;
  bool ensureThread();  // under lock_
  void run() noexcept;
  // One sleep and what it found; false once stopped.
  bool turn(std::vector<pollfd>& fds, std::vector<ProcessKey>& keys, std::vector<pid_t>& pids);
  // Under lock_: every held process found ended, to be reported outside it.
  void gatherReported(std::vector<ProcessKey>& out);
  void gatherCollected(std::vector<std::pair<Ended, int>>& out);

  Exited exited_;
  Settings settings_;
  pid_t madeIn_;
  mutable std::mutex lock_;
  std::map<ProcessKey, Reported> reported_;
  std::map<pid_t, Collected> collected_;
  std::size_t reporting_ = 0;  // collected, their reports not yet run
  std::vector<int> retired_;  // closed by the thread, never under its poll
  DescriptorWait sleep_;
  std::thread thread_;
};

}  // namespace platform
