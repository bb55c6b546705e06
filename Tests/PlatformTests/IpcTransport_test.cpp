#include "IpcTransport.hpp"
#include "PeerTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <grp.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>

using peertest::cdhashRequirementOf;
using peertest::TempDir;

namespace {

// A server in this test process: admits peers whose running code satisfies
// `requirement`, answers "reply:<request>" (or "bytes:<size>" for large
// requests), and holds a request "block" until released.
class TestServer {
 public:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> logs;
    std::vector<std::string> handled;
    bool blockEntered = false;
    bool released = false;
  };

  class Session final : public platform::IpcSession {
   public:
    explicit Session(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::string handle(std::string request) override {
      std::unique_lock<std::mutex> lk(s_->m);
      s_->handled.push_back(request.size() < 256 ? request : std::to_string(request.size()) + " bytes");
      if (request == "block") {
        s_->blockEntered = true;
        s_->cv.notify_all();
        s_->cv.wait_for(lk, std::chrono::seconds(30), [&] { return s_->released; });
      }
      return request.size() < 1024 ? "reply:" + request : "bytes:" + std::to_string(request.size());
    }

   private:
    std::shared_ptr<State> s_;
  };

  std::shared_ptr<State> state = std::make_shared<State>();
  std::unique_ptr<platform::IpcListener> listener;

  void start(const std::string& path, const std::string& requirement) {
    auto l = platform::IpcListener::bindPath(path, false);
    ASSERT_TRUE(l) << l.error();
    listener = std::move(*l);
    auto s = state;
    listener->start(
        [s, requirement](const platform::AuditToken& peer) -> std::unique_ptr<platform::IpcSession> {
          auto v = platform::verdict(peer, requirement);
          if (!v) {
            std::lock_guard<std::mutex> g(s->m);
            s->logs.push_back("refused: " + v.error());
            return nullptr;
          }
          return std::make_unique<Session>(s);
        },
        [s](const std::string& line) {
          std::lock_guard<std::mutex> g(s->m);
          s->logs.push_back(line);
        });
  }

  void stop() {
    release();
    if (listener) listener->stop();
  }

  void release() {
    std::lock_guard<std::mutex> g(state->m);
    state->released = true;
    state->cv.notify_all();
  }

  bool waitForBlock() {
    std::unique_lock<std::mutex> lk(state->m);
    return state->cv.wait_for(lk, std::chrono::seconds(10), [&] { return state->blockEntered; });
  }

  // Waits a little for a log line: the server may log just after the peer saw
  // its connection end.
  bool logged(const std::string& part) {
    std::unique_lock<std::mutex> lk(state->m);
    for (int i = 0; i < 200; ++i) {
      for (const auto& l : state->logs)
        if (l.find(part) != std::string::npos) return true;
      lk.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lk.lock();
    }
    return false;
  }

  std::vector<std::string> handled() {
    std::lock_guard<std::mutex> g(state->m);
    return state->handled;
  }
};

// Raw peer code for the cases the library client never produces. Like the
// client, it writes nothing before the server's greeting (4 zero bytes) has
// arrived: bytes sent earlier carry no writer the server could check.
int rawConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  char greeting[4];
  struct pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1 || ::recv(fd, greeting, 4, MSG_WAITALL) != 4) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string frameOf(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + body;
}

// Reads until the server closes the connection; false when it does not within
// ten seconds or sends anything but `expected` bytes first.
bool readsUntilClosed(int fd, std::size_t expected) {
  std::size_t got = 0;
  char buf[256];
  for (;;) {
    struct pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return got == expected;
    if (n < 0) return errno == ECONNRESET && got == expected;
    got += static_cast<std::size_t>(n);
  }
}

class IpcTransport : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir / "net.ombrel.vesk.yorv.helper";
  std::string client = TEST_PEER_CLIENT_PATH;
  std::string selfRequirement = cdhashRequirementOf(peertest::selfExecutable());
  std::string clientRequirement = cdhashRequirementOf(TEST_PEER_CLIENT_PATH);
  TestServer server;

  void TearDown() override { server.stop(); }
};

}  // namespace

TEST_F(IpcTransport, AdmittedClientIsAnsweredInOrder) {
  server.start(path, clientRequirement);
  auto r = peertest::run({client, "call", path, selfRequirement, "10", "a", "b", "c"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "reply:a\nreply:b\nreply:c\n");

  // Twenty requests written at once: handled and answered in that order.
  std::vector<std::string> args = {client, "raw", path};
  std::string expected;
  std::vector<std::string> sent;
  for (int i = 1; i <= 20; ++i) {
    args.push_back("m" + std::to_string(i));
    sent.push_back(args.back());
    expected += "reply:m" + std::to_string(i) + "\n";
  }
  r = peertest::run(args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  auto handled = server.handled();
  ASSERT_EQ(handled.size(), 23u);
  EXPECT_EQ(std::vector<std::string>(handled.begin() + 3, handled.end()), sent);

  // A copy with the same bytes is the same code, whatever its name; the name
  // also shows that process names with parentheses do not confuse the
  // start-time reading.
  std::string odd = dir / "odd) name (x";
  peertest::copyExecutable(client, odd);
  r = peertest::run({odd, "call", path, selfRequirement, "10", "d"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "reply:d\n");
}

TEST_F(IpcTransport, ByteDifferentCopyOfTheClientIsRefused) {
  server.start(path, clientRequirement);
  std::string copy = dir / "yorv-test-peer-client";
  peertest::copyExecutable(client, copy, std::string(1, '\0'));
  auto r = peertest::run({copy, "call", path, selfRequirement, "10", "secret"});
  EXPECT_EQ(r.exitCode, 12) << r.err;
  EXPECT_NE(r.err.find("refused the connection"), std::string::npos) << r.err;
  EXPECT_TRUE(server.logged("refused: the code identity does not match the requirement"));
  EXPECT_TRUE(server.handled().empty());
}

TEST_F(IpcTransport, ClientUnderAnotherUserIsRefused) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "running a client as uid 65534 (nobody) needs root; this case is not covered in this run";
  // This test only: let uid 65534 reach the socket and run a copy of the
  // client (the same bytes, so only its user differs from an admitted peer).
  ASSERT_EQ(::chmod(dir.path.c_str(), 0711), 0);
  std::string copy = dir / "client";
  peertest::copyExecutable(client, copy);
  server.start(path, clientRequirement);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

  auto asRoot = peertest::run({copy, "raw", path, "as-root"});
  EXPECT_EQ(asRoot.exitCode, 0) << asRoot.err;

  std::string raw = "raw", request = "as-nobody";
  char* argv[] = {copy.data(), raw.data(), path.data(), request.data(), nullptr};
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(120);
    ::execv(argv[0], argv);
    ::_exit(121);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 12);
  EXPECT_TRUE(server.logged("refused: the caller runs as another user (uid 65534)"));
  EXPECT_EQ(server.handled(), std::vector<std::string>{"as-root"});
}

TEST_F(IpcTransport, PeerThatExecsAnotherProgramLosesItsConnection) {
  server.start(path, clientRequirement);
  auto r = peertest::run({client, "exec-after", path, TEST_PEER_EXEC_TARGET_PATH});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "reply:before-exec\nclosed\n");
  EXPECT_TRUE(server.logged("exited or changed its program — closing the connection"));
  EXPECT_EQ(server.handled(), std::vector<std::string>{"before-exec"});
}

TEST_F(IpcTransport, OversizedOrBrokenFrameClosesOnlyThatConnection) {
  server.start(path, selfRequirement);
  auto other = platform::IpcClient::connect(path, selfRequirement, 10);
  ASSERT_TRUE(other) << other.error().message;

  int big = rawConnect(path);
  ASSERT_GE(big, 0);
  const char header[4] = {0x01, 0x00, 0x00, 0x01};  // 16 MiB + 1
  ASSERT_EQ(::send(big, header, 4, MSG_NOSIGNAL), 4);
  EXPECT_TRUE(readsUntilClosed(big, 0));  // the end
  ::close(big);
  EXPECT_TRUE(server.logged("a message of 16777217 bytes exceeds the limit"));

  int cut = rawConnect(path);
  ASSERT_GE(cut, 0);
  const char partial[7] = {0, 0, 0, 10, 'a', 'b', 'c'};
  ASSERT_EQ(::send(cut, partial, sizeof partial, MSG_NOSIGNAL), 7);
  ::shutdown(cut, SHUT_WR);
  EXPECT_TRUE(readsUntilClosed(cut, 0));
  ::close(cut);
  EXPECT_TRUE(server.logged("ended in the middle of a message"));

  auto reply = (*other)->call("still here", 10);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, "reply:still here");

  // A frame of exactly the limit is a message; one byte more is refused by
  // the client before anything is sent.
  reply = (*other)->call(std::string(platform::kIpcMaxFrame, 'x'), 120);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, "bytes:16777216");
  auto tooLarge = (*other)->call(std::string(platform::kIpcMaxFrame + 1, 'x'), 10);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().kind, platform::IpcFailure::Kind::tooLarge);
  EXPECT_TRUE((*other)->isOpen());
  EXPECT_EQ(*(*other)->call("after", 10), "reply:after");
}

TEST_F(IpcTransport, BytesFromAnyProcessButTheAdmittedOneCloseTheConnection) {
  server.start(path, selfRequirement);
  for (bool otherUser : {false, true}) {
    if (otherUser && ::geteuid() != 0) continue;  // a child as uid 65534 needs root
    int fd = rawConnect(path);
    ASSERT_GE(fd, 0);
    // A child of the admitted process (the same program) writes on the
    // descriptor it inherited; as another user, the case of a descriptor
    // handed over with SCM_RIGHTS.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (otherUser && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(120);
      const std::string f = frameOf(otherUser ? "from-nobody" : "from-child");
      ::_exit(::send(fd, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size()) ? 0 : 121);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(readsUntilClosed(fd, 0));  // nothing answered, the connection closed
    ::close(fd);
    // Logged once a minute: the first case only.
    if (!otherUser) {
      EXPECT_TRUE(server.logged("came from another process (pid " + std::to_string(child) + ")"));
    }
  }
  EXPECT_TRUE(server.handled().empty());

  // The admitted process itself is answered as before.
  int fd = rawConnect(path);
  ASSERT_GE(fd, 0);
  const std::string f = frameOf("mine");
  ASSERT_EQ(::send(fd, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
  char reply[64];
  ASSERT_EQ(::recv(fd, reply, 14, MSG_WAITALL), 14);
  EXPECT_EQ(std::string(reply + 4, 10), "reply:mine");
  ::close(fd);
}

TEST_F(IpcTransport, ConnectionsBeyondTheBudgetAreClosedAtOnceAndLoggedOnce) {
  auto l = platform::IpcListener::bindPath(path, false);
  ASSERT_TRUE(l);
  server.listener = std::move(*l);
  auto s = server.state;
  platform::IpcBudget budget;
  budget.connections = 4;
  budget.perProcess = 2;
  server.listener->start(
      [s](const platform::AuditToken&) -> std::unique_ptr<platform::IpcSession> {
        return std::make_unique<TestServer::Session>(s);
      },
      [s](const std::string& line) {
        std::lock_guard<std::mutex> g(s->m);
        s->logs.push_back(line);
      },
      budget);
  auto first = platform::IpcClient::connect(path, selfRequirement, 10);
  auto second = platform::IpcClient::connect(path, selfRequirement, 10);
  ASSERT_TRUE(first && second);
  for (int i = 0; i < 3; ++i) {
    auto third = platform::IpcClient::connect(path, selfRequirement, 10);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().kind, platform::IpcFailure::Kind::refused);
  }
  // Another process still has room, until the total is reached.
  auto other = peertest::run({client, "call", path, selfRequirement, "10", "from-another"});
  EXPECT_EQ(other.exitCode, 0) << other.err;
  EXPECT_EQ(*(*first)->call("still", 10), "reply:still");
  std::size_t lines = 0;
  {
    std::lock_guard<std::mutex> g(s->m);
    for (const auto& line : s->logs)
      if (line.find("holds 2 connections already") != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 1u);

  // A connection that ends gives its place back.
  first->reset();
  for (int i = 0; i < 200 && server.listener->connectionCount() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto again = platform::IpcClient::connect(path, selfRequirement, 10);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*(*again)->call("again", 10), "reply:again");
}

TEST_F(IpcTransport, OneProgramsBurstWaitsBehindAFewOfItsOwnAndOthersAreStillAdmitted) {
  auto l = platform::IpcListener::bindPath(path, false);
  ASSERT_TRUE(l);
  server.listener = std::move(*l);
  auto s = server.state;
  // The only admission worker is held until released: what this process
  // connects meanwhile waits for admission.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  platform::IpcBudget budget;
  budget.admitters = 1;
  budget.admissionDeadlineSeconds = 60;
  server.listener->start(
      [s, gate](const platform::AuditToken&) -> std::unique_ptr<platform::IpcSession> {
        while (!*gate) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::make_unique<TestServer::Session>(s);
      },
      [s](const std::string& line) {
        std::lock_guard<std::mutex> g(s->m);
        s->logs.push_back(line);
      },
      budget);
  auto connectRaw = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  // One in admission, then the waiting ones: those past the cap are closed at once.
  std::vector<int> burst;
  for (int i = 0; i < 12; ++i) {
    burst.push_back(connectRaw());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // accepted in order
  }
  ASSERT_TRUE(server.logged("has 4 connections waiting for admission already"));
  std::size_t closed = 0;
  for (int fd : burst) {
    struct pollfd p{fd, POLLIN, 0};
    char byte;
    if (::poll(&p, 1, 2000) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) ++closed;
  }
  EXPECT_EQ(closed, 12u - 1 - budget.waitingPerProcess);

  // Another program is still let in once the worker is free.
  std::thread open([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    *gate = true;
  });
  auto other = peertest::run({client, "call", path, selfRequirement, "10", "from-another"});
  open.join();
  EXPECT_EQ(other.exitCode, 0) << other.err;
  for (int fd : burst) ::close(fd);
}

TEST_F(IpcTransport, ConnectionsAreServedConcurrently) {
  server.start(path, selfRequirement);
  auto slow = platform::IpcClient::connect(path, selfRequirement, 10);
  auto quick = platform::IpcClient::connect(path, selfRequirement, 10);
  ASSERT_TRUE(slow && quick);

  std::atomic<bool> slowDone{false};
  std::expected<std::string, platform::IpcFailure> slowReply;
  std::thread t([&] {
    slowReply = (*slow)->call("block", 30);
    slowDone = true;
  });
  ASSERT_TRUE(server.waitForBlock());
  auto reply = (*quick)->call("quick", 10);
  EXPECT_FALSE(slowDone);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, "reply:quick");
  server.release();
  t.join();
  ASSERT_TRUE(slowReply);
  EXPECT_EQ(*slowReply, "reply:block");
}

TEST_F(IpcTransport, ClientPinsTheServerBeforeSendingAnything) {
  server.start(path, selfRequirement);
  using Kind = platform::IpcFailure::Kind;
  struct Case {
    std::string requirement;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {clientRequirement, "the code identity does not match the requirement"},
      {"anchor apple generic", "the code identity does not match the requirement"},
      {"cdhash H\"", "the requirement stopped parsing"},
  };
  for (const auto& c : cases) {
    auto pinned = platform::IpcClient::connect(path, c.requirement, 10);
    ASSERT_FALSE(pinned) << c.requirement;
    EXPECT_EQ(pinned.error().kind, Kind::untrusted);
    EXPECT_NE(pinned.error().message.find(c.failure), std::string::npos) << pinned.error().message;
  }
  EXPECT_TRUE(server.handled().empty());

  auto nothing = platform::IpcClient::connect(dir / "nothing.helper", selfRequirement, 10);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind, Kind::unreachable);
}

TEST_F(IpcTransport, LateReplyIsDroppedAndTheConnectionStaysUsable) {
  server.start(path, selfRequirement);
  auto c = platform::IpcClient::connect(path, selfRequirement, 10);
  ASSERT_TRUE(c);
  auto late = (*c)->call("block", 0.2);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, platform::IpcFailure::Kind::timedOut);
  EXPECT_EQ(late.error().message, "no reply within 0s");
  ASSERT_TRUE(server.waitForBlock());
  server.release();
  auto next = (*c)->call("after", 10);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(*next, "reply:after");

  // Several threads share one connection; each gets its own reply.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        std::string req = "t" + std::to_string(t) + "." + std::to_string(i);
        auto r = (*c)->call(req, 10);
        if (!r || *r != "reply:" + req) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(IpcTransport, ServerClosingMakesLaterCallsFail) {
  server.start(path, selfRequirement);
  auto c = platform::IpcClient::connect(path, selfRequirement, 10);
  ASSERT_TRUE(c);
  server.stop();
  EXPECT_FALSE((*c)->isOpen()) << "a server that closed its end is seen before the next call";
  auto r = (*c)->call("anyone?", 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, platform::IpcFailure::Kind::closed);
  EXPECT_FALSE((*c)->isOpen());
  struct stat st{};
  EXPECT_NE(::lstat(path.c_str(), &st), 0) << "the listener removes the socket file it bound";
}

TEST_F(IpcTransport, SocketFileIsOwnerOnlyAndStaleFilesAreReplacedOnlyWhenAsked) {
  {
    auto l = platform::IpcListener::bindPath(path, false);
    ASSERT_TRUE(l) << l.error();
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto again = platform::IpcListener::bindPath(path, false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), path + " already exists");
  }
  // A socket file left behind by a listener that is gone.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  EXPECT_FALSE(platform::IpcListener::bindPath(path, false));
  auto replaced = platform::IpcListener::bindPath(path, true);
  EXPECT_TRUE(replaced);

  std::string file = dir / "not-a-socket";
  peertest::writeFile(file, "keep me", 0600);
  auto refused = platform::IpcListener::bindPath(file, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), file + " exists and is not a socket");
  EXPECT_EQ(peertest::readFile(file), "keep me");

  std::string tooLong = "/tmp/" + std::string(120, 'x');
  auto longOne = platform::IpcListener::bindPath(tooLong, false);
  ASSERT_FALSE(longOne);
  EXPECT_NE(longOne.error().find("longer than 107 bytes"), std::string::npos);
}

namespace {

// Starts the test server program the way the service manager does: the
// listening socket as descriptor 3, LISTEN_FDS=1, LISTEN_PID = the child's pid
// (plus `pidOffset`, to name another process).
pid_t startActivated(int listenFd, int pidOffset, const std::string& requirement) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "LISTEN_", 7) != 0) env.emplace_back(*e);
  env.emplace_back("LISTEN_FDS=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  char pidEntry[32] = "LISTEN_PID=";
  envp.push_back(pidEntry);
  envp.push_back(nullptr);
  std::string program = TEST_PEER_SERVER_PATH;
  std::string req = requirement;
  char* argv[] = {program.data(), req.data(), nullptr};
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls until exec.
  long value = static_cast<long>(::getpid()) + pidOffset;
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  char* out = pidEntry + 11;
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
  if (listenFd == 3) {
    ::fcntl(3, F_SETFD, 0);
  } else if (::dup2(listenFd, 3) != 3) {
    ::_exit(122);
  }
  ::execve(argv[0], argv, envp.data());
  ::_exit(123);
}

}  // namespace

TEST_F(IpcTransport, ServerTakesTheSocketFromTheServiceManager) {
  std::string activatedPath = dir / "activated.helper";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, activatedPath.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);

  // Another process's LISTEN_PID: the socket is not for this server.
  pid_t wrong = startActivated(fd, 1, selfRequirement);
  ASSERT_GT(wrong, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(wrong, &status, 0), wrong);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;

  pid_t pid = startActivated(fd, 0, selfRequirement);
  ASSERT_GT(pid, 0);
  ::close(fd);
  auto c = platform::IpcClient::connect(activatedPath, cdhashRequirementOf(TEST_PEER_SERVER_PATH), 30);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ((*c)->server().pid, pid);
  auto reply = (*c)->call("ping", 10);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, "echo:ping");
  ::kill(pid, SIGTERM);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(IpcSocketPath, RuntimeFolderOrThePrivateFallback) {
  TempDir dir;
  struct SavedEnv {
    std::string name;
    std::optional<std::string> value;
    explicit SavedEnv(const char* n) : name(n) {
      if (const char* v = std::getenv(n)) value = v;
    }
    ~SavedEnv() {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  } runtimeSaved("XDG_RUNTIME_DIR"), cacheSaved("XDG_CACHE_HOME");

  const std::string name = "net.ombrel.vesk.yorv.helper";
  std::string runtime = dir / "run";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  EXPECT_EQ(platform::ipcSocketPath(name), runtime + "/" + name);

  // A runtime folder others may enter is not used.
  ASSERT_EQ(::chmod(runtime.c_str(), 0755), 0);
  std::string fallback = dir / "cache/net.ombrel.vesk.yorv/tmp";
  EXPECT_EQ(platform::ipcSocketPath(name, "net.ombrel.vesk.yorv"), fallback + "/" + name);
  struct stat st{};
  ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", std::string(120, 'n')})
    EXPECT_FALSE(platform::ipcSocketPath(bad)) << bad;
}
