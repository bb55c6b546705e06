// Who is at the other end of a local socket.
//
// The "audit token" of a peer is what the kernel vouches for when the peer
// connects (pid, uid, gid from SO_PEERCRED) plus the start time of that pid, so
// that a pid that is later reused by another process never passes for the
// peer. The peer's code is the executable of that process, /proc/<pid>/exe.
#pragma once
#include "CodeSigning.hpp"
#include "SocketList.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <sys/types.h>

namespace platform {

struct AuditToken {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::uint64_t startTime = 0;  // clock ticks after boot (field 22 of /proc/<pid>/stat)
  bool operator==(const AuditToken&) const = default;
};

// Start time of a process in clock ticks after boot; nothing when it is gone.
std::optional<std::uint64_t> processStartTime(pid_t pid);

// The token of the process at the other end of a connected Unix socket.
std::expected<AuditToken, std::string> auditTokenOfSocket(int fd);

// The token of the process that sent data with credentials attached
// (SCM_CREDENTIALS): pid, uid and gid as the kernel checked them.
std::expected<AuditToken, std::string> auditTokenOfCredentials(pid_t pid, uid_t uid, gid_t gid);

// A process held by its /proc folder. Every lookup through the handle fails
// once that process has gone, even when its pid has been given to another.
class ProcessHandle {
 public:
  // Opens the process of the token; nothing when it is gone or its start time
  // differs from the token's.
  static std::optional<ProcessHandle> open(const AuditToken& token);

  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  const AuditToken& token() const { return token_; }

  // True while the process runs the same executable file (device and inode)
  // it ran when the handle was opened. The handle holds the process's /proc
  // folder, so this is one lookup through it: it fails once that process has
  // exited, even when its pid has been given to another.
  bool unchanged() const;
  // True when the executable it ran at opening is this file.
  bool runs(dev_t device, ino_t inode) const;

 private:
  ProcessHandle() = default;
  void reset();
  AuditToken token_;
  int dirFd_ = -1;
  dev_t exeDev_ = 0;
  ino_t exeIno_ = 0;
};

// The running code of the token's process: its executable as it is now.
// Fails with a sentence when the process is gone, reused or unreadable.
std::expected<CodeSigningInfo, std::string> guestSigningInformation(const AuditToken& token);

// True when the peer with this token runs as this process's own user and runs
// the very executable file at `path` (links followed): the same device and
// inode, looked up while the process is held. Its code is then the bytes at
// `path`, with no need to read either through for a digest.
bool runsFile(const AuditToken& token, const std::string& path);

// Success when the peer with this token runs as this process's own user and
// its running code satisfies the requirement; else the reason:
//   "the caller runs as another user (uid <n>)"
//   "cannot tell which program the caller runs"
//   "the requirement stopped parsing"
//   "the code identity does not match the requirement"
std::expected<void, std::string> verdict(const AuditToken& token, const std::string& requirement);

// True when something listens for TCP connections to 127.0.0.1:`port` and
// the listener such a connection is handed to (on 127.0.0.1 or on any
// address, IPv4 or as IPv4 within IPv6, or on [::] of a socket that is not
// IPv6 only) belongs to this process's user. The kernel is asked for that
// one listener in this network namespace, looked up by its address and
// port as for a connection, so the answer does not grow with the
// connections the machine holds or the listeners that share the port on
// other addresses. A loopback port is anyone's to take once its listener has
// gone: this tells one's own service from someone else's. Fails with a
// sentence when the kernel cannot be asked.
std::expected<bool, std::string> loopbackListenerIsOwn(int port);

// Whose program is at the far end of a loopback TCP connection (127.0.0.1,
// IPv4): the kernel is asked for that one socket by its four addresses and
// ports, so a listener that took the port a moment ago answers for itself,
// whoever held the port when the connection was asked for. A socket of a
// dual-stack IPv6 listener ([::], or IPv4 within IPv6) holds such a
// connection as IPv4 within IPv6 and is judged as its IPv4 form would be.
//
// A socket the kernel lists without a socket file (inode 0) is never judged
// by the owner listed with it: kernels before the change of their socket
// lists to a socket's own owner field (Debian 12's 6.1 among them) list such
// a socket as root's. A server's socket listed so is either still queued at
// its listener, and judged by that listener instead, or closed by the
// program that accepted it, which its state tells (the connection is then
// over for its server); see judgeServerSide in the source. A connection
// this process's listener accepted is made by a connecting socket, which has
// its file for as long as its program holds it. The kernel is asked through
// SocketList.
enum class ServerVerdict {
  own,          // the far end's socket file is this user's
  another,      // it is another user's
  notYet,       // the server has not finished its side of the handshake
  gone,         // the connection is over
  byListeners,  // no socket file yet: the listener at its port decides
};
// The rule for a server's socket as the kernel lists it, and for a client's.
ServerVerdict judgeServerSide(const ListedSocket& side, uid_t me);
bool clientSideIsOwn(const ListedSocket& side, uid_t me);
// Whether a listener as the kernel lists it counts as this user's.
bool listenerCountsAsOwn(uid_t uid, std::uint32_t inode, uid_t me);

// The owner of the socket that took a connection this process made to a
// loopback listener (`connected`). `notYet` when the server has not finished
// the handshake: ask again a moment later (a loopback handshake finishes
// at once, so a caller bounds its patience). Fails with a sentence when the
// kernel cannot be asked, or no longer holds that socket.
enum class PeerOwner { own, another, notYet };
std::expected<PeerOwner, std::string> loopbackPeerOwner(int connected);

// True when the program that connected to a loopback listener of this
// process (`accepted` is the accepted socket) runs as this user and holds
// its socket still. Fails with a sentence when the kernel cannot be asked,
// or no longer holds that socket.
std::expected<bool, std::string> loopbackClientIsOwn(int accepted);

}  // namespace platform
