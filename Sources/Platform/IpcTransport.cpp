/*
 * Carries length-prefixed messages between processes over Unix stream sockets and checks, by the
 * kernel's credentials, which process wrote the bytes it reads. On the listening side a connection
 * goes from the accept loop into a queue, from there to an admission worker, and then to its own
 * thread, which reads a request, has the session answer it and sends the reply. The queue, the
 * connection list and the budget counts share connectionsLock_. On the calling side threads may
 * share one connection: replies are matched to requests by order alone, and one waiting caller at
 * a time reads for the others.
 */
#include "IpcTransport.hpp"

#include "Crypto.hpp"
#include "FailureLine.hpp"
#include "Files.hpp"
#include "System.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Socket activation passes its descriptors from 3 upwards, after the three standard ones. Only
// this first one is used, even when LISTEN_FDS is larger.
constexpr int kActivatedDescriptor = 3;

// Said when a refusal's own line cannot be made.
const std::string refusedLine = "ipc: refusing a connection";
// The client's readFrame keeps a buffer of this size on the stack, so a larger value costs stack
// in whichever thread calls it.
constexpr std::size_t kReadChunk = 64 * 1024;

// Most significant byte first, whatever the machine's own order: a length of 258 goes out as the
// bytes 0, 0, 1, 2.
void putLength(char* out, std::uint32_t n) {
  out[0] = static_cast<char>((n >> 24) & 0xFF);
  out[1] = static_cast<char>((n >> 16) & 0xFF);
  out[2] = static_cast<char>((n >> 8) & 0xFF);
  out[3] = static_cast<char>(n & 0xFF);
}

std::uint32_t getLength(const char* in) {
  // The step through unsigned char matters: where char is signed, a byte of 0xFF would widen to
  // 0xFFFFFFFF and overwrite the higher bytes of the length.
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Returns 0 only when the deadline has been reached, and the callers that poll take 0 as the
// time-out. With 0.3 ms left the cast gives 0 and the rounding makes it 1, so a wait that still
// has time is not given up.
int millisecondsUntil(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  if (std::chrono::milliseconds(ms) < left) ++ms;  // round up: never wake before the deadline
  // Poll takes an int. A wait cut short here does no harm to a polling caller, which comes round
  // and works out the rest again.
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

Clock::time_point deadlineAfter(double seconds) {
  // Written as a negation so that NaN, which compares false with everything, also gives a deadline
  // already reached.
  if (!(seconds > 0)) return Clock::now();
  // The cap must come before the conversion: a huge or infinite number of seconds does not fit the
  // clock's integer count.
  if (seconds > 1e7) seconds = 1e7;  // about four months: "no limit" for any caller
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// timedOut can come only from a send that was given a deadline; without one the send blocks until
// there is room or it fails.
enum class SendResult { done, timedOut, failed };

// Writes one frame. With a deadline the descriptor must be non-blocking;
// `written` tells how much of the frame left before a failure.
SendResult sendFrame(int fd, std::string_view body, const Clock::time_point* deadline, std::size_t& written) {
  char header[4];
  putLength(header, static_cast<std::uint32_t>(body.size()));
  const std::size_t total = 4 + body.size();
  written = 0;
  while (written < total) {
    // Header and body leave in one call where the socket has room. After a partial send the next
    // round starts where the last one stopped: with a 10-byte body and 6 bytes gone, the header is
    // done and 8 bytes remain from body offset 2.
    struct iovec iov[2];
    int count = 0;
    if (written < 4) {
      iov[count++] = {header + written, 4 - written};
      // An empty body adds no second piece; such a frame is the header alone, which is what the
      // server's greeting consists of.
      if (!body.empty()) iov[count++] = {const_cast<char*>(body.data()), body.size()};
    } else {
      iov[count++] = {const_cast<char*>(body.data()) + (written - 4), body.size() - (written - 4)};
    }
    struct msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    // MSG_NOSIGNAL turns writing to a closed peer into an error return; otherwise SIGPIPE could
    // end the whole process.
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The deadline is looked at only when the socket's buffer is full, so a frame that fits at
    // once is sent even if the time has already run out.
    if (n < 0 && deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int ms = millisecondsUntil(*deadline);
      if (ms == 0) return SendResult::timedOut;
      struct pollfd p{fd, POLLOUT, 0};
      // Whether poll saw room, ran out of time or was interrupted makes no difference here: the
      // next sendmsg and the check after it decide.
      if (::poll(&p, 1, ms) < 0 && errno != EINTR) return SendResult::failed;
      continue;
    }
    return SendResult::failed;
  }
  return SendResult::done;
}

// A zero byte in the path is refused because the system would end the name there, and at the front
// it would mean an abstract address. The zeroed structure supplies the terminator, so
// kIpcMaxSocketPath has to stay below the size of sun_path.
bool fillIpcAddress(const std::string& path, struct sockaddr_un& addr) {
  if (path.empty() || path.size() > kIpcMaxSocketPath || path.find('\0') != std::string::npos) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

std::string tooLongText(const std::string& path) {
  return "the socket path " + path + " is longer than " + std::to_string(kIpcMaxSocketPath) + " bytes";
}

}  // namespace

// The service name must be exactly one path component: a slash would lead out of the private
// folder, and "." and ".." name folders. The length is checked after joining, since the limit
// applies to the whole path.
std::expected<std::string, std::string> ipcSocketPath(const std::string& serviceName, const std::string& bundleId) {
  if (serviceName.empty() || serviceName == "." || serviceName == ".." ||
      serviceName.find('/') != std::string::npos || serviceName.find('\0') != std::string::npos)
    return std::unexpected("\"" + serviceName + "\" cannot name a socket");
  auto dir = privateTemporaryDirectory(bundleId);
  if (!dir) return std::unexpected("there is no private folder for the socket of " + serviceName);
  std::string path = *dir + "/" + serviceName;
  if (path.size() > kIpcMaxSocketPath) return std::unexpected(tooLongText(path));
  return path;
}

// --- server -----------------------------------------------------------------

struct IpcListener::Connection {
  // Closed by reap once the thread has been joined, so the number cannot be reused for another
  // file while the thread still reads or writes it.
  int fd = -1;
  // Given when the connection is listed; it tells connections of the same pid apart in the log.
  std::uint64_t number = 0;
  pid_t heldAs = 0;  // the pid the budget counts it under
  std::unique_ptr<IpcSession> session;
  std::optional<ProcessHandle> peer;
  std::thread thread;
  // Set when serving has ended, or when no thread could be started. reap(false) takes only
  // connections with this set, so its join waits for no more than a thread's last steps.
  std::atomic<bool> done{false};
};

// Remembers the device and inode of the file just bound. At the end stop compares them, so that it
// does not remove a socket another process has since put at the same path.
IpcListener::IpcListener(int fd, std::string path, bool activated, bool ownsPath)
    : listenFd_(fd), path_(std::move(path)), activated_(activated), ownsPath_(ownsPath) {
  if (ownsPath_) {
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0) {
      pathDev_ = st.st_dev;
      pathIno_ = st.st_ino;
    }
  }
}

// Takes over the socket the service manager opened. LISTEN_PID must name this very process: a
// child that merely inherited the variables would otherwise take its own descriptor 3, whatever
// that is, for the socket.
std::expected<std::unique_ptr<IpcListener>, std::string> IpcListener::activated(bool unsetEnvironment) {
  const char* pidText = std::getenv("LISTEN_PID");
  const char* fdsText = std::getenv("LISTEN_FDS");
  bool mine = false;
  if (pidText && fdsText) {
    char* end = nullptr;
    errno = 0;
    long long pid = std::strtoll(pidText, &end, 10);
    // The whole text must be a number: an empty text leaves end at the start, "12x" leaves it on
    // the x, and an overflow sets errno.
    bool pidOk = errno == 0 && end && *end == '\0' && end != pidText && pid == static_cast<long long>(::getpid());
    end = nullptr;
    errno = 0;
    long long fds = std::strtoll(fdsText, &end, 10);
    bool fdsOk = errno == 0 && end && *end == '\0' && end != fdsText && fds >= 1;
    mine = pidOk && fdsOk;
  }
  // Cleared only after both texts are parsed, because the pointers from getenv may not be used
  // once the variables are gone. It happens on refusal too, so later children do not inherit them.
  if (unsetEnvironment) {
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
  }
  if (!mine) return std::unexpected("the service manager passed no listening socket");
  int fd = kActivatedDescriptor;
  int domain = 0, type = 0, listening = 0;
  socklen_t len = sizeof domain;
  // Descriptor 3 may be open for something else altogether, so the kernel is asked for its family,
  // its type and whether it listens. Each getsockopt writes back the length, hence the reset
  // before the next.
  bool ok = ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
  len = sizeof type;
  ok = ok && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
  len = sizeof listening;
  ok = ok && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening == 1;
  if (!ok) return std::unexpected("the socket passed by the service manager is not a listening Unix stream socket");
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  std::string path;
  struct sockaddr_un addr{};
  socklen_t alen = sizeof addr;
  // A result no longer than the family field means an unnamed socket, and a leading zero byte an
  // abstract one; both leave the path empty. strnlen is used because a path that fills sun_path
  // need not be terminated.
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &alen) == 0 && alen > sizeof(sa_family_t) &&
      addr.sun_path[0] != '\0')
    path.assign(addr.sun_path, ::strnlen(addr.sun_path, sizeof addr.sun_path));
  // The last argument says the file is not this listener's own: stop closes the descriptor but
  // leaves the path in place.
  return std::unique_ptr<IpcListener>(new IpcListener(fd, path, true, false));
}

// With replaceStaleSocket an existing socket file is removed without asking whether a server still
// answers on it; the caller has to know that none does.
std::expected<std::unique_ptr<IpcListener>, std::string> IpcListener::bindPath(const std::string& path,
                                                                              bool replaceStaleSocket) {
  struct sockaddr_un addr{};
  if (!fillIpcAddress(path, addr)) return std::unexpected(tooLongText(path));
  struct stat st{};
  // lstat judges a symbolic link as the link itself, so a link at this path is refused as no
  // socket, wherever it points.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(path + " exists and is not a socket");
    if (!replaceStaleSocket) return std::unexpected(path + " already exists");
    // ENOENT is no failure: someone else removed the file after the lstat, and the path is free
    // either way.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected("cannot remove the stale socket " + path + ": " + errnoText(errno));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("cannot create a socket: " + errnoText(errno));
  // The mode of the socket is the mode of the file bind creates: owner only
  // from the first moment, whatever the umask lets through.
  ::fchmod(fd, 0600);
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    // Kept before close, which may change errno.
    int err = errno;
    ::close(fd);
    return std::unexpected("cannot bind " + path + ": " + errnoText(err));
  }
  // Bind has created the file by now, so a failure from here on must remove it as well. Listening
  // comes last: until then a connection attempt is turned away, so nobody gets in before the mode
  // is confirmed.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected("cannot listen on " + path + ": " + errnoText(err));
  }
  return std::unique_ptr<IpcListener>(new IpcListener(fd, path, false, true));
}

// LISTEN_PID alone decides the road. When it names this process, a failure of the activation is
// returned as it is and no fresh socket is bound in its place.
std::expected<std::unique_ptr<IpcListener>, std::string> IpcListener::open(const std::string& path,
                                                                          bool replaceStaleSocket,
                                                                          bool unsetEnvironment) {
  const char* pidText = std::getenv("LISTEN_PID");
  // A loose parse is enough here, since activated parses again strictly: "12x" in process 12 goes
  // that way and is refused there.
  if (pidText && std::strtoll(pidText, nullptr, 10) == static_cast<long long>(::getpid()))
    return activated(unsetEnvironment);
  // The variables were meant for another process; clearing them keeps them from this one's
  // children.
  if (unsetEnvironment) {
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
  }
  return bindPath(path, replaceStaleSocket);
}

// Stop joins the admission workers and the connection threads, so a listener must not be destroyed
// on one of them, for example from within an admission or a session.
IpcListener::~IpcListener() { stop(); }

// Called from the accept loop, the workers and the connection threads with no lock of its own, so
// the function given to start must bear several callers at once.
void IpcListener::log(const std::string& line) const {
  if (log_) log_(line);
}

// Lets one line of each kind through per refusalLogSeconds and counts the rest. Of five refusals
// in quick succession the first is logged and four are held; the next one after the interval ends
// in "(and 4 more like it)".
void IpcListener::logRepeated(const std::string& kind, const std::string& line) {
  std::string out;
  {
    std::lock_guard<std::mutex> g(refusalsLock_);
    const auto now = Clock::now();
    auto [it, fresh] = refusals_.try_emplace(kind, now, 0);
    auto& [at, held] = it->second;
    // A new entry starts with its time equal to now, so without the test of fresh the very first
    // line of a kind would be held back.
    if (!fresh && now - at < std::chrono::duration<double>(budget_.refusalLogSeconds)) {
      ++held;
      return;
    }
    // The text is complete before the time and the count are reset, so running out of memory here
    // does not lose the number held.
    out = line;
    if (held > 0) out += " (and " + std::to_string(held) + " more like it)";
    at = now;
    held = 0;
  }
  // Outside the lock, so that a slow log does not hold up threads with lines of other kinds.
  log(out);
}

// Works once, and not after a stop. The fields are set before any thread exists because the
// workers read them without a lock.
void IpcListener::start(IpcAdmission admission, IpcLog log, IpcBudget budget, IpcLost lost) {
  if (started_ || stopped_) return;
  started_ = true;
  admission_ = std::move(admission);
  log_ = std::move(log);
  lost_ = std::move(lost);
  budget_ = budget;
  if (budget_.admitters == 0) budget_.admitters = 1;
  // Non-blocking, so that an accept which finds its connection already gone returns and does not
  // hold the loop.
  int flags = ::fcntl(listenFd_, F_GETFL);
  if (flags >= 0) ::fcntl(listenFd_, F_SETFL, flags | O_NONBLOCK);
  // Accepted sockets inherit it; acceptOne sets it again on each. Bytes a
  // peer writes before the greeting may carry no writer and are refused.
  int on = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  for (std::size_t i = 0; i < budget_.admitters; ++i) {
    try {
      admitters_.emplace_back([this] { admitLoop(); });
    } catch (const std::system_error& e) {
      this->log(std::string("ipc: cannot start an admission worker: ") + e.what());
      // Fewer workers than asked for are enough to serve; those already running carry on.
      break;
    }
  }
  // Without a worker, accepted connections would only sit in the queue, so accepting is not begun
  // at all.
  if (admitters_.empty()) {
    this->log("ipc: no admission worker could be started — no connection will be served");
    return;
  }
  acceptor_ = std::make_unique<Acceptor>(
      loop_, listenFd_, SOCK_CLOEXEC, [this](Descriptor connection) { acceptOne(std::move(connection)); },
      [this](const std::string& line) { this->log(line); }, "ipc");
  // Out of memory for bookkeeping: that connection is lost (the acceptor
  // closes it and rests a moment), the service is not.
  if (auto started = loop_.start(
          [this](const std::string& line) { logRepeated("accept", "ipc: a connection could not be taken: " + line); },
          [this](int error) {
            if (lost_) lost_("the accept loop cannot wait: " + errnoText(error));
          });
      !started) {
    // The workers already running stay asleep on the empty queue until stop wakes and joins them.
    acceptor_.reset();
    this->log("ipc: cannot start accepting connections: " + started.error());
  }
}

// The order matters. The loop ends first, so nothing more is queued; then the workers are joined,
// so nothing more is listed; only then are the listed connections shut down and joined. Turned
// round, a connection could be added after the sweep and never be ended.
void IpcListener::stop() {
  if (stopped_) return;
  // stopped_ makes a second call return at once; stopping_ is the flag that the workers and
  // connection threads watch.
  stopped_ = true;
  stopping_ = true;
  loop_.stop();
  acceptor_.reset();
  {
    // Notifying under the lock closes a gap: a worker that has just found stopping_ false still
    // holds the lock until it sleeps, so it cannot miss this wake-up.
    std::lock_guard<std::mutex> g(connectionsLock_);
    waitingChanged_.notify_all();
  }
  for (auto& t : admitters_)
    if (t.joinable()) t.join();
  {
    std::lock_guard<std::mutex> g(connectionsLock_);
    // The workers are gone, so nobody else owns what is left in the queue.
    for (auto& w : waiting_) ::close(w.fd);
    waiting_.clear();
    // Shutdown and not close: it wakes a thread blocked in a read or a send, while the
    // descriptor's number stays taken until reap has joined that thread.
    for (auto& c : connections_) ::shutdown(c->fd, SHUT_RDWR);
  }
  reap(true);
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  if (ownsPath_) {
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == pathDev_ && st.st_ino == pathIno_) ::unlink(path_.c_str());
  }
}

// Counts listed connections whose serving has not ended. Those still waiting for admission are not
// included, though the budget counts them.
std::size_t IpcListener::connectionCount() const {
  std::lock_guard<std::mutex> g(connectionsLock_);
  std::size_t n = 0;
  for (auto& c : connections_)
    if (!c->done) ++n;
  return n;
}

// Gives back the budget of one connection; called under connectionsLock_.
void IpcListener::release(pid_t pid) {
  if (heldTotal_ > 0) --heldTotal_;
  auto it = held_.find(pid);
  // An entry goes when its count reaches zero, so held_ does not keep a record of every pid that
  // ever connected.
  if (it != held_.end() && --it->second == 0) held_.erase(it);
}

// Moves the finished connections out under the lock and joins them without it. With all set a
// thread may still be at work, and holding the lock would block both the other users of the lists
// and a session that asks for connectionCount.
void IpcListener::reap(bool all) {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> g(connectionsLock_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    if (c->thread.joinable()) c->thread.join();
    ::close(c->fd);
    // The place is given back only after the descriptor is closed, so the budget does not fall
    // below what is really open.
    std::lock_guard<std::mutex> g(connectionsLock_);
    release(c->heldAs);
  }
}

// Decides on the budget and queues the connection for a worker. Examining the peer is left to the
// workers, so a slow admission does not stop the accept loop from taking others.
void IpcListener::acceptOne(Descriptor connection) {
  // The connection stays owned here until the queue holds it: a refusal, or
  // a throw on the way (no memory to queue it), closes it.
  const int fd = connection.get();
  // Every chunk read later carries the credentials of the process that wrote it.
  int on = 1;
  // These are the credentials recorded when the connection was made, so the place is charged to
  // the process that connected.
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    logRepeated("credentials", "ipc: refusing a connection: its credentials cannot be read: " + errnoText(errno));
    return;
  }
  auto overBudget = [&] {
    std::lock_guard<std::mutex> g(connectionsLock_);
    // The count comes before the brackets because the brackets alone would create an empty entry
    // for the pid.
    return heldTotal_ >= budget_.connections || (held_.count(cred.pid) && held_[cred.pid] >= budget_.perProcess);
  };
  if (overBudget()) reap(false);  // connections that ended a moment ago give their places back first
  bool full = false;
  bool queued = false;
  {
    std::lock_guard<std::mutex> g(connectionsLock_);
    // held_ covers queued and served connections alike: with perProcess at 8, three waiting and
    // five being served leave no place for a ninth.
    const std::size_t fromPeer = held_.count(cred.pid) ? held_[cred.pid] : 0;
    // One program's burst waits behind no more than a few of its own, so it
    // cannot fill the queue every other peer's admission waits in.
    const auto waitingFromPeer = static_cast<std::size_t>(
        std::count_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.pid == cred.pid; }));
    full = heldTotal_ >= budget_.connections;
    queued = waitingFromPeer >= budget_.waitingPerProcess;
    // Tested again under the same hold of the lock that takes the place, because the reaping above
    // and the workers may have given places back since.
    if (!full && !queued && fromPeer < budget_.perProcess) {
      const auto [count, fresh] = held_.try_emplace(cred.pid, 0);
      try {
        // The time for admission runs from here, so waiting in the queue uses it up as well.
        waiting_.push_back(Waiting{fd, cred.pid, deadlineAfter(budget_.admissionDeadlineSeconds)});
      } catch (...) {
        // An entry made for this connection would otherwise stay behind with a count of zero. From
        // the push onwards nothing can throw, so the counts and the queue agree.
        if (fresh) held_.erase(count);
        throw;
      }
      (void)connection.release();
      ++heldTotal_;
      ++count->second;
      waitingChanged_.notify_one();
      return;
    }
  }
  // Closed before the line is written, so the refused peer learns of it without waiting for the
  // log.
  connection.reset();
  if (full)
    logRepeated("total", "ipc: refusing a connection: " + std::to_string(budget_.connections) +
                             " connections are open already");
  else if (queued)
    logRepeated("queued", "ipc: refusing a connection: pid " + std::to_string(cred.pid) + " has " +
                              std::to_string(budget_.waitingPerProcess) + " connections waiting for admission already");
  else
    logRepeated("process", "ipc: refusing a connection: pid " + std::to_string(cred.pid) + " holds " +
                               std::to_string(budget_.perProcess) + " connections already");
}

// Each worker admits one connection at a time, so a slow admission holds up only its own worker.
// On stopping it leaves the queue as it is, and stop closes what remains.
void IpcListener::admitLoop() {
  for (;;) {
    Waiting w;
    {
      std::unique_lock<std::mutex> g(connectionsLock_);
      waitingChanged_.wait(g, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      w = waiting_.front();
      waiting_.pop_front();
    }
    admitOne(w);
  }
}

// Until the connection is listed, the descriptor is a bare number in this function's care: each
// way out before that must close it once and release its place in the budget once.
void IpcListener::admitOne(Waiting w) {
  // The connection's bookkeeping first, its line last and as able.
  auto refuse = [&](const auto& why) {
    ::close(w.fd);
    {
      std::lock_guard<std::mutex> g(connectionsLock_);
      release(w.pid);
    }
    sayRepeated("refused", [&] { return "ipc: refusing a connection: " + std::string(why()); }, refusedLine);
  };
  // A connection that has waited past its time is dropped before any effort goes into examining
  // it.
  if (Clock::now() >= w.deadline)
    return refuse([&] { return "it waited too long for admission (pid " + std::to_string(w.pid) + ")"; });
  std::unique_ptr<Connection> c;
  try {
    auto token = auditTokenOfSocket(w.fd);
    if (!token) return refuse([&] { return token.error(); });
    // Opened before the admission decides; serve later asks this same handle whether the peer is
    // unchanged.
    auto handle = ProcessHandle::open(*token);
    if (!handle) return refuse([&] { return "the peer (pid " + std::to_string(token->pid) + ") has exited"; });
    // No session means no: the peer sees its connection closed, and no line is logged here. A
    // listener started without an admission function therefore refuses every peer.
    std::unique_ptr<IpcSession> session = admission_ ? admission_(*token) : nullptr;
    if (!session) {
      ::close(w.fd);
      std::lock_guard<std::mutex> g(connectionsLock_);
      release(w.pid);
      return;
    }
    // Looked at again because the admission itself may have used up the time.
    if (Clock::now() >= w.deadline)
      return refuse([&] { return "its admission took too long (pid " + std::to_string(token->pid) + ")"; });
    c = std::make_unique<Connection>();
    c->fd = w.fd;
    c->heldAs = w.pid;
    c->session = std::move(session);
    c->peer.emplace(std::move(*handle));
  } catch (const std::exception& e) {
    // Nothing may escape from here: an exception leaving a worker's thread function would end the
    // process.
    return refuse([&] { return std::string("its admission failed: ") + e.what(); });
  } catch (...) {
    return refuse([&] { return std::string("its admission failed"); });
  }
  // The object stays where it is when its pointer moves into the list, so this address remains
  // good until the connection is reaped.
  Connection* raw = c.get();
  std::string noThread;
  {
    std::lock_guard<std::mutex> g(connectionsLock_);
    bool listed = false;
    // A connection admitted while the listener is stopping gets no thread; it is closed below.
    if (!stopping_) {
      try {
        connections_.push_back(std::move(c));
        listed = true;
      } catch (...) {
      }
    }
    if (!listed) {
      ::close(w.fd);
      release(w.pid);
      return;
    }
    raw->number = nextNumber_++;
    // Started under connectionsLock_: a thread that ended at once could otherwise be reaped before
    // its handle was stored in the connection.
    try {
      raw->thread = std::thread([this, raw] {
        nameThisThread("ipc-peer");
        serve(raw);
      });
    } catch (const std::system_error& e) {
      // No thread for it (a task limit): this connection is closed, the rest served.
      raw->session.reset();
      raw->done = true;
      // Copied into a local, because once done is set and the lock is released another thread may
      // reap and delete what raw points to.
      noThread = e.what();
    }
  }
  if (!noThread.empty()) {
    // A refusal leaves it to the next reaping (see the end of serve).
    (void)loop_.post([this] { reap(false); });
    logRepeated("thread", "ipc: closing a new connection: no thread for it: " + noThread);
  }
}

namespace {

// foreign covers bytes of another writer, bytes without credentials and passed descriptors; ended
// is the peer's orderly close.
enum class ReadOutcome { done, ended, foreign, failed };

// One read of at most `capacity` bytes into `at`, checked to come from
// process `pid` of user `uid`; `got` tells how many bytes came. The kernel
// never joins the bytes of two writers in one read.
ReadOutcome readChunk(int fd, pid_t pid, uid_t uid, char* at, std::size_t capacity, std::size_t& got,
                      pid_t& writer) {
  // Has room for one set of credentials only. Control data beyond that makes the kernel set
  // MSG_CTRUNC, which is refused below.
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
  for (;;) {
    struct iovec iov{at, capacity};
    struct msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    // recvmsg overwrites the lengths, so the whole message header is built anew for each attempt.
    msg.msg_controllen = sizeof control;
    // MSG_CMSG_CLOEXEC keeps a descriptor that arrives from leaking into a program another thread
    // starts before it is closed here.
    ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? ReadOutcome::ended : ReadOutcome::failed;
    const struct ucred* cred = nullptr;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
          c->cmsg_len == CMSG_LEN(sizeof(struct ucred)))
        cred = reinterpret_cast<const struct ucred*>(CMSG_DATA(c));
      else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        // Descriptors are never part of this protocol: close what arrived.
        const auto* fds = reinterpret_cast<const int*>(CMSG_DATA(c));
        // The count follows from the length: with a 16-byte control header, a length of 24 means
        // (24 - 16) / 4 = 2 descriptors.
        for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) ::close(fds[i]);
        return ReadOutcome::foreign;
      }
    }
    if (!cred || (msg.msg_flags & MSG_CTRUNC)) return ReadOutcome::foreign;
    if (cred->pid != pid || cred->uid != uid) {
      // Set only when another process is known to have written; in the other foreign cases it
      // keeps the caller's value.
      writer = cred->pid;
      return ReadOutcome::foreign;
    }
    got = static_cast<std::size_t>(n);
    return ReadOutcome::done;
  }
}

// Bytes of a connection read but not yet taken: a short message comes with
// its header in one read, and whatever came after it waits for the next.
struct Inbox {
  static constexpr std::size_t capacity = 16 * 1024;
  // Allocated once per connection, before the first request, which is why skip can work when
  // memory has run out.
  std::unique_ptr<char[]> bytes = std::make_unique<char[]>(capacity);
  // The unread bytes are those from begin up to end; the inbox is empty when the two are equal.
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Appends exactly `size` bytes to `into`: first what the inbox holds, then
// read from the socket, each read checked to come from process `pid` of user
// `uid`. A short remainder is read through the inbox; a long one straight
// into `into`, growing it only as bytes arrive.
ReadOutcome take(int fd, pid_t pid, uid_t uid, Inbox& in, std::string& into, std::size_t size, pid_t& writer) {
  const std::size_t target = into.size() + size;
  while (into.size() < target) {
    if (in.begin < in.end) {
      const std::size_t n = std::min(in.end - in.begin, target - into.size());
      into.append(in.bytes.get() + in.begin, n);
      // Moves on only after the append has succeeded. If memory runs out there, the bytes are
      // still in the inbox and into.size() still tells exactly how much was taken, which serve
      // relies on.
      in.begin += n;
      continue;
    }
    const std::size_t want = target - into.size();
    std::size_t got = 0;
    // Asks for a full inbox, more than is wanted. A header and a 40-byte body sent together arrive
    // as 44 bytes: 4 are taken now, and the next take finds the other 40 without a read.
    if (want < Inbox::capacity) {
      in.begin = in.end = 0;
      auto r = readChunk(fd, pid, uid, in.bytes.get(), Inbox::capacity, got, writer);
      if (r != ReadOutcome::done) return r;
      in.end = got;
      continue;
    }
    // Never past the end of this message, since bytes read straight into the string could not be
    // handed on to the next one.
    const std::size_t piece = std::min(want, kReadChunk);
    const std::size_t have = into.size();
    // Room doubles up to the target: for a 1 MiB message 64 KiB, then 128, then 256. A peer that
    // announces a large length and sends little therefore costs little memory.
    if (into.capacity() < have + piece) into.reserve(std::min(target, std::max(have + piece, into.capacity() * 2)));
    into.resize(have + piece);
    auto r = readChunk(fd, pid, uid, into.data() + have, piece, got, writer);
    // Cuts off the part of the piece that was not filled, and the whole piece when the read
    // failed.
    into.resize(have + (r == ReadOutcome::done ? got : 0));
    if (r != ReadOutcome::done) return r;
  }
  return ReadOutcome::done;
}

// Consumes `size` bytes of the connection through the inbox, keeping none:
// the rest of a message that could not be taken whole. Needs no memory.
ReadOutcome skip(int fd, pid_t pid, uid_t uid, Inbox& in, std::size_t size, pid_t& writer) {
  while (size > 0) {
    if (in.begin < in.end) {
      const std::size_t n = std::min(in.end - in.begin, size);
      in.begin += n;
      size -= n;
      continue;
    }
    in.begin = in.end = 0;
    std::size_t got = 0;
    // May read past the skipped message; the surplus stays in the inbox as the start of the next
    // one.
    auto r = readChunk(fd, pid, uid, in.bytes.get(), Inbox::capacity, got, writer);
    if (r != ReadOutcome::done) return r;
    in.end = got;
  }
  return ReadOutcome::done;
}

// The lines of a connection's end, said when their own cannot be made.
const std::string connectionFailedLine = "ipc: a connection failed — closing it";
const std::string tooLargeLine = "ipc: a message exceeds the limit — closing its connection";
const std::string replyTooLargeLine = "ipc: a reply exceeds the limit — closing its connection";
const std::string peerChangedLine = "ipc: the peer of a connection exited or changed its program — closing the connection";
const std::string endedMidwayLine = "ipc: a connection ended in the middle of a message";
const std::string foreignLine =
    "ipc: bytes on a connection came from another process — refusing the message and closing the connection";
const std::string unservedLine = "ipc: a request could not be served (out of memory); it was answered so";

}  // namespace

// Composes the line inside the try, so that running out of memory there leads to the fixed line.
// The fixed line goes straight to the log and is not held back by the repeat limit.
template <class Make>
void IpcListener::sayRepeated(const char* kind, Make&& make, const std::string& fixed) noexcept {
  try {
    logRepeated(kind, make());
    return;
  } catch (...) {
  }
  sayAsAble(log_, fixed);
}

void IpcListener::serve(Connection* c) {
  // A request that cannot be read or served whole (memory ran out) costs
  // that request: the rest of it is read past without keeping it, and the
  // session's answer made beforehand is sent instead. What this thread does
  // when something fails needs no memory; its lines come last, as able.
  const AuditToken& peer = c->peer->token();
  // Building this text allocates, so it is called only from within the line makers, where a
  // failure is caught.
  auto who = [&] { return "connection " + std::to_string(c->number) + " (pid " + std::to_string(peer.pid) + ")"; };
  try {
    std::size_t written = 0;
    Inbox inbox;
    // The greeting: an empty frame whose credentials the client checks.
    bool open = sendFrame(c->fd, {}, nullptr, written) == SendResult::done;
    while (open && !stopping_) {
      // Four bytes: held in the string itself, never allocated.
      std::string header;
      pid_t writer = 0;
      auto got = take(c->fd, peer.pid, peer.uid, inbox, header, 4, writer);
      bool whole = true;
      if (got == ReadOutcome::done) {
        const std::uint32_t length = getLength(header.data());
        // Checked before any room is made for the message. The rest of it is not read, so the
        // connection cannot go on.
        if (length > kIpcMaxFrame) {
          sayAsAble(
              log_,
              [&] { return "ipc: a message of " + std::to_string(length) + " bytes exceeds the limit — closing " + who(); },
              tooLargeLine);
          break;
        }
        std::string request;
        try {
          // A length of 0 is valid: nothing is read and the session gets an empty request.
          got = take(c->fd, peer.pid, peer.uid, inbox, request, length, writer);
        } catch (const std::bad_alloc&) {
          whole = false;
          // What is in the string is exactly what has left the stream: of 1,000,000 bytes with
          // 262,144 taken, 737,856 remain to be skipped, and the next header is then found in its
          // place.
          const std::size_t left = length - request.size();
          wipeSecret(request);
          // Swapping with an empty string gives the memory back, where clearing would keep it. The
          // wiping has to come before that.
          std::string().swap(request);
          got = skip(c->fd, peer.pid, peer.uid, inbox, left, writer);
        }
        if (got == ReadOutcome::done) {
          // Asked for every request, once it is complete and before the session sees it, so a peer
          // that changed after its admission is not answered.
          if (!c->peer->unchanged()) {
            sayAsAble(
                log_, [&] { return "ipc: the peer of " + who() + " exited or changed its program — closing the connection"; },
                peerChangedLine);
            break;
          }
          std::string reply;
          bool served = false;
          if (whole) {
            try {
              reply = c->session->handle(std::move(request));
              served = true;
            } catch (...) {
              wipeSecret(reply);
            }
          }
          const std::string_view answer = served ? std::string_view(reply) : c->session->unserved();
          // Leaving a request unanswered and going on is not possible: the client matches replies
          // by order, so each later reply would go to the wrong call.
          if (!served && answer.empty()) {
            sayAsAble(log_, connectionFailedLine);
            break;
          }
          // The client breaks off a connection that announces a longer frame, so it is not sent at
          // all.
          if (answer.size() > kIpcMaxFrame) {
            sayAsAble(
                log_,
                [&] { return "ipc: a reply of " + std::to_string(answer.size()) + " bytes exceeds the limit — closing " + who(); },
                replyTooLargeLine);
            break;
          }
          // Sent without a deadline: a client that does not read its replies holds up only this
          // thread, and stop's shutdown ends the wait.
          open = sendFrame(c->fd, answer, nullptr, written) == SendResult::done;
          // A reply may carry a secret (a credential, a key).
          wipeSecret(reply);
          if (!served) sayRepeated("unserved", [&] { return unservedLine; }, unservedLine);
          continue;
        }
        // Only after a complete header does an end count as midway; a close between messages is
        // the normal end and leaves no line.
        if (got == ReadOutcome::ended && !stopping_)
          sayAsAble(log_, [&] { return "ipc: " + who() + " ended in the middle of a message"; }, endedMidwayLine);
      }
      if (got == ReadOutcome::foreign)
        sayRepeated(
            "writer",
            [&] {
              return "ipc: bytes on " + who() + " came from another process (pid " + std::to_string(writer) +
                     ") — refusing the message and closing the connection";
            },
            foreignLine);
      break;
    }
  } catch (const std::exception& e) {
    sayRepeated("serve", [&] { return std::string("ipc: a connection failed: ") + e.what() + " — closing it"; },
                connectionFailedLine);
  } catch (...) {
    sayRepeated("serve", [&] { return connectionFailedLine; }, connectionFailedLine);
  }
  ::shutdown(c->fd, SHUT_RDWR);
  // The session ends on the thread that used it, before done offers the connection to the reaping.
  c->session.reset();
  c->done = true;
  // Its thread is joined on the accept loop's. Refused (the loop has ended,
  // or no memory to hold the work), it is joined by the next reaping there
  // or by the stop's, which reaps every connection: each reaping takes all
  // that are done.
  (void)loop_.post([this] { reap(false); });
}

// --- client -----------------------------------------------------------------

IpcClient::IpcClient(int fd) : fd_(fd) {}

// Closes without a lock, so no call may still be running on another thread.
IpcClient::~IpcClient() {
  if (fd_ >= 0) ::close(fd_);
}

// The time-out covers connecting and the server's greeting; each later call brings its own.
std::expected<std::unique_ptr<IpcClient>, IpcFailure> IpcClient::connectService(const std::string& serviceName,
                                                                                const std::string& serverRequirement,
                                                                                double timeoutSeconds) {
  auto path = ipcSocketPath(serviceName);
  if (!path) return std::unexpected(IpcFailure{IpcFailure::Kind::unreachable, path.error()});
  return connect(*path, serverRequirement, timeoutSeconds);
}

std::expected<std::unique_ptr<IpcClient>, IpcFailure> IpcClient::connect(const std::string& path,
                                                                         const std::string& serverRequirement,
                                                                         double timeoutSeconds) {
  // The lambda holds a reference to the requirement, which is enough because the check runs within
  // this call and is not stored.
  return connect(
      path, [&serverRequirement](const AuditToken& server) { return verdict(server, serverRequirement); },
      timeoutSeconds);
}

std::expected<std::unique_ptr<IpcClient>, IpcFailure> IpcClient::connect(const std::string& path,
                                                                         const ServerCheck& checkServer,
                                                                         double timeoutSeconds) {
  using Kind = IpcFailure::Kind;
  // One deadline for the connect and the greeting together, not one for each.
  const auto deadline = deadlineAfter(timeoutSeconds);
  struct sockaddr_un addr{};
  if (!fillIpcAddress(path, addr)) return std::unexpected(IpcFailure{Kind::unreachable, tooLongText(path)});
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IpcFailure{Kind::unreachable, "cannot create a socket: " + errnoText(errno)});
  // Owns the descriptor from here on, so each early return below closes it.
  std::unique_ptr<IpcClient> client(new IpcClient(fd));
  // Every chunk read carries the credentials of the process that wrote it.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  // A full backlog makes connect wait; bound that wait by the time-out.
  int ms = std::max(1, millisecondsUntil(deadline));
  // A time-out of zero would mean waiting without limit, hence the 1 ms minimum above. 1500 ms
  // becomes 1 second and 500,000 microseconds.
  struct timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int err = errno;
    // A Unix socket reports an expired send time-out on connect as EAGAIN.
    if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT)
      return std::unexpected(IpcFailure{Kind::timedOut, "no connection to " + path + " within the time-out"});
    return std::unexpected(IpcFailure{Kind::unreachable, "cannot connect to " + path + ": " + errnoText(err)});
  }
  // Takes the limit off again; from here on the sockets calls do not block, and poll keeps the
  // deadlines.
  struct timeval zero{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &zero, sizeof zero);
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);

  std::string greeting;
  switch (client->readFrame(greeting, deadline)) {
    case ReadResult::frame: break;
    case ReadResult::timedOut:
      return std::unexpected(IpcFailure{Kind::timedOut, "the server at " + path + " did not answer in time"});
    case ReadResult::broken:
      // A server that refuses closes the connection without a greeting, so an end at this point is
      // reported as a refusal.
      return std::unexpected(IpcFailure{Kind::refused, "the server at " + path + " refused the connection"});
  }
  if (!greeting.empty())
    return std::unexpected(IpcFailure{Kind::untrusted, "the server at " + path + " does not speak this protocol"});
  // The credentials come from the greeting's own bytes. SO_PEERCRED would name the process that
  // made the socket listen, which under socket activation is the service manager and not the
  // server.
  auto token = auditTokenOfCredentials(client->senderPid_, client->senderUid_, client->senderGid_);
  if (!token) return std::unexpected(IpcFailure{Kind::untrusted, "cannot check the server at " + path + ": " + token.error()});
  // The client is handed out only after this check, so no request reaches a server that has not
  // passed it.
  auto proof = checkServer(*token);
  if (!proof)
    return std::unexpected(IpcFailure{Kind::untrusted, "the server at " + path + " is not the expected program: " + proof.error()});
  client->server_ = *token;
  return client;
}

// Looks without waiting. True holds only for the moment: the server can go before the next call,
// which must still expect to fail.
bool IpcClient::isOpen() const {
  if (broken_) return false;
  // A server that has gone away has shut its end: the next call would only
  // find that out by failing.
  pollfd p{fd_, POLLRDHUP, 0};
  return !(::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)));
}

// Keeps the first reason and wakes both a reader in poll and the waiting callers. The descriptor
// stays open because they may still use it. It takes stateLock_ itself, so code that holds that
// lock sets the fields directly.
void IpcClient::breakConnection(const std::string& why) {
  std::lock_guard<std::mutex> g(stateLock_);
  if (!broken_) {
    broken_ = true;
    brokenReason_ = why;
    ::shutdown(fd_, SHUT_RDWR);
  }
  stateChanged_.notify_all();
}

// One thread at a time may be in here, since inbox_ and the sender's fields have no lock; connect
// runs before the client is shared, and call keeps to it with readerActive_. A partial frame stays
// in inbox_ over a time-out, and the next reader carries on from it.
IpcClient::ReadResult IpcClient::readFrame(std::string& out, Clock::time_point deadline) {
  char chunk[kReadChunk];
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
  for (;;) {
    if (inbox_.size() >= 4) {
      std::uint32_t length = getLength(inbox_.data());
      if (length > kIpcMaxFrame) return ReadResult::broken;
      // Frames already received are handed out before the deadline is looked at. Two 10-byte
      // messages read together make 28 bytes: the first is returned and 14 stay for the next call.
      if (inbox_.size() >= 4 + static_cast<std::size_t>(length)) {
        out.assign(inbox_, 4, length);
        inbox_.erase(0, 4 + static_cast<std::size_t>(length));
        return ReadResult::frame;
      }
    }
    int ms = millisecondsUntil(deadline);
    if (ms == 0) return ReadResult::timedOut;
    struct pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno != EINTR) return ReadResult::broken;
    // Nothing yet, or a signal: back to the top, where the deadline decides.
    if (r <= 0) continue;
    struct iovec iov{chunk, sizeof chunk};
    struct msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return ReadResult::broken;
    const struct ucred* cred = nullptr;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
          c->cmsg_len == CMSG_LEN(sizeof(struct ucred)))
        cred = reinterpret_cast<const struct ucred*>(CMSG_DATA(c));
    if (!cred || (msg.msg_flags & MSG_CTRUNC)) return ReadResult::broken;
    // The first chunk fixes who the sender is, and connect has exactly these values checked. Each
    // later chunk must come from the same pid and uid.
    if (!senderKnown_) {
      senderKnown_ = true;
      senderPid_ = cred->pid;
      senderUid_ = cred->uid;
      senderGid_ = cred->gid;
    } else if (cred->pid != senderPid_ || cred->uid != senderUid_) {
      // Bytes from a process other than the proved server.
      return ReadResult::broken;
    }
    inbox_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, IpcFailure> IpcClient::call(std::string_view request, double timeoutSeconds) {
  using Kind = IpcFailure::Kind;
  // Refused before anything is sent, so the connection stays usable.
  if (request.size() > kIpcMaxFrame)
    return std::unexpected(IpcFailure{Kind::tooLarge, "a request of " + std::to_string(request.size()) +
                                                          " bytes is larger than a message may be"});
  // Starts before sendLock_ is taken, so waiting behind another caller's send uses up this call's
  // time too.
  const auto deadline = deadlineAfter(timeoutSeconds);
  // Whole seconds, rounded down: 2.5 reads "2s". The cap is that of deadlineAfter and keeps the
  // cast within range.
  const std::string timedOutText = "no reply within " + std::to_string(static_cast<long long>(
                                                            timeoutSeconds > 0 ? std::min(timeoutSeconds, 1e7) : 0)) + "s";
  std::uint64_t seq = 0;
  {
    // Held from the send to the numbering, so the numbers follow the order of the requests on the
    // wire.
    std::lock_guard<std::mutex> g(sendLock_);
    if (broken_) {
      // stateLock_ is taken inside sendLock_ here; taking them the other way round elsewhere could
      // deadlock.
      std::lock_guard<std::mutex> s(stateLock_);
      return std::unexpected(IpcFailure{Kind::closed, brokenReason_});
    }
    std::size_t written = 0;
    auto sent = sendFrame(fd_, request, &deadline, written);
    if (sent != SendResult::done) {
      // Not a byte has left, so the stream is intact: only this call fails, and it uses up no
      // number.
      if (written == 0 && sent == SendResult::timedOut) return std::unexpected(IpcFailure{Kind::timedOut, timedOutText});
      // Half a frame on the wire: nothing after it could be understood.
      breakConnection(sent == SendResult::timedOut ? "a request could not be sent in time" : "the connection broke");
      std::lock_guard<std::mutex> s(stateLock_);
      return std::unexpected(IpcFailure{sent == SendResult::timedOut ? Kind::timedOut : Kind::closed,
                                        sent == SendResult::timedOut ? timedOutText : brokenReason_});
    }
    // The first request is number 1. The greeting is not counted on the receiving side, because
    // connect reads it without touching received_.
    seq = ++sent_;
  }

  std::unique_lock<std::mutex> lk(stateLock_);
  for (;;) {
    // Looked at before broken_, so a reply that did arrive is still returned when the connection
    // has ended since.
    auto it = ready_.find(seq);
    if (it != ready_.end()) {
      std::string reply = std::move(it->second);
      ready_.erase(it);
      return reply;
    }
    if (broken_) return std::unexpected(IpcFailure{Kind::closed, brokenReason_});
    // Whoever finds no reader at work becomes the reader. If the caller of request 6 reads reply 5
    // first, it stores it for its owner and comes round again for its own.
    if (!readerActive_) {
      readerActive_ = true;
      // Released for the read, so that others can collect replies, send or break the connection
      // meanwhile.
      lk.unlock();
      std::string frame;
      // Memory that runs out while a reply is read loses that reply, and
      // with it the place in the stream: the connection ends (a later call
      // makes a new one), its state first, its words as able.
      ReadResult r = ReadResult::broken;
      bool lost = false;
      try {
        r = readFrame(frame, deadline);
      } catch (...) {
        lost = true;
      }
      lk.lock();
      readerActive_ = false;
      if (r == ReadResult::frame) {
        std::uint64_t n = ++received_;
        // Wakes everyone: one caller may find its reply, and another must see that the reader's
        // place is free, or nobody would read on.
        stateChanged_.notify_all();
        if (n == seq) return frame;
        try {
          // A reply whose caller has given up is dropped here; keeping it would leave it in ready_
          // for good.
          if (abandoned_.erase(n) == 0) ready_[n] = std::move(frame);
          continue;
        } catch (...) {
          // The reply was counted but could not be stored, so its caller would wait in vain; the
          // connection is ended for all.
          lost = true;
        }
      }
      if (lost) {
        // stateLock_ is already held here, so breakConnection, which takes it, cannot be called.
        broken_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        stateChanged_.notify_all();
        try {
          brokenReason_ = "a reply could not be read (out of memory)";
        } catch (...) {
        }
        return std::unexpected(IpcFailure{Kind::closed, brokenReason_});
      }
      if (r == ReadResult::broken) {
        broken_ = true;
        brokenReason_ = "the server closed the connection";
        ::shutdown(fd_, SHUT_RDWR);
        stateChanged_.notify_all();
        return std::unexpected(IpcFailure{Kind::closed, brokenReason_});
      }
      // Timed out: another caller may take over reading.
      stateChanged_.notify_all();
      // The server will still answer this request. Its number is remembered so that the late reply
      // is counted and dropped, and the later ones keep their places.
      abandoned_.insert(seq);
      return std::unexpected(IpcFailure{Kind::timedOut, timedOutText});
    }
    if (stateChanged_.wait_until(lk, deadline) == std::cv_status::timeout) {
      it = ready_.find(seq);
      // The reply, or the end of the connection, may have come just as the time ran out; the top
      // of the loop then returns that and not a time-out.
      if (it != ready_.end()) continue;
      if (broken_) continue;
      abandoned_.insert(seq);
      return std::unexpected(IpcFailure{Kind::timedOut, timedOutText});
    }
  }
}

}  // namespace platform
