#include "web/WebPortForwarder.hpp"

#include "PeerCredentials.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace shell;

namespace {

struct Socket {
  int fd = -1;
  explicit Socket(int fd) : fd(fd) {}
  Socket(Socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

int portOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

int peerPortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// A listener of this user's on 127.0.0.1 at a port the kernel picks.
Socket listener() {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(s.fd, 16), 0);
  return s;
}

Socket connectTo(int port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval wait{20, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return s;
}

void sendText(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Up to `size` bytes, or fewer once the other side closed; "" on a closed
// connection.
std::string receive(int fd, std::size_t size) {
  std::string out;
  char buffer[4096];
  while (out.size() < size) {
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - out.size()), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Whether a connection waits at a listener; taken if one does.
std::optional<Socket> pendingAt(int listening) {
  pollfd ready{listening, POLLIN, 0};
  if (::poll(&ready, 1, 0) != 1) return std::nullopt;
  return Socket(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
}

// The engine's side of a SOCKS5 connect: the greeting, then the address
// as the engine writes it (a name) or as four bytes; the reply's code, or
// -1 when the forwarder closed without one.
int socksConnect(int fd, const std::string& host, int port, bool asNumber = false) {
  sendText(fd, std::string("\x05\x01\x00", 3));
  if (receive(fd, 2) != std::string("\x05\x00", 2)) return -1;
  std::string request("\x05\x01\x00", 3);
  if (asNumber) {
    in_addr address{};
    ::inet_aton(host.c_str(), &address);
    request += '\x01';
    request.append(reinterpret_cast<const char*>(&address), 4);
  } else {
    request += '\x03';
    request += static_cast<char>(host.size());
    request += host;
  }
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  sendText(fd, request);
  const std::string reply = receive(fd, 10);
  if (reply.size() != 10 || reply[0] != '\x05') return -1;
  return static_cast<unsigned char>(reply[1]);
}

class WebPortForwarderTest : public ::testing::Test {
 protected:
  // The forwarder with the port it may reach and the verdict on the socket
  // that took its connection to the web port (the kernel's own, unless a
  // test stands in for another user, which a single user cannot be).
  using Verdict = std::expected<bool, std::string>;
  void start(std::function<Verdict(int)> upstream = {}) {
    WebPortForwarder::Judges judges;
    if (upstream)
      judges.server = [this, upstream](int fd) -> std::expected<WebPortForwarder::Owner, std::string> {
        if (peerPortOf(fd) != portOf(web.fd)) {
          const auto owner = platform::loopbackPeerOwner(fd);
          if (!owner) return std::unexpected(owner.error());
          return *owner == platform::PeerOwner::own       ? WebPortForwarder::Owner::own
                 : *owner == platform::PeerOwner::another ? WebPortForwarder::Owner::another
                                                          : WebPortForwarder::Owner::notYet;
        }
        const auto verdict = upstream(fd);
        if (!verdict) return std::unexpected(verdict.error());
        return *verdict ? WebPortForwarder::Owner::own : WebPortForwarder::Owner::another;
      };
    forwarder = std::make_unique<WebPortForwarder>(
        proxy.fd, [this] { return reachable.load(); },
        [this](const std::string& line) {
          {
            std::lock_guard lock(linesMutex);
            lines.push_back(line);
          }
          said.notify_all();
        },
        judges);
  }
  // Waits (bounded) until the lines logged are as the test expects.
  bool waitForLines(const std::function<bool(const std::vector<std::string>&)>& wanted) {
    std::unique_lock lock(linesMutex);
    return said.wait_for(lock, std::chrono::seconds(60), [&] { return wanted(lines); });
  }
  // Waits (bounded) until a line the test expects has been logged.
  bool waitForLine(const std::function<bool(const std::string&)>& wanted) {
    std::unique_lock lock(linesMutex);
    return said.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::any_of(lines.begin(), lines.end(), wanted);
    });
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(linesMutex);
    return lines;
  }

  Socket proxy = listener();
  Socket web = listener();
  Socket elsewhere = listener();
  std::atomic<int> reachable{portOf(web.fd)};
  std::mutex linesMutex;
  std::condition_variable said;
  std::vector<std::string> lines;
  std::unique_ptr<WebPortForwarder> forwarder;
};

}  // namespace

// A connection to the web port, held this user's and taken by this user's
// own socket, goes on: the request and its answer pass whole, and the same
// connection carries the next request (keep-alive).
TEST_F(WebPortForwarderTest, AConnectionToTheHeldWebPortTakenByThisUsersSocketCarriesBothWays) {
  start();
  for (const bool asNumber : {false, true}) {
    Socket page = connectTo(portOf(proxy.fd));
    ASSERT_EQ(socksConnect(page.fd, "127.0.0.1", portOf(web.fd), asNumber), 0) << asNumber;
    auto server = pendingAt(web.fd);
    ASSERT_TRUE(server);
    for (const std::string n : {"1", "2"}) {
      const std::string request = "GET /tick?n=" + n + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      sendText(page.fd, request);
      EXPECT_EQ(receive(server->fd, request.size()), request);
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + n;
      sendText(server->fd, answer);
      EXPECT_EQ(receive(page.fd, answer.size()), answer);
    }
    // The web process closing ends the page's connection too.
    ::shutdown(server->fd, SHUT_RDWR);
    EXPECT_EQ(receive(page.fd, 1), "");
  }
}

// Nothing goes anywhere else: no port but the held one, none while no port
// is held (let go), no address but 127.0.0.1, no other command; and a
// connection whose socket another user's program holds, or whose owner the
// kernel cannot tell, is refused before a byte of the page's passes. Each
// refusal is a SOCKS refusal the engine reports as a failed connection.
TEST_F(WebPortForwarderTest, EveryOtherConnectionIsRefusedBeforeAByteOfThePagePasses) {
  const int webPort = portOf(web.fd);
  struct Row {
    const char* what;
    std::string host;
    int port;
    int held;
    std::optional<std::expected<bool, std::string>> verdict;
    int code;
    bool connects;  // whether the forwarder had to connect to judge
  };
  const std::vector<Row> rows = {
      {"another port of this machine", "127.0.0.1", portOf(elsewhere.fd), webPort, std::nullopt, 2, false},
      {"the web port once let go", "127.0.0.1", webPort, 0, std::nullopt, 2, false},
      {"a name for this machine", "localhost", webPort, webPort, std::nullopt, 2, false},
      {"another address", "127.0.0.2", webPort, webPort, std::nullopt, 2, false},
      {"a socket of another user's", "127.0.0.1", webPort, webPort, false, 2, true},
      {"an owner the kernel cannot tell", "127.0.0.1", webPort, webPort,
       std::unexpected(std::string("the kernel refused")), 1, true},
  };
  std::optional<std::expected<bool, std::string>> verdict;
  start([&](int) { return *verdict; });
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    reachable = row.held;
    verdict = row.verdict;
    Socket page = connectTo(portOf(proxy.fd));
    EXPECT_EQ(socksConnect(page.fd, row.host, row.port), row.code);
    // The page's request never follows the refusal.
    sendText(page.fd, "GET /steal HTTP/1.1\r\nCookie: vesk_yorv_session=t\r\n\r\n");
    EXPECT_EQ(receive(page.fd, 1), "");
    EXPECT_FALSE(pendingAt(elsewhere.fd));
    auto server = pendingAt(web.fd);
    EXPECT_EQ(server.has_value(), row.connects);
    if (server) {
      EXPECT_EQ(receive(server->fd, 1), "") << "a byte passed before the verdict";
    }
  }
  const auto said = logged();
  EXPECT_NE(std::find(said.begin(), said.end(),
                      "refused a connection of the page to loopback port " + std::to_string(webPort) +
                          ": another user's program took it"),
            said.end());

  // Not a SOCKS5 client at all, or another command (bind): nothing.
  reachable = webPort;
  verdict.reset();
  Socket plain = connectTo(portOf(proxy.fd));
  sendText(plain.fd, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(receive(plain.fd, 1), "");
  Socket bind = connectTo(portOf(proxy.fd));
  sendText(bind.fd, std::string("\x05\x01\x00", 3));
  ASSERT_EQ(receive(bind.fd, 2), std::string("\x05\x00", 2));
  sendText(bind.fd, std::string("\x05\x02\x00\x03\x09", 5) + "127.0.0.1" + static_cast<char>(webPort >> 8) +
                        static_cast<char>(webPort & 0xff));
  EXPECT_EQ(receive(bind.fd, 2), std::string("\x05\x07", 2));
  EXPECT_FALSE(pendingAt(web.fd));
}

// A page cannot make the shell hold threads without end: past the cap, a
// connection is closed at once and said so, while those within it wait.
TEST_F(WebPortForwarderTest, ConnectionsPastTheCapAreClosedAtOnce) {
  start();
  std::vector<Socket> open;
  for (std::size_t i = 0; i < WebPortForwarder::maxTunnels; ++i) open.push_back(connectTo(portOf(proxy.fd)));
  Socket past = connectTo(portOf(proxy.fd));
  EXPECT_EQ(receive(past.fd, 1), "");
  const auto said = logged();
  EXPECT_NE(std::find(said.begin(), said.end(),
                      "refused a connection of the page: " + std::to_string(WebPortForwarder::maxTunnels) +
                          " of its connections are open already"),
            said.end());
  // The first one is still served.
  EXPECT_EQ(socksConnect(open.front().fd, "127.0.0.1", portOf(web.fd)), 0);
}

namespace {

// Whether a connection to 127.0.0.1:`port` waits for its handshake (the
// kernel's table of TCP sockets, read until one does, for a while).
bool connectionPendingTo(int port) {
  for (int attempt = 0; attempt < 20000; ++attempt) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "02" && remote.size() > 5 && std::stoi(remote.substr(remote.size() - 4), nullptr, 16) == port)
        return true;
    }
    ::poll(nullptr, 0, 1);
  }
  return false;
}

// Another user's program: a forked child that takes uid and gid 65534 and
// runs `body` (its exit code is the child's); it dies with the test, and the
// test waits for it. `ready` and `hold` are the child's ends of two pipes:
// it reports on one, and the other closes when the test lets it go.
class OtherUser {
 public:
  explicit OtherUser(const std::function<int(int ready, int hold)>& body) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(ready[0]);
      ::close(hold[1]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0)
        ::_exit(120);
      ::_exit(body(ready[1], hold[0]));
    }
    ::close(ready[1]);
    ::close(hold[0]);
    ready_ = ready[0];
    hold_ = hold[1];
  }
  ~OtherUser() { (void)finish(); }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;
  // What the child reported: a number, or -1 when it wrote none.
  int report() const {
    int value = -1;
    if (::read(ready_, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return -1;
    return value;
  }
  // Lets the child go and waits for it: its exit code, or -1.
  int finish() {
    if (hold_ >= 0) ::close(std::exchange(hold_, -1));
    if (ready_ >= 0) ::close(std::exchange(ready_, -1));
    int status = 0;
    if (pid_ <= 0 || ::waitpid(std::exchange(pid_, -1), &status, 0) <= 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1, hold_ = -1;
};

void waitForRelease(int hold) {
  char end;
  while (::read(hold, &end, 1) < 0 && errno == EINTR) {
  }
}

// A listener of the child's own on 127.0.0.1 that never accepts: it
// reports its port and holds it until released.
int listenWithoutAccepting(int ready, int hold) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0)
    return 1;
  const int port = ntohs(at.sin_port);
  if (::write(ready, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) return 2;
  waitForRelease(hold);
  return 0;
}

}  // namespace

// The web process takes its connections late: the proxy's question about
// the socket that took the connection is answered while that socket still
// waits in the listener's queue (the kernel lists it without its file, as
// root's on older kernels), and the page is served all the same. Another
// user's listener that never accepts is refused, also when the person is
// root.
TEST_F(WebPortForwarderTest, AListenerIsJudgedBeforeItAcceptsAndAStrangersIsRefused) {
  start();
  Socket page = connectTo(portOf(proxy.fd));
  ASSERT_EQ(socksConnect(page.fd, "127.0.0.1", portOf(web.fd)), 0);
  sendText(page.fd, "GET / HTTP/1.1\r\n\r\n");
  // Only now, after the proxy's answer, does the web process accept.
  auto server = pendingAt(web.fd);
  ASSERT_TRUE(server);
  EXPECT_EQ(receive(server->fd, 18), "GET / HTTP/1.1\r\n\r\n");
  sendText(server->fd, "HTTP/1.1 204 No Content\r\n\r\n");
  EXPECT_EQ(receive(page.fd, 27), "HTTP/1.1 204 No Content\r\n\r\n");

  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root; that case is not covered in this run";
  OtherUser stranger(listenWithoutAccepting);
  const int port = stranger.report();
  ASSERT_GT(port, 0) << "the other user's listener did not start";
  reachable = port;
  Socket refusedPage = connectTo(portOf(proxy.fd));
  EXPECT_EQ(socksConnect(refusedPage.fd, "127.0.0.1", port), 2);
  EXPECT_EQ(receive(refusedPage.fd, 1), "");
  EXPECT_TRUE(waitForLine([&](const std::string& line) {
    return line == "refused a connection of the page to loopback port " + std::to_string(port) +
                       ": another user's program took it";
  }));
  EXPECT_EQ(stranger.finish(), 0);
}

// A web process of the person's that never accepts holds nothing else up:
// while one connection waits in its queue (judged the person's: its
// listener is), and another cannot even be made (the queue is full), the
// next page connection is served. The one that cannot be made is refused
// once the bound has passed, with a line that says why.
TEST_F(WebPortForwarderTest, AWebProcessThatNeverAcceptsHoldsNothingElseUp) {
  Socket stuck(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(stuck.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(stuck.fd, 0), 0);
  const int stuckPort = portOf(stuck.fd);
  reachable = stuckPort;
  start();
  // Its one place in the queue is the page's first connection.
  Socket queued = connectTo(portOf(proxy.fd));
  EXPECT_EQ(socksConnect(queued.fd, "127.0.0.1", stuckPort), 0);
  // Full now: the next connection cannot be made.
  Socket waiting = connectTo(portOf(proxy.fd));
  sendText(waiting.fd, std::string("\x05\x01\x00", 3));
  ASSERT_EQ(receive(waiting.fd, 2), std::string("\x05\x00", 2));
  sendText(waiting.fd, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + static_cast<char>(stuckPort >> 8) +
                           static_cast<char>(stuckPort & 0xff));
  ASSERT_TRUE(connectionPendingTo(stuckPort)) << "the proxy never tried to connect";
  // Meanwhile the web port of a serving process is reached.
  reachable = portOf(web.fd);
  Socket served = connectTo(portOf(proxy.fd));
  EXPECT_EQ(socksConnect(served.fd, "127.0.0.1", portOf(web.fd)), 0);
  auto server = pendingAt(web.fd);
  ASSERT_TRUE(server);
  sendText(served.fd, "ping");
  EXPECT_EQ(receive(server->fd, 4), "ping");
  // The connection that could not be made is refused, and said so.
  const std::string reply = receive(waiting.fd, 10);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply[1], '\x05');
  EXPECT_TRUE(waitForLine([&](const std::string& line) {
    return line == "refused a connection of the page to loopback port " + std::to_string(stuckPort) +
                       ": the web process did not take it within " +
                       std::to_string(WebPortForwarder::connectBound.count()) + " s";
  }));
}

// Another user's connections cost the person nothing: each is judged as it
// is accepted and closed before it is given anything, and a few thousand of
// them make one line when they begin and one that counts them when they
// stop, while the person's own connection is served meanwhile.
TEST_F(WebPortForwarderTest, AFloodOfStrangersConnectionsMakesTwoLinesAndTheOwnIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "a program of another user needs root; that case is not covered in this run";
  start();
  constexpr int strangers = 3000;
  const int proxyPort = portOf(proxy.fd);
  OtherUser flood([proxyPort](int ready, int) {
    int closedUnanswered = 0;
    for (int i = 0; i < strangers; ++i) {
      Socket s = connectTo(proxyPort);
      (void)::send(s.fd, "\x05\x01\x00", 3, MSG_NOSIGNAL);
      char byte;
      if (::recv(s.fd, &byte, 1, 0) <= 0) ++closedUnanswered;
      if (i == strangers / 2) (void)!::write(ready, &i, sizeof i);
    }
    return closedUnanswered == strangers ? 0 : 1;
  });
  // Halfway through the flood the person's page is served.
  ASSERT_EQ(flood.report(), strangers / 2);
  Socket page = connectTo(proxyPort);
  ASSERT_EQ(socksConnect(page.fd, "127.0.0.1", portOf(web.fd)), 0);
  auto server = pendingAt(web.fd);
  ASSERT_TRUE(server);
  sendText(page.fd, "ping");
  EXPECT_EQ(receive(server->fd, 4), "ping");
  EXPECT_EQ(flood.finish(), 0) << "a stranger's connection was answered";
  // Each run of refusals says so as it begins and counts itself as it
  // ends; a very busy machine may pause the flood long enough to make two.
  const auto counted = [](const std::vector<std::string>& lines) {
    const std::string opening = "refused a connection to the page's proxy from another user's program; counting the "
                                "next refusals";
    int runs = 0, summed = 0, summaries = 0;
    for (const auto& line : lines) {
      if (line == opening) {
        ++runs;
      } else if (line.starts_with("refused ") && line.find(" connections to the page's proxy in ") != line.npos) {
        ++summaries;
        summed += std::stoi(line.substr(8));
      } else {
        return -1;
      }
    }
    return summed + (runs - summaries);
  };
  ASSERT_TRUE(waitForLines([&](const std::vector<std::string>& lines) { return counted(lines) == strangers; }))
      << "the refusals were not all counted";
  const auto all = logged();
  EXPECT_LE(all.size(), 6u);
}

// No thread is made per connection: with the person's process limit at
// their count of tasks, another user's connection and the person's own are
// taken as before, and the proxy stays up. The person here is a forked
// child of another uid than the stranger's (the limit does not bind root).
TEST_F(WebPortForwarderTest, AtTheProcessLimitAStrangersConnectionEndsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a program of another user needs root; that case is not covered in this run";
  int ready[2], go[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const pid_t person = ::fork();
  ASSERT_GE(person, 0);
  if (person == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A uid of no account, so that no other task counts against its limit.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65533, 65533, 65533) != 0 ||
        ::setresuid(65533, 65533, 65533) != 0)
      ::_exit(120);
    Socket ownProxy = listener(), ownWeb = listener();
    WebPortForwarder forwarder(ownProxy.fd, [&] { return portOf(ownWeb.fd); }, {});
    // Its tasks now: this thread and the forwarder's.
    int tasks = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++tasks;
    const rlimit limit{static_cast<rlim_t>(tasks), static_cast<rlim_t>(tasks)};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(121);
    const int port = portOf(ownProxy.fd);
    if (::write(ready[1], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) ::_exit(122);
    char byte;
    if (::read(go[0], &byte, 1) != 1) ::_exit(123);
    // The stranger has been answered; the person's own page is served.
    Socket page = connectTo(port);
    if (socksConnect(page.fd, "127.0.0.1", portOf(ownWeb.fd)) != 0) ::_exit(124);
    auto server = pendingAt(ownWeb.fd);
    if (!server) ::_exit(125);
    sendText(page.fd, "ping");
    ::_exit(receive(server->fd, 4) == "ping" ? 0 : 126);
  }
  ::close(ready[1]);
  ::close(go[0]);
  int port = 0;
  const bool started = ::read(ready[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port);
  int stranger = -1;
  if (started) {
    OtherUser other([port](int, int) {
      Socket s = connectTo(port);
      (void)::send(s.fd, "\x05\x01\x00", 3, MSG_NOSIGNAL);
      char byte;
      return ::recv(s.fd, &byte, 1, 0) <= 0 ? 0 : 1;
    });
    stranger = other.finish();
    (void)!::write(go[1], "g", 1);
  }
  ::close(go[1]);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(person, &status, 0), person);
  ASSERT_TRUE(started) << "the person's proxy did not start";
  EXPECT_EQ(stranger, 0) << "the stranger's connection was not closed unanswered";
  ASSERT_TRUE(WIFEXITED(status)) << "the person's proxy ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
