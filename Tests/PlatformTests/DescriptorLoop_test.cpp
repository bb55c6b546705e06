#include "DescriptorLoop.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

int listeningLoopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0) return -1;
  return fd;
}

sockaddr_in addressOf(int fd) {
  sockaddr_in at{};
  socklen_t length = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  return at;
}

}  // namespace

// Timers, posted work and descriptors all run on the loop's one thread, in
// the order their times come; a handler may let its own descriptor go.
TEST(DescriptorLoop, ServesDescriptorsDeadlinesAndPostedWorkOnItsThread) {
  platform::DescriptorLoop loop;
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  const auto record = [&](std::string what) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(what));
    changed.notify_all();
  };
  const auto now = platform::DescriptorLoop::Clock::now();
  loop.at(now + std::chrono::milliseconds(40), [&] { record("later"); });
  const auto never = loop.at(now + std::chrono::milliseconds(20), [&] { record("cancelled"); });
  loop.cancel(never);
  loop.at(now + std::chrono::milliseconds(10), [&] { record("sooner"); });
  loop.watch(pipe[0], POLLIN, [&](short) {
    char byte;
    (void)!::read(pipe[0], &byte, 1);
    loop.unwatch(pipe[0]);
    record("readable");
  });
  ASSERT_TRUE(loop.start());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return seen.size() == 2; }));
  }
  loop.post([&] { (void)!::write(pipe[1], "x", 1); });
  loop.post([&] { (void)!::write(pipe[1], "y", 1); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return seen.size() == 3; }));
  }
  loop.stop();
  EXPECT_EQ(seen, (std::vector<std::string>{"sooner", "later", "readable"}));
  ::close(pipe[0]);
  ::close(pipe[1]);
}

// With no descriptor left to take a connection with, the accept piece says
// so once and leaves the listener alone instead of waking for the same
// connection again and again; once descriptors are free, the connection is
// taken and said so. In a child, whose descriptor limit is its own.
TEST(DescriptorLoop, AnAcceptThatCannotHaveADescriptorIsSaidOnceAndBackedOff) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    bool taken = false;
    platform::DescriptorLoop loop;
    const int listening = listeningLoopback();
    if (listening < 0) ::_exit(10);
    platform::Acceptor acceptor(
        loop, listening, SOCK_CLOEXEC,
        [&](platform::Descriptor) {
          std::lock_guard lock(mutex);
          taken = true;
          changed.notify_all();
        },
        [&](const std::string& line) {
          std::lock_guard lock(mutex);
          lines.push_back(line);
          changed.notify_all();
        },
        "the test listener");
    if (!loop.start()) ::_exit(11);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The lowest free number becomes the limit: no descriptor can be had.
    const int free = ::dup(0);
    ::close(free);
    rlimit was{};
    ::getrlimit(RLIMIT_NOFILE, &was);
    const rlimit none{static_cast<rlim_t>(free), was.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(12);
    const auto at = addressOf(listening);
    if (::connect(client, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) ::_exit(13);
    {
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return !lines.empty(); })) ::_exit(14);
    }
    // The connection waits, the listener stays ready: a loop that asked
    // again at once would wake without end in these two seconds; one left
    // alone wakes a few times (its pause doubles up to a second).
    const auto before = loop.turns();
    {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(2), [&] { return taken; });
    }
    const auto woke = loop.turns() - before;
    if (::setrlimit(RLIMIT_NOFILE, &was) != 0) ::_exit(15);
    {
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return taken && lines.size() == 2; })) ::_exit(16);
      if (!lines[0].starts_with("the test listener: cannot take a connection: ")) ::_exit(17);
      if (lines[1] != "the test listener: taking connections again") ::_exit(18);
    }
    loop.stop();
    ::_exit(woke < 50 ? 0 : 19);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10-18: a step failed; 19: the loop spun while it could not accept";
}
