#include "PeerCredentials.hpp"

#include "Files.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <string_view>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace platform {

namespace {

// Field 22 of a /proc/<pid>/stat text; the command name (field 2) may hold
// blanks and parentheses, so fields are counted after the last ')'.
std::optional<std::uint64_t> parseStartTime(const char* buf, std::size_t n) {
  std::string_view s(buf, n);
  auto close = s.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::size_t pos = close + 1;
  // After ')' come fields 3, 4, …; field 22 is the twentieth of them.
  for (int field = 3; field <= 22; ++field) {
    while (pos < s.size() && s[pos] == ' ') ++pos;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] != ' ' && s[pos] != '\n') ++pos;
    if (start == pos) return std::nullopt;
    if (field == 22) {
      std::uint64_t v = 0;
      for (std::size_t i = start; i < pos; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(s[i] - '0'), &v))
          return std::nullopt;
      }
      return v;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> startTimeFromDescriptor(int fd) {
  char buf[1024];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  return parseStartTime(buf, static_cast<std::size_t>(n));
}

std::string peerBaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool pidfdAlive(int pidfd) {
  int r = static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0));
  return r == 0 || errno != ESRCH;
}

}  // namespace

std::optional<std::uint64_t> processStartTime(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto t = startTimeFromDescriptor(fd);
  ::close(fd);
  return t;
}

std::expected<AuditToken, std::string> auditTokenOfCredentials(pid_t pid, uid_t uid, gid_t gid) {
  if (pid <= 0) return std::unexpected("the peer's process is unknown");
  auto start = processStartTime(pid);
  if (!start) return std::unexpected("the peer's process has exited");
  return AuditToken{pid, uid, gid, *start};
}

std::expected<AuditToken, std::string> auditTokenOfSocket(int fd) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return std::unexpected("cannot read the peer's credentials: " + errnoText(errno));
  // Where the kernel offers it, hold the connecting process itself, so that a
  // pid reused between connect and this read is noticed.
  int pidfd = -1;
  len = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) pidfd = -1;
  auto token = auditTokenOfCredentials(cred.pid, cred.uid, cred.gid);
  if (pidfd >= 0) {
    bool alive = pidfdAlive(pidfd);
    ::close(pidfd);
    if (token && !alive) return std::unexpected("the peer's process has exited");
  }
  return token;
}

// --- ProcessHandle ----------------------------------------------------------

std::optional<ProcessHandle> ProcessHandle::open(const AuditToken& token) {
  if (token.pid <= 0) return std::nullopt;
  ProcessHandle h;
  h.token_ = token;
  std::string dir = "/proc/" + std::to_string(token.pid);
  h.dirFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (h.dirFd_ < 0) return std::nullopt;
  // The start time read through the folder now held: the process it names
  // is the token's, and stays so for as long as the folder is held.
  const int statFd = ::openat(h.dirFd_, "stat", O_RDONLY | O_CLOEXEC);
  if (statFd < 0) return std::nullopt;
  auto start = startTimeFromDescriptor(statFd);
  ::close(statFd);
  if (!start || *start != token.startTime) return std::nullopt;
  struct stat st{};
  if (::fstatat(h.dirFd_, "exe", &st, 0) != 0) return std::nullopt;
  h.exeDev_ = st.st_dev;
  h.exeIno_ = st.st_ino;
  return h;
}

ProcessHandle::ProcessHandle(ProcessHandle&& o) noexcept
    : token_(o.token_), dirFd_(o.dirFd_), exeDev_(o.exeDev_), exeIno_(o.exeIno_) {
  o.dirFd_ = -1;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& o) noexcept {
  if (this != &o) {
    reset();
    token_ = o.token_;
    dirFd_ = o.dirFd_;
    exeDev_ = o.exeDev_;
    exeIno_ = o.exeIno_;
    o.dirFd_ = -1;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() { reset(); }

void ProcessHandle::reset() {
  if (dirFd_ >= 0) ::close(dirFd_);
  dirFd_ = -1;
}

bool ProcessHandle::runs(dev_t device, ino_t inode) const { return exeDev_ == device && exeIno_ == inode; }

bool ProcessHandle::unchanged() const {
  // One lookup through the folder held open: it fails once the process has
  // exited (no program left) or been reaped (even when its pid now belongs to
  // another process), so the start time checked at opening still holds.
  if (dirFd_ < 0) return false;
  struct stat st{};
  if (::fstatat(dirFd_, "exe", &st, 0) != 0) return false;
  return st.st_dev == exeDev_ && st.st_ino == exeIno_;
}

// --- the peer's code --------------------------------------------------------

std::expected<CodeSigningInfo, std::string> guestSigningInformation(const AuditToken& token) {
  const std::string unresolved = "cannot tell which program the caller runs";
  auto handle = ProcessHandle::open(token);
  if (!handle) return std::unexpected(unresolved);
  std::string dir = "/proc/" + std::to_string(token.pid);
  int fd = ::open((dir + "/exe").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(unresolved);
  auto link = readLink(dir + "/exe");
  struct stat st{};
  bool same = ::fstat(fd, &st) == 0 && link.has_value();
  std::expected<CodeSigningInfo, int> info = std::unexpected(0);
  if (same) {
    std::string path = *link;
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
      path.resize(path.size() - deleted.size());
    info = signingInformationOfDescriptor(fd, peerBaseName(path), true);
  }
  ::close(fd);
  // The file read must be the one the process ran when the handle was opened,
  // and the process must still be that process now that it has been read.
  if (!same || !info || !handle->unchanged()) return std::unexpected(unresolved);
  struct stat now{};
  if (::stat((dir + "/exe").c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    return std::unexpected(unresolved);
  return *info;
}

bool runsFile(const AuditToken& token, const std::string& path) {
  if (token.uid != ::geteuid()) return false;
  auto handle = ProcessHandle::open(token);
  struct stat file{};
  if (!handle || ::stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return false;
  // What the held process ran when it was opened, and runs still.
  return handle->runs(file.st_dev, file.st_ino) && handle->unchanged();
}

std::expected<void, std::string> verdict(const AuditToken& token, const std::string& requirement) {
  if (token.uid != ::geteuid())
    return std::unexpected("the caller runs as another user (uid " + std::to_string(token.uid) + ")");
  auto code = guestSigningInformation(token);
  if (!code) return std::unexpected(code.error());
  auto req = CodeRequirement::parse(requirement);
  if (!req) return std::unexpected("the requirement stopped parsing");
  if (!req->isSatisfiedBy(*code))
    return std::unexpected(codeStatusText(kCodeStatusRequirementFailed));
  return {};
}

namespace {

// Closes the descriptor it holds when it goes.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether a listener at this address takes connections to 127.0.0.1: the
// loopback address or any address, IPv4 or as IPv4 within IPv6, or the IPv6
// any address of a socket that also takes IPv4. A listener on [::] that is
// IPv6 only, or on any other address, never receives them.
bool takesLoopbackFour(std::uint8_t family, const std::uint32_t (&address)[4], bool v6only) {
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK), any = htonl(INADDR_ANY);
  if (family == AF_INET) return address[0] == loopback || address[0] == any;
  if (family != AF_INET6) return false;
  const bool wildcard = address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0;
  if (wildcard) return !v6only;
  const bool mapped = address[0] == 0 && address[1] == 0 && address[2] == htonl(0xffff);
  return mapped && (address[3] == loopback || address[3] == any);
}

// Sends one sock_diag request for TCP sockets (its socket cookie left
// unset); false with errno set when it did not go whole.
bool askKernel(int netlink, inet_diag_req_v2 request, std::uint16_t flags, std::uint32_t sequence) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = flags;
  ask.header.nlmsg_seq = sequence;
  ask.request = request;
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(netlink, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0 && sent != static_cast<ssize_t>(sizeof ask)) errno = EMSGSIZE;
  return sent == static_cast<ssize_t>(sizeof ask);
}

// One dump of the kernel's listening TCP sockets of one family at `port`
// (only listeners are walked, and only this network namespace's count).
// `found` turns true at a listener that takes connections to 127.0.0.1,
// `own` false at such a listener of another user.
std::expected<void, std::string> listenersOfFamily(int netlink, std::uint8_t family, int port, bool& found, bool& own) {
  inet_diag_req_v2 request{};
  request.sdiag_family = family;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = 1u << 10;  // TCP_LISTEN
  request.id.idiag_sport = htons(static_cast<std::uint16_t>(port));
  if (!askKernel(netlink, request, NLM_F_REQUEST | NLM_F_DUMP, family))
    return std::unexpected("cannot ask the kernel for its listeners: " + errnoText(errno));
  return listenerdump::readAnswers(netlink, family, port, found, own);
}

}  // namespace

std::expected<void, std::string> listenerdump::readAnswers(int netlink, std::uint8_t family, int port, bool& found,
                                                           bool& own) {
  const uid_t me = ::geteuid();
  // One page of answers at a time, however many listeners there are.
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    ssize_t n;
    int flags = 0;
    do {
      iovec part{buffer, sizeof buffer};
      msghdr received{};
      received.msg_iov = &part;
      received.msg_iovlen = 1;
      n = ::recvmsg(netlink, &received, 0);
      flags = received.msg_flags;
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected("the kernel did not list its listeners: " + errnoText(errno));
    if (n == 0) return std::unexpected("the kernel ended its list of listeners early");
    // A datagram longer than the page lost its tail, and with it listeners.
    if (flags & MSG_TRUNC) return std::unexpected("the kernel's list of listeners did not fit the page read");
    int left = static_cast<int>(n);
    // What NLMSG_OK checks, with the signs spelled out: a whole header, and a
    // message no longer than what is left of the page.
    const auto whole = [](const nlmsghdr* message, int left) {
      return left >= static_cast<int>(sizeof(nlmsghdr)) && message->nlmsg_len >= sizeof(nlmsghdr) &&
             message->nlmsg_len <= static_cast<unsigned>(left);
    };
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); whole(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_seq != family) continue;
      if (message->nlmsg_type == NLMSG_DONE) {
        // The end of a dump carries the dump's own outcome: a list cut
        // short ends with an error, not with all its listeners.
        int outcome = 0;
        if (message->nlmsg_len >= NLMSG_LENGTH(sizeof outcome))
          std::memcpy(&outcome, NLMSG_DATA(message), sizeof outcome);
        if (outcome == -ENOENT && family == AF_INET6) return {};
        if (outcome < 0) return std::unexpected("the kernel did not finish its list of listeners: " + errnoText(-outcome));
        return {};
      }
      if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        // A kernel without IPv6 has no IPv6 listeners to list.
        if (message->nlmsg_len >= NLMSG_LENGTH(sizeof *error) && error->error == -ENOENT && family == AF_INET6)
          return {};
        return std::unexpected("the kernel refused to list its listeners: " +
                               errnoText(message->nlmsg_len >= NLMSG_LENGTH(sizeof *error) ? -error->error : EPROTO));
      }
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      if (socket->idiag_family != family || socket->idiag_state != 10 || ntohs(socket->id.idiag_sport) != port)
        continue;
      // Whether an IPv6 socket takes IPv6 only; an answer without it counts
      // as one that takes IPv4 as well.
      bool v6only = false;
      int attributes = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
      for (auto* attribute = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(socket) + 1);
           RTA_OK(attribute, attributes); attribute = RTA_NEXT(attribute, attributes))
        if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1)
          v6only = *static_cast<const std::uint8_t*>(RTA_DATA(attribute)) != 0;
      std::uint32_t address[4];
      std::memcpy(address, socket->id.idiag_src, sizeof address);
      if (!takesLoopbackFour(socket->idiag_family, address, v6only)) continue;
      found = true;
      if (socket->idiag_uid != me) own = false;
    }
  }
}

std::expected<bool, std::string> listenerdump::askOn(int netlink, int port) {
  // The kernel answers at once; a receive that waits longer than this has
  // lost its answer. Without the bound a lost answer would hold the asking
  // thread for good.
  const timeval wait{2, 0};
  if (::setsockopt(netlink, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
    return std::unexpected("cannot bound the wait for the kernel's list of listeners: " + errnoText(errno));
  bool found = false, own = true;
  for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}})
    if (auto listed = listenersOfFamily(netlink, family, port, found, own); !listed)
      return std::unexpected(listed.error());
  return found && own;
}

namespace {

// The server side of one IPv4 connection, looked up by its four addresses
// and ports: its state and owner, or nothing when the kernel holds no such
// socket.
struct ServerSide {
  int state = 0;
  uid_t uid = 0;
};
std::expected<std::optional<ServerSide>, std::string> serverSideOf(int netlink, const sockaddr_in& local,
                                                                   const sockaddr_in& peer) {
  inet_diag_req_v2 request{};
  request.sdiag_family = AF_INET;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  // The server's socket: its own end is the peer, its far end is us.
  request.id.idiag_sport = peer.sin_port;
  request.id.idiag_dport = local.sin_port;
  request.id.idiag_src[0] = peer.sin_addr.s_addr;
  request.id.idiag_dst[0] = local.sin_addr.s_addr;
  if (!askKernel(netlink, request, NLM_F_REQUEST, 0))
    return std::unexpected("cannot ask the kernel about a connection: " + errnoText(errno));
  alignas(nlmsghdr) char buffer[8192];
  ssize_t n;
  do {
    n = ::recv(netlink, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected("the kernel did not answer about a connection: " + errnoText(errno));
  int left = static_cast<int>(n);
  for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
       message = NLMSG_NEXT(message, left)) {
    if (message->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
      if (message->nlmsg_len >= NLMSG_LENGTH(sizeof *error) && error->error == -ENOENT) return std::nullopt;
      return std::unexpected("the kernel refused to tell about a connection: " +
                             errnoText(message->nlmsg_len >= NLMSG_LENGTH(sizeof *error) ? -error->error : EPROTO));
    }
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      continue;
    const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    // The one socket with these four ends; a listener the lookup fell back
    // to has no far end and is not it.
    if (socket->idiag_family != AF_INET || socket->id.idiag_sport != peer.sin_port ||
        socket->id.idiag_dport != local.sin_port || socket->id.idiag_src[0] != peer.sin_addr.s_addr ||
        socket->id.idiag_dst[0] != local.sin_addr.s_addr)
      continue;
    return ServerSide{socket->idiag_state, socket->idiag_uid};
  }
  return std::nullopt;
}

}  // namespace

std::expected<bool, std::string> loopbackPeerIsOwn(int connected) {
  sockaddr_in local{}, peer{};
  socklen_t localLength = sizeof local, peerLength = sizeof peer;
  if (::getsockname(connected, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(connected, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
    return std::unexpected("cannot tell the ends of a connection: " + errnoText(errno));
  if (local.sin_family != AF_INET || peer.sin_family != AF_INET)
    return std::unexpected("the connection is not an IPv4 one");
  Descriptor netlink{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (netlink.fd < 0) return std::unexpected("cannot ask the kernel about a connection: " + errnoText(errno));
  const timeval wait{2, 0};
  if (::setsockopt(netlink.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
    return std::unexpected("cannot bound the wait for the kernel's answer: " + errnoText(errno));
  constexpr int synReceived = 3, timeWait = 6, newSynReceived = 12;
  // The kernel finishes the server's side of a loopback handshake as the
  // last acknowledgement is delivered, almost always before connect()
  // returns; until then the socket it lists carries no owner.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto side = serverSideOf(netlink.fd, local, peer);
    if (!side) return std::unexpected(side.error());
    if (!*side) return std::unexpected("the kernel holds no socket at the other end of the connection");
    if ((*side)->state != synReceived && (*side)->state != newSynReceived)
      return (*side)->state != timeWait && (*side)->uid == ::geteuid();
    ::usleep(1000);
  }
  return std::unexpected("the other end of the connection never finished its handshake");
}

std::expected<bool, std::string> loopbackListenerIsOwn(int port) {
  if (port <= 0 || port > 65535) return false;
  Descriptor netlink{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (netlink.fd < 0) return std::unexpected("cannot ask the kernel for its listeners: " + errnoText(errno));
  return listenerdump::askOn(netlink.fd, port);
}

}  // namespace platform
