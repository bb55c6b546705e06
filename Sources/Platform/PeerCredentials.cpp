#include "PeerCredentials.hpp"

#include "Files.hpp"
#include "SocketList.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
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

bool listenerCountsAsOwn(uid_t uid, std::uint32_t inode, uid_t me) { return inode != 0 && uid == me; }

namespace {

// Whose listener takes connections to 127.0.0.1 at a port, as the kernel
// lists it.
enum class ListenerOwner { none, own, another };
std::expected<ListenerOwner, std::string> listenerOwner(SocketList& list, int port) {
  const auto listener = list.listenerAt(port);
  if (!listener) return std::unexpected(listener.error());
  if (!*listener) return ListenerOwner::none;
  return listenerCountsAsOwn((*listener)->uid, (*listener)->inode, ::geteuid()) ? ListenerOwner::own
                                                                                : ListenerOwner::another;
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
// SocketList::askListener). So once the listener that takes connections to
// 127.0.0.1 at the port has been found to be this user's, a connection still
// queued there afterwards is queued at a listener of this user's. The
// listener is therefore asked first, the connection's own socket after it.
ServerVerdict judgeServerSide(const ListedSocket& side, uid_t me) {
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

bool clientSideIsOwn(const ListedSocket& side, uid_t me) {
  // A connecting socket always has its file while its program holds it;
  // one listed without it has been closed, and is no one's to serve.
  constexpr int timeWait = 6, close = 7;
  return side.state != timeWait && side.state != close && side.inode != 0 && side.uid == me;
}

namespace {

// The ends of a connected IPv4 socket, and the thread's way to ask.
struct Question {
  sockaddr_in local{}, peer{};
  SocketList* list = nullptr;
};
std::expected<Question, std::string> questionAbout(int connected) {
  Question q;
  socklen_t localLength = sizeof q.local, peerLength = sizeof q.peer;
  if (::getsockname(connected, reinterpret_cast<sockaddr*>(&q.local), &localLength) != 0 ||
      ::getpeername(connected, reinterpret_cast<sockaddr*>(&q.peer), &peerLength) != 0)
    return std::unexpected("cannot tell the ends of a connection: " + errnoText(errno));
  if (q.local.sin_family != AF_INET || q.peer.sin_family != AF_INET)
    return std::unexpected("the connection is not an IPv4 one");
  auto list = SocketList::ofThisThread();
  if (!list) return std::unexpected(list.error());
  q.list = *list;
  return q;
}

const std::string noFarEnd = "the kernel holds no socket at the other end of the connection";

// The far end of a connection as its server's: a verdict, or nothing when
// only its listener can tell.
std::optional<std::expected<PeerOwner, std::string>> serverVerdict(
    const std::expected<std::optional<ListedSocket>, std::string>& side) {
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
  if (auto verdict = serverVerdict(q->list->farEndOf(q->local, q->peer))) return *verdict;
  // The listener first, then the connection again: see judgeServerSide.
  const auto listener = listenerOwner(*q->list, ntohs(q->peer.sin_port));
  if (!listener) return std::unexpected(listener.error());
  if (auto verdict = serverVerdict(q->list->farEndOf(q->local, q->peer))) return *verdict;
  return *listener == ListenerOwner::own ? PeerOwner::own : PeerOwner::another;
}

std::expected<bool, std::string> loopbackClientIsOwn(int accepted) {
  auto q = questionAbout(accepted);
  if (!q) return std::unexpected(q.error());
  const auto side = q->list->farEndOf(q->local, q->peer);
  if (!side) return std::unexpected(side.error());
  if (!*side) return std::unexpected(noFarEnd);
  return clientSideIsOwn(**side, ::geteuid());
}

std::expected<bool, std::string> loopbackListenerIsOwn(int port) {
  if (port <= 0 || port > 65535) return false;
  auto list = SocketList::ofThisThread();
  if (!list) return std::unexpected(list.error());
  const auto owner = listenerOwner(**list, port);
  if (!owner) return std::unexpected(owner.error());
  return *owner == ListenerOwner::own;
}

}  // namespace platform
