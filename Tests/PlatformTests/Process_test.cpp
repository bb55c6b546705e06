#include "Files.hpp"
#include "Process.hpp"
#include "System.hpp"
#include "Text.hpp"
#include "../VeskYorvHelperTests/programs/ChildReport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string child = YORV_TEST_CHILD;

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::map<std::string, std::string> facts(const std::string& report) { return yorvtest::childFacts(report); }

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Waits until the child has ended, leaving it unreaped (a zombie): the
// kernel's own word, however long a busy machine takes to get it there.
bool endedUnreaped(pid_t pid) {
  siginfo_t info{};
  int r;
  while ((r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
  }
  return r == 0 && info.si_pid == pid;
}

// `program` (the test child or a copy of it) sleeping for `seconds`, with an
// empty environment.
auto spawnSleeping(const std::string& program, const char* seconds) {
  platform::SpawnRequest req;
  req.executable = program;
  req.arguments = {program, "sleep", seconds};
  req.environment = std::vector<std::string>{};
  return platform::spawnProcess(req);
}

// A child of this test that sleeps until it is killed.
pid_t forkSleeping() {
  const pid_t pid = ::fork();
  if (pid == 0)
    for (;;) ::pause();
  return pid;
}

}  // namespace

TEST(Process, ChildStartsCleanWithOnlyItsDescriptors) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // A descriptor without close-on-exec that the child is not given, and one
  // that it is given under another number.
  int stray = ::open("/dev/null", O_RDONLY);
  int given = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(stray, 0);

  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto oldUsr2 = std::signal(SIGUSR2, SIG_IGN);

  platform::SpawnRequest req;
  req.executable = child;
  req.arguments = {child, "report"};
  req.environment = std::vector<std::string>{"ONLY=this"};
  req.workingDirectory = "/";
  req.actions = {platform::SpawnAction::openFile(0, "/dev/null", O_RDONLY),
                 platform::SpawnAction::duplicate(out[1], 1), platform::SpawnAction::duplicate(out[1], 2),
                 platform::SpawnAction::duplicate(given, 7)};
  auto pid = platform::spawnProcess(req);

  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::signal(SIGUSR2, oldUsr2);
  ::close(out[1]);
  ::close(stray);
  ::close(given);
  ASSERT_TRUE(pid) << platform::errnoText(pid.error());
  auto report = facts(readAll(out[0]));
  ::close(out[0]);
  int status = waitFor(*pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(report["sigblk"], "0000000000000000");
  EXPECT_EQ(report["sigign"], "0000000000000000");
  EXPECT_EQ(report["fds"], "0,1,2,7");
  EXPECT_EQ(report["pgid"], std::to_string(*pid));
  EXPECT_EQ(report["cwd"], "/");
  EXPECT_EQ(report["env"], "ONLY=this\n");
}

TEST(Process, MissingProgramGivesItsErrorNumber) {
  platform::SpawnRequest req;
  req.executable = "/nonexistent/program";
  auto pid = platform::spawnProcess(req);
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error(), ENOENT);
}

TEST(Process, ATextHoldingANulStartsNothing) {
  using namespace std::string_literals;
  // Each text would reach the child cut at its NUL: "sleep 1" for "sleep 1\0000".
  const std::string nul = "1\0" "000"s;
  auto base = [&] {
    platform::SpawnRequest req;
    req.executable = child;
    req.arguments = {child, "sleep", "1"};
    req.environment = std::vector<std::string>{};
    return req;
  };
  std::vector<platform::SpawnRequest> requests(5, base());
  requests[0].arguments[2] = nul;
  requests[1].executable = child + "\0"s + "x";
  (*requests[2].environment).push_back("A=" + nul);
  requests[3].workingDirectory = "/\0"s + "tmp";
  requests[4].actions = {platform::SpawnAction::openFile(1, "/dev/null\0"s + "x", O_WRONLY)};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto pid = platform::spawnProcess(requests[i]);
    if (pid) waitFor(*pid);
    ASSERT_FALSE(pid) << i;
    EXPECT_EQ(pid.error(), EINVAL) << i;
  }
}

TEST(Process, FactsOfZombieAndGoneProcesses) {
  auto pid = spawnSleeping(child, "0");
  ASSERT_TRUE(pid);
  // Not reaped yet: a zombie once it has ended.
  ASSERT_TRUE(endedUnreaped(*pid));
  EXPECT_TRUE(platform::processGoneOrZombie(*pid));
  auto f = platform::processFacts(*pid);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->state, 'Z');
  EXPECT_EQ(f->parent, ::getpid());
  EXPECT_EQ(f->processGroup, *pid);
  waitFor(*pid);
  EXPECT_FALSE(platform::processFacts(*pid));
  EXPECT_TRUE(platform::processGoneOrZombie(*pid));

  auto self = platform::processFacts(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->state, 'R');
  double now = platform::unixNow();
  EXPECT_LE(self->startTime, now + 1);
  EXPECT_GT(self->startTime, now - 3600);
}

TEST(Process, RunningChildrenAndOtherParentsProcessesAreNotGone) {
  auto pid = spawnSleeping(child, "30");
  ASSERT_TRUE(pid);
  EXPECT_FALSE(platform::processGoneOrZombie(*pid));
  // The look leaves an ended child to its parent to collect.
  ::kill(*pid, SIGKILL);
  ASSERT_TRUE(endedUnreaped(*pid));
  EXPECT_TRUE(platform::processGoneOrZombie(*pid));
  const int status = waitFor(*pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(platform::processGoneOrZombie(*pid));

  // Not a child: answered from its state in /proc.
  EXPECT_FALSE(platform::processGoneOrZombie(::getppid()));
  EXPECT_FALSE(platform::processGoneOrZombie(::getpid()));
  EXPECT_TRUE(platform::processGoneOrZombie(0));
}

// The tick of now is counted as the kernel counts a start: a process
// started between two readings carries a tick between them, so a process
// named in a message can be bound by when the message came.
TEST(Process, TheTickOfNowIsCountedAsAStartIs) {
  for (int i = 0; i < 20; ++i) {
    const std::uint64_t before = platform::startTickNow();
    const pid_t pid = forkSleeping();
    ASSERT_GT(pid, 0);
    const auto key = platform::processKey(pid);
    const std::uint64_t after = platform::startTickNow();
    ::kill(pid, SIGKILL);
    waitFor(pid);
    ASSERT_TRUE(key);
    EXPECT_LE(before, key->startTicks);
    EXPECT_LE(key->startTicks, after);
  }
}

// A child runs to its exit, or to the deadline or a cancel, after which its
// whole group goes: SIGTERM, the grace, then SIGKILL for what ignored it.
TEST(Process, ARunToADeadlineEndsTheWholeGroup) {
  using Ending = platform::GroupRun::Ending;
  char folder[] = "/tmp/yorv-run-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string pidFile = std::string(folder) + "/grandchild";
  auto grandchild = [&]() -> pid_t {
    auto text = platform::readFileBounded(pidFile, 64);
    return text && !text->empty() ? static_cast<pid_t>(std::atoi(text->c_str())) : 0;
  };
  struct Row {
    const char* name;
    std::string script;
    double seconds;  // to the deadline
    bool cancelOnceStarted;
    bool endGroupAfterExit;
    Ending ending;
    int exitCode;  // -1: ended by `signal`
    int signal;
  };
  const std::string leaveGrandchild = "sleep 30 & echo $! > " + pidFile + "; ";
  const std::vector<Row> rows = {
      {"an exit before the deadline", "exit 3", 60, false, false, Ending::exited, 3, 0},
      {"the deadline", "sleep 30", 0.2, false, false, Ending::deadline, -1, SIGTERM},
      {"a cancel, with a group that ignores SIGTERM", "trap '' TERM; " + leaveGrandchild + "wait", 60, true, false,
       Ending::cancelled, -1, SIGKILL},
      {"an exit that leaves a grandchild", leaveGrandchild + "exit 0", 60, false, true, Ending::exited, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink(pidFile.c_str());
    platform::SpawnRequest request;
    request.executable = "/bin/sh";
    request.arguments = {"sh", "-c", row.script};
    auto pid = platform::spawnProcess(request);
    ASSERT_TRUE(pid);
    platform::GroupDeadline how{.deadline = platform::uptimeSeconds() + row.seconds, .grace = 0.2};
    if (row.cancelOnceStarted) how.cancel = [&] { return grandchild() > 0; };
    how.endGroupAfterExit = row.endGroupAfterExit;
    const auto ran = platform::runToDeadline(*pid, how);
    EXPECT_EQ(ran.ending, row.ending);
    ASSERT_TRUE(ran.waitStatus);
    if (row.exitCode >= 0) {
      EXPECT_TRUE(WIFEXITED(*ran.waitStatus));
      EXPECT_EQ(WEXITSTATUS(*ran.waitStatus), row.exitCode);
    } else {
      EXPECT_TRUE(WIFSIGNALED(*ran.waitStatus));
      EXPECT_EQ(WTERMSIG(*ran.waitStatus), row.signal);
    }
    // Collected: no longer a child of this process. (Its id may already name
    // another process on a busy machine, so /proc cannot say.)
    errno = 0;
    EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    if (const pid_t g = grandchild(); g > 0) {
      const double until = platform::uptimeSeconds() + 5;
      while (!platform::processGoneOrZombie(g) && platform::uptimeSeconds() < until) ::usleep(10000);
      EXPECT_TRUE(platform::processGoneOrZombie(g)) << g;
    }
  }
  ::unlink(pidFile.c_str());
  ::rmdir(folder);
}

TEST(Process, ParsesStatAfterTheLastParenthesis) {
  // Field 22 (start time) is the 20th field after the command name.
  std::string rest = " S 10 20 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 4200 1000";
  auto f = platform::parseProcStat("77 (we) ird) (name)" + rest, 1000.0, 100);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->state, 'S');
  EXPECT_EQ(f->parent, 10);
  EXPECT_EQ(f->processGroup, 20);
  EXPECT_EQ(f->startTicks, 4200u);
  EXPECT_DOUBLE_EQ(f->startTime, 1042.0);
  EXPECT_FALSE(platform::parseProcStat("77 (short) S 1 2", 0, 100));
  EXPECT_FALSE(platform::parseProcStat("no parenthesis", 0, 100));
}

TEST(Process, ExecutablePathDropsTheDeletedSuffix) {
  char dir[] = "/tmp/yorv-exe-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  std::string copy = std::string(dir) + "/copied child";
  {
    auto bytes = platform::readFileBounded(child, 512u << 20);
    ASSERT_TRUE(bytes);
    int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0700);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes->data(), bytes->size()), static_cast<ssize_t>(bytes->size()));
    ::close(fd);
  }
  auto pid = spawnSleeping(copy, "5");
  ASSERT_TRUE(pid);
  // On a slow machine (Debian 12's kernel under emulation) the child was once
  // still seen running the test program: it is read until it names its own
  // program, for a bounded time, and then compared.
  for (int i = 0; i < 500 && platform::processExecutablePath(*pid) != copy; ++i) ::usleep(10'000);
  EXPECT_EQ(platform::processExecutablePath(*pid), copy);
  ::unlink(copy.c_str());
  EXPECT_EQ(platform::readLink("/proc/" + std::to_string(*pid) + "/exe"), copy + " (deleted)");
  EXPECT_EQ(platform::processExecutablePath(*pid), copy);
  ::kill(*pid, SIGKILL);
  waitFor(*pid);
  ::rmdir(dir);
  EXPECT_FALSE(platform::processExecutablePath(*pid));
}

TEST(Text, LossyUTF8) {
  EXPECT_EQ(platform::decodeUTF8Lossy("plain \xC3\xA9 \xE2\x80\xA6"), "plain \xC3\xA9 \xE2\x80\xA6");
  EXPECT_EQ(platform::decodeUTF8Lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(platform::decodeUTF8Lossy("\xE2\x80"), "\xEF\xBF\xBD");          // cut short
  EXPECT_EQ(platform::decodeUTF8Lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
  EXPECT_EQ(platform::decodeUTF8Lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}
