#include "SocketList.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// One netlink message as the kernel writes it.
std::string diagMessage(std::uint16_t type, std::uint32_t seq, std::string payload) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(payload.size()));
  header.nlmsg_type = type;
  header.nlmsg_seq = seq;
  std::string out(reinterpret_cast<const char*>(&header), sizeof header);
  out += payload;
  out.resize(NLMSG_ALIGN(out.size()), '\0');
  return out;
}

std::string diagRefusal(std::uint32_t seq, int error) {
  nlmsgerr body{};
  body.error = -error;
  return diagMessage(NLMSG_ERROR, seq, std::string(reinterpret_cast<const char*>(&body), sizeof body));
}

// A TCP socket on 127.0.0.1 at `at` as the kernel lists it.
std::string diagSocket(std::uint32_t seq, std::uint8_t state, uid_t uid, std::uint32_t inode, int at) {
  inet_diag_msg answer{};
  answer.idiag_family = AF_INET;
  answer.idiag_state = state;
  answer.id.idiag_sport = htons(static_cast<std::uint16_t>(at));
  answer.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  answer.idiag_uid = uid;
  answer.idiag_inode = inode;
  return diagMessage(SOCK_DIAG_BY_FAMILY, seq, std::string(reinterpret_cast<const char*>(&answer), sizeof answer));
}

constexpr std::uint8_t listening = 10;

}  // namespace

// What the kernel's answer about a port's listener may come to: the
// listener as listed (its owner and file, which the ownership rule
// judges), no such socket at all, or anything short of a whole answer,
// which is an error, never an answer. The answers come as the bytes the
// kernel writes for them, on a datagram socket that reads as the netlink
// socket would (a datagram longer than the page read gives the reader
// MSG_TRUNC). An answer under another number (one to an earlier question
// whose wait ran out) is passed by; a wait that runs out is an error.
TEST(SocketList, AnAnswerAboutAListenerIsReadWholeOrIsAnError) {
  constexpr int port = 8123;
  constexpr std::uint32_t asked = 7;
  using Listed = std::optional<platform::ListedSocket>;
  struct Row {
    const char* what;
    std::vector<std::string> datagrams;
    std::expected<Listed, std::string> read;  // the error: how it begins
  };
  const std::vector<Row> rows = {
      {"a listener", {diagSocket(asked, listening, 1000, 4711, port)}, platform::ListedSocket{listening, 1000, 4711}},
      {"a listener listed without its file", {diagSocket(asked, listening, 0, 0, port)},
       platform::ListedSocket{listening, 0, 0}},
      {"no such socket", {diagRefusal(asked, ENOENT)}, Listed{}},
      {"a socket that is no listener at the port", {diagSocket(asked, 1, 1000, 4711, port)}, Listed{}},
      {"a listener at another port", {diagSocket(asked, listening, 1000, 4711, port + 1)}, Listed{}},
      {"an earlier question's late answer first",
       {diagSocket(asked - 1, listening, 1001, 4711, port), diagSocket(asked, listening, 1000, 4712, port)},
       platform::ListedSocket{listening, 1000, 4712}},
      {"a refusal", {diagRefusal(asked, EINVAL)},
       std::unexpected(std::string("the kernel refused to tell about the port's listener: "))},
      {"a datagram longer than the page", {diagMessage(SOCK_DIAG_BY_FAMILY, asked, std::string(40000, '\0'))},
       std::unexpected(std::string("the kernel's answer about the port's listener did not fit the page read"))},
      {"no answer within the wait", {},
       std::unexpected(std::string("the kernel did not tell about the port's listener: "))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    platform::Descriptor reading(pair[0]), writing(pair[1]);
    const int size = 1 << 20;
    ::setsockopt(writing.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(reading.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // A reader that skipped a cut datagram would wait for more: bounded
    // (nothing more comes, so a short wait runs out as surely as a long).
    const timeval wait{0, 200'000};
    ::setsockopt(reading.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    for (const auto& datagram : row.datagrams)
      ASSERT_EQ(::send(writing.get(), datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
    platform::SocketList list(std::move(reading));
    const auto read = list.readListener(port, asked);
    ASSERT_EQ(read.has_value(), row.read.has_value()) << (read ? "an answer" : read.error());
    if (read)
      EXPECT_EQ(*read, *row.read);
    else
      EXPECT_TRUE(read.error().starts_with(row.read.error())) << read.error();
  }
}

// An answer another netlink socket sends to the asking one (only a process
// allowed to administer the network may send one at all) is passed by, as
// a late answer is: what the kernel answers after it is the answer read.
TEST(SocketList, AnAnswerNotFromTheKernelIsPassedBy) {
  if (::geteuid() != 0) GTEST_SKIP() << "sending to another netlink socket needs root; that case is not covered in this run";
  platform::Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t length = sizeof at;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &length), 0);
  const int port = ntohs(at.sin_port);
  const auto netlink = [] {
    platform::Descriptor fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    const timeval wait{2, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_nl any{};
    any.nl_family = AF_NETLINK;
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any);
    return fd;
  };
  auto asking = netlink();
  const auto forging = netlink();
  ASSERT_TRUE(asking.valid() && forging.valid());
  sockaddr_nl to{};
  length = sizeof to;
  ASSERT_EQ(::getsockname(asking.get(), reinterpret_cast<sockaddr*>(&to), &length), 0);
  ASSERT_NE(to.nl_pid, 0u);
  constexpr std::uint32_t asked = 7;
  // Another user's listener at the port, and no such socket, each under
  // the question's number, before the kernel's own answer.
  for (const auto& forged : {diagSocket(asked, listening, ::geteuid() + 1, 4711, port), diagRefusal(asked, ENOENT)})
    ASSERT_EQ(::sendto(forging.get(), forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(forged.size()));
  platform::SocketList list(std::move(asking));
  ASSERT_TRUE(list.askListener(port, asked));
  const auto read = list.readListener(port, asked);
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(*read) << "no listener read";
  EXPECT_EQ((*read)->uid, ::geteuid());
  EXPECT_NE((*read)->inode, 4711u);
}
