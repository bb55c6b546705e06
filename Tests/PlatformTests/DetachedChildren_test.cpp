#include "DetachedChildren.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/resource.h>
#include <sys/wait.h>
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
  platform::DetachedChildren::Ended sink() {
    return [this](int status) {
      std::lock_guard guard(lock);
      statuses.push_back(status);
      changed.notify_all();
    };
  }
  std::vector<int> awaited(std::size_t n) {
    std::unique_lock guard(lock);
    changed.wait_for(guard, std::chrono::seconds(60), [&] { return statuses.size() >= n; });
    return statuses;
  }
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
TEST(DetachedChildren, EachChildIsCollectedAndReportedOnceHoweverItIsHeld) {
  using Hold = platform::DetachedChildren::Hold;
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
    platform::DetachedChildren children(platform::DetachedChildren::Settings{std::chrono::milliseconds(20)});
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
    EXPECT_EQ(children.held(), 0u);
  }
}

// A start that fails holds nothing; what is not a child of this process to
// collect is left alone.
TEST(DetachedChildren, AFailedStartHoldsNothingAndAProcessNotItsOwnIsLeftAlone) {
  platform::DetachedChildren children;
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
              platform::DetachedChildren::Hold::notOwn)
        << pid;
  EXPECT_EQ(children.held(), 0u);
}

// A start through the process's own collector, in a forked copy of the
// process: the copy gets a collector of its own, whose thread runs there.
TEST(DetachedChildren, AForkedCopyOfTheProcessCollectsWithOneOfItsOwn) {
  (void)platform::DetachedChildren::shared().collecting();
  const pid_t copy = ::fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    DetachedEnds reports;
    platform::SpawnRequest request;
    request.executable = "/bin/sh";
    request.arguments = {"sh", "-c", "exit 5"};
    request.environment = std::vector<std::string>{};
    const auto started = platform::DetachedChildren::shared().start(request, reports.sink());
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
