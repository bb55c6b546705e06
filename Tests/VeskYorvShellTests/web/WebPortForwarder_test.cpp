#include "web/WebPortForwarder.hpp"

#include "PeerCredentials.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
  void start(WebPortForwarder::Judge upstream = {}) {
    forwarder = std::make_unique<WebPortForwarder>(
        proxy.fd, [this] { return reachable.load(); },
        [this, upstream](int fd) -> std::expected<bool, std::string> {
          if (upstream && peerPortOf(fd) == portOf(web.fd)) return upstream(fd);
          return platform::loopbackPeerIsOwn(fd);
        },
        [this](const std::string& line) {
          std::lock_guard lock(linesMutex);
          lines.push_back(line);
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
