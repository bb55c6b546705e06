#include "web/WebPortForwarder.hpp"

#include "OtherUser.hpp"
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
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace shell;
using testsupport::OtherUser;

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
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                             : reinterpret_cast<sockaddr_in&>(address).sin_port);
}

int peerPortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// A listener at `address` (an IPv4 one, or [::] taking IPv4 as well) at a
// port the kernel picks; -1 inside when it cannot be made. Plain system
// calls only: a forked child makes some.
Socket listenerOn(const char* address) {
  sockaddr_storage at{};
  socklen_t length = sizeof(sockaddr_in);
  auto& four = reinterpret_cast<sockaddr_in&>(at);
  auto& six = reinterpret_cast<sockaddr_in6&>(at);
  if (::inet_pton(AF_INET, address, &four.sin_addr) == 1) {
    four.sin_family = AF_INET;
  } else if (::inet_pton(AF_INET6, address, &six.sin6_addr) == 1) {
    six.sin6_family = AF_INET6;
    length = sizeof six;
  } else {
    return Socket(-1);
  }
  Socket s(::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int dual = 0;
  if (s.fd < 0 || (at.ss_family == AF_INET6 && ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &dual, sizeof dual) != 0) ||
      ::bind(s.fd, reinterpret_cast<sockaddr*>(&at), length) != 0 || ::listen(s.fd, 16) != 0)
    return Socket(-1);
  return s;
}

// A listener of this user's on 127.0.0.1 at a port the kernel picks.
Socket listener() {
  Socket s = listenerOn("127.0.0.1");
  EXPECT_GE(s.fd, 0);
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

// How many descriptors this process holds open now (the proxy's sockets
// among them).
int descriptorsHeld() {
  int open = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
  return open;
}

// Whether this process comes to hold `count` descriptors (the proxy's
// thread closes its sockets a moment after the events that end them).
bool descriptorsComeTo(int count) {
  for (int attempt = 0; attempt < 20000; ++attempt) {
    if (descriptorsHeld() == count) return true;
    ::poll(nullptr, 0, 1);
  }
  return false;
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
  void start(std::function<Verdict(int)> upstream = {}, WebPortForwarder::Bounds bounds = WebPortForwarder::Bounds()) {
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
        judges, bounds);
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

// Each side may end its half of the connection and still be answered: the
// end is passed on once all it sent has gone on, and the other direction
// carries on to its own end. A request followed by shutdown gets the web
// process's whole answer (larger than every buffer on the way, so part of
// it waits in the proxy for the page to read); an answer followed by
// shutdown leaves the page free to send on. The tunnel closes once both
// sides have ended.
TEST_F(WebPortForwarderTest, ASideThatEndsItsHalfIsStillAnsweredAndTheTunnelClosesAfterBoth) {
  start();
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  std::string answer = "HTTP/1.0 200 OK\r\n\r\n";
  for (int i = 0; answer.size() < 4u << 20; ++i) answer += std::to_string(i) + ",";
  struct Row {
    const char* what;
    bool pageEndsFirst;
  };
  for (const Row row : {Row{"the page ends its request", true}, Row{"the web process ends its answer", false}}) {
    SCOPED_TRACE(row.what);
    Socket page = connectTo(portOf(proxy.fd));
    ASSERT_EQ(socksConnect(page.fd, "127.0.0.1", portOf(web.fd)), 0);
    auto server = pendingAt(web.fd);
    ASSERT_TRUE(server);
    const int during = descriptorsHeld();
    const int first = row.pageEndsFirst ? page.fd : server->fd, second = row.pageEndsFirst ? server->fd : page.fd;
    const std::string& firstSays = row.pageEndsFirst ? request : answer;
    const std::string& secondSays = row.pageEndsFirst ? answer : request;
    // The first side says all it has and ends its half; the other side
    // reads it all, then the end.
    std::thread writer([&] {
      sendText(first, firstSays);
      ::shutdown(first, SHUT_WR);
    });
    EXPECT_EQ(receive(second, firstSays.size() + 1), firstSays);
    writer.join();
    // The other way is still open: what the second side says arrives
    // whole, and then its end.
    std::thread replier([&] {
      sendText(second, secondSays);
      ::shutdown(second, SHUT_WR);
    });
    EXPECT_EQ(receive(first, secondSays.size() + 1), secondSays);
    replier.join();
    // Both ended: the proxy closes its two sockets of the tunnel.
    EXPECT_TRUE(descriptorsComeTo(during - 2)) << descriptorsHeld() << " open, " << during << " during the tunnel";
  }
}

// A request the web process leaves unanswered past the bound is said so,
// once for a tunnel: a later request of the same tunnel left unanswered
// says nothing more, while another tunnel's says its own line. Each line
// comes as its timer's turn comes (the loop runs them in order of time),
// so one owed to the first tunnel would come before the second's.
TEST_F(WebPortForwarderTest, AnUnansweredRequestIsSaidOnceForATunnel) {
  WebPortForwarder::Bounds bounds;
  bounds.answerBound = std::chrono::milliseconds(100);
  start({}, bounds);
  const int webPort = portOf(web.fd), otherPort = portOf(elsewhere.fd);
  const std::string unanswered = "the web process at loopback port " + std::to_string(webPort) +
                                 " has not answered a request of the page within 100 ms";
  Socket page = connectTo(portOf(proxy.fd));
  ASSERT_EQ(socksConnect(page.fd, "127.0.0.1", webPort), 0);
  auto server = pendingAt(web.fd);
  ASSERT_TRUE(server);
  sendText(page.fd, "GET /1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(receive(server->fd, 19), "GET /1 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(waitForLines([&](const auto& lines) { return lines == std::vector<std::string>{unanswered}; }));
  // A line of another kind between, so that a second one of the tunnel
  // could not be taken for a repeat of the line before it.
  Socket refusedPage = connectTo(portOf(proxy.fd));
  EXPECT_EQ(socksConnect(refusedPage.fd, "127.0.0.1", otherPort), 2);
  // Answered, then asked again, and left unanswered.
  sendText(server->fd, "HTTP/1.1 204 No Content\r\n\r\n");
  EXPECT_EQ(receive(page.fd, 27), "HTTP/1.1 204 No Content\r\n\r\n");
  sendText(page.fd, "GET /2 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(receive(server->fd, 19), "GET /2 HTTP/1.1\r\n\r\n");
  // Another tunnel's request, sent after it, to another web port.
  reachable = otherPort;
  Socket second = connectTo(portOf(proxy.fd));
  ASSERT_EQ(socksConnect(second.fd, "127.0.0.1", otherPort), 0);
  auto otherServer = pendingAt(elsewhere.fd);
  ASSERT_TRUE(otherServer);
  sendText(second.fd, "GET /3 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(receive(otherServer->fd, 19), "GET /3 HTTP/1.1\r\n\r\n");
  const std::string othersLine = "the web process at loopback port " + std::to_string(otherPort) +
                                 " has not answered a request of the page within 100 ms";
  ASSERT_TRUE(waitForLine([&](const std::string& line) { return line == othersLine; }));
  EXPECT_EQ(logged(), (std::vector<std::string>{unanswered,
                                                "refused a connection of the page to loopback port " +
                                                    std::to_string(otherPort) +
                                                    ": the port is not held this user's now",
                                                othersLine}));
}

// A tunnel one side has ended stays open while bytes pass the other way:
// each piece of a slow answer puts off its end by the whole bound again,
// so the answer arrives whole, and once nothing has passed for the bound
// the tunnel is closed, with a line. The close comes no sooner than the
// bound after the last piece was sent (a bound counted from the half-close
// alone would close it before the last piece, or sooner after it).
TEST_F(WebPortForwarderTest, AHalfClosedTunnelIsClosedOnceNothingPassesForTheBound) {
  WebPortForwarder::Bounds bounds;
  bounds.endedQuiet = std::chrono::milliseconds(400);
  start({}, bounds);
  const int webPort = portOf(web.fd);
  Socket page = connectTo(portOf(proxy.fd));
  ASSERT_EQ(socksConnect(page.fd, "127.0.0.1", webPort), 0);
  auto server = pendingAt(web.fd);
  ASSERT_TRUE(server);
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  sendText(page.fd, request);
  ::shutdown(page.fd, SHUT_WR);
  // The web process reads the request and its end.
  EXPECT_EQ(receive(server->fd, request.size() + 1), request);
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastSent;
  for (const std::string piece : {"one,", "two,", "three"}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    lastSent = Clock::now();
    sendText(server->fd, piece);
  }
  // The web process never ends its half: the proxy ends the tunnel.
  EXPECT_EQ(receive(page.fd, 64), "one,two,three");
  const auto closed = Clock::now();
  EXPECT_GE(closed - lastSent, bounds.endedQuiet) << "closed before nothing had passed for the bound";
  EXPECT_TRUE(waitForLine([&](const std::string& line) {
    return line == "closed a connection of the page to loopback port " + std::to_string(webPort) +
                       ": one side had ended it and nothing passed the other way for 400 ms";
  }));
  EXPECT_EQ(receive(server->fd, 1), "");
}

// A tunnel whose own work fails (here the judge of the web process's
// socket throws, as a lookup with no memory left would) is ended, with a
// line, and its place is free: with room for one tunnel only, the next
// connection of the page is served.
TEST_F(WebPortForwarderTest, ATunnelWhoseWorkThrowsIsEndedAndItsPlaceFreed) {
  WebPortForwarder::Bounds bounds;
  bounds.maxTunnels = 1;
  std::atomic<int> asked{0};
  start(
      [&](int) -> Verdict {
        if (++asked == 1) throw std::bad_alloc();
        return true;
      },
      bounds);
  const int webPort = portOf(web.fd);
  Socket failed = connectTo(portOf(proxy.fd));
  EXPECT_EQ(socksConnect(failed.fd, "127.0.0.1", webPort), -1);
  EXPECT_EQ(receive(failed.fd, 1), "");
  ASSERT_TRUE(waitForLine([&](const std::string& line) {
    return line == "closed a connection of the page to loopback port " + std::to_string(webPort) +
                       ": the proxy failed on it: std::bad_alloc";
  }));
  Socket page = connectTo(portOf(proxy.fd));
  ASSERT_EQ(socksConnect(page.fd, "127.0.0.1", webPort), 0);
  // The first attempt's connection waits in the queue too: the last one
  // is the one that carries the page's bytes.
  std::vector<Socket> queued;
  while (auto waiting = pendingAt(web.fd)) queued.push_back(std::move(*waiting));
  ASSERT_FALSE(queued.empty());
  sendText(page.fd, "ping");
  EXPECT_EQ(receive(queued.back().fd, 4), "ping");
  for (const auto& line : logged()) EXPECT_EQ(line.find("no longer watched"), std::string::npos) << line;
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
  const std::size_t cap = WebPortForwarder::Bounds{}.maxTunnels;
  for (std::size_t i = 0; i < cap; ++i) open.push_back(connectTo(portOf(proxy.fd)));
  Socket past = connectTo(portOf(proxy.fd));
  EXPECT_EQ(receive(past.fd, 1), "");
  const auto said = logged();
  EXPECT_NE(std::find(said.begin(), said.end(),
                      "refused a connection of the page: " + std::to_string(cap) +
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

// A listener of the child's own at `address` (127.0.0.1, or a dual-stack
// [::]) that never accepts: it reports its port and holds it until
// released.
int listenWithoutAccepting(const char* address, int ready, int hold) {
  const Socket fd = listenerOn(address);
  if (fd.fd < 0) return 1;
  if (!OtherUser::tell(ready, portOf(fd.fd))) return 2;
  OtherUser::awaitRelease(hold);
  return 0;
}

}  // namespace

// The web process takes its connections late: the proxy's question about
// the socket that took the connection is answered while that socket still
// waits in the listener's queue (the kernel lists it without its file, as
// root's on older kernels), and the page is served all the same, also from
// a web process listening on a dual-stack [::] (its sockets hold the page's
// IPv4 connections as IPv4 within IPv6). Another user's listener that never
// accepts is refused, on 127.0.0.1 or on [::], also when the person is root.
TEST_F(WebPortForwarderTest, AListenerIsJudgedBeforeItAcceptsAndAStrangersIsRefused) {
  start();
  for (const char* address : {"127.0.0.1", "::"}) {
    SCOPED_TRACE(address);
    const Socket own = listenerOn(address);
    ASSERT_GE(own.fd, 0);
    reachable = portOf(own.fd);
    Socket page = connectTo(portOf(proxy.fd));
    ASSERT_EQ(socksConnect(page.fd, "127.0.0.1", portOf(own.fd)), 0);
    sendText(page.fd, "GET / HTTP/1.1\r\n\r\n");
    // Only now, after the proxy's answer, does the web process accept.
    auto server = pendingAt(own.fd);
    ASSERT_TRUE(server);
    EXPECT_EQ(receive(server->fd, 18), "GET / HTTP/1.1\r\n\r\n");
    sendText(server->fd, "HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_EQ(receive(page.fd, 27), "HTTP/1.1 204 No Content\r\n\r\n");
  }

  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root; that case is not covered in this run";
  for (const char* address : {"127.0.0.1", "::"}) {
    SCOPED_TRACE(address);
    OtherUser stranger([address](int ready, int hold) { return listenWithoutAccepting(address, ready, hold); });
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
                       ": the web process did not take it within 5 s";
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
  // A uid of no account, so that no other task counts against its limit.
  OtherUser person(
      [](int ready, int hold) {
        Socket ownProxy = listener(), ownWeb = listener();
        WebPortForwarder forwarder(ownProxy.fd, [&] { return portOf(ownWeb.fd); }, {});
        // Its tasks now: this thread and the forwarder's.
        int tasks = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++tasks;
        const rlimit limit{static_cast<rlim_t>(tasks), static_cast<rlim_t>(tasks)};
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 121;
        if (!OtherUser::tell(ready, portOf(ownProxy.fd))) return 122;
        OtherUser::awaitRelease(hold);
        // The stranger has been answered; the person's own page is served.
        Socket page = connectTo(portOf(ownProxy.fd));
        if (socksConnect(page.fd, "127.0.0.1", portOf(ownWeb.fd)) != 0) return 124;
        auto server = pendingAt(ownWeb.fd);
        if (!server) return 125;
        sendText(page.fd, "ping");
        return receive(server->fd, 4) == "ping" ? 0 : 126;
      },
      OtherUser::nobody - 1);
  const int port = person.report();
  ASSERT_GT(port, 0) << "the person's proxy did not start";
  OtherUser other([port](int, int) {
    Socket s = connectTo(port);
    (void)::send(s.fd, "\x05\x01\x00", 3, MSG_NOSIGNAL);
    char byte;
    return ::recv(s.fd, &byte, 1, 0) <= 0 ? 0 : 1;
  });
  EXPECT_EQ(other.finish(), 0) << "the stranger's connection was not closed unanswered";
  person.release();
  const int ended = person.finish();
  EXPECT_EQ(ended, 0) << (ended > 128 ? "the person's proxy ended by a signal" : "the person's page was not served");
}
