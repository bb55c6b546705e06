/*
 * Starts a small test program through ConnectionProcess and checks how each way of ending is
 * reported: an exit code, a signal, a refused start, a time-out, an overflow, or an end that
 * cannot be read. Most tests go through the local run helper, which fixes the environment,
 * directory and output caps, so a test names just the command and its limits. Several then check
 * that no child process remains, and one that no descriptor does. Those checks look at the whole
 * test process, so a child or descriptor left by one test can fail a later one.
 */
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <thread>

#include "ChildReaping.hpp"
#include "Process.hpp"
#include "System.hpp"
#include "integrations/scan/ConnectionProcess.hpp"

using shell::ConnectionCLIResult;
using shell::ConnectionProcess;

namespace {

const std::string kChild = YORV_TEST_CHILD;

// The listing includes the descriptor opendir itself holds. It is open during both listings of a
// comparison, so it cancels out when nothing leaked. Names starting with a dot are the directory's
// own entries.
std::set<std::string> openDescriptors() {
  std::set<std::string> out;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.insert(e->d_name);
    ::closedir(d);
  }
  return out;
}

// No child of this process is left, reaped or not.
bool noChildLeft() {
  siginfo_t info{};
  // WNOHANG makes waitid return 0 while a child is still running, and WNOWAIT leaves an ended one
  // uncollected. Either way the result is not -1, so just ECHILD, no child at all, counts as true.
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

// The last two arguments are the caps in bytes, 1048576 for stdout and 16384 for stderr.
ConnectionCLIResult run(std::vector<std::string> argv, double timeout, double grace = 0.5) {
  return ConnectionProcess::run(argv, {{"PATH", "/usr/bin:/bin"}}, "/", timeout, grace, 1048576, 16384);
}

TEST(ConnectionProcessTest, AChildWhoseEndCannotBeReadIsNoSuccess) {
  ConnectionCLIResult result;
  ConnectionProcess::Finished finished;
  {
    // The guard covers both runs and ends with the block, before the checks. While it lives the
    // runner's own wait finds no child, which is where the ECHILD below comes from.
    const testsupport::ChildrenCollectedByTheKernel collecting;
    result = run({kChild, "exit", "0"}, 10);
    finished = ConnectionProcess::execute({.argv = {kChild, "exit", "0"}, .timeout = 10});
  }
  // The child did exit with 0, but that status was lost, so it must not be reported as a success.
  EXPECT_EQ(result.status, ConnectionProcess::waitFailedStatus);
  EXPECT_TRUE(result.waitFailed);
  EXPECT_FALSE(result.timedOut || result.overflowed || result.launchFailed);
  EXPECT_EQ(finished.status, ConnectionProcess::waitFailedStatus);
  EXPECT_TRUE(finished.waitFailed);
  EXPECT_EQ(finished.waitError, ECHILD);
  EXPECT_TRUE(noChildLeft());
}

TEST(ConnectionProcessTest, ExitStatusesSignalsAndRefusedStarts) {
  const auto before = openDescriptors();
  struct Row {
    std::vector<std::string> argv;
    std::int32_t status;
    bool launchFailed;
  };
  // A death by signal is reported as 128 plus the signal number, so 9 gives 137 and 15 gives 143.
  const std::vector<Row> rows = {
      {{"yorv-test-child", "exit", "0"}, 127, true},  // never looked up on a search path
      {{}, 127, true},
      {{"/nonexistent/program"}, 127, true},
      {{kChild, "exit", "3"}, 3, false},
      {{kChild, "kill-self", "9"}, 137, false},
      {{kChild, "kill-self", "15"}, 143, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.argv.empty() ? "(empty)" : row.argv.front());
    auto result = run(row.argv, 10);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.launchFailed, row.launchFailed);
    EXPECT_FALSE(result.timedOut);
    EXPECT_FALSE(result.overflowed);
    if (row.launchFailed) {
      EXPECT_TRUE(result.stdout.empty());
    }
  }
  EXPECT_EQ(run({kChild, "exit", "0"}, 10).stdout, "out\n");
  EXPECT_TRUE(noChildLeft());
  EXPECT_EQ(openDescriptors(), before);
}

TEST(ConnectionProcessTest, TheChildGetsOnlyWhatItIsGiven) {
  auto result = ConnectionProcess::run({kChild, "report"}, {{"ONLY", "this"}}, "/usr", 10, 0.5, 1048576, 16384);
  ASSERT_EQ(result.status, 0);
  EXPECT_NE(result.stdout.find("cwd /usr\n"), std::string::npos);
  EXPECT_NE(result.stdout.find("env ONLY=this\n"), std::string::npos);
  // The given environment replaces the inherited one instead of adding to it.
  EXPECT_EQ(result.stdout.find("env PATH="), std::string::npos);
  EXPECT_NE(result.stdout.find("fds 0,1,2\n"), std::string::npos) << result.stdout;
  // It leads a process group of its own.
  auto pid = result.stdout.substr(result.stdout.find("pid ") + 4);
  auto pgid = result.stdout.substr(result.stdout.find("pgid ") + 5);
  // Both substrings run to the end of the output, so each is cut at its newline before comparing.
  EXPECT_EQ(pid.substr(0, pid.find('\n')), pgid.substr(0, pgid.find('\n')));
}

TEST(ConnectionProcessTest, AnIgnoredTerminationEndsInATimeOutAfterTheGrace) {
  const double start = platform::uptimeSeconds();
  auto result = run({kChild, "ignore-term", "30"}, 1, 0.5);
  const double took = platform::uptimeSeconds() - start;
  EXPECT_EQ(result.status, 124);
  EXPECT_TRUE(result.timedOut);
  EXPECT_FALSE(result.overflowed);
  EXPECT_EQ(result.stdout, "ready\n");  // what it said before is kept
  // One second of time-out plus 0.5 s of grace makes 1.5 s; 1.4 leaves a little slack.
  EXPECT_GE(took, 1.4);
  EXPECT_LT(took, 25.0);  // a hang guard: the program alone would sleep 30 s
  EXPECT_TRUE(noChildLeft());

  // A time-out of 0 for a program still running at the first look.
  auto immediate = run({kChild, "sleep", "30"}, 0, 0.2);
  // Zero is a real limit here, not a way to ask for none.
  EXPECT_EQ(immediate.status, 124);
  EXPECT_TRUE(immediate.timedOut);
}

TEST(ConnectionProcessTest, AFloodOnEitherStreamIsAnOverflow) {
  auto out = run({kChild, "flood", std::to_string(2 * 1048576), "stdout"}, 20);
  EXPECT_EQ(out.status, 125);
  EXPECT_TRUE(out.overflowed);
  EXPECT_FALSE(out.timedOut);
  // Bytes that cross the cap are kept, so the size ends above 1048576, but by no more than 16384.
  EXPECT_GT(out.stdout.size(), 1048576u);
  EXPECT_LE(out.stdout.size(), 1048576u + 16384u);

  // 20480 bytes is over the stderr cap though far below the stdout one, so the two streams are
  // capped apart.
  auto err = run({kChild, "flood", std::to_string(20 * 1024), "stderr"}, 20);
  EXPECT_EQ(err.status, 125);
  EXPECT_TRUE(err.overflowed);
  EXPECT_TRUE(noChildLeft());
}

TEST(ConnectionProcessTest, AGrandchildHoldingThePipeDoesNotHoldTheRun) {
  const double start = platform::uptimeSeconds();
  auto result = run({kChild, "detach", "30"}, 20, 0.5);
  const double took = platform::uptimeSeconds() - start;
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.timedOut);
  EXPECT_LT(took, 15.0);  // a hang guard: the grandchild lives 30 s
  ASSERT_NE(result.stdout.find("grandchild "), std::string::npos);
  const pid_t grandchild = std::stoi(result.stdout.substr(result.stdout.find("grandchild ") + 11));
  // The group's SIGKILL reached it; its parent is gone, so init reaps it.
  bool gone = false;
  // Waits at most 250 times 20 ms, about 5 s, because the kill and the reaping happen on their own
  // time.
  for (int i = 0; i < 250 && !gone; ++i) {
    // Signal 0 delivers nothing and just probes the pid. A zombie still answers it, hence the
    // second test.
    gone = ::kill(grandchild, 0) != 0 || platform::processGoneOrZombie(grandchild);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(noChildLeft());
}

TEST(ConnectionProcessTest, TheRunnerUsesTheScanCaps) {
  auto runner = ConnectionProcess::runner(0.5);
  // Output of exactly the cap is no overflow; one byte over, as in the 16385 below, is.
  auto result = runner({kChild, "flood", std::to_string(1048576), "stdout"}, {}, "/", 20);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.stdout.size(), 1048576u);
  EXPECT_EQ(runner({kChild, "flood", "16385", "stderr"}, {}, "/", 20).status, 125);
}

}  // namespace
