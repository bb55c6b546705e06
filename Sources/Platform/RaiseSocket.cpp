/*
 * Carries short named messages between processes of one user over a Unix stream socket. bind
 * prepares the socket file and hands descriptor and path to a RaiseListener, whose loop takes
 * connections through the acceptor and passes each to serve. There is no length field: the
 * sender's close marks the end of a message, so serve compares only after reading to the end.
 * sendRaise is the other end, and both build their address in fillRaiseAddress, so they accept the
 * same paths.
 */
#include "RaiseSocket.hpp"

#include "Files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

bool fillRaiseAddress(const std::string& path, sockaddr_un& a) {
  // The path must leave room for its terminating NUL: with Linux's 108-byte sun_path, 107
  // characters fit and 108 are refused rather than cut short.
  if (path.empty() || path.size() >= sizeof a.sun_path) return false;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::expected<std::unique_ptr<RaiseListener>, std::string> RaiseListener::bind(const std::string& path,
                                                                               std::string name,
                                                                               std::function<void()> onRaise,
                                                                               std::function<void(const std::string&)> log) {
  return bind(path, std::vector<Message>{{std::move(name), std::move(onRaise)}}, std::move(log));
}

std::expected<std::unique_ptr<RaiseListener>, std::string> RaiseListener::bind(
    const std::string& path, std::vector<Message> messages, std::function<void(const std::string&)> log) {
  sockaddr_un a{};
  if (!fillRaiseAddress(path, a)) return std::unexpected("the raise socket path is too long: " + path);
  struct stat st{};
  // lstat does not follow a symbolic link, so a link at this path counts as "not a socket" and
  // stays in place.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(path + " exists and is not a socket");
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("socket: " + errnoText(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved first, since close may overwrite errno before the text is made.
    const int e = errno;
    ::close(fd);
    return std::unexpected("cannot bind " + path + ": " + errnoText(e));
  }
  // The mode is set before listen, as no connection can succeed until then.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected("cannot listen on " + path + ": " + errnoText(e));
  }
  // From here the object owns the descriptor and the socket file, so a later failure cleans up
  // through its destructor.
  std::unique_ptr<RaiseListener> made(new RaiseListener(fd, path, std::move(messages)));
  // Each connection is served as it is taken: a sender writes a few bytes
  // and closes, and only this user's are read at all.
  made->acceptor_ = std::make_unique<Acceptor>(
      made->loop_, fd, SOCK_CLOEXEC, [raw = made.get()](Descriptor c) { raw->serve(c.get()); }, log,
      "the raise socket");
  // What no owner handles is said too, never dropped in silence.
  if (auto started = made->loop_.start([log](const std::string& line) {
        if (log) log("the raise socket: " + line);
      });
      !started) {
    made.reset();
    return std::unexpected("cannot listen for raise requests: " + started.error());
  }
  return made;
}

RaiseListener::RaiseListener(int fd, std::string path, std::vector<Message> messages)
    : fd_(fd), path_(std::move(path)), messages_(std::move(messages)) {}

RaiseListener::~RaiseListener() {
  // The loop stops before the acceptor and descriptor it uses go away.
  loop_.stop();
  acceptor_.reset();
  ::close(fd_);
  ::unlink(path_.c_str());
}

void RaiseListener::serve(int c) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) return;
  // A sender writes a few bytes and closes at once; one that stalls is
  // dropped after a second so it cannot hold up the next.
  timeval limit{1, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  // One byte over the limit: a 256-byte message passes the size check, a 257-byte one is refused.
  char buf[kRaiseMaxMessage + 1];
  for (;;) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive timeout also lands here, and the partial message is discarded.
    if (n < 0) return;
    if (n == 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.size() > kRaiseMaxMessage) return;
  }
  for (const auto& message : messages_)
    if (got == message.name && message.handler) {
      message.handler();
      return;
    }
}

bool sendRaise(const std::string& path, const std::string& name, double timeoutSeconds) {
  sockaddr_un a{};
  if (!fillRaiseAddress(path, a)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // 0.5 becomes 500 ms; a negative value makes poll wait without limit.
  const int timeoutMs = static_cast<int>(timeoutSeconds * 1000);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS || errno == EAGAIN) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // Writable alone does not mean connected: SO_ERROR tells how the connect ended. True means the
    // whole name was handed to the socket, not that a handler ran.
    if (::poll(&p, 1, timeoutMs) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
      ok = ::send(fd, name.data(), name.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(name.size());
  }
  ::close(fd);
  return ok;
}

}  // namespace platform
