#include "ChildWatch.hpp"
#include "ChosenPid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <map>
#include <optional>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ctime>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A child that runs until the test closes its standard input, then exits 7.
struct DetachedPipedChild {
  pid_t pid = -1;
  int feed = -1;  // the write end of its standard input
  DetachedPipedChild() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    platform::SpawnRequest request;
    request.executable = "/bin/sh";
    request.arguments = {"sh", "-c", "read line; exit 7"};
    request.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    request.actions = {platform::SpawnAction::duplicate(fds[0], 0),
                       platform::SpawnAction::openFile(1, "/dev/null", O_WRONLY),
                       platform::SpawnAction::openFile(2, "/dev/null", O_WRONLY)};
    const auto started = platform::spawnProcess(request);
    ::close(fds[0]);
    feed = fds[1];
    if (started) pid = *started;
  }
  void end() {
    if (feed >= 0) ::close(feed);
    feed = -1;
  }
  ~DetachedPipedChild() {
    end();
    // Whatever a failed check left: ended and collected, never left behind.
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The reports of the ends, as they come.
struct DetachedEnds {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int> statuses;
  platform::ChildWatch::Ended sink() {
    return [this](int status) {
      std::lock_guard guard(lock);
      statuses.push_back(status);
      changed.notify_all();
    };
  }
  std::vector<int> awaitedFor(std::size_t n, std::chrono::milliseconds within) {
    std::unique_lock guard(lock);
    changed.wait_for(guard, within, [&] { return statuses.size() >= n; });
    return statuses;
  }
  std::vector<int> awaited(std::size_t n) { return awaitedFor(n, std::chrono::seconds(60)); }
};

// Waits until the child has ended, leaving it unreaped.
bool detachedEndedUnreaped(pid_t pid) {
  siginfo_t info{};
  int r;
  while ((r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
  }
  return r == 0 && info.si_pid == pid;
}

// Collected by someone: no zombie of it is left for this process.
bool detachedCollectedAlready(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// Every descriptor number taken while it lives, so that no new one can be
// had: the limit lowered to the highest open one, the gaps below filled.
struct DetachedNoDescriptorsLeft {
  rlimit was{};
  std::vector<int> fillers;
  bool holds = false;
  DetachedNoDescriptorsLeft() {
    const int source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (source < 0 || ::getrlimit(RLIMIT_NOFILE, &was) != 0) return;
    fillers.push_back(source);
    int highest = 2;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (const dirent* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
      ::closedir(d);
    }
    rlimit lowered = was;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
    for (int fd; (fd = ::fcntl(source, F_DUPFD_CLOEXEC, 0)) >= 0;) fillers.push_back(fd);
    holds = errno == EMFILE;
  }
  ~DetachedNoDescriptorsLeft() {
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &was);
  }
};

}  // namespace

// However the child is held (a process descriptor, looks where no
// descriptor was left, or already ended by the hand-over), it is collected,
// its end reported once with its status, and no zombie of it stays.
TEST(ChildWatch, EachChildIsCollectedAndReportedOnceHoweverItIsHeld) {
  using Hold = platform::ChildWatch::Hold;
  enum class Case { running, noDescriptor, endedBefore };
  const struct Row {
    const char* name;
    Case handed;
    Hold expected;
  } rows[] = {
      {"running, a descriptor held", Case::running, Hold::watched},
      {"running, no descriptor left", Case::noDescriptor, Hold::looked},
      {"ended before the hand-over", Case::endedBefore, Hold::ended},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    platform::ChildWatch children(platform::ChildWatch::Settings{std::chrono::milliseconds(20)});
    ASSERT_TRUE(children.collecting());
    DetachedPipedChild child;
    ASSERT_GT(child.pid, 0);
    DetachedEnds reports;
    std::optional<Hold> hold;
    if (row.handed == Case::endedBefore) {
      child.end();
      ASSERT_TRUE(detachedEndedUnreaped(child.pid));
      hold = children.adopt(child.pid, reports.sink());
    } else if (row.handed == Case::noDescriptor) {
      DetachedNoDescriptorsLeft none;
      ASSERT_TRUE(none.holds) << std::strerror(errno);
      hold = children.adopt(child.pid, reports.sink());
    } else {
      hold = children.adopt(child.pid, reports.sink());
    }
    EXPECT_EQ(hold, row.expected);
    if (row.handed != Case::endedBefore) {
      EXPECT_EQ(children.held(), 1u);
      EXPECT_TRUE(reports.statuses.empty()) << "reported before it ended";
      child.end();
    }
    const auto seen = reports.awaited(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(WIFEXITED(seen[0]) && WEXITSTATUS(seen[0]) == 7) << seen[0];
    EXPECT_TRUE(detachedCollectedAlready(child.pid));
    // A child counts until its report has returned, which the report itself
    // cannot show: its entry goes on the watch's thread right after.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         children.held() != 0 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(children.held(), 0u);
  }
}

// A start that fails holds nothing; what is not a child of this process to
// collect is left alone.
TEST(ChildWatch, AFailedStartHoldsNothingAndAProcessNotItsOwnIsLeftAlone) {
  platform::ChildWatch children;
  platform::SpawnRequest missing;
  missing.executable = "/nonexistent/program";
  const auto started = children.start(missing);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), ENOENT);
  EXPECT_EQ(children.held(), 0u);

  DetachedPipedChild collected;
  ASSERT_GT(collected.pid, 0);
  collected.end();
  ASSERT_EQ(::waitpid(collected.pid, nullptr, 0), collected.pid);
  for (const pid_t pid : {::getppid(), collected.pid, pid_t{0}})
    EXPECT_EQ(children.adopt(pid, [](int) { ADD_FAILURE() << "reported a process it does not hold"; }),
              platform::ChildWatch::Hold::notOwn)
        << pid;
  EXPECT_EQ(children.held(), 0u);
}

// A start through the process's own collector, in a forked copy of the
// process: the copy gets a collector of its own, whose thread runs there.
TEST(ChildWatch, AForkedCopyOfTheProcessCollectsWithOneOfItsOwn) {
  (void)platform::ChildWatch::shared().collecting();
  const pid_t copy = ::fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    DetachedEnds reports;
    platform::SpawnRequest request;
    request.executable = "/bin/sh";
    request.arguments = {"sh", "-c", "exit 5"};
    request.environment = std::vector<std::string>{};
    const auto started = platform::ChildWatch::shared().start(request, reports.sink());
    const auto seen = started ? reports.awaited(1) : std::vector<int>{};
    const bool right = seen.size() == 1 && WIFEXITED(seen[0]) && WEXITSTATUS(seen[0]) == 5 &&
                       detachedCollectedAlready(*started);
    ::_exit(right ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(copy, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

namespace platform {
void PrintTo(const ProcessKey& key, std::ostream* out) { *out << key.pid << " started at tick " << key.startTicks; }
}  // namespace platform

namespace {

// What a watch reported, in order, for a test to wait on.
struct WatchReports {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<platform::ProcessKey> seen;

  std::function<void(platform::ProcessKey)> sink() {
    return [this](platform::ProcessKey key) {
      std::lock_guard guard(lock);
      seen.push_back(key);
      changed.notify_all();
    };
  }
  // The reports once there are `n`; what there is after `within`.
  std::vector<platform::ProcessKey> awaitedFor(std::size_t n, std::chrono::milliseconds within) {
    std::unique_lock guard(lock);
    changed.wait_for(guard, within, [&] { return seen.size() >= n; });
    return seen;
  }
  std::vector<platform::ProcessKey> awaited(std::size_t n) { return awaitedFor(n, std::chrono::seconds(30)); }
};

// Waits for the child and collects it.
int watchedWaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A child of this test that sleeps until it is killed.
pid_t watchedForkSleeping() {
  const pid_t pid = ::fork();
  if (pid == 0)
    for (;;) ::pause();
  return pid;
}

}  // namespace

TEST(ChildWatch, ReportingReportsEachEndOnceAndAnswersInOneLook) {
  WatchReports reports;
  platform::ChildWatch watch(reports.sink());
  const std::optional<pid_t> first = watchedForkSleeping(), second = watchedForkSleeping();
  ASSERT_TRUE(*first > 0 && *second > 0);
  const auto firstKey = platform::processKey(*first), secondKey = platform::processKey(*second);
  ASSERT_TRUE(firstKey && secondKey);
  ASSERT_TRUE(watch.watch({*firstKey, *secondKey}));
  EXPECT_EQ(watch.ended({*first, *second, 1}), (std::map<pid_t, bool>{{*first, false}, {*second, false}}));

  ::kill(*first, SIGKILL);
  EXPECT_EQ(reports.awaited(1), std::vector<platform::ProcessKey>{*firstKey});
  // Known ended before anyone collects it, and not reported again.
  EXPECT_EQ(watch.ended({*first, *second}), (std::map<pid_t, bool>{{*first, true}, {*second, false}}));
  EXPECT_TRUE(platform::processGoneOrZombie(*first));

  // Let go of the first; the second's end is still reported.
  ASSERT_TRUE(watch.watch({*secondKey}));
  EXPECT_TRUE(watch.ended({*first}).empty());
  ::kill(*second, SIGKILL);
  EXPECT_EQ(reports.awaited(2), (std::vector<platform::ProcessKey>{*firstKey, *secondKey}));
  watchedWaitFor(*first);
  watchedWaitFor(*second);
}

// A process handed over after its end, its number free or another's by then,
// is reported at once as the one it was; the process holding its number now
// is not taken for it.
TEST(ChildWatch, ReportingReportsAProcessThatHadEndedWhenItWasHandedOver) {
  WatchReports reports;
  platform::ChildWatch watch(reports.sink());
  const pid_t gone = watchedForkSleeping(), running = watchedForkSleeping();
  ASSERT_GT(gone, 0);
  ASSERT_GT(running, 0);
  const auto goneKey = platform::processKey(gone), runningKey = platform::processKey(running);
  ASSERT_TRUE(goneKey && runningKey);
  ::kill(gone, SIGKILL);
  watchedWaitFor(gone);
  // A process that held `running`'s number before it, started a tick earlier.
  ASSERT_GT(runningKey->startTicks, 0u);
  const platform::ProcessKey earlier{running, runningKey->startTicks - 1};

  ASSERT_TRUE(watch.watch({*goneKey, earlier, *runningKey}));
  auto seen = reports.awaited(2);
  std::sort(seen.begin(), seen.end());
  auto expected = std::vector<platform::ProcessKey>{*goneKey, earlier};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(watch.ended({running}), (std::map<pid_t, bool>{{running, false}}));

  ::kill(running, SIGKILL);
  EXPECT_EQ(reports.awaited(3).back(), *runningKey);
  EXPECT_EQ(watch.ended({running}), (std::map<pid_t, bool>{{running, true}}));
  watchedWaitFor(running);
}

// The number of a watched process that ended, given to a new process: the
// watch neither says the new one ended nor misses its end once it is handed
// over, and tells the two apart in what it reports.
TEST(ChildWatch, ReportingTellsANewProcessUnderAnEndedOnesNumberFromThatOne) {
  WatchReports reports;
  platform::ChildWatch watch(reports.sink());
  const pid_t pid = watchedForkSleeping();
  ASSERT_GT(pid, 0);
  const auto firstKey = platform::processKey(pid);
  ASSERT_TRUE(firstKey);
  ASSERT_TRUE(watch.watch({*firstKey}));
  ::kill(pid, SIGKILL);
  EXPECT_EQ(reports.awaited(1), std::vector<platform::ProcessKey>{*firstKey});
  watchedWaitFor(pid);

  const pid_t again = testsupport::forkNumbered(pid, [] {
    for (;;) ::pause();
  });
  if (again < 0 && errno == EPERM) GTEST_SKIP() << "choosing a pid needs root; this case is not covered in this run";
  ASSERT_EQ(again, pid) << std::strerror(errno);
  const auto secondKey = platform::processKey(pid);
  ASSERT_TRUE(secondKey);
  EXPECT_GT(secondKey->startTicks, firstKey->startTicks);
  // Until the new one is handed over, the ended one says nothing of it.
  EXPECT_TRUE(watch.ended({pid}).empty());

  ASSERT_TRUE(watch.watch({*secondKey}));
  EXPECT_EQ(watch.ended({pid}), (std::map<pid_t, bool>{{pid, false}}));
  ::kill(pid, SIGKILL);
  EXPECT_EQ(reports.awaited(2), (std::vector<platform::ProcessKey>{*firstKey, *secondKey}));
  EXPECT_EQ(watch.ended({pid}), (std::map<pid_t, bool>{{pid, true}}));
  watchedWaitFor(pid);
}


namespace {

// Holds the watch's thread inside a report until the test lets it go; let
// go at its end whatever failed, so that the watch's thread can be joined.
struct ReportGate {
  std::mutex lock;
  std::condition_variable changed;
  bool held = false, released = false;
  void holdHere() {
    std::unique_lock guard(lock);
    held = true;
    changed.notify_all();
    changed.wait(guard, [&] { return released; });
  }
  bool awaitHeld() {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(60), [&] { return held; });
  }
  void letGo() {
    std::lock_guard guard(lock);
    released = true;
    changed.notify_all();
  }
  ~ReportGate() { letGo(); }
};

// A second child of the test that traces `tracee`: it attaches, says
// whether it could, and when let go (or when the test ends, its channel
// closed) takes the traced child's end where it has come, leaving the zombie
// to its parent, and exits: a child still running is no longer traced then.
struct Tracer {
  pid_t pid = -1;
  bool attached = false;
  int told = -1;
  explicit Tracer(pid_t tracee) {
    int said[2], tell[2];
    if (::pipe2(said, O_CLOEXEC) != 0) return;
    if (::pipe2(tell, O_CLOEXEC) != 0) {
      ::close(said[0]);
      ::close(said[1]);
      return;
    }
    pid = ::fork();
    if (pid == 0) {
      // Nothing of the test's but its two pipes: a copy of the traced
      // child's input held here would keep it from ever reading its end.
      const unsigned low = static_cast<unsigned>(std::min(said[1], tell[0]));
      const unsigned high = static_cast<unsigned>(std::max(said[1], tell[0]));
      ::syscall(SYS_close_range, 3u, low - 1, 0u);
      ::syscall(SYS_close_range, low + 1, high - 1, 0u);
      ::syscall(SYS_close_range, high + 1, ~0u, 0u);
      const char answer = ::ptrace(PTRACE_SEIZE, tracee, nullptr, nullptr) == 0 ? 'y' : 'n';
      (void)!::write(said[1], &answer, 1);
      char go;
      (void)!::read(tell[0], &go, 1);
      int status = 0;
      while (answer == 'y' && ::waitpid(tracee, &status, __WALL | WNOHANG) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(said[1]);
    ::close(tell[0]);
    told = tell[1];
    char answer = 'n';
    if (pid > 0 && ::read(said[0], &answer, 1) == 1) attached = answer == 'y';
    ::close(said[0]);
  }
  // Its wait status once it took the end and exited.
  int letGo() {
    if (told >= 0) ::close(told);
    told = -1;
    const int status = pid > 0 ? watchedWaitFor(pid) : -1;
    pid = -1;
    return status;
  }
  ~Tracer() { (void)letGo(); }
};

}  // namespace

// A process that could not be held (no descriptor left) is not taken for
// one that ended: it is looked at, answered as running while it runs, and
// reported once it ends.
TEST(ChildWatch, ReportingAProcessThatCouldNotBeHeldWaitsForItsEnd) {
  WatchReports reports;
  platform::ChildWatch watch(reports.sink(), platform::ChildWatch::Settings{std::chrono::milliseconds(20)});
  const pid_t pid = watchedForkSleeping();
  ASSERT_GT(pid, 0);
  const auto key = platform::processKey(pid);
  ASSERT_TRUE(key);
  {
    DetachedNoDescriptorsLeft none;
    ASSERT_TRUE(none.holds) << std::strerror(errno);
    ASSERT_TRUE(watch.watch({*key}));
  }
  EXPECT_EQ(watch.ended({pid}), (std::map<pid_t, bool>{{pid, false}}));
  // Looks at the interval have come and gone: still nothing reported.
  const auto runningAfterLooks = reports.awaitedFor(1, std::chrono::milliseconds(200));
  EXPECT_TRUE(runningAfterLooks.empty()) << "reported while it runs";

  ::kill(pid, SIGKILL);
  EXPECT_EQ(reports.awaited(1), std::vector<platform::ProcessKey>{*key});
  EXPECT_EQ(watch.ended({pid}), (std::map<pid_t, bool>{{pid, true}}));
  watchedWaitFor(pid);
}

// A child is collected through the descriptor it is held by, never by its
// number: once someone else collected it and a new child of this process
// took its number, the new one is neither collected nor reported for it.
TEST(ChildWatch, ACollectedChildIsTheProcessHeldNotWhateverHoldsItsNumber) {
  platform::ChildWatch children;
  ASSERT_TRUE(children.collecting());
  // The watch's thread is kept in the report of a first child while the
  // second is collected elsewhere and its number given again.
  ReportGate gate;
  DetachedPipedChild first, second;
  ASSERT_GT(first.pid, 0);
  ASSERT_GT(second.pid, 0);
  ASSERT_EQ(children.adopt(first.pid, [&](int) { gate.holdHere(); }), platform::ChildWatch::Hold::watched);
  std::atomic<int> secondReports{0};
  ASSERT_EQ(children.adopt(second.pid, [&](int) { ++secondReports; }), platform::ChildWatch::Hold::watched);
  first.end();
  ASSERT_TRUE(gate.awaitHeld());
  // The thread is held in the first's report: the second ends, and this
  // test collects it.
  const pid_t number = second.pid;
  second.end();
  const int secondStatus = watchedWaitFor(number);
  EXPECT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 7) << secondStatus;
  second.pid = -1;
  const pid_t again = testsupport::forkNumbered(number, [] { ::_exit(3); });
  if (again < 0 && errno == EPERM) GTEST_SKIP() << "choosing a pid needs root; this case is not covered in this run";
  ASSERT_EQ(again, number) << std::strerror(errno);
  ASSERT_TRUE(detachedEndedUnreaped(again));
  gate.letGo();

  // The second's entry goes once the thread looked at it, with no report;
  // the new child under its number is still there for its own parent.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       children.held() != 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(children.held(), 0u);
  EXPECT_EQ(secondReports.load(), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(again), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, again) << "the new child under the number was collected";
  const int againStatus = watchedWaitFor(again);
  EXPECT_TRUE(WIFEXITED(againStatus) && WEXITSTATUS(againStatus) == 3) << againStatus;
}

// A child whose end a tracer has not yet taken cannot be collected, though
// its descriptor says it ended: the watch looks at it until it can, without
// spinning on that descriptor, and collects it then.
TEST(ChildWatch, AChildATracerHoldsIsCollectedOnceLetGoWithoutASpin) {
  platform::ChildWatch children(platform::ChildWatch::Settings{std::chrono::milliseconds(50)});
  ASSERT_TRUE(children.collecting());
  DetachedPipedChild child;
  ASSERT_GT(child.pid, 0);
  const pid_t tracee = child.pid;
  Tracer tracer(tracee);
  ASSERT_GT(tracer.pid, 0);
  if (!tracer.attached) GTEST_SKIP() << "this machine allows no tracing here; this case is not covered in this run";
  DetachedEnds reports;
  ASSERT_EQ(children.adopt(child.pid, reports.sink()), platform::ChildWatch::Hold::watched);
  child.end();
  // Its descriptor says it ended: the kernel's own word, once it is so.
  pollfd ended{static_cast<int>(::syscall(SYS_pidfd_open, tracee, 0)), POLLIN, 0};
  ASSERT_GE(ended.fd, 0);
  ASSERT_EQ(::poll(&ended, 1, 60'000), 1);
  ::close(ended.fd);

  // A spinning thread would spend the whole while on the processor.
  timespec cpuBefore{}, cpuAfter{}, wallBefore{}, wallAfter{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuBefore);
  ::clock_gettime(CLOCK_MONOTONIC, &wallBefore);
  const auto meanwhile = reports.awaitedFor(1, std::chrono::milliseconds(500));
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuAfter);
  ::clock_gettime(CLOCK_MONOTONIC, &wallAfter);
  auto seconds = [](const timespec& a, const timespec& b) {
    return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
  };
  EXPECT_TRUE(meanwhile.empty()) << "reported before the tracer let go";
  EXPECT_LT(seconds(cpuBefore, cpuAfter), seconds(wallBefore, wallAfter) / 2) << "the watch spun";
  EXPECT_EQ(children.held(), 1u);

  EXPECT_EQ(tracer.letGo(), 0);
  const auto seen = reports.awaited(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(WIFEXITED(seen[0]) && WEXITSTATUS(seen[0]) == 7) << seen[0];
  EXPECT_TRUE(detachedCollectedAlready(tracee));
  child.pid = -1;
}
