// Another local user's program, for the tests that meet one (a listener, a
// connection of someone else's): a forked child that takes another uid
// (and the same number as its gid, with no supplementary groups) and runs a
// body, whose result is the child's exit code. Only root can make one; a
// test run as an ordinary user skips the cases that need it.
//
// The child and the test talk through two pipes: the child reports numbers
// on `ready`, and `hold` closes when the test lets it go (`release`, or
// `finish`, which also waits for it). The child dies with the test, and the
// test collects it: the number it waits for is its own unreaped child's,
// which no other process can be given meanwhile.
#pragma once
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace testsupport {

class OtherUser {
 public:
  // The uid of no one's account.
  static constexpr uid_t nobody = 65534;
  // What the child ends with when it could not become `uid`.
  static constexpr int couldNotSwitch = 120;

  // `body(ready, hold)` runs in the child as `uid`; `started()` tells whether
  // the child could be made at all.
  explicit OtherUser(const std::function<int(int ready, int hold)>& body, uid_t uid = nobody) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(couldNotSwitch);
      // A change of user clears the parent-death signal: it is set after,
      // and a test that ended before it was set is not outlived either.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != test) ::_exit(couldNotSwitch);
      ::_exit(body(ready[1], hold[0]));
    }
    ::close(ready[1]);
    ::close(hold[0]);
    if (pid_ < 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      return;
    }
    ready_ = ready[0];
    hold_ = hold[1];
  }
  ~OtherUser() { (void)finish(); }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  bool started() const { return pid_ > 0; }
  // The next number the child reported: -1 when it wrote none (it ended).
  int report() const {
    int value = -1;
    if (ready_ < 0) return -1;
    ssize_t got;
    do {
      got = ::read(ready_, &value, sizeof value);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof value) ? value : -1;
  }
  // Lets the child go on past its wait for release.
  void release() {
    if (hold_ >= 0) ::close(std::exchange(hold_, -1));
  }
  // Lets the child go and waits for it: its exit code (128 + the signal
  // that ended it), or -1 when there was none.
  int finish() {
    release();
    if (ready_ >= 0) ::close(std::exchange(ready_, -1));
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t waited;
    do {
      waited = ::waitpid(pid_, &status, 0);
    } while (waited < 0 && errno == EINTR);
    pid_ = -1;
    if (waited <= 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // In the child's body: reports one number to the test.
  static bool tell(int ready, int value) {
    return ::write(ready, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
  }
  // In the child's body: waits until the test lets it go.
  static void awaitRelease(int hold) {
    char end;
    while (::read(hold, &end, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1, hold_ = -1;
};

}  // namespace testsupport
