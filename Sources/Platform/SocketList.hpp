// The kernel's list of TCP sockets (sock_diag over netlink), asked about one
// socket at a time: the listener that takes connections to 127.0.0.1 at a
// port, or the socket at the far end of one IPv4 connection. Each is looked
// up by its addresses and port as the kernel looks one up for a connection,
// so an answer never grows with the sockets the machine holds. It tells what
// the kernel lists (a socket's state, owner and file); whose that makes a
// socket is the ownership rule's (PeerCredentials).
#pragma once
#include "Descriptor.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>

struct sockaddr_in;

namespace platform {

// One socket as the kernel lists it.
struct ListedSocket {
  int state = 0;            // the kernel's TCP state number
  uid_t uid = 0;            // its owner as listed
  std::uint32_t inode = 0;  // its socket file; 0 for none
  bool operator==(const ListedSocket&) const = default;
};

class SocketList {
 public:
  // Asks on `netlink`, a datagram socket of the kernel's socket lists whose
  // wait for an answer is bounded (in a test, any datagram socket that
  // reads as one).
  explicit SocketList(Descriptor netlink) : netlink_(std::move(netlink)) {}

  // The calling thread's own, made at its first question with its wait
  // bounded and kept for the thread's life: a question costs one datagram
  // each way, not a socket made and closed. A child forked by the thread
  // makes its own: a socket shared with its parent would give either of
  // them answers meant for the other.
  static std::expected<SocketList*, std::string> ofThisThread();

  // The listener that takes connections to 127.0.0.1 at `port` (on
  // 127.0.0.1, or on any address: IPv4, IPv4 within IPv6, or [::] of a
  // socket that is not IPv6 only); nothing when none does.
  std::expected<std::optional<ListedSocket>, std::string> listenerAt(int port);
  // Its two steps, with the question's number given: `askListener` sends it
  // (false with errno set when it did not go whole), `readListener` reads
  // the answer to it. Anything short of a whole answer is an error: a
  // datagram cut short, a refusal other than "no such socket", a wait that
  // ran out.
  bool askListener(int port, std::uint32_t sequence);
  std::expected<std::optional<ListedSocket>, std::string> readListener(int port, std::uint32_t sequence);

  // The socket at the far end of one IPv4 connection of this process, by its
  // four addresses and ports (a socket of a dual-stack IPv6 listener holds
  // the connection as IPv4 within IPv6, and is found so); nothing when the
  // kernel holds none.
  std::expected<std::optional<ListedSocket>, std::string> farEndOf(const sockaddr_in& local,
                                                                   const sockaddr_in& peer);

 private:
  Descriptor netlink_;
  // Each question has a number of its own, so an answer that comes after
  // its question was given up is never read as the next one's.
  std::uint32_t sequence_ = 0;
  pid_t process_ = 0;  // the process that made it, for ofThisThread
};

}  // namespace platform
