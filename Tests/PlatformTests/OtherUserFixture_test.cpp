// The shared "another user" fixture's promise that its child dies with the
// test, tried as a killed test run meets it: the test's process ends by
// SIGKILL, with no chance to let the child go or wait for it.
#include "Descriptor.hpp"
#include "OtherUser.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Whether the process held by `pidfd` ends within `milliseconds`.
bool endsWithin(int pidfd, int milliseconds) {
  pollfd ended{pidfd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&ended, 1, milliseconds);
  } while (ready < 0 && errno == EINTR);
  return ready == 1;
}

}  // namespace

TEST(OtherUserFixture, TheChildIsGoneOnceItsTestProcessIsKilled) {
  if (::geteuid() != 0) GTEST_SKIP() << "a program of another user needs root; that case is not covered in this run";
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    // The test process: it makes the other user's child, says its number,
    // and is killed before it lets it go.
    ::close(report[0]);
    testsupport::OtherUser child([](int ready, int) {
      if (!testsupport::OtherUser::tell(ready, ::getpid())) return 1;
      for (;;) ::pause();
    });
    const int pid = child.report();
    if (::write(report[1], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(report[1]);
  platform::Descriptor reading(report[0]);
  int pid = -1;
  const bool told = ::read(reading.get(), &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid) && pid > 0;
  // The child is held before its test ends: while it runs, its number is
  // its own, and the descriptor keeps naming it after it ends.
  platform::Descriptor child(told ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
  ::kill(test, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(test, &status, 0), test);
  ASSERT_TRUE(told) << "the fixture's child did not start";
  ASSERT_TRUE(child.valid()) << "the fixture's child ended before its test was killed";
  const bool gone = endsWithin(child.get(), 30'000);
  if (!gone) {
    // Left behind: ended here, through the descriptor that holds it.
    ::syscall(SYS_pidfd_send_signal, child.get(), SIGKILL, nullptr, 0);
    endsWithin(child.get(), 30'000);
  }
  EXPECT_TRUE(gone) << "the other user's child outlived its killed test";
}
