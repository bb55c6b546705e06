#include "PeerCredentials.hpp"
#include "PeerTestSupport.hpp"
#include "ChosenPid.hpp"
#include "OtherUser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <vector>
#include <cstring>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <grp.h>
#include <optional>
#include <spawn.h>
#include <sys/prctl.h>
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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

  const pid_t second = testsupport::forkNumbered(first, [] { ::pause(); });
  if (second < 0 && errno == EPERM) GTEST_SKIP() << "choosing the next pid needs root; this case is not covered in this run";
  ASSERT_EQ(second, first) << std::strerror(errno);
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
// The peer runs a program placed in a scratch folder, so that its other
// names (a hard link above all, which cannot cross file systems) are made
// beside it whatever file system holds the build.
TEST(PeerCredentials, APeerRunsTheFileItWasStartedFromAndNoCopyOfIt) {
  peertest::TempDir dir;
  const std::string program = dir / "peer", socketPath = dir / "probe.sock";
  peertest::copyExecutable(TEST_PEER_CLIENT_PATH, program);
  std::filesystem::create_symlink(program, dir / "link");
  std::error_code linked;
  std::filesystem::create_hard_link(program, dir / "hard", linked);
  std::filesystem::copy_file(program, dir / "copy");
  std::filesystem::create_directory(dir / "folder");

  // The peer connects and waits for a greeting that never comes until its
  // connection is closed.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string path = program, mode = "raw", at = socketPath;
  char* argv[] = {path.data(), mode.data(), at.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0) << std::strerror(spawned);
  // Its connection, or its end when it could not connect.
  const int peer = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd waits[2] = {{listener, POLLIN, 0}, {peer, POLLIN, 0}};
  while (::poll(waits, 2, -1) < 0 && errno == EINTR) {
  }
  const int connection = (waits[0].revents & POLLIN) ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ::close(listener);
  ::close(peer);
  struct Ended {
    int fd;
    pid_t pid;
    ~Ended() {
      if (fd >= 0) ::close(fd);  // the peer's read ends, and so does the peer
      ::waitpid(pid, nullptr, 0);
    }
  } ended{connection, pid};
  ASSERT_GE(connection, 0) << "the peer ended without connecting";
  auto token = platform::auditTokenOfSocket(connection);
  ASSERT_TRUE(token) << token.error();
  ASSERT_EQ(token->pid, pid);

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
      {"the file it was started from", *token, program, true},
      {"a link to it", *token, dir / "link", true},
      {"a copy of it", *token, dir / "copy", false},
      {"the file it was copied from", *token, TEST_PEER_CLIENT_PATH, false},
      {"another program", *token, peertest::selfExecutable(), false},
      {"a folder", *token, dir / "folder", false},
      {"nothing", *token, dir / "missing", false},
      {"the file, under a token of another process", reused, program, false},
      {"the file, under another user's token", stranger, program, false},
  };
  if (!linked) cases.push_back({"a hard link to it", *token, dir / "hard", true});
  for (const auto& c : cases) EXPECT_EQ(platform::runsFile(c.token, c.path), c.runs) << c.what;
  if (linked) GTEST_SKIP() << "no hard link could be made in " << dir.path << " (" << linked.message()
                           << "); another name of the same file is not covered in this run";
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
    EXPECT_EQ(platform::loopbackListenerIsOwn(port), true) << port;
    ::close(fd);
    EXPECT_EQ(platform::loopbackListenerIsOwn(port), false) << port;
  }
  const auto [quiet, port] = bound(INADDR_LOOPBACK, false);
  EXPECT_EQ(platform::loopbackListenerIsOwn(port), false);
  ::close(quiet);
  EXPECT_EQ(platform::loopbackListenerIsOwn(0), false);
  EXPECT_EQ(platform::loopbackListenerIsOwn(70000), false);
}

namespace {

// One listener of a table row: whose, where, and whether IPv6 only.
struct Listener {
  bool other;  // another user's (uid 65534) rather than this process's
  const char* address;
  bool v6only = false;
};

// A listening TCP socket at `address`:`port` (0: any free port); -1 when
// it cannot be made. Plain system calls only: a forked child makes some.
int listenAt(const Listener& at, int port) {
  sockaddr_storage storage{};
  socklen_t length;
  int family;
  if (::inet_pton(AF_INET, at.address, &reinterpret_cast<sockaddr_in&>(storage).sin_addr) == 1) {
    auto& four = reinterpret_cast<sockaddr_in&>(storage);
    four.sin_family = family = AF_INET;
    four.sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof four;
  } else {
    auto& six = reinterpret_cast<sockaddr_in6&>(storage);
    if (::inet_pton(AF_INET6, at.address, &six.sin6_addr) != 1) return -1;
    six.sin6_family = family = AF_INET6;
    six.sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof six;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int v6only = at.v6only ? 1 : 0;
  if (fd < 0 || (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 4) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

int portOf(int fd) {
  sockaddr_storage at{};
  socklen_t length = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  return ntohs(at.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(at).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(at).sin6_port);
}

// Another user's listeners at one port, listening where the row says until
// the test lets them go.
class OtherUsersListeners {
 public:
  // `port` 0: the first listener takes a free port, the rest take the same.
  OtherUsersListeners(const std::vector<Listener>& listeners, int port)
      : child_([&listeners, port](int ready, int hold) {
          int at = port;
          for (const auto& listener : listeners) {
            const int fd = listenAt(listener, at);
            if (fd < 0) return 3;
            if (at == 0) at = portOf(fd);
          }
          if (!testsupport::OtherUser::tell(ready, at)) return 4;
          testsupport::OtherUser::awaitRelease(hold);
          return 0;
        }) {
    port_ = std::max(child_.report(), 0);
  }
  // The port they listen at; 0 when they could not.
  int port() const { return port_; }

 private:
  testsupport::OtherUser child_;
  int port_ = 0;
};

}  // namespace

// Only a listener that can take a connection to 127.0.0.1 decides whose the
// port is. Another user's listener on [::] that takes IPv6 only, on ::1, or
// on other loopback addresses (127.x.y.z), leaves it this user's; another user's listener on 127.0.0.1, on any
// address, on [::] that also takes IPv4, or on 127.0.0.1 within IPv6, does
// not, and neither does a port where only an IPv6-only socket of this user
// listens, or only this user's sockets on other loopback addresses.
TEST(PeerCredentials, OnlyListenersThatTakeConnectionsToLoopbackDecideWhoseThePortIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root to start it";
  struct Row {
    const char* what;
    std::vector<Listener> listeners;  // another user's first
    bool own;
  };
  const std::vector<Row> rows = {
      {"another user's IPv6-only [::] beside this user's 127.0.0.1", {{true, "::", true}, {false, "127.0.0.1"}}, true},
      {"another user's IPv6-only [::] beside this user's 0.0.0.0", {{true, "::", true}, {false, "0.0.0.0"}}, true},
      {"another user's ::1 beside this user's 127.0.0.1", {{true, "::1"}, {false, "127.0.0.1"}}, true},
      {"this user's dual-stack [::]", {{false, "::"}}, true},
      {"this user's ::ffff:127.0.0.1", {{false, "::ffff:127.0.0.1"}}, true},
      {"another user's 127.0.0.1", {{true, "127.0.0.1"}}, false},
      {"another user's 0.0.0.0", {{true, "0.0.0.0"}}, false},
      {"another user's dual-stack [::]", {{true, "::"}}, false},
      {"another user's ::ffff:127.0.0.1", {{true, "::ffff:127.0.0.1"}}, false},
      {"another user's 127.0.0.1 beside this user's IPv6-only [::]", {{true, "127.0.0.1"}, {false, "::", true}}, false},
      {"other loopback addresses of another user's beside this user's 127.0.0.1",
       {{true, "127.0.0.2"}, {true, "127.0.0.3"}, {true, "127.1.2.3"}, {false, "127.0.0.1"}},
       true},
      {"another user's 127.0.0.1 beside this user's other loopback addresses",
       {{true, "127.0.0.1"}, {false, "127.0.0.2"}, {false, "127.0.0.3"}},
       false},
      {"only this user's IPv6-only [::]", {{false, "::", true}}, false},
      {"only another user's IPv6-only [::]", {{true, "::", true}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<Listener> theirs, mine;
    for (const auto& listener : row.listeners) (listener.other ? theirs : mine).push_back(listener);
    // The free port the first listener takes may be held at this user's
    // address by some unrelated socket: then the row starts again.
    for (int attempt = 0;; ++attempt) {
      std::optional<OtherUsersListeners> other;
      int port = 0;
      if (!theirs.empty()) {
        other.emplace(theirs, 0);
        port = other->port();
        ASSERT_NE(port, 0) << "the other user's listeners did not start";
      }
      std::vector<int> fds;
      bool taken = false;
      for (const auto& listener : mine) {
        const int fd = listenAt(listener, port);
        if (fd < 0 && errno == EADDRINUSE && port != 0 && attempt < 20) {
          taken = true;
          break;
        }
        ASSERT_GE(fd, 0) << listener.address << ": " << std::strerror(errno);
        fds.push_back(fd);
        if (port == 0) port = portOf(fd);
      }
      // Where no listener of the row takes IPv4, an unrelated one at the
      // port (another program of this machine's) would answer instead: the
      // row holds 127.0.0.1 at the port itself (bound, never listening), or
      // starts again when it cannot.
      const bool takesFour = std::any_of(row.listeners.begin(), row.listeners.end(), [](const Listener& listener) {
        return !listener.v6only && std::string_view(listener.address) != "::1";
      });
      if (!taken && !takesFour) {
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::bind(probe, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
          fds.push_back(probe);
        } else {
          ASSERT_EQ(errno, EADDRINUSE) << std::strerror(errno);
          ASSERT_LT(attempt, 20) << "an unrelated socket held 127.0.0.1 at every port tried";
          ::close(probe);
          taken = true;
        }
      }
      if (!taken) {
        const auto own = platform::loopbackListenerIsOwn(port);
        ASSERT_TRUE(own.has_value()) << own.error();
        EXPECT_EQ(*own, row.own) << "port " << port;
      }
      for (const int fd : fds) ::close(fd);
      if (!taken) break;
    }
  }
}

namespace {

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  return fd;
}

// The owner of the socket that took a connection, asked again while the
// server has not finished its handshake (a loopback one finishes at once;
// a very busy machine may take a moment).
std::expected<platform::PeerOwner, std::string> settledOwner(int connected) {
  for (int attempt = 0;; ++attempt) {
    auto owner = platform::loopbackPeerOwner(connected);
    if (!owner || *owner != platform::PeerOwner::notYet || attempt == 2000) return owner;
    ::poll(nullptr, 0, 1);
  }
}

}  // namespace

// The rule on every kernel: a socket the kernel lists with no socket file
// (inode 0) is never judged by the owner listed with it. Kernels before the
// change to a socket's own owner field list a socket still waiting in its
// listener's queue as root's (uid 0, inode 0); that is not root's socket,
// and for a person who is root not their own either: its listeners decide.
TEST(PeerCredentials, ASocketWithoutItsFileIsNeverJudgedByTheOwnerListed) {
  constexpr int established = 1, synReceived = 3, finWait1 = 4, finWait2 = 5, timeWait = 6, close = 7, closeWait = 8,
                lastAck = 9, closing = 11, newSynReceived = 12;
  using V = platform::ServerVerdict;
  struct Row {
    const char* what;
    platform::ListedSocket side;
    uid_t me;
    V server;
    bool client;
  };
  const std::vector<Row> rows = {
      {"queued, listed as root's, the person root", {established, 0, 0}, 0, V::byListeners, false},
      {"queued, listed as root's, the person not root", {established, 0, 0}, 1000, V::byListeners, false},
      {"queued, listed as the person's", {established, 1000, 0}, 1000, V::byListeners, false},
      {"queued, listed as a stranger's, the person root", {established, 65534, 0}, 0, V::byListeners, false},
      {"accepted by the person", {established, 1000, 4711}, 1000, V::own, true},
      {"accepted by root, the person root", {established, 0, 4711}, 0, V::own, true},
      {"accepted by root, the person not root", {established, 0, 4711}, 1000, V::another, false},
      {"accepted by a stranger", {established, 65534, 4711}, 1000, V::another, false},
      {"the client has closed its end", {closeWait, 1000, 4711}, 1000, V::own, true},
      {"handshake not finished", {synReceived, 0, 0}, 0, V::notYet, false},
      {"handshake not finished, a request socket", {newSynReceived, 0, 0}, 1000, V::notYet, false},
      {"closed by the program that accepted it, its end sent", {finWait1, 0, 0}, 0, V::gone, false},
      {"closed by the program that accepted it, its end acknowledged", {finWait2, 0, 0}, 1000, V::gone, false},
      {"closed by its program as the client's end came", {closing, 0, 0}, 0, V::gone, false},
      {"closed by its program after the client's end", {lastAck, 0, 0}, 1000, V::gone, false},
      {"queued, its client's end come", {closeWait, 0, 0}, 1000, V::byListeners, false},
      {"shut for sending by its program, held still", {finWait2, 1000, 4711}, 1000, V::own, true},
      {"over, waiting out its time", {timeWait, 0, 0}, 0, V::gone, false},
      {"over", {close, 1000, 4711}, 1000, V::gone, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(platform::judgeServerSide(row.side, row.me), row.server);
    EXPECT_EQ(platform::clientSideIsOwn(row.side, row.me), row.client);
  }
  // A listener is judged by its owner only with its file.
  EXPECT_TRUE(platform::listenerCountsAsOwn(1000, 4711, 1000));
  EXPECT_TRUE(platform::listenerCountsAsOwn(0, 4711, 0));
  EXPECT_FALSE(platform::listenerCountsAsOwn(0, 0, 0));
  EXPECT_FALSE(platform::listenerCountsAsOwn(65534, 4711, 0));
}

// Whose socket took a connection to 127.0.0.1, asked before the server
// accepted it and after: a listener of this user's that has not accepted
// yet is own, and stays own once it has; one that never accepts is own as
// long as it queues the connection; a connection whose listener has gone,
// or whose server has closed it, is no answer at all. A listener on a
// dual-stack [::] or on 127.0.0.1 within IPv6 (whose sockets hold the
// connection as IPv4 within IPv6) is judged as one on 127.0.0.1. Another
// user's listener that never accepts is not own, in every such form, also
// for a person who is root; and another user's listeners at the port on
// other loopback addresses leave this user's own.
TEST(PeerCredentials, TheSocketThatTookALoopbackConnectionSaysWhoseItIs) {
  for (const char* address : {"127.0.0.1", "::", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(address);
    const int own = listenAt({false, address}, 0);
    ASSERT_GE(own, 0);
    const int mine = connectTo(portOf(own));
    EXPECT_EQ(settledOwner(mine), platform::PeerOwner::own);
    // Still queued: asked again, the same.
    EXPECT_EQ(settledOwner(mine), platform::PeerOwner::own);
    const int taken = ::accept4(own, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(taken, 0);
    EXPECT_EQ(settledOwner(mine), platform::PeerOwner::own);
    // Closed by the program that accepted it: over for its server, though
    // its listener is still this user's.
    ::close(taken);
    const auto closed = settledOwner(mine);
    EXPECT_FALSE(closed.has_value()) << "judged after its server closed it";
    // The listener gone and a queued connection with it: nothing answers.
    const int queued = connectTo(portOf(own));
    ::close(own);
    const auto gone = settledOwner(queued);
    EXPECT_FALSE(gone.has_value() && *gone == platform::PeerOwner::own);
    ::close(queued);
    ::close(mine);
  }

  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root; that case is not covered in this run";
  for (const char* address : {"127.0.0.1", "0.0.0.0", "::", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(address);
    OtherUsersListeners theirs({{true, address}}, 0);
    ASSERT_NE(theirs.port(), 0) << "the other user's listener did not start";
    const int fd = connectTo(theirs.port());
    EXPECT_EQ(settledOwner(fd), platform::PeerOwner::another);
    ::close(fd);
  }
  const int own = listenAt({false, "127.0.0.1"}, 0);
  ASSERT_GE(own, 0);
  OtherUsersListeners elsewhere({{true, "127.0.0.2"}, {true, "127.0.0.3"}, {true, "127.1.2.3"}}, portOf(own));
  ASSERT_EQ(elsewhere.port(), portOf(own)) << "the other user's listeners did not start";
  const int mine = connectTo(portOf(own));
  EXPECT_EQ(settledOwner(mine), platform::PeerOwner::own);
  ::close(mine);
  ::close(own);
}

// Whose program connected to a listener of this process: this process is
// this user's; a program that has closed its socket since holds none.
TEST(PeerCredentials, TheProgramThatConnectedToALoopbackListenerSaysWhoseItIs) {
  const int listening = listenAt({false, "127.0.0.1"}, 0);
  ASSERT_GE(listening, 0);
  const int client = connectTo(portOf(listening));
  const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(platform::loopbackClientIsOwn(accepted), true);
  ::close(client);
  const auto closed = platform::loopbackClientIsOwn(accepted);
  EXPECT_FALSE(closed.has_value() && *closed);
  ::close(accepted);

  if (::geteuid() != 0) GTEST_SKIP() << "a program of another user needs root; that case is not covered in this run";
  const int again = listenAt({false, "127.0.0.1"}, 0);
  ASSERT_GE(again, 0);
  // Holds its connected socket until the test lets it go.
  testsupport::OtherUser theirs([port = portOf(again)](int ready, int hold) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return 3;
    if (!testsupport::OtherUser::tell(ready, 1)) return 4;
    testsupport::OtherUser::awaitRelease(hold);
    return 0;
  });
  const bool connected = theirs.report() == 1;
  if (connected) {
    const int accepted = ::accept4(again, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_EQ(platform::loopbackClientIsOwn(accepted), false);
    ::close(accepted);
  }
  ::close(again);
  EXPECT_EQ(theirs.finish(), 0);
  ASSERT_TRUE(connected) << "the other user's program did not connect";
}
