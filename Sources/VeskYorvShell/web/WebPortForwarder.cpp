#include "web/WebPortForwarder.hpp"

#include "web/WebNavigationPolicy.hpp"

#include "Descriptor.hpp"
#include "DescriptorLoop.hpp"
#include "PeerCredentials.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

using Clock = std::chrono::steady_clock;

// SOCKS5 (RFC 1928): the version, the one method taken (no
// authentication), the one command (connect), the address kinds and the
// reply codes used.
constexpr unsigned char version = 5;
constexpr unsigned char noAuthentication = 0, noAcceptableMethod = 0xff;
constexpr unsigned char connectCommand = 1;
constexpr unsigned char ipv4Address = 1, domainName = 3, ipv6Address = 4;
constexpr unsigned char succeeded = 0, generalFailure = 1, notAllowed = 2, refused = 5, commandNotSupported = 7,
                        addressNotSupported = 8;

// One direction of a tunnel. Bytes are read into the forwarder's one
// buffer and written on at once; only what the far side cannot take yet is
// held, in a block of its own that is freed once written, so a tunnel at
// rest holds no buffer and closed tunnels leave none behind.
struct Pipe {
  static constexpr std::size_t capacity = 16384;  // read at once at most
  std::unique_ptr<unsigned char[]> held;
  std::size_t begin = 0, end = 0;
  bool ended = false;  // its source sends no more
  bool over = false;   // its end was passed on, or its destination is gone
  bool empty() const { return begin == end; }
};

void sendAtOnce(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A few bytes on a socket that has sent nothing yet: its send buffer takes
// them whole, or the connection is broken.
bool sendWhole(int fd, const unsigned char* data, std::size_t size) {
  ssize_t sent;
  do {
    sent = ::send(fd, data, size, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(size);
}

std::string portText(int port) { return "loopback port " + std::to_string(port); }

// A bound as a line says it: in seconds when it is whole ones (as the
// defaults are), else in milliseconds.
std::string spoken(std::chrono::milliseconds bound) {
  return bound.count() % 1000 == 0 ? std::to_string(bound.count() / 1000) + " s"
                                   : std::to_string(bound.count()) + " ms";
}

}  // namespace

struct WebPortForwarder::Tunnel {
  Tunnels::iterator self;
  platform::Descriptor client, upstream;
  enum class Phase { greeting, connecting, judging, relaying } phase = Phase::greeting;
  // The SOCKS exchange read so far: the greeting (2 + 255 bytes at most),
  // then the request (4 + 1 + 255 + 2).
  std::array<unsigned char, 520> in{};
  std::size_t have = 0;
  bool methodSent = false;
  int port = 0;
  Clock::time_point connectedAt;
  std::chrono::milliseconds retry{1};
  platform::DescriptorLoop::Timer timer = 0;
  Pipe up, down;  // the page's bytes to the web process, and its answers
  bool toldUnanswered = false;                 // the line on a slow answer was said
  platform::DescriptorLoop::Timer closing = 0;  // the bound after one direction's end
  Clock::time_point lastMoved;
};

WebPortForwarder::WebPortForwarder(int listening, Reachable reachable, Log log, Judges judges)
    : WebPortForwarder(listening, std::move(reachable), std::move(log), std::move(judges), Bounds{}) {}

WebPortForwarder::WebPortForwarder(int listening, Reachable reachable, Log log, Judges judges, Bounds bounds)
    : reachable_(std::move(reachable)),
      log_(std::move(log)),
      judges_(std::move(judges)),
      bounds_(bounds),
      loop_(std::make_unique<platform::DescriptorLoop>()),
      scratch_(std::make_unique<unsigned char[]>(Pipe::capacity)) {
  if (!judges_.client) judges_.client = platform::loopbackClientIsOwn;
  if (!judges_.server)
    judges_.server = [](int connected) -> std::expected<Owner, std::string> {
      const auto owner = platform::loopbackPeerOwner(connected);
      if (!owner) return std::unexpected(owner.error());
      return *owner == platform::PeerOwner::own       ? Owner::own
             : *owner == platform::PeerOwner::another ? Owner::another
                                                      : Owner::notYet;
    };
  if (listening < 0) return;
  acceptor_ = std::make_unique<platform::Acceptor>(
      *loop_, listening, SOCK_CLOEXEC | SOCK_NONBLOCK, [this](platform::Descriptor fd) { take(fd.release()); },
      [this](const std::string& line) {
        if (log_) log_(line);
      },
      "the page's proxy");
  if (auto started = loop_->start([this](const std::string& line) {
        if (log_) log_("the page's proxy: " + line);
      });
      !started) {
    acceptor_.reset();
    if (log_) log_("the page's proxy cannot start (" + started.error() + "); the library page will not load");
  }
}

WebPortForwarder::~WebPortForwarder() {
  loop_->stop();
  acceptor_.reset();
  tunnels_.clear();
}

bool WebPortForwarder::held(int port) const { return port > 0 && reachable_ && reachable_() == port; }

void WebPortForwarder::note(const std::string& line) {
  if (std::exchange(lastLine_, line) == line) return;
  if (log_) log_(line);
}

template <class Work>
void WebPortForwarder::tunnelWork(Tunnel& tunnel, Work&& work) {
  // A tunnel's own work that fails (no memory for the bytes it holds, say)
  // costs that tunnel and nothing else: it is ended and its place freed,
  // with a line, and the loop serves every other one on.
  std::string failure;
  try {
    work();
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "an unknown exception";
  }
  // The work may have ended the tunnel itself before it failed.
  if (std::none_of(tunnels_.begin(), tunnels_.end(), [&](const auto& open) { return open.get() == &tunnel; }))
    return;
  const int port = tunnel.port;
  end(tunnel);
  note("closed a connection of the page" + (port > 0 ? " to " + portText(port) : std::string()) +
       ": the proxy failed on it: " + failure);
}

void WebPortForwarder::take(int fd) {
  platform::Descriptor client(fd);
  // Only this user's programs (the engine) may send connections through
  // this process; anyone else's is closed before it is given anything.
  const auto own = judges_.client(client.get());
  if (!own || !*own) return refuseStranger(own ? std::string() : own.error(), !own);
  if (tunnels_.size() >= bounds_.maxTunnels)
    return note("refused a connection of the page: " + std::to_string(bounds_.maxTunnels) +
                " of its connections are open already");
  sendAtOnce(client.get());
  auto& tunnel = *tunnels_.emplace_back(std::make_unique<Tunnel>());
  tunnel.self = std::prev(tunnels_.end());
  tunnel.client = std::move(client);
  tunnelWork(tunnel, [&] {
    loop_->watch(tunnel.client.get(), POLLIN, [this, &tunnel](short revents) {
      tunnelWork(tunnel, [&] {
        if (revents & (POLLERR | POLLHUP) && !(revents & POLLIN)) return end(tunnel);
        greet(tunnel);
      });
    });
    wait(tunnel, bounds_.greetingBound, [this, &tunnel] {
      note("closed a connection of the page's proxy: no whole SOCKS request came within " +
           spoken(bounds_.greetingBound));
      end(tunnel);
    });
  });
}

void WebPortForwarder::refuseStranger(const std::string& reason, bool untold) {
  const auto now = Clock::now();
  if (strangers_ + untold_ == 0) {
    runBegan_ = now;
    if (log_)
      log_(untold ? "cannot tell whose program connected to the page's proxy: " + reason +
                        "; refusing it, and counting the next refusals"
                  : "refused a connection to the page's proxy from another user's program; counting the next "
                    "refusals");
  }
  ++(untold ? untold_ : strangers_);
  lastRefusal_ = now;
  if (!runTimer_) {
    runTimer_ = true;
    loop_->at(now + bounds_.refusalQuiet, [this] { endRun(); });
  }
}

void WebPortForwarder::endRun() {
  const auto now = Clock::now();
  const auto quietUntil = lastRefusal_ + bounds_.refusalQuiet, longestUntil = runBegan_ + bounds_.refusalRunLongest;
  if (now < quietUntil && now < longestUntil) {
    loop_->at(std::min(quietUntil, longestUntil), [this] { endRun(); });
    return;
  }
  runTimer_ = false;
  const std::size_t all = strangers_ + untold_;
  if (all > 1 && log_)
    log_("refused " + std::to_string(all) + " connections to the page's proxy in " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(lastRefusal_ - runBegan_).count() + 1) +
         " s: " + std::to_string(strangers_) + " from other users' programs, " + std::to_string(untold_) +
         " whose owner could not be told");
  strangers_ = untold_ = 0;
}

void WebPortForwarder::wait(Tunnel& tunnel, Clock::duration bound, std::function<void()> then) {
  if (tunnel.timer) loop_->cancel(tunnel.timer);
  tunnel.timer = loop_->at(Clock::now() + bound, [this, &tunnel, then = std::move(then)] {
    tunnel.timer = 0;
    tunnelWork(tunnel, then);
  });
}

void WebPortForwarder::end(Tunnel& tunnel) {
  loop_->unwatch(tunnel.client.get());
  loop_->unwatch(tunnel.upstream.get());
  if (tunnel.timer) loop_->cancel(tunnel.timer);
  if (tunnel.closing) loop_->cancel(tunnel.closing);
  tunnels_.erase(tunnel.self);
}

void WebPortForwarder::greet(Tunnel& tunnel) {
  const ssize_t got = ::recv(tunnel.client.get(), tunnel.in.data() + tunnel.have, tunnel.in.size() - tunnel.have, 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) return end(tunnel);
  tunnel.have += static_cast<std::size_t>(got);
  auto& in = tunnel.in;
  if (!tunnel.methodSent) {
    if (tunnel.have < 2) return;
    if (in[0] != version) return end(tunnel);
    const std::size_t length = 2 + in[1];
    if (tunnel.have < length) return;
    const bool plain = std::find(in.begin() + 2, in.begin() + static_cast<std::ptrdiff_t>(length), noAuthentication) !=
                       in.begin() + static_cast<std::ptrdiff_t>(length);
    const unsigned char method[2] = {version, plain ? noAuthentication : noAcceptableMethod};
    if (!sendWhole(tunnel.client.get(), method, sizeof method) || !plain) return end(tunnel);
    tunnel.methodSent = true;
    std::memmove(in.data(), in.data() + length, tunnel.have - length);
    tunnel.have -= length;
  }
  request(tunnel);
}

void WebPortForwarder::request(Tunnel& tunnel) {
  const auto& in = tunnel.in;
  if (tunnel.have < 5) return;
  if (in[0] != version) return end(tunnel);
  std::size_t addressLength = 0;
  if (in[3] == ipv4Address)
    addressLength = 4;
  else if (in[3] == domainName)
    addressLength = 1 + in[4];
  else if (in[3] == ipv6Address)
    addressLength = 16;
  else
    return answer(tunnel, addressNotSupported);
  const std::size_t length = 4 + addressLength + 2;
  if (tunnel.have < length) return;
  // The address asked for: only the web process's own, 127.0.0.1, may be
  // reached, by number or written out (as the engine writes it).
  bool loopback = false;
  if (in[3] == ipv4Address)
    loopback = in[4] == 127 && in[5] == 0 && in[6] == 0 && in[7] == 1;
  else if (in[3] == domainName)
    loopback = std::string_view(reinterpret_cast<const char*>(in.data() + 5), in[4]) == WebNavigationPolicy::boundHost;
  const int port = (in[length - 2] << 8) | in[length - 1];
  const bool connect = in[1] == connectCommand;
  // Bytes the page sent on before the answer go on once the tunnel opens.
  std::memmove(tunnel.in.data(), tunnel.in.data() + length, tunnel.have - length);
  tunnel.have -= length;
  if (!connect) return answer(tunnel, commandNotSupported);
  if (!loopback) return answer(tunnel, notAllowed);
  connectUpstream(tunnel, port);
}

void WebPortForwarder::connectUpstream(Tunnel& tunnel, int port) {
  tunnel.port = port;
  if (!held(port)) {
    note("refused a connection of the page to " + portText(port) + ": the port is not held this user's now");
    return answer(tunnel, notAllowed);
  }
  tunnel.upstream.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!tunnel.upstream.valid()) return answer(tunnel, generalFailure);
  sendAtOnce(tunnel.upstream.get());
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  int made;
  do {
    made = ::connect(tunnel.upstream.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target);
  } while (made != 0 && errno == EINTR);
  if (made != 0 && errno != EINPROGRESS) return answer(tunnel, refused);
  // The page says nothing more until it is answered; what it might send is
  // left in its socket meanwhile.
  loop_->unwatch(tunnel.client.get());
  tunnel.phase = Tunnel::Phase::connecting;
  if (made == 0) return connected(tunnel);
  loop_->watch(tunnel.upstream.get(), POLLOUT,
               [this, &tunnel](short) { tunnelWork(tunnel, [&] { connected(tunnel); }); });
  // A listener whose queue is full never answers.
  wait(tunnel, bounds_.connectBound, [this, &tunnel] {
    note("refused a connection of the page to " + portText(tunnel.port) + ": the web process did not take it within " +
         spoken(bounds_.connectBound));
    answer(tunnel, refused);
  });
}

void WebPortForwarder::connected(Tunnel& tunnel) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(tunnel.upstream.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) return answer(tunnel, refused);
  loop_->unwatch(tunnel.upstream.get());
  tunnel.phase = Tunnel::Phase::judging;
  tunnel.connectedAt = Clock::now();
  judgeUpstream(tunnel);
}

void WebPortForwarder::judgeUpstream(Tunnel& tunnel) {
  const int port = tunnel.port;
  // Whoever holds the port now, the socket that took this connection says
  // whose it is; nothing has been sent yet.
  const auto owner = judges_.server(tunnel.upstream.get());
  if (owner && *owner == Owner::notYet) {
    // The server's side of a loopback handshake finishes as the last
    // acknowledgement is delivered: a moment later, unless the machine is
    // very busy. Its patience is bounded, and the wait costs the thread
    // nothing.
    if (Clock::now() - tunnel.connectedAt >= bounds_.handshakeBound) {
      note("refused a connection of the page to " + portText(port) + ": the web process's socket did not finish " +
           "its handshake within " + std::to_string(bounds_.handshakeBound.count()) + " ms");
      return answer(tunnel, generalFailure);
    }
    wait(tunnel, tunnel.retry, [this, &tunnel] { judgeUpstream(tunnel); });
    tunnel.retry = std::min(tunnel.retry * 2, std::chrono::milliseconds{50});
    return;
  }
  if (!owner) {
    note("cannot tell whose program took a connection of the page at " + portText(port) + ": " + owner.error());
    return answer(tunnel, generalFailure);
  }
  if (*owner == Owner::another) {
    note("refused a connection of the page to " + portText(port) + ": another user's program took it");
    return answer(tunnel, notAllowed);
  }
  if (!held(port)) {
    note("refused a connection of the page to " + portText(port) + ": the port is not held this user's now");
    return answer(tunnel, notAllowed);
  }
  answer(tunnel, succeeded);
}

void WebPortForwarder::answer(Tunnel& tunnel, unsigned char code) {
  // The bound address is not the client's business: 0.0.0.0:0.
  const std::array<unsigned char, 10> reply{version, code, 0, ipv4Address, 0, 0, 0, 0, 0, 0};
  if (!sendWhole(tunnel.client.get(), reply.data(), reply.size()) || code != succeeded) return end(tunnel);
  if (tunnel.timer) loop_->cancel(tunnel.timer);
  tunnel.timer = 0;
  tunnel.phase = Tunnel::Phase::relaying;
  tunnel.lastMoved = Clock::now();
  if (tunnel.have > 0) {
    tunnel.up.held = std::make_unique<unsigned char[]>(tunnel.have);
    std::memcpy(tunnel.up.held.get(), tunnel.in.data(), tunnel.have);
    tunnel.up.end = tunnel.have;
  }
  relay(tunnel);
}

void WebPortForwarder::awaitAnswer(Tunnel& tunnel) {
  // The page asked and the web process has not said a word since: after a
  // while that is worth a line, once for the tunnel (a page may wait on
  // purpose, request after request), though the tunnel stays the page's to
  // close.
  if (tunnel.timer || tunnel.toldUnanswered) return;
  tunnel.timer = loop_->at(Clock::now() + bounds_.answerBound, [this, &tunnel] {
    tunnel.timer = 0;
    tunnel.toldUnanswered = true;
    tunnelWork(tunnel, [&] {
      note("the web process at " + portText(tunnel.port) + " has not answered a request of the page within " +
           spoken(bounds_.answerBound));
    });
  });
}

void WebPortForwarder::closeAfterEnd(Tunnel& tunnel) {
  // One direction is over; the other goes on as long as bytes pass, and the
  // tunnel ends with it. A side that never ends its half would hold its
  // place for good: once nothing has passed for a while, the tunnel ends,
  // with a line.
  if (tunnel.closing) return;
  tunnel.closing = loop_->at(tunnel.lastMoved + bounds_.endedQuiet, [this, &tunnel] {
    tunnel.closing = 0;
    tunnelWork(tunnel, [&] {
      if (Clock::now() - tunnel.lastMoved < bounds_.endedQuiet) return closeAfterEnd(tunnel);
      note("closed a connection of the page to " + portText(tunnel.port) +
           ": one side had ended it and nothing passed the other way for " + spoken(bounds_.endedQuiet));
      end(tunnel);
    });
  });
}

namespace {

// What became of one try to move bytes.
enum class Step { moved, blocked, failed };

Step sendSome(int to, const unsigned char* bytes, std::size_t size, std::size_t& sent) {
  ssize_t n;
  do {
    n = ::send(to, bytes, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    sent = static_cast<std::size_t>(n);
    return Step::moved;
  }
  sent = 0;
  return errno == EAGAIN || errno == EWOULDBLOCK ? Step::blocked : Step::failed;
}

}  // namespace

WebPortForwarder::Relayed WebPortForwarder::relay(Tunnel& tunnel) {
  struct Way {
    int from, to;
    Pipe& pipe;
    Pipe& back;  // the other direction, which writes to `from`
  };
  bool progressed = false;
  // A direction whose destination is gone: what it held cannot arrive, and
  // its source is not read again.
  const auto lose = [](Pipe& pipe) {
    pipe.held.reset();
    pipe.begin = pipe.end = 0;
    pipe.ended = pipe.over = true;
  };
  for (Way way : {Way{tunnel.client.get(), tunnel.upstream.get(), tunnel.up, tunnel.down},
                  Way{tunnel.upstream.get(), tunnel.client.get(), tunnel.down, tunnel.up}}) {
    auto& pipe = way.pipe;
    // A bounded share of the turn: a fast pair of sides leaves the loop's
    // other descriptors their turns.
    for (int step = 0; step < 16 && !pipe.over; ++step) {
      if (!pipe.empty()) {
        std::size_t sent = 0;
        const auto went = sendSome(way.to, pipe.held.get() + pipe.begin, pipe.end - pipe.begin, sent);
        if (went == Step::blocked) break;
        progressed = true;
        if (went == Step::failed) {
          lose(pipe);
          break;
        }
        pipe.begin += sent;
        if (pipe.empty()) {
          pipe.held.reset();
          pipe.begin = pipe.end = 0;
        }
        tunnel.lastMoved = Clock::now();
        if (&pipe == &tunnel.up) awaitAnswer(tunnel);
        continue;
      }
      if (pipe.ended) break;
      ssize_t got;
      do {
        got = ::recv(way.from, scratch_.get(), Pipe::capacity, 0);
      } while (got < 0 && errno == EINTR);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      progressed = true;
      if (got == 0) {
        pipe.ended = true;
        continue;
      }
      if (got < 0) {
        // The source's connection is broken: it sends no more, and nothing
        // written to it can arrive.
        pipe.ended = true;
        lose(way.back);
        continue;
      }
      tunnel.lastMoved = Clock::now();
      if (&pipe == &tunnel.down && tunnel.timer) {
        loop_->cancel(tunnel.timer);
        tunnel.timer = 0;
      }
      std::size_t sent = 0;
      const auto went = sendSome(way.to, scratch_.get(), static_cast<std::size_t>(got), sent);
      if (went == Step::failed) {
        lose(pipe);
        break;
      }
      if (&pipe == &tunnel.up && sent > 0) awaitAnswer(tunnel);
      // What the far side cannot take yet is held until it can.
      if (sent < static_cast<std::size_t>(got)) {
        pipe.end = static_cast<std::size_t>(got) - sent;
        pipe.held = std::make_unique<unsigned char[]>(pipe.end);
        std::memcpy(pipe.held.get(), scratch_.get() + sent, pipe.end);
        break;
      }
    }
    // Its source has ended and all it sent has gone on: the end goes on too,
    // and the other direction carries on until it ends as well.
    if (pipe.ended && pipe.empty() && !pipe.over) {
      (void)::shutdown(way.to, SHUT_WR);
      pipe.over = progressed = true;
    }
  }
  if (tunnel.up.over && tunnel.down.over) {
    end(tunnel);
    return Relayed::ended;
  }
  if (tunnel.up.over || tunnel.down.over) closeAfterEnd(tunnel);
  rewatch(tunnel);
  return progressed ? Relayed::moved : Relayed::still;
}

void WebPortForwarder::rewatch(Tunnel& tunnel) {
  // Each side is read while its direction goes on and holds nothing, and
  // written while the other direction holds bytes for it; a side with
  // nothing left to do is not watched (a socket shut both ways would say so
  // on every turn).
  const auto events = [](const Pipe& from, const Pipe& to) -> short {
    return static_cast<short>((from.empty() && !from.ended && !from.over ? POLLIN : 0) | (!to.empty() ? POLLOUT : 0));
  };
  // A socket broken or shut says so on every turn: once nothing more could
  // be moved for it, the tunnel ends rather than spin.
  const auto handlerOf = [this, &tunnel](short revents) {
    tunnelWork(tunnel, [&] {
      if (relay(tunnel) == Relayed::still && (revents & (POLLERR | POLLHUP | POLLNVAL))) end(tunnel);
    });
  };
  for (const auto& [fd, mask] : {std::pair{tunnel.client.get(), events(tunnel.up, tunnel.down)},
                                 std::pair{tunnel.upstream.get(), events(tunnel.down, tunnel.up)}}) {
    if (mask)
      loop_->watch(fd, mask, handlerOf);
    else
      loop_->unwatch(fd);
  }
}

}  // namespace shell
