/*
 * Starts a small child program in chosen modes and checks how Spawn launches, waits for, stops and
 * captures it, then checks Net's loopback listener. With run, the tests keep the pid, reap it, and
 * only then read its log file or pipe. The two capture calls return a status and text together,
 * with negative statuses for endings other than a normal exit. Several tests change process-wide
 * state such as signal masks, environment and descriptors, so they put it back before going on.
 */
#include "core/Spawn.hpp"

#include "Process.hpp"
#include "System.hpp"
#include "support/Scratch.hpp"
#include "YorvNames.hpp"
#include "programs/ChildReport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using helper::Net;
using helper::Spawn;
using testsupport::readFile;

namespace {

const std::string child = YORV_TEST_CHILD;

std::map<std::string, std::string> facts(const std::string& report) { return yorvtest::childFacts(report); }

// Reads the pid a child printed, so "grandchild 4321\n" gives 4321: 11 is the length of the word
// and its blank, and atoi stops at the newline. Callers must check for a positive result before
// using it with kill, where -1 would address every process this user may signal.
pid_t grandchildIn(const std::string& output) {
  auto at = output.find("grandchild ");
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(std::atoi(output.c_str() + at + 11));
}

// A grandchild cannot be waited for with waitpid from here, so its pid is polled every 20 ms. A
// zombie counts as gone, since collecting it is up to another process. The look after the loop
// covers an ending during the last sleep.
bool goneWithin(pid_t pid, double seconds) {
  double end = platform::uptimeSeconds() + seconds;
  while (platform::uptimeSeconds() < end) {
    if (platform::processGoneOrZombie(pid)) return true;
    ::usleep(20000);
  }
  return platform::processGoneOrZombie(pid);
}

// Each test gets a fresh scratch home, so log names may repeat between tests. file() only builds a
// path and creates nothing.
class SpawnTest : public ::testing::Test {
 protected:
  testsupport::ScratchHome scratch;
  std::string file(const char* name) { return scratch.home() + "/" + name; }
};

}  // namespace

TEST_F(SpawnTest, RunGivesTheChildExactlyWhatItIsGiven) {
  // The helper blocks a signal and ignores another; a stray descriptor has
  // no close-on-exec; a mapped one sits on the very number the child needs
  // and is close-on-exec.
  int stray = ::open("/dev/null", O_RDONLY);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const int mapped = 40;
  // After this the write end lives on 40, and the first copy is closed so that no second writer
  // keeps the pipe open.
  ASSERT_EQ(::dup3(pipeFds[1], mapped, O_CLOEXEC), mapped);
  ::close(pipeFds[1]);
  // Two helper descriptors that would overwrite each other if mapped naively.
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  auto oldUsr2 = std::signal(SIGUSR2, SIG_IGN);
  ::setenv("YORV_HELPER_OWN", "leak", 1);

  // Mapping 40 to itself is the awkward case: dup2 onto the same number leaves close-on-exec set.
  // Swapping a and b is another, as copying a onto b first would lose the old b.
  auto r = Spawn::run(child, {"write-fd", "40", "through the map"}, {{"A", "1"}, {"B", "two words"}}, "/",
                      {{mapped, mapped}, {a, b}, {b, a}}, file("out.log"));

  ::unsetenv("YORV_HELPER_OWN");
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::signal(SIGUSR2, oldUsr2);
  ::close(stray);
  // The mask, the signal handler and the variable are restored above, because a failed ASSERT
  // leaves the test at once.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(Spawn::reap(r->pid, 10));
  ::close(mapped);
  char buf[64] = {};
  // By now the child is reaped and 40 is closed here, so no writer is left and the read ends even
  // if nothing was written.
  ssize_t n = ::read(pipeFds[0], buf, sizeof buf - 1);
  ::close(pipeFds[0]);
  // A failed read gives -1, which would become a huge length if cast unchecked.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "through the map");
  ::close(a);
  ::close(b);

  // A fact the child did not report reads as an empty string, so the comparison fails instead of
  // throwing.
  auto f = facts(readFile(file("out.log")));
  EXPECT_EQ(f["sigblk"], "0000000000000000");
  EXPECT_EQ(f["sigign"], "0000000000000000");
  // The child leads its own process group, which can then be signalled without touching the
  // helper's.
  EXPECT_EQ(f["pgid"], std::to_string(r->pid));
  std::string expectedFds = "0,1,2";
  // The map is there to sort the numbers: with a = 5 and b = 6 the list is "0,1,2,5,6,40". The
  // stray descriptor would show up as an extra number.
  for (const auto& [fd, unused] : std::map<int, int>{{mapped, 0}, {a, 0}, {b, 0}})
    expectedFds += "," + std::to_string(fd);
  EXPECT_EQ(f["fds"], expectedFds);
  EXPECT_EQ(f["cwd"], "/");
  EXPECT_EQ(f["env"], "A=1\nB=two words\n");
  EXPECT_EQ(testsupport::modeOf(file("out.log")), 0600u);
}

TEST_F(SpawnTest, OutputFilesAndTheNullDevice) {
  // Only a standard-output path: standard error lands in the same file.
  auto r = Spawn::run(child, {"exit", "0"}, {}, std::nullopt, {}, file("both.log"));
  ASSERT_TRUE(r);
  // The log is complete only once the child has ended, so each run is reaped before its file is
  // read.
  ASSERT_TRUE(Spawn::reap(r->pid, 10));
  EXPECT_EQ(readFile(file("both.log")), "out\nerr\n");

  // The same path for both, appended to what is there.
  r = Spawn::run(child, {"exit", "0"}, {}, std::nullopt, {}, file("both.log"), file("both.log"));
  ASSERT_TRUE(r);
  ASSERT_TRUE(Spawn::reap(r->pid, 10));
  EXPECT_EQ(readFile(file("both.log")), "out\nerr\nout\nerr\n");

  // Separate files.
  r = Spawn::run(child, {"exit", "0"}, {}, std::nullopt, {}, file("o.log"), file("e.log"));
  ASSERT_TRUE(r);
  ASSERT_TRUE(Spawn::reap(r->pid, 10));
  EXPECT_EQ(readFile(file("o.log")), "out\n");
  EXPECT_EQ(readFile(file("e.log")), "err\n");

  // No paths: standard descriptors are open on the null device.
  r = Spawn::run(child, {"write-fd", "2", "x"}, {}, std::nullopt, {}, std::nullopt);
  ASSERT_TRUE(r);
  ASSERT_TRUE(Spawn::reap(r->pid, 10));
}

TEST_F(SpawnTest, RunFailureNamesTheProgram) {
  auto r = Spawn::run("/nonexistent/tool", {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "posix_spawn /nonexistent/tool failed: No such file or directory");
  EXPECT_EQ(r.error().code, ENOENT);
  EXPECT_STREQ(Spawn::errorDomain, "VeskYorvSpawn");
}

TEST_F(SpawnTest, ReapAndStop) {
  // Zero must not reach waitpid, where it means any child in the caller's group.
  EXPECT_TRUE(Spawn::reap(0, 5));
  EXPECT_TRUE(Spawn::reap(::getppid(), 5));  // not our child: true at once

  auto r = Spawn::run(child, {"sleep", "30"}, {});
  ASSERT_TRUE(r);
  // With no time to wait this is a single look, and the child is still asleep.
  EXPECT_FALSE(Spawn::reap(r->pid, 0));
  EXPECT_TRUE(Spawn::stop(r->pid, 5));  // ends on SIGTERM
  EXPECT_FALSE(platform::processFacts(r->pid));

  // A child that ignores SIGTERM is killed once the grace has passed.
  r = Spawn::run(child, {"ignore-term", "30"}, {}, std::nullopt, {}, file("ready.log"));
  ASSERT_TRUE(r);
  // Waits up to 20 s for the child's first line. A SIGTERM sent before the child ignores it would
  // end it at once, and the lower bound below would fail.
  for (int i = 0; i < 2000 && readFile(file("ready.log")).empty(); ++i) ::usleep(10000);
  double start = platform::uptimeSeconds();
  EXPECT_TRUE(Spawn::stop(r->pid, 1));
  double took = platform::uptimeSeconds() - start;
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 25.0);  // a hang guard: the child alone would sleep 30 s
  EXPECT_FALSE(platform::processFacts(r->pid));
  EXPECT_TRUE(Spawn::stop(0, 1));
}

TEST_F(SpawnTest, CaptureStatusesAndOutput) {
  auto c = Spawn::capture(child, {"exit", "3"}, Spawn::Environment{}, 10);
  EXPECT_EQ(c, (Spawn::Capture{3, "out\nerr\n"}));

  c = Spawn::capture(child, {"kill-self", "15"}, Spawn::Environment{}, 10);
  // A death by signal gives the bare signal number here; captureInOwnGroup reports -4 and adds a
  // sentence.
  EXPECT_EQ(c, (Spawn::Capture{15, "dying\n"}));

  c = Spawn::capture("/nonexistent/tool", {}, std::nullopt, 10);
  EXPECT_EQ(c, (Spawn::Capture{-1, "spawn failed: No such file or directory"}));

  // A given environment is the whole environment; none inherits the helper's.
  ::setenv("YORV_HELPER_OWN", "inherited", 1);
  c = Spawn::capture(child, {"report"}, Spawn::Environment{{"K", "v"}}, 10);
  auto f = facts(c.output);
  EXPECT_EQ(f["env"], "K=v\n");
  EXPECT_EQ(f["fds"], "0,1,2");
  EXPECT_EQ(f["sigblk"], "0000000000000000");
  c = Spawn::capture(child, {"report"}, std::nullopt, 10);
  EXPECT_NE(facts(c.output)["env"].find("YORV_HELPER_OWN=inherited\n"), std::string::npos);
  ::unsetenv("YORV_HELPER_OWN");
}

TEST_F(SpawnTest, CaptureTimeOutDropsOutputAndEndsTheChild) {
  double start = platform::uptimeSeconds();
  auto c = Spawn::capture(child, {"ignore-term", "30"}, Spawn::Environment{}, 1.7,
                          Spawn::Timing{.readerGrace = 5, .terminateGrace = 0.3, .groupReapGrace = 5});
  // The limit of 1.7 s is cut to 1 in the message, not rounded to 2.
  EXPECT_EQ(c, (Spawn::Capture{-2, "timed out after 1s: " + child}));
  EXPECT_LT(platform::uptimeSeconds() - start, 25.0);  // a hang guard: the child alone would sleep 30 s
}

// The processes, not ended, whose command line is exactly `words`.
std::vector<pid_t> runningWith(const std::vector<std::string>& words) {
  std::string wanted;
  // /proc ends each argument with a zero byte. It is added as a char, because the literal "\0"
  // would append nothing.
  for (const auto& w : words) wanted += w + '\0';
  std::vector<pid_t> out;
  for (const auto& name : testsupport::listNames("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::atoi(name.c_str());
    if (readFile("/proc/" + name + "/cmdline") == wanted && !platform::processGoneOrZombie(pid)) out.push_back(pid);
  }
  return out;
}

// A time-out ends the command's whole group: what it started goes too.
TEST_F(SpawnTest, CaptureTimeOutEndsTheWholeGroup) {
  // A length of sleep of this test's own names its processes.
  const std::string seconds = "29." + std::to_string(::getpid());
  auto c = Spawn::capture(child, {"family", seconds}, Spawn::Environment{}, 3,
                          Spawn::Timing{.readerGrace = 5, .terminateGrace = 0.3, .groupReapGrace = 5});
  EXPECT_EQ(c, (Spawn::Capture{-2, "timed out after 3s: " + child}));
  // The timed-out capture returns no output to take a pid from, so processes are found by command
  // line, which a fork without exec keeps.
  std::vector<pid_t> left = runningWith({child, "family", seconds});
  // Allows up to 5 s, 250 looks of 20 ms, for killed processes to disappear.
  for (int look = 0; look < 250 && !left.empty(); ++look) {
    ::usleep(20000);
    left = runningWith({child, "family", seconds});
  }
  // front() is evaluated only when the expectation fails, so never on an empty list.
  EXPECT_TRUE(left.empty()) << left.size() << " left, the first " << left.front();
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

TEST_F(SpawnTest, CaptureNotesAPipeHeldOpenByAGrandchild) {
  auto c = Spawn::capture(child, {"detach", "30"}, Spawn::Environment{}, 10,
                          Spawn::Timing{.readerGrace = 0.5, .terminateGrace = 2, .groupReapGrace = 5});
  // The child has exited with 0, but its grandchild still holds the pipe. The capture gives up
  // after the 0.5 s reader grace and keeps what had arrived.
  pid_t g = grandchildIn(c.output);
  ASSERT_GT(g, 0);
  EXPECT_EQ(c, (Spawn::Capture{0, "grandchild " + std::to_string(g) +
                                      "\n\n[output truncated: something still holds this pipe open]"}));
  ::kill(g, SIGKILL);
}

TEST_F(SpawnTest, CaptureInOwnGroupStatuses) {
  auto c = Spawn::captureInOwnGroup(child, {"exit", "3"}, {}, 10);
  EXPECT_EQ(c, (Spawn::Capture{3, "out\nerr\n"}));

  c = Spawn::captureInOwnGroup(child, {"kill-self", "9"}, {}, 10);
  EXPECT_EQ(c, (Spawn::Capture{-4, "dying\n\nkilled by signal 9"}));

  c = Spawn::captureInOwnGroup("/nonexistent/tool", {}, {}, 10);
  EXPECT_EQ(c, (Spawn::Capture{-1, "spawn failed: posix_spawn /nonexistent/tool failed: No such file or directory"}));

  // Standard error apart from the output; the sentence of an ending goes
  // with the output.
  const auto apart = [](const std::vector<std::string>& arguments) {
    return Spawn::captureInOwnGroup(child, arguments, {}, 10, {}, Spawn::Timing(), Spawn::ErrorStream::apart);
  };
  EXPECT_EQ(apart({"exit", "3"}), (Spawn::Capture{3, "out\n", "err\n"}));
  EXPECT_EQ(apart({"kill-self", "9"}), (Spawn::Capture{-4, "dying\n\nkilled by signal 9", ""}));

  // The output files are gone, whatever the outcome.
  auto tmp = platform::privateTemporaryDirectory(yorv::YorvNames::bundleID());
  ASSERT_TRUE(tmp);
  // rfind from position 0 tests the prefix only: 0 means the name starts with it.
  for (const auto& name : testsupport::listNames(*tmp)) EXPECT_NE(name.rfind("vesk-yorv-client-", 0), 0u) << name;
}

// What the running group capture has written so far.
std::string groupOutputSoFar() {
  auto tmp = platform::privateTemporaryDirectory(yorv::YorvNames::bundleID());
  const std::string prefix = "vesk-yorv-client-" + std::to_string(::getpid()) + "-";
  // Without a temporary directory the list is expected to be empty, so tmp is not dereferenced in
  // the loop. Before the capture has made its file the result is empty too, which the cancel test
  // reads as "not yet".
  for (const auto& name : testsupport::listNames(tmp.value_or("/nonexistent")))
    if (name.rfind(prefix, 0) == 0) return readFile(*tmp + "/" + name);
  return {};
}

TEST_F(SpawnTest, CaptureInOwnGroupCancelEndsTheWholeGroup) {
  // Cancel once the grandchild is there.
  auto c = Spawn::captureInOwnGroup(child, {"family", "30"}, {}, 60,
                                    [] { return groupOutputSoFar().find("grandchild ") != std::string::npos; });
  pid_t g = grandchildIn(c.output);
  ASSERT_GT(g, 0) << c.output;
  EXPECT_EQ(c, (Spawn::Capture{-5, "cancelled: " + child + "\ngrandchild " + std::to_string(g) + "\n"}));
  EXPECT_TRUE(goneWithin(g, 5));
}

TEST_F(SpawnTest, CaptureInOwnGroupTimeOutKillsGroupThatIgnoresTerm) {
  // Generous time-outs: the child must have started and written its line.
  auto c = Spawn::captureInOwnGroup(child, {"ignore-term", "30"}, {}, 4.5,
                                    {}, Spawn::Timing{.readerGrace = 5, .terminateGrace = 0.3, .groupReapGrace = 5});
  // Unlike capture, this keeps the output after the message; 4.5 s is again cut to 4.
  EXPECT_EQ(c, (Spawn::Capture{-2, "timed out after 4s: " + child + "\nready\n"}));

  c = Spawn::captureInOwnGroup(child, {"family", "30"}, {}, 4);
  pid_t g = grandchildIn(c.output);
  ASSERT_GT(g, 0) << c.output;
  EXPECT_EQ(c.status, -2);
  EXPECT_TRUE(goneWithin(g, 5));
}

TEST(Net, LoopbackListener) {
  // Port 0 lets the kernel pick a free port, which comes back in l->port.
  auto l = Net::boundLoopbackListener(64, 0);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_GE(l->port, 1);
  EXPECT_LE(l->port, 65535);
  // Without close-on-exec the listener can be passed on to a program started later.
  EXPECT_EQ(::fcntl(l->fd, F_GETFD) & FD_CLOEXEC, 0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(l->fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Nobody accepts, yet connect succeeds, because the kernel completes connections for a listening
  // socket.
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(c);

  // The first listener must stay open until here, or its port would be free again.
  auto taken = Net::boundLoopbackListener(1, l->port);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message,
            "bind(127.0.0.1:" + std::to_string(l->port) + ") failed: Address already in use");
  ::close(l->fd);

  // The nearest values outside 0 to 65535. As a 16-bit number 65536 would wrap to 0, the "any
  // port" request.
  for (long bad : {-1L, 65536L}) {
    auto r = Net::boundLoopbackListener(1, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "port " + std::to_string(bad) + " is not a port");
  }
}
