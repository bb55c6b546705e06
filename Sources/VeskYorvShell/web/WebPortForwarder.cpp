#include "web/WebPortForwarder.hpp"

#include "web/WebNavigationPolicy.hpp"

#include "DescriptorWait.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

namespace shell {

namespace {

// SOCKS5 (RFC 1928): the version, the one method taken (no
// authentication), the one command (connect), the address kinds and the
// reply codes used.
constexpr unsigned char version = 5;
constexpr unsigned char noAuthentication = 0, noAcceptableMethod = 0xff;
constexpr unsigned char connectCommand = 1;
constexpr unsigned char ipv4Address = 1, domainName = 3, ipv6Address = 4;
constexpr unsigned char succeeded = 0, generalFailure = 1, notAllowed = 2, refused = 5, commandNotSupported = 7,
                        addressNotSupported = 8;
// How long a client may take over each part of its greeting.
constexpr int greetingWaitMs = 10000;

// Waits until `fd` is ready for `events` or the stop descriptor is set;
// false on the stop, an error or the time-out (-1: none). These are the waits
// inside one exchange (a greeting's, with its time-out, and a write's for
// room); a thread between exchanges sleeps in the forwarder's wait.
bool waitFor(int fd, short events, int stop, int timeoutMs) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || fds[1].revents) return false;
    return true;
  }
}

bool readExactly(int fd, unsigned char* out, std::size_t size, int stop) {
  std::size_t have = 0;
  while (have < size) {
    const ssize_t n = ::read(fd, out + have, size - have);
    if (n > 0) {
      have += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !waitFor(fd, POLLIN, stop, greetingWaitMs)) return false;
  }
  return true;
}

bool writeAll(int fd, const unsigned char* data, std::size_t size, int stop) {
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && waitFor(fd, POLLOUT, stop, -1)) continue;
    return false;
  }
  return true;
}

void reply(int client, unsigned char code, int stop) {
  // The bound address is not the client's business: 0.0.0.0:0.
  const std::array<unsigned char, 10> answer{version, code, 0, ipv4Address, 0, 0, 0, 0, 0, 0};
  (void)writeAll(client, answer.data(), answer.size(), stop);
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

WebPortForwarder::WebPortForwarder(int listening, Reachable reachable, Judge judge, Log log)
    : listening_(listening),
      wait_(std::make_unique<platform::DescriptorWait>()),
      stop_(wait_->stopDescriptor()),
      reachable_(std::move(reachable)),
      judge_(std::move(judge)),
      log_(std::move(log)) {
  if (listening_ < 0 || !wait_->usable()) return;
  // A connection reset between the poll and the accept must not hold the
  // thread in accept.
  setNonBlocking(listening_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

WebPortForwarder::~WebPortForwarder() {
  wait_->stop();
  if (acceptor_.joinable()) acceptor_.join();
  reap(true);
}

void WebPortForwarder::acceptLoop() {
  for (;;) {
    pollfd listening{listening_, POLLIN, 0};
    if (wait_->sleep({&listening, 1}) != platform::DescriptorWait::Woken::ready) return;
    if (!listening.revents) continue;
    const int client = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) continue;
    reap(false);
    bool full = false;
    {
      std::lock_guard lock(mutex_);
      full = tunnels_.size() >= maxTunnels;
      if (!full) {
        auto& tunnel = tunnels_.emplace_back();
        tunnel.client = client;
        tunnel.thread = std::thread([this, &tunnel] {
          run(tunnel);
          tunnel.done = true;
        });
      }
    }
    if (full) {
      note("refused a connection of the page: " + std::to_string(maxTunnels) + " of its connections are open already");
      ::close(client);
    }
  }
}

void WebPortForwarder::reap(bool all) {
  std::list<Tunnel> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto it = tunnels_.begin(); it != tunnels_.end();) {
      const auto next = std::next(it);
      if (all || it->done) ended.splice(ended.end(), tunnels_, it);
      it = next;
    }
  }
  for (auto& tunnel : ended)
    if (tunnel.thread.joinable()) tunnel.thread.join();
}

void WebPortForwarder::note(const std::string& line) {
  {
    std::lock_guard lock(mutex_);
    if (std::exchange(lastLine_, line) == line) return;
  }
  if (log_) log_(line);
}

void WebPortForwarder::run(Tunnel& tunnel) {
  const int client = tunnel.client;
  // Only this user's programs (the engine) may send connections through
  // this process.
  if (const auto own = judge_ ? judge_(client) : std::expected<bool, std::string>(false); !own || !*own) {
    note(own ? "refused a connection to the page's proxy from another user's program"
             : "cannot tell whose program connected to the page's proxy: " + own.error());
    ::close(client);
    return;
  }
  unsigned char head[4];
  std::array<unsigned char, 255> methods{};
  if (!readExactly(client, head, 2, stop_) || head[0] != version ||
      !readExactly(client, methods.data(), head[1], stop_)) {
    ::close(client);
    return;
  }
  const bool plain = std::find(methods.begin(), methods.begin() + head[1], noAuthentication) != methods.begin() + head[1];
  const unsigned char method[2] = {version, plain ? noAuthentication : noAcceptableMethod};
  if (!writeAll(client, method, sizeof method, stop_) || !plain || !readExactly(client, head, 4, stop_) ||
      head[0] != version) {
    ::close(client);
    return;
  }
  // The address asked for: only the web process's own, 127.0.0.1, may be
  // reached, by number or written out (as the engine writes it).
  bool loopback = false;
  unsigned char address[256];
  if (head[3] == ipv4Address) {
    if (!readExactly(client, address, 4, stop_)) return (void)::close(client);
    loopback = address[0] == 127 && address[1] == 0 && address[2] == 0 && address[3] == 1;
  } else if (head[3] == domainName) {
    unsigned char length = 0;
    if (!readExactly(client, &length, 1, stop_) || !readExactly(client, address, length, stop_))
      return (void)::close(client);
    loopback = std::string_view(reinterpret_cast<const char*>(address), length) == WebNavigationPolicy::boundHost;
  } else if (head[3] == ipv6Address) {
    if (!readExactly(client, address, 16, stop_)) return (void)::close(client);
  } else {
    reply(client, addressNotSupported, stop_);
    ::close(client);
    return;
  }
  unsigned char portBytes[2];
  if (!readExactly(client, portBytes, 2, stop_)) return (void)::close(client);
  const int port = (portBytes[0] << 8) | portBytes[1];

  std::expected<int, unsigned char> upstream = std::unexpected(notAllowed);
  if (head[1] != connectCommand)
    upstream = std::unexpected(commandNotSupported);
  else if (loopback)
    upstream = open(port);
  reply(client, upstream ? succeeded : upstream.error(), stop_);
  if (upstream) {
    relay(client, *upstream);
    ::close(*upstream);
  }
  ::close(client);
}

std::expected<int, unsigned char> WebPortForwarder::open(int port) {
  const auto held = [this, port] { return port > 0 && reachable_ && reachable_() == port; };
  if (!held()) {
    note("refused a connection of the page to loopback port " + std::to_string(port) +
         ": the port is not held this user's now");
    return std::unexpected(notAllowed);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(generalFailure);
  // A listener whose queue is full never answers: the connect gives up.
  const timeval wait{5, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  int connected;
  do {
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    ::close(fd);
    return std::unexpected(refused);
  }
  // Whoever holds the port now, the socket that took this connection says
  // whose it is; nothing has been sent yet.
  const auto own = judge_ ? judge_(fd) : std::expected<bool, std::string>(false);
  if (!own || !*own || !held()) {
    note(!own  ? "cannot tell whose program took a connection of the page at loopback port " + std::to_string(port) +
                     ": " + own.error()
         : !*own ? "refused a connection of the page to loopback port " + std::to_string(port) +
                       ": another user's program took it"
                 : "refused a connection of the page to loopback port " + std::to_string(port) +
                       ": the port is not held this user's now");
    ::close(fd);
    return std::unexpected(!own ? generalFailure : notAllowed);
  }
  setNonBlocking(fd);
  return fd;
}

void WebPortForwarder::relay(int client, int upstream) {
  unsigned char buffer[16384];
  for (;;) {
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (wait_->sleep(fds) != platform::DescriptorWait::Woken::ready) return;
    for (int side = 0; side < 2; ++side) {
      if (!fds[side].revents) continue;
      const int from = side == 0 ? client : upstream, to = side == 0 ? upstream : client;
      const ssize_t got = ::read(from, buffer, sizeof buffer);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // Either side closing ends the connection for both, once what was
      // read has gone on.
      if (got <= 0 || !writeAll(to, buffer, static_cast<std::size_t>(got), stop_)) return;
    }
  }
}

}  // namespace shell
