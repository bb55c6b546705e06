#include "PeerCredentials.hpp"

#include "Descriptor.hpp"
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
#include <functional>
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

constexpr int tcpListen = 10;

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

// Whether the kernel's address of a socket is this IPv4 address: as it is,
// or as IPv4 within IPv6 (a socket of a dual-stack listener serves IPv4
// connections under its own family, and the kernel lists it so).
bool isFour(std::uint8_t family, const std::uint32_t (&address)[4], std::uint32_t four) {
  if (family == AF_INET) return address[0] == four;
  return family == AF_INET6 && address[0] == 0 && address[1] == 0 && address[2] == htonl(0xffff) &&
         address[3] == four;
}

// Whether an IPv6 socket as the kernel lists it takes IPv6 only; an answer
// without it counts as one that takes IPv4 as well.
bool listedV6Only(const inet_diag_msg& socket, int attributes) {
  bool v6only = false;
  for (auto* attribute = reinterpret_cast<const rtattr*>(&socket + 1); RTA_OK(attribute, attributes);
       attribute = RTA_NEXT(attribute, attributes))
    if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1)
      v6only = *static_cast<const std::uint8_t*>(RTA_DATA(attribute)) != 0;
  return v6only;
}

// Sends one sock_diag question about one TCP socket (its socket cookie left
// unset); false with errno set when it did not go whole.
bool askKernel(int netlink, inet_diag_req_v2 request, std::uint32_t sequence) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.header.nlmsg_seq = sequence;
  ask.request = request;
  ask.request.sdiag_protocol = IPPROTO_TCP;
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

// How the kernel's answer to one sock_diag question ended.
struct DiagEnd {
  enum class Kind {
    answered,  // the one answer asked for came
    unread,    // the receive failed (`error`), the wait for it included
    closed,    // no more datagrams before the answer
    cut,       // a datagram longer than the page read: its tail is lost
    refused,   // an error message in place of an answer (`error`)
  } kind;
  int error = 0;
};

// The one receive loop of every sock_diag question: datagrams are read a
// page at a time up to the answer to the question numbered `sequence` (a
// socket, which goes to `each` with its attributes, or an error message);
// anything under another number (an answer to an earlier question that came
// after its wait was over) is passed by, and so is any datagram another
// socket sent (only a process allowed to administer the network may send
// one to this socket at all): the kernel's come from port 0.
DiagEnd receiveDiag(int netlink, std::uint32_t sequence,
                    const std::function<void(const inet_diag_msg&, int attributesLength)>& each) {
  using Kind = DiagEnd::Kind;
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    ssize_t n;
    int flags = 0;
    sockaddr_nl sender{};
    socklen_t senderLength = 0;
    do {
      iovec part{buffer, sizeof buffer};
      msghdr received{};
      received.msg_name = &sender;
      received.msg_namelen = sizeof sender;
      received.msg_iov = &part;
      received.msg_iovlen = 1;
      n = ::recvmsg(netlink, &received, 0);
      flags = received.msg_flags;
      senderLength = received.msg_namelen;
    } while (n < 0 && errno == EINTR);
    if (n < 0) return {Kind::unread, errno};
    // A netlink socket names every sender; a socket that names none (a
    // test's stand-in for the kernel) has no other sender to pass by.
    if (senderLength > 0 && (sender.nl_family != AF_NETLINK || sender.nl_pid != 0)) continue;
    if (n == 0) return {Kind::closed};
    if (flags & MSG_TRUNC) return {Kind::cut};
    int left = static_cast<int>(n);
    // What NLMSG_OK checks, with the signs spelled out: a whole header, and a
    // message no longer than what is left of the page.
    const auto whole = [](const nlmsghdr* message, int left) {
      return left >= static_cast<int>(sizeof(nlmsghdr)) && message->nlmsg_len >= sizeof(nlmsghdr) &&
             message->nlmsg_len <= static_cast<unsigned>(left);
    };
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); whole(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_seq != sequence) continue;
      if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        return {Kind::refused, message->nlmsg_len >= NLMSG_LENGTH(sizeof *error) ? -error->error : EPROTO};
      }
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      each(*static_cast<const inet_diag_msg*>(NLMSG_DATA(message)),
           static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg))));
      return {Kind::answered};
    }
  }
}

// The asking thread's socket for sock_diag questions, made at its first
// question with its wait bounded and kept for the thread's life: a question
// costs one datagram each way, not a socket made and closed. The kernel
// answers at once; a receive that waits longer than the bound has lost its
// answer, which without the bound would hold the asking thread for good.
// Each question has a number of its own, so an answer that comes after its
// question was given up is never read as the next one's. A child forked by
// the thread makes its own: a socket shared with its parent would give
// either of them answers meant for the other.
struct Asker {
  Descriptor netlink;
  std::uint32_t sequence = 0;
  pid_t process = 0;
};
std::expected<Asker*, std::string> askerOfThisThread() {
  thread_local Asker asker;
  if (asker.netlink.valid() && asker.process == ::getpid()) return &asker;
  asker.netlink.reset();
  Descriptor netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink.valid()) return std::unexpected("cannot ask the kernel about its sockets: " + errnoText(errno));
  const timeval wait{2, 0};
  if (::setsockopt(netlink.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
    return std::unexpected("cannot bound the wait for the kernel's answer: " + errnoText(errno));
  asker.netlink = std::move(netlink);
  asker.process = ::getpid();
  return &asker;
}

// Every network namespace's loopback device has this number: a connection
// to 127.0.0.1 arrives on it.
constexpr std::uint32_t loopbackDevice = 1;

}  // namespace

bool listenerCountsAsOwn(uid_t uid, std::uint32_t inode, uid_t me) { return inode != 0 && uid == me; }

// The listener is looked up as the kernel looks one up for a connection to
// 127.0.0.1 at the port arriving on the loopback device: the listener on
// 127.0.0.1 itself (or as IPv4 within IPv6), else one on any address (IPv4,
// or [::] of a socket that is not IPv6 only). Only that listener is read,
// however many others listen at the port on other addresses. Two users'
// listeners never both take connections to 127.0.0.1 at one port (a group
// of listeners sharing a port must all be one user's, and listen() checks
// the port again), so the one named is the one whose program would be
// handed the connection, and every other that could is its user's too.
bool listenerlookup::ask(int netlink, int port, std::uint32_t sequence) {
  inet_diag_req_v2 request{};
  request.sdiag_family = AF_INET;
  request.id.idiag_sport = htons(static_cast<std::uint16_t>(port));
  request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  request.id.idiag_if = loopbackDevice;
  return askKernel(netlink, request, sequence);
}

std::expected<ListenerOwner, std::string> listenerlookup::readAnswer(int netlink, int port, std::uint32_t sequence) {
  const uid_t me = ::geteuid();
  auto owner = ListenerOwner::none;
  const auto end = receiveDiag(netlink, sequence, [&](const inet_diag_msg& socket, int attributes) {
    std::uint32_t address[4];
    std::memcpy(address, socket.id.idiag_src, sizeof address);
    // Only a listener at the port that takes connections to 127.0.0.1 is
    // the one asked for.
    if (socket.idiag_state != tcpListen || ntohs(socket.id.idiag_sport) != port ||
        !takesLoopbackFour(socket.idiag_family, address, listedV6Only(socket, attributes)))
      return;
    owner = listenerCountsAsOwn(socket.idiag_uid, socket.idiag_inode, me) ? ListenerOwner::own
                                                                          : ListenerOwner::another;
  });
  using Kind = DiagEnd::Kind;
  switch (end.kind) {
    case Kind::answered: return owner;
    // No socket takes such a connection.
    case Kind::refused:
      if (end.error == ENOENT) return ListenerOwner::none;
      return std::unexpected("the kernel refused to tell about the port's listener: " + errnoText(end.error));
    case Kind::unread:
      return std::unexpected("the kernel did not tell about the port's listener: " + errnoText(end.error));
    case Kind::closed: return std::unexpected("the kernel ended its answer about the port's listener early");
    case Kind::cut: return std::unexpected("the kernel's answer about the port's listener did not fit the page read");
  }
  return std::unexpected("the kernel's answer about the port's listener ended in an unknown way");
}

namespace {

std::expected<ListenerOwner, std::string> listenerOwner(Asker& asker, int port) {
  const auto sequence = ++asker.sequence;
  if (!listenerlookup::ask(asker.netlink.get(), port, sequence))
    return std::unexpected("cannot ask the kernel about the port's listener: " + errnoText(errno));
  return listenerlookup::readAnswer(asker.netlink.get(), port, sequence);
}

}  // namespace

// Which sockets the kernel lists truly. Since its change to the socket's own
// owner field, a kernel lists the owner a socket was made with, and a
// socket still waiting in its listener's queue under the listener's owner.
// Kernels before it (Debian 12's 6.1 among them) list the owner of the
// socket's file: a socket not yet accepted has none, and is listed as root's
// with no inode, until the process that accepts it gives it a file (and its
// own owner). The inode tells the two apart on every kernel: a socket listed
// without one is never judged by the owner listed.
//
// Such a socket is either still queued at its listener, or closed by the
// program that accepted it and left to finish its connection alone. A
// queued socket has never been closed: it is established, or waits to close
// after its client's end came (close-wait); a listener that closes resets
// every connection queued at it. A socket its program closed goes on to the
// states of a close begun on this side (fin-wait 1 and 2, closing,
// last-ack) and never back. So a socket without a file in one of those
// states is over for its server: gone.
//
// Any other is judged by its listener. A connection not yet accepted stays
// in its listener's queue only while that listener listens, and two users'
// listeners never both take connections to 127.0.0.1 at one port (see
// listenerlookup::ask). So once the listener that takes connections to
// 127.0.0.1 at the port has been found to be this user's, a connection still
// queued there afterwards is queued at a listener of this user's. The
// listener is therefore asked first, the connection's own socket after it.
ServerVerdict judgeServerSide(const FarEnd& side, uid_t me) {
  constexpr int synReceived = 3, finWait1 = 4, finWait2 = 5, timeWait = 6, close = 7, lastAck = 9, closing = 11,
                newSynReceived = 12;
  // The handshake is not finished on the server's side yet: no socket of its
  // own exists to be queued; asked again a moment later, it will be.
  if (side.state == synReceived || side.state == newSynReceived) return ServerVerdict::notYet;
  // A connection over: no one holds it to serve it.
  if (side.state == timeWait || side.state == close) return ServerVerdict::gone;
  if (side.inode == 0) {
    const bool closedByItsProgram =
        side.state == finWait1 || side.state == finWait2 || side.state == closing || side.state == lastAck;
    return closedByItsProgram ? ServerVerdict::gone : ServerVerdict::byListeners;
  }
  return side.uid == me ? ServerVerdict::own : ServerVerdict::another;
}

bool clientSideIsOwn(const FarEnd& side, uid_t me) {
  // A connecting socket always has its file while its program holds it;
  // one listed without it has been closed, and is no one's to serve.
  constexpr int timeWait = 6, close = 7;
  return side.state != timeWait && side.state != close && side.inode != 0 && side.uid == me;
}

namespace {

// The socket at the far end of one IPv4 connection of this process, looked
// up by its four addresses and ports; nothing when the kernel holds none.
// A socket of a dual-stack IPv6 listener holds the connection as IPv4
// within IPv6, and is listed so.
std::expected<std::optional<FarEnd>, std::string> farEndOf(Asker& asker, const sockaddr_in& local,
                                                           const sockaddr_in& peer) {
  inet_diag_req_v2 request{};
  request.sdiag_family = AF_INET;
  request.idiag_states = ~0u;
  // The far socket: its own end is the peer, its far end is us.
  request.id.idiag_sport = peer.sin_port;
  request.id.idiag_dport = local.sin_port;
  request.id.idiag_src[0] = peer.sin_addr.s_addr;
  request.id.idiag_dst[0] = local.sin_addr.s_addr;
  const auto sequence = ++asker.sequence;
  if (!askKernel(asker.netlink.get(), request, sequence))
    return std::unexpected("cannot ask the kernel about a connection: " + errnoText(errno));
  std::optional<FarEnd> found;
  const auto end = receiveDiag(asker.netlink.get(), sequence, [&](const inet_diag_msg& socket, int) {
    // The one socket with these four ends; a listener the lookup fell back
    // to has no far end and is not it.
    std::uint32_t source[4], destination[4];
    std::memcpy(source, socket.id.idiag_src, sizeof source);
    std::memcpy(destination, socket.id.idiag_dst, sizeof destination);
    if (socket.id.idiag_sport != peer.sin_port || socket.id.idiag_dport != local.sin_port ||
        !isFour(socket.idiag_family, source, peer.sin_addr.s_addr) ||
        !isFour(socket.idiag_family, destination, local.sin_addr.s_addr))
      return;
    found = FarEnd{socket.idiag_state, socket.idiag_uid, socket.idiag_inode};
  });
  using Kind = DiagEnd::Kind;
  switch (end.kind) {
    case Kind::answered: return found;
    case Kind::refused:
      if (end.error == ENOENT) return std::nullopt;
      return std::unexpected("the kernel refused to tell about a connection: " + errnoText(end.error));
    case Kind::unread: return std::unexpected("the kernel did not answer about a connection: " + errnoText(end.error));
    default: return std::unexpected("the kernel's answer about a connection was cut short");
  }
}

// The ends of a connected IPv4 socket, and the thread's way to ask.
struct Question {
  sockaddr_in local{}, peer{};
  Asker* asker = nullptr;
};
std::expected<Question, std::string> questionAbout(int connected) {
  Question q;
  socklen_t localLength = sizeof q.local, peerLength = sizeof q.peer;
  if (::getsockname(connected, reinterpret_cast<sockaddr*>(&q.local), &localLength) != 0 ||
      ::getpeername(connected, reinterpret_cast<sockaddr*>(&q.peer), &peerLength) != 0)
    return std::unexpected("cannot tell the ends of a connection: " + errnoText(errno));
  if (q.local.sin_family != AF_INET || q.peer.sin_family != AF_INET)
    return std::unexpected("the connection is not an IPv4 one");
  auto asker = askerOfThisThread();
  if (!asker) return std::unexpected(asker.error());
  q.asker = *asker;
  return q;
}

const std::string noFarEnd = "the kernel holds no socket at the other end of the connection";

// The far end of a connection as its server's: a verdict, or nothing when
// only its listener can tell.
std::optional<std::expected<PeerOwner, std::string>> serverVerdict(
    const std::expected<std::optional<FarEnd>, std::string>& side) {
  if (!side) return std::unexpected(side.error());
  if (!*side) return std::unexpected(noFarEnd);
  switch (judgeServerSide(**side, ::geteuid())) {
    case ServerVerdict::own: return PeerOwner::own;
    case ServerVerdict::another: return PeerOwner::another;
    case ServerVerdict::notYet: return PeerOwner::notYet;
    case ServerVerdict::gone: return std::unexpected("the other end closed the connection");
    case ServerVerdict::byListeners: break;
  }
  return std::nullopt;
}

}  // namespace

std::expected<PeerOwner, std::string> loopbackPeerOwner(int connected) {
  auto q = questionAbout(connected);
  if (!q) return std::unexpected(q.error());
  if (auto verdict = serverVerdict(farEndOf(*q->asker, q->local, q->peer))) return *verdict;
  // The listener first, then the connection again: see judgeServerSide.
  const auto listener = listenerOwner(*q->asker, ntohs(q->peer.sin_port));
  if (!listener) return std::unexpected(listener.error());
  if (auto verdict = serverVerdict(farEndOf(*q->asker, q->local, q->peer))) return *verdict;
  return *listener == ListenerOwner::own ? PeerOwner::own : PeerOwner::another;
}

std::expected<bool, std::string> loopbackClientIsOwn(int accepted) {
  auto q = questionAbout(accepted);
  if (!q) return std::unexpected(q.error());
  const auto side = farEndOf(*q->asker, q->local, q->peer);
  if (!side) return std::unexpected(side.error());
  if (!*side) return std::unexpected(noFarEnd);
  return clientSideIsOwn(**side, ::geteuid());
}

std::expected<bool, std::string> loopbackListenerIsOwn(int port) {
  if (port <= 0 || port > 65535) return false;
  auto asker = askerOfThisThread();
  if (!asker) return std::unexpected(asker.error());
  const auto owner = listenerOwner(**asker, port);
  if (!owner) return std::unexpected(owner.error());
  return *owner == ListenerOwner::own;
}

}  // namespace platform
