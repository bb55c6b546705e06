// Kernels before 6.5 (Debian 12's among them) have no SO_PEERPIDFD and
// answer ENOPROTOOPT when asked for it; there a peer's token rests on
// SO_PEERCRED and the start time read for its pid. These tests read tokens
// on a thread whose kernel answers that option as such a kernel does (a
// seccomp filter on that one thread), so that the way taken there runs on
// every kernel the tests meet.
#include "PeerCredentials.hpp"
#include "PeerTestSupport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace withoutpeerpidfd {

// Runs `body` on a thread of its own whose getsockopt(SOL_SOCKET,
// SO_PEERPIDFD) fails with ENOPROTOOPT, as on a kernel without the option;
// every other call goes through. False when the filter could not be set.
bool runAsOnAnOlderKernel(const std::function<void()>& body) {
  bool filtered = false;
  std::thread thread([&] {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getsockopt, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOL_SOCKET, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SO_PEERPIDFD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOPROTOOPT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without the thread-sync flag the filter holds this thread only, and
    // goes with it.
    filtered = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
               ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
    if (filtered) body();
  });
  thread.join();
  return filtered;
}

// A listening Unix socket at an abstract address of its own.
struct Listener {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  socklen_t length = 0;
  Listener() {
    address.sun_family = AF_UNIX;
    const std::string name = "yorv-no-peer-pidfd-" + std::to_string(::getpid());
    name.copy(address.sun_path + 1, name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  ~Listener() { ::close(fd); }
};

}  // namespace withoutpeerpidfd

// Without SO_PEERPIDFD the token still names the peer whole (pid, user,
// group, start time) and the peer's code is judged by it; a peer that ended
// and was collected before its token was read is no caller at all.
TEST(PeerCredentials, WithoutPeerProcessDescriptorsATokenStillNamesThePeerOrNothing) {
  using namespace withoutpeerpidfd;
  const bool filtered = runAsOnAnOlderKernel([] {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    int pidfd = -1;
    socklen_t size = sizeof pidfd;
    errno = 0;
    // This thread meets the kernel the tests stand in for.
    ASSERT_NE(::getsockopt(pair[0], SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size), 0);
    ASSERT_EQ(errno, ENOPROTOOPT);
    const auto token = platform::auditTokenOfSocket(pair[0]);
    ::close(pair[0]);
    ::close(pair[1]);
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(token->pid, ::getpid());
    EXPECT_EQ(token->uid, ::geteuid());
    EXPECT_EQ(token->gid, ::getegid());
    EXPECT_EQ(token->startTime, platform::processStartTime(::getpid()));
    EXPECT_TRUE(platform::verdict(*token, peertest::cdhashRequirementOf(peertest::selfExecutable())));

    Listener listener;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&listener.address), listener.length) == 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the peer did not connect";
    const int accepted = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    const auto gone = platform::auditTokenOfSocket(accepted);
    ::close(accepted);
    EXPECT_FALSE(gone) << "a token for pid " << gone->pid << " that has ended";
  });
  ASSERT_TRUE(filtered) << "the kernel took no seccomp filter for the thread";
}
