#include "PeerCredentials.hpp"

#include "Files.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <span>
#include <string_view>
#include <vector>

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

// One table of /proc/net: every listener whose local port is `port` and
// whose address takes connections to 127.0.0.1; false when the table cannot
// be read. `own` turns false at a listener of another user.
bool scanListeners(const char* table, int port, bool ipv6, bool& found, bool& own) {
  const auto text = readFileBounded(table, 64u << 20);
  if (!text) return false;
  // The addresses, as the table writes them (host byte order, in hex).
  static const std::string_view v4[] = {"0100007F", "00000000"};
  static const std::string_view v6[] = {"00000000000000000000000000000000", "0000000000000000FFFF00000100007F",
                                        "0000000000000000FFFF000000000000"};
  const uid_t me = ::geteuid();
  std::size_t at = text->find('\n');
  while (at != std::string::npos && at + 1 < text->size()) {
    const std::size_t end = text->find('\n', at + 1);
    const std::string_view line(text->data() + at + 1, (end == std::string::npos ? text->size() : end) - at - 1);
    at = end;
    // "sl local rem st tx:rx tr:when retrnsmt uid ..."
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size() && fields.size() < 8) {
      while (i < line.size() && line[i] == ' ') ++i;
      const std::size_t start = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 8 || fields[3] != "0A") continue;
    const auto colon = fields[1].find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view address = fields[1].substr(0, colon);
    if (std::strtol(std::string(fields[1].substr(colon + 1)).c_str(), nullptr, 16) != port) continue;
    bool takes = false;
    for (const auto& a : ipv6 ? std::span<const std::string_view>(v6) : std::span<const std::string_view>(v4))
      takes = takes || address == a;
    if (!takes) continue;
    found = true;
    if (std::strtoul(std::string(fields[7]).c_str(), nullptr, 10) != me) own = false;
  }
  return true;
}

}  // namespace

bool loopbackListenerIsOwn(int port) {
  if (port <= 0 || port > 65535) return false;
  bool found = false, own = true;
  if (!scanListeners("/proc/net/tcp", port, false, found, own)) return false;
  // A system without IPv6 has no second table.
  scanListeners("/proc/net/tcp6", port, true, found, own);
  return found && own;
}

}  // namespace platform
