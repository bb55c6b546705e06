#include "SocketList.hpp"

#include "Files.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <functional>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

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

// Every network namespace's loopback device has this number: a connection
// to 127.0.0.1 arrives on it.
constexpr std::uint32_t loopbackDevice = 1;

// What a look-up's answer says about `subject`: the socket found (or none,
// where the kernel says no socket fits), or why there is no answer.
std::expected<std::optional<ListedSocket>, std::string> answerOf(const DiagEnd& end,
                                                                 const std::optional<ListedSocket>& found,
                                                                 const std::string& subject) {
  using Kind = DiagEnd::Kind;
  switch (end.kind) {
    case Kind::answered: return found;
    // No socket takes such a connection.
    case Kind::refused:
      if (end.error == ENOENT) return std::nullopt;
      return std::unexpected("the kernel refused to tell about " + subject + ": " + errnoText(end.error));
    case Kind::unread: return std::unexpected("the kernel did not tell about " + subject + ": " + errnoText(end.error));
    case Kind::closed: return std::unexpected("the kernel ended its answer about " + subject + " early");
    case Kind::cut: return std::unexpected("the kernel's answer about " + subject + " did not fit the page read");
  }
  return std::unexpected("the kernel's answer about " + subject + " ended in an unknown way");
}

}  // namespace

std::expected<SocketList*, std::string> SocketList::ofThisThread() {
  // The kernel answers at once; a receive that waits longer than the bound
  // has lost its answer, which without the bound would hold the asking
  // thread for good.
  thread_local std::optional<SocketList> list;
  if (list && list->netlink_.valid() && list->process_ == ::getpid()) return &*list;
  list.reset();
  Descriptor netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink.valid()) return std::unexpected("cannot ask the kernel about its sockets: " + errnoText(errno));
  const timeval wait{2, 0};
  if (::setsockopt(netlink.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
    return std::unexpected("cannot bound the wait for the kernel's answer: " + errnoText(errno));
  list.emplace(std::move(netlink));
  list->process_ = ::getpid();
  return &*list;
}

// The listener is looked up as the kernel looks one up for a connection to
// 127.0.0.1 at the port arriving on the loopback device: the listener on
// 127.0.0.1 itself (or as IPv4 within IPv6), else one on any address (IPv4,
// or [::] of a socket that is not IPv6 only). Only that listener is read,
// however many others listen at the port on other addresses. Two users'
// listeners never both take connections to 127.0.0.1 at one port (a group
// of listeners sharing a port must all be one user's, and listen() checks
// the port again), so the one named is the one whose program would be
// handed the connection, and every other that could is its user's too.
bool SocketList::askListener(int port, std::uint32_t sequence) {
  inet_diag_req_v2 request{};
  request.sdiag_family = AF_INET;
  request.id.idiag_sport = htons(static_cast<std::uint16_t>(port));
  request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  request.id.idiag_if = loopbackDevice;
  return askKernel(netlink_.get(), request, sequence);
}

std::expected<std::optional<ListedSocket>, std::string> SocketList::readListener(int port, std::uint32_t sequence) {
  std::optional<ListedSocket> found;
  const auto end = receiveDiag(netlink_.get(), sequence, [&](const inet_diag_msg& socket, int attributes) {
    std::uint32_t address[4];
    std::memcpy(address, socket.id.idiag_src, sizeof address);
    // Only a listener at the port that takes connections to 127.0.0.1 is
    // the one asked for.
    if (socket.idiag_state != tcpListen || ntohs(socket.id.idiag_sport) != port ||
        !takesLoopbackFour(socket.idiag_family, address, listedV6Only(socket, attributes)))
      return;
    found = ListedSocket{socket.idiag_state, socket.idiag_uid, socket.idiag_inode};
  });
  return answerOf(end, found, "the port's listener");
}

std::expected<std::optional<ListedSocket>, std::string> SocketList::listenerAt(int port) {
  const auto sequence = ++sequence_;
  if (!askListener(port, sequence))
    return std::unexpected("cannot ask the kernel about the port's listener: " + errnoText(errno));
  return readListener(port, sequence);
}

std::expected<std::optional<ListedSocket>, std::string> SocketList::farEndOf(const sockaddr_in& local,
                                                                           const sockaddr_in& peer) {
  inet_diag_req_v2 request{};
  request.sdiag_family = AF_INET;
  request.idiag_states = ~0u;
  // The far socket: its own end is the peer, its far end is us.
  request.id.idiag_sport = peer.sin_port;
  request.id.idiag_dport = local.sin_port;
  request.id.idiag_src[0] = peer.sin_addr.s_addr;
  request.id.idiag_dst[0] = local.sin_addr.s_addr;
  const auto sequence = ++sequence_;
  if (!askKernel(netlink_.get(), request, sequence))
    return std::unexpected("cannot ask the kernel about a connection: " + errnoText(errno));
  std::optional<ListedSocket> found;
  const auto end = receiveDiag(netlink_.get(), sequence, [&](const inet_diag_msg& socket, int) {
    // The one socket with these four ends; a listener the lookup fell back
    // to has no far end and is not it.
    std::uint32_t source[4], destination[4];
    std::memcpy(source, socket.id.idiag_src, sizeof source);
    std::memcpy(destination, socket.id.idiag_dst, sizeof destination);
    if (socket.id.idiag_sport != peer.sin_port || socket.id.idiag_dport != local.sin_port ||
        !isFour(socket.idiag_family, source, peer.sin_addr.s_addr) ||
        !isFour(socket.idiag_family, destination, local.sin_addr.s_addr))
      return;
    found = ListedSocket{socket.idiag_state, socket.idiag_uid, socket.idiag_inode};
  });
  return answerOf(end, found, "a connection");
}

}  // namespace platform
