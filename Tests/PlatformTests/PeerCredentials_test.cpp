#include "PeerCredentials.hpp"
#include "PeerTestSupport.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <vector>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <spawn.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// This process's token, as one end of a socket pair gives it.
std::expected<platform::AuditToken, std::string> ownToken() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected("no socket pair");
  auto token = platform::auditTokenOfSocket(fds[0]);
  ::close(fds[0]);
  ::close(fds[1]);
  return token;
}

}  // namespace

TEST(PeerCredentials, TokenOfAConnectedSocketAndItsVerdicts) {
  auto token = ownToken();
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->pid, ::getpid());
  EXPECT_EQ(token->uid, ::geteuid());
  EXPECT_EQ(token->gid, ::getegid());
  EXPECT_EQ(token->startTime, platform::processStartTime(::getpid()));

  const std::string self = peertest::cdhashRequirementOf(peertest::selfExecutable());
  const std::string other = peertest::cdhashRequirementOf(TEST_PEER_CLIENT_PATH);
  EXPECT_TRUE(platform::verdict(*token, self));
  EXPECT_TRUE(platform::verdict(*token, other + " or " + self));

  struct Case {
    platform::AuditToken token;
    std::string requirement;
    std::string failure;
  };
  auto reused = *token;
  reused.startTime += 1;  // the same pid, another process
  auto stranger = *token;
  stranger.uid += 1;
  const std::vector<Case> cases = {
      {*token, other, "the code identity does not match the requirement"},
      {*token, "cdhash", "the requirement stopped parsing"},
      {reused, self, "cannot tell which program the caller runs"},
      {stranger, self, "the caller runs as another user (uid " + std::to_string(stranger.uid) + ")"},
  };
  for (const auto& c : cases) {
    auto v = platform::verdict(c.token, c.requirement);
    ASSERT_FALSE(v) << c.failure;
    EXPECT_EQ(v.error(), c.failure);
  }
}

TEST(PeerCredentials, AProcessThatHasGoneIsNoCode) {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(TEST_PEER_EXEC_TARGET_PATH), nullptr};
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
  auto start = platform::processStartTime(pid);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(platform::processStartTime(pid));
  platform::AuditToken gone{pid, ::geteuid(), ::getegid(), start.value_or(1)};
  EXPECT_FALSE(platform::ProcessHandle::open(gone));
  auto v = platform::verdict(gone, peertest::cdhashRequirementOf(TEST_PEER_EXEC_TARGET_PATH));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "cannot tell which program the caller runs");
}

TEST(PeerCredentials, HandleRefusesANewProcessUnderItsPid) {
  // The same program again under the pid of the one that was reaped: the
  // executable is the same file, so only the process itself tells them apart.
  if (::geteuid() != 0) GTEST_SKIP() << "choosing the next pid needs root; this case is not covered in this run";
  auto sleeper = [] {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    return pid;
  };
  auto end = [](pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  };
  const pid_t first = sleeper();
  ASSERT_GT(first, 0);
  auto start = platform::processStartTime(first);
  ASSERT_TRUE(start);
  auto handle = platform::ProcessHandle::open({first, ::geteuid(), ::getegid(), *start});
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->unchanged());
  end(first);

  // Other processes on the machine may take the pid first: try again.
  pid_t second = -1;
  for (int attempt = 0; attempt < 200 && second != first; ++attempt) {
    int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "the next pid cannot be chosen here; this case is not covered in this run";
    const std::string last = std::to_string(first - 1);
    const bool written = ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
    ::close(fd);
    if (!written) GTEST_SKIP() << "the next pid cannot be chosen here; this case is not covered in this run";
    second = sleeper();
    ASSERT_GT(second, 0);
    if (second != first) end(second);
  }
  if (second != first) GTEST_SKIP() << "pid " << first << " was not given again in 200 tries";
  auto again = platform::processStartTime(second);
  ASSERT_TRUE(again);
  auto fresh = platform::ProcessHandle::open({second, ::geteuid(), ::getegid(), *again});
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->unchanged());
  EXPECT_FALSE(handle->unchanged());
  end(second);
}

TEST(PeerCredentials, HandleNoticesWhenItsProcessEnds) {
  // The test client connects and waits for a greeting that never comes until
  // its connection is closed; then it exits.
  peertest::TempDir dir;
  std::string path = dir / "probe.sock";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string program = TEST_PEER_CLIENT_PATH, mode = "raw";
  char* argv[] = {program.data(), mode.data(), path.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);

  int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(lfd);
  ASSERT_GE(fd, 0);
  auto token = platform::auditTokenOfSocket(fd);
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->pid, pid);
  auto handle = platform::ProcessHandle::open(*token);
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->unchanged());
  const std::string requirement = peertest::cdhashRequirementOf(TEST_PEER_CLIENT_PATH);
  EXPECT_TRUE(platform::verdict(*token, requirement));

  ::close(fd);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(handle->unchanged());
  EXPECT_FALSE(platform::verdict(*token, requirement));
}

// A peer runs a file when it runs that very file, by whatever name; another
// file, a copy of the same bytes included, is not the one it runs, and a
// token that no longer names the process, or names another user's, runs none.
TEST(PeerCredentials, APeerRunsTheFileItWasStartedFromAndNoCopyOfIt) {
  auto token = ownToken();
  ASSERT_TRUE(token) << token.error();

  char folder[] = "/tmp/yorv-runs-file-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  struct Removed {
    std::string path;
    ~Removed() { std::filesystem::remove_all(path); }
  } removed{folder};
  const std::string self = peertest::selfExecutable(), dir = folder;
  std::filesystem::create_symlink(self, dir + "/link");
  std::error_code linked;
  std::filesystem::create_hard_link(self, dir + "/hard", linked);
  std::filesystem::copy_file(self, dir + "/copy");
  std::filesystem::create_directory(dir + "/folder");

  auto reused = *token;
  reused.startTime += 1;
  auto stranger = *token;
  stranger.uid += 1;
  struct Case {
    const char* what;
    platform::AuditToken token;
    std::string path;
    bool runs;
  };
  std::vector<Case> cases = {
      {"its own executable", *token, self, true},
      {"a link to it", *token, dir + "/link", true},
      {"a copy of it", *token, dir + "/copy", false},
      {"another program", *token, TEST_PEER_CLIENT_PATH, false},
      {"a folder", *token, dir + "/folder", false},
      {"nothing", *token, dir + "/missing", false},
      {"its executable, under a token of another process", reused, self, false},
      {"its executable, under another user's token", stranger, self, false},
  };
  // Another name of the same file, where the scratch folder shares its file system.
  if (!linked) cases.push_back({"a hard link to it", *token, dir + "/hard", true});
  for (const auto& c : cases) EXPECT_EQ(platform::runsFile(c.token, c.path), c.runs) << c.what;
}

// Whose listener takes connections to 127.0.0.1 at a port: one of this
// user's on 127.0.0.1 or on any address is; a port nobody listens on, or a
// socket bound without listening, is not.
TEST(PeerCredentials, ALoopbackListenerOfThisUserIsOwnAndNoListenerIsNot) {
  const auto bound = [](in_addr_t address, bool listening) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(address);
    socklen_t length = sizeof at;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd, 1), 0);
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    return std::pair{fd, static_cast<int>(ntohs(at.sin_port))};
  };
  for (const in_addr_t address : {INADDR_LOOPBACK, INADDR_ANY}) {
    const auto [fd, port] = bound(address, true);
    EXPECT_TRUE(platform::loopbackListenerIsOwn(port)) << port;
    ::close(fd);
    EXPECT_FALSE(platform::loopbackListenerIsOwn(port)) << port;
  }
  const auto [quiet, port] = bound(INADDR_LOOPBACK, false);
  EXPECT_FALSE(platform::loopbackListenerIsOwn(port));
  ::close(quiet);
  EXPECT_FALSE(platform::loopbackListenerIsOwn(0));
  EXPECT_FALSE(platform::loopbackListenerIsOwn(70000));
}
