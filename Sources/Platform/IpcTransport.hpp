// The local message transport between the programs: a Unix stream socket
// carrying frames of a 4-byte big-endian length followed by that many bytes
// (at most kIpcMaxFrame). On a connection every request gets exactly one
// reply, in order; connections are served concurrently.
//
// The server proves each peer at admission and keeps holding it to that proof:
// every chunk it reads carries the kernel's credentials of the process that
// wrote it, which must be the admitted process, and before every message it
// checks that this process still runs the same executable. The server greets every
// admitted connection with an empty frame; the client reads the kernel's
// credentials of that greeting and pins the server's user and code before it
// sends anything.
//
// Message bodies carry keys and passwords: nothing here logs them, only sizes
// and outcomes.
#pragma once
#include "DescriptorLoop.hpp"
#include "PeerCredentials.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform {

inline constexpr std::size_t kIpcMaxFrame = 16u * 1024u * 1024u;

// Longest socket path the kernel accepts (sun_path without its final NUL).
inline constexpr std::size_t kIpcMaxSocketPath = 107;

// "$XDG_RUNTIME_DIR/<serviceName>", or the same name in the private fallback
// folder when the runtime folder is missing or not private.
std::expected<std::string, std::string> ipcSocketPath(const std::string& serviceName,
                                                      const std::string& bundleId = YORV_BUNDLE_ID);

using IpcLog = std::function<void(const std::string&)>;
// Told once that the listener can take no more connections (its accept
// loop cannot wait), with why: the owner decides what that costs.
using IpcLost = std::function<void(const std::string& why)>;

// What the server spends on peers. A connection beyond a cap is closed at
// once; admission runs on its own workers, so a slow peer delays only itself.
struct IpcBudget {
  std::size_t connections = 128;          // admitted and waiting for admission, in all
  std::size_t perProcess = 32;            // of them from one peer process
  std::size_t waitingPerProcess = 4;      // of one peer process's, waiting for admission
  std::size_t admitters = 4;              // admissions running at once
  double admissionDeadlineSeconds = 10;   // a connection not admitted by then is closed
  double refusalLogSeconds = 60;          // one line per kind of refusal and interval
};

// The per-connection object an admitted connection talks to. `handle` runs on
// the connection's own thread, one message at a time, and returns the reply.
class IpcSession {
 public:
  virtual ~IpcSession() = default;
  virtual std::string handle(std::string request) = 0;
  // The reply to a request that could not be served (memory ran out while
  // it was read or answered, or `handle` threw): made beforehand, so sending
  // it needs none. Empty: the connection is closed instead.
  virtual std::string_view unserved() const { return {}; }
};

// Runs once per new connection on one of the admission workers (so several
// may run at once), before anything of that connection is read. Returns the
// session that serves it, or nothing to refuse the connection (the callback
// logs its own reason). An exception refuses the connection too.
using IpcAdmission = std::function<std::unique_ptr<IpcSession>(const AuditToken& peer)>;

class IpcListener {
 public:
  // The listening socket that the service manager passed as descriptor 3
  // (LISTEN_PID naming this process, LISTEN_FDS at least 1). When
  // `unsetEnvironment` is true the LISTEN_* variables are removed so that
  // children do not see them; only call it so before other threads start.
  static std::expected<std::unique_ptr<IpcListener>, std::string> activated(bool unsetEnvironment);

  // Binds `path` itself, mode 0600. An existing file there is an error unless
  // `replaceStaleSocket` is true and it is a socket; the caller must hold the
  // lock that makes any socket there stale.
  static std::expected<std::unique_ptr<IpcListener>, std::string> bindPath(const std::string& path,
                                                                           bool replaceStaleSocket);

  // `activated` when the service manager passed a socket, else `bindPath`.
  static std::expected<std::unique_ptr<IpcListener>, std::string> open(const std::string& path,
                                                                       bool replaceStaleSocket,
                                                                       bool unsetEnvironment);

  ~IpcListener();
  IpcListener(const IpcListener&) = delete;
  IpcListener& operator=(const IpcListener&) = delete;

  bool wasActivated() const { return activated_; }
  const std::string& path() const { return path_; }
  // The listening socket itself, for handing to a program that serves it.
  int listeningDescriptor() const { return listenFd_; }

  // Starts accepting on a thread of its own. Call once.
  void start(IpcAdmission admission, IpcLog log = {}, IpcBudget budget = {}, IpcLost lost = {});

  // Stops accepting, closes every connection and waits for their threads (a
  // message being handled is finished first). A socket file the listener bound
  // itself is removed.
  void stop();

  // Connections being served now.
  std::size_t connectionCount() const;

 private:
  struct Connection;
  struct Waiting {
    int fd = -1;
    pid_t pid = 0;
    std::chrono::steady_clock::time_point deadline;
  };
  IpcListener(int fd, std::string path, bool activated, bool ownsPath);
  void acceptOne(Descriptor connection);
  void admitLoop();
  void admitOne(Waiting w);
  void serve(Connection* c);
  void reap(bool all);
  void release(pid_t pid);
  void log(const std::string& line) const;
  void logRepeated(const std::string& kind, const std::string& line);
  // logRepeated of the line `make` builds, or `fixed` (said plainly) when
  // that cannot be done.
  template <class Make>
  void sayRepeated(const char* kind, Make&& make, const std::string& fixed) noexcept;

  int listenFd_ = -1;
  // Takes connections, and reaps finished ones when they say so; stopped at
  // the end.
  DescriptorLoop loop_;
  std::unique_ptr<Acceptor> acceptor_;
  std::string path_;
  bool activated_ = false;
  bool ownsPath_ = false;
  dev_t pathDev_ = 0;
  ino_t pathIno_ = 0;
  IpcAdmission admission_;
  IpcLog log_;
  IpcLost lost_;
  IpcBudget budget_;
  std::vector<std::thread> admitters_;
  std::deque<Waiting> waiting_;          // under connectionsLock_
  std::condition_variable waitingChanged_;
  std::map<pid_t, std::size_t> held_;    // connections per peer process, admitted or waiting; under connectionsLock_
  std::size_t heldTotal_ = 0;            // under connectionsLock_
  std::uint64_t nextNumber_ = 1;         // under connectionsLock_
  std::mutex refusalsLock_;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> refusals_;
  std::atomic<bool> stopping_{false};
  bool started_ = false;
  bool stopped_ = false;
  mutable std::mutex connectionsLock_;
  std::list<std::unique_ptr<Connection>> connections_;
};

struct IpcFailure {
  enum class Kind {
    unreachable,  // nothing listens at the path, or it cannot be reached
    untrusted,    // the server is not the pinned program or runs as another user
    refused,      // the server closed the connection before greeting it
    timedOut,     // no reply within the call's time-out
    closed,       // the connection broke or was closed
    tooLarge,     // the request is larger than a frame may be
  };
  Kind kind;
  std::string message;
};

class IpcClient {
 public:
  // Connects to the socket at `path`, waits (at most `timeoutSeconds`) for the
  // server's greeting and checks the server: it must run as this user and its
  // running code must satisfy `serverRequirement`. Nothing is sent before that.
  static std::expected<std::unique_ptr<IpcClient>, IpcFailure> connect(const std::string& path,
                                                                       const std::string& serverRequirement,
                                                                       double timeoutSeconds);
  // The same with the server's check given: success, or why the server is not
  // the expected program.
  using ServerCheck = std::function<std::expected<void, std::string>(const AuditToken&)>;
  static std::expected<std::unique_ptr<IpcClient>, IpcFailure> connect(const std::string& path,
                                                                       const ServerCheck& checkServer,
                                                                       double timeoutSeconds);
  // The same for a service name (see ipcSocketPath).
  static std::expected<std::unique_ptr<IpcClient>, IpcFailure> connectService(const std::string& serviceName,
                                                                              const std::string& serverRequirement,
                                                                              double timeoutSeconds);

  ~IpcClient();
  IpcClient(const IpcClient&) = delete;
  IpcClient& operator=(const IpcClient&) = delete;

  // Sends one request and waits at most `timeoutSeconds` for its reply. A
  // reply that arrives after its call gave up is dropped. Any thread may call;
  // calls of several threads share the connection.
  std::expected<std::string, IpcFailure> call(std::string_view request, double timeoutSeconds);

  // False once the connection broke or the server closed its end; every
  // later call fails at once.
  bool isOpen() const;

  // The server as proved at connect.
  const AuditToken& server() const { return server_; }

 private:
  explicit IpcClient(int fd);
  enum class ReadResult { frame, timedOut, broken };
  ReadResult readFrame(std::string& out, std::chrono::steady_clock::time_point deadline);
  void breakConnection(const std::string& why);

  int fd_ = -1;
  AuditToken server_;
  std::mutex sendLock_;
  std::mutex stateLock_;
  std::condition_variable stateChanged_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  bool readerActive_ = false;
  std::atomic<bool> broken_{false};
  std::string brokenReason_;
  std::map<std::uint64_t, std::string> ready_;
  std::set<std::uint64_t> abandoned_;
  // Only the active reader touches these: bytes read but not yet a whole
  // frame, and the sender the kernel named for the first bytes read.
  std::string inbox_;
  bool senderKnown_ = false;
  pid_t senderPid_ = 0;
  uid_t senderUid_ = 0;
  gid_t senderGid_ = 0;
};

}  // namespace platform
