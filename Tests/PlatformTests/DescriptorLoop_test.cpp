#include "DescriptorLoop.hpp"
#include "IpcTransport.hpp"
#include "RaiseSocket.hpp"
#include "TestScratch.hpp"
#include "FailingAllocations.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/un.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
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

// The lines a loop logs, and a wait for them.
struct Lines {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  platform::DescriptorLoop::Log log() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      seen.push_back(line);
      changed.notify_all();
    };
  }
  bool waitForOne() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return !seen.empty(); });
  }
  std::vector<std::string> now() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// Runs `work` on the running loop's thread and waits until it has: each
// call is at least one more turn of the loop.
bool onLoop(platform::DescriptorLoop& loop, std::function<void()> work) {
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto ran = std::make_shared<bool>(false);
  if (!loop.post([done, ran, work = std::move(work)] {
        work();
        std::lock_guard lock(done->first);
        *ran = true;
        done->second.notify_all();
      }))
    return false;
  std::unique_lock lock(done->first);
  return done->second.wait_for(lock, std::chrono::seconds(30), [&] { return *ran; });
}

// A connected pair of Unix stream sockets, each end owned.
std::pair<platform::Descriptor, platform::Descriptor> socketPair() {
  int ends[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) return {};
  return {platform::Descriptor(ends[0]), platform::Descriptor(ends[1])};
}

// Whether the far end of `fd`'s pair has been closed.
bool peerClosed(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

// Needs memory, in a way no optimiser may leave out.
void needMemory() {
  auto held = std::make_unique<std::string>(100, 'x');
  asm volatile("" : : "r"(held.get()) : "memory");
}

// How many descriptors this process has open.
int openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int count = 0;
  while (::readdir(dir)) ++count;
  ::closedir(dir);
  return count;
}

// Sends `message` on a new connection to `at`, ends its writing half and
// waits until the far end closes it: true when it did within 30 seconds
// (false when it was left open).
template <class Address>
bool sendAndSeeClosed(int family, const Address& at, const std::string& message) {
  const platform::Descriptor client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval wait{30, 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return false;
  if (::send(client.get(), message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()))
    return false;
  ::shutdown(client.get(), SHUT_WR);
  // Closed with the message unread, a TCP end resets the connection.
  char byte;
  const auto got = ::recv(client.get(), &byte, 1, 0);
  return got == 0 || (got < 0 && errno == ECONNRESET);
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
  ASSERT_TRUE(loop.post([&] { (void)!::write(pipe[1], "x", 1); }));
  ASSERT_TRUE(loop.post([&] { (void)!::write(pipe[1], "y", 1); }));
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

// A taker that throws while taking one connection (no memory to note it,
// say) costs that connection, with one line and a short rest, never the
// listener: the next five connections are all taken, and the one it threw
// on is closed rather than left open.
TEST(DescriptorLoop, AListenerWhoseTakerThrowsOnceTakesTheNextConnections) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines, loopLines;
  std::vector<platform::Descriptor> taken;
  int calls = 0;
  platform::DescriptorLoop loop;
  const int listening = listeningLoopback();
  ASSERT_GE(listening, 0);
  platform::Acceptor acceptor(
      loop, listening, SOCK_CLOEXEC,
      [&](platform::Descriptor connection) {
        std::lock_guard lock(mutex);
        if (++calls == 1) throw std::bad_alloc();
        taken.push_back(std::move(connection));
        changed.notify_all();
      },
      [&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
        changed.notify_all();
      },
      "the test listener");
  ASSERT_TRUE(loop.start([&](const std::string& line) {
    std::lock_guard lock(mutex);
    loopLines.push_back(line);
  }));
  const auto at = addressOf(listening);
  const auto connect = [&] {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval wait{30, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    return platform::Descriptor(client);
  };
  const auto first = connect();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return !lines.empty(); }));
  }
  char byte;
  EXPECT_EQ(::recv(first.get(), &byte, 1, 0), 0) << "the connection the taker threw on is still open";
  std::vector<platform::Descriptor> next;
  for (int i = 0; i < 5; ++i) next.push_back(connect());
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return taken.size() == 5; }))
        << taken.size() << " of 5 taken";
  }
  loop.stop();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "the test listener: cannot take a connection: std::bad_alloc; trying again now and then "
                       "until it can",
                       "the test listener: taking connections again"}));
  EXPECT_TRUE(loopLines.empty()) << loopLines.front();
  ::close(listening);
}

// A watch that goes wrong is dropped with one line instead of waking the
// loop on every turn: a handler that throws (whether the loop owns its
// descriptor, which it then closes, or not), and a descriptor closed while
// watched, which poll reports on every turn. The descriptors stay ready
// throughout: a loop that kept the watch would call it, or log, on each of
// the turns the round trips below make.
TEST(DescriptorLoop, AWatchThatGoesWrongIsDroppedWithOneLine) {
  enum class Fault { throwsBorrowed, throwsOwned, closedUnderIt };
  struct Row {
    const char* name;
    Fault fault;
    const char* line;  // how the one line begins
    int calls;         // how often the handler runs
  };
  const Row rows[] = {
      {"a handler that always throws", Fault::throwsBorrowed, "a descriptor's handler failed: every time; descriptor ",
       1},
      {"a handler of a descriptor the loop owns that always throws", Fault::throwsOwned,
       "a descriptor's handler failed: every time; descriptor ", 1},
      {"a descriptor closed while watched", Fault::closedUnderIt, "descriptor ", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Lines lines;
    std::atomic<int> calls{0};
    platform::DescriptorLoop loop;
    auto [watched, peer] = socketPair();
    ASSERT_TRUE(watched.valid());
    ASSERT_EQ(::send(peer.get(), "x", 1, MSG_NOSIGNAL), 1);  // readable, and never read
    const auto failing = [&](short) {
      ++calls;
      throw std::runtime_error("every time");
    };
    int number = watched.get();
    switch (row.fault) {
      case Fault::throwsBorrowed:
        loop.watch(watched.get(), POLLIN, failing);
        break;
      case Fault::throwsOwned:
        number = loop.watch(std::move(watched), POLLIN, failing);
        break;
      case Fault::closedUnderIt:
        // A number far above the ones in use, so that nothing opened
        // meanwhile takes it over.
        number = ::fcntl(watched.get(), F_DUPFD_CLOEXEC, 700);
        ASSERT_GE(number, 700);
        loop.watch(number, POLLIN, failing);
        ::close(number);
        break;
    }
    ASSERT_TRUE(loop.start(lines.log()));
    ASSERT_TRUE(lines.waitForOne());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(onLoop(loop, [] {}));
    const auto turns = loop.turns();
    loop.stop();
    const auto seen = lines.now();
    ASSERT_EQ(seen.size(), 1u) << seen.back();
    EXPECT_TRUE(seen[0].starts_with(row.line)) << seen[0];
    EXPECT_NE(seen[0].find(std::to_string(number)), std::string::npos) << seen[0];
    EXPECT_EQ(calls.load(), row.calls);
    EXPECT_LT(turns, 20u);
    // What the loop owned it closed when it dropped the watch; what it
    // did not own it left open.
    EXPECT_EQ(peerClosed(peer.get()), row.fault == Fault::throwsOwned);
  }
}

// Before the loop has started, and once it has stopped, work posted to it
// is refused to its poster (and let go), never kept in silence for a turn
// that may never come; work taken in before the stop runs, even when the
// stop came from the loop's own thread before that work had its turn.
TEST(DescriptorLoop, PostBeforeStartOrAfterStopIsRefusedAndEarlierWorkStillRuns) {
  Lines lines;
  platform::DescriptorLoop loop;
  auto early = std::make_shared<int>(0);
  EXPECT_FALSE(loop.post([early] {}));
  EXPECT_EQ(early.use_count(), 1) << "the work refused before the start is still held";
  ASSERT_TRUE(loop.start(lines.log()));
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false, posted = false;
  std::atomic<bool> earlierRan{false};
  ASSERT_TRUE(loop.post([&] {
    std::unique_lock lock(mutex);
    running = true;
    changed.notify_all();
    changed.wait(lock, [&] { return posted; });
    loop.stop();  // on the loop's own thread: ends it after this turn
  }));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return running; }));
  }
  ASSERT_TRUE(loop.post([&] { earlierRan = true; }));
  {
    std::lock_guard lock(mutex);
    posted = true;
    changed.notify_all();
  }
  loop.stop();
  EXPECT_TRUE(earlierRan.load());
  auto token = std::make_shared<int>(0);
  bool lateRan = false;
  EXPECT_FALSE(loop.post([&lateRan, token] { lateRan = true; }));
  EXPECT_FALSE(lateRan);
  EXPECT_EQ(token.use_count(), 1) << "the refused work is still held";
  EXPECT_TRUE(lines.now().empty());
  EXPECT_LT(loop.turns(), 10u);
}

// A loop that cannot sleep (poll refuses a set larger than the process may
// hold descriptors) ends and tells its owner so, once, with poll's error,
// after the work it took in ran; from then on it takes no work. A loop that
// is stopped tells its owner nothing.
TEST(DescriptorLoop, ALoopThatCannotSleepTellsItsOwnerOnce) {
  std::vector<platform::Descriptor> ends;
  platform::DescriptorLoop loop;
  for (int i = 0; i < 8; ++i) {
    int pair[2];
    ASSERT_EQ(::pipe2(pair, O_CLOEXEC), 0);
    ends.emplace_back(pair[1]);
    loop.watch(platform::Descriptor(pair[0]), POLLIN, [](short) {});
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> told;
  ASSERT_TRUE(loop.start({}, [&](int error) {
    std::lock_guard lock(mutex);
    told.push_back(error);
    changed.notify_all();
  }));
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const rlimit low{4, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::atomic<bool> ran{false};
  const bool posted = loop.post([&] { ran = true; });
  bool ended = false;
  {
    std::unique_lock lock(mutex);
    ended = changed.wait_for(lock, std::chrono::seconds(30), [&] { return !told.empty(); });
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(posted);
  ASSERT_TRUE(ended) << "the owner was never told";
  EXPECT_TRUE(ran.load());
  EXPECT_FALSE(loop.post([] {}));
  loop.stop();
  std::lock_guard lock(mutex);
  EXPECT_EQ(told, std::vector<int>{EINVAL});

  platform::DescriptorLoop stopped;
  bool stoppedTold = false;
  ASSERT_TRUE(stopped.start({}, [&](int) { stoppedTold = true; }));
  stopped.stop();
  EXPECT_FALSE(stoppedTold);
}

// A descriptor the loop owns is closed when its watch ends, and only then:
// `unwatch` hands it back, watching it again by number keeps it the loop's,
// and the loop's end closes what it still owns.
TEST(DescriptorLoop, ADescriptorTheLoopOwnsIsClosedWhenItsWatchEnds) {
  auto [first, firstPeer] = socketPair();
  auto [second, secondPeer] = socketPair();
  ASSERT_TRUE(first.valid() && second.valid());
  {
    platform::DescriptorLoop loop;
    const int number = loop.watch(std::move(first), POLLIN, [](short) {});
    EXPECT_FALSE(peerClosed(firstPeer.get()));
    auto back = loop.unwatch(number);
    EXPECT_EQ(back.get(), number);
    EXPECT_FALSE(peerClosed(firstPeer.get()));
    back.reset();
    EXPECT_TRUE(peerClosed(firstPeer.get()));

    const int kept = loop.watch(std::move(second), POLLIN, [](short) {});
    loop.watch(kept, POLLOUT, [](short) {});
    EXPECT_EQ(loop.watch(platform::Descriptor(), POLLIN, [](short) {}), -1);
    EXPECT_FALSE(peerClosed(secondPeer.get()));
  }
  EXPECT_TRUE(peerClosed(secondPeer.get()));
}

// The poll set is kept between sleeps and changed in place: a watch that
// ends in the middle of it, one that moves into its place, and events
// changed on a watch that moved all reach the kernel as they are now.
TEST(DescriptorLoop, WatchChangesReachThePollSetInPlace) {
  platform::DescriptorLoop loop;
  std::vector<std::pair<platform::Descriptor, platform::Descriptor>> pairs;
  for (int i = 0; i < 4; ++i) {
    pairs.push_back(socketPair());
    ASSERT_TRUE(pairs.back().first.valid());
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> called;
  const auto handlerOf = [&](int i) {
    return [&, i](short) {
      char byte;
      while (::recv(pairs[i].first.get(), &byte, 1, 0) == 1) {
      }
      std::lock_guard lock(mutex);
      called.push_back(i);
      changed.notify_all();
    };
  };
  const auto calledSoFar = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return called.size() >= count; });
    return called;
  };
  const auto poke = [&](int i) { return ::send(pairs[i].second.get(), "x", 1, MSG_NOSIGNAL) == 1; };
  for (int i = 0; i < 4; ++i) loop.watch(pairs[i].first.get(), POLLIN, handlerOf(i));
  ASSERT_TRUE(loop.start());

  // The second goes; the last takes its place and is still heard.
  ASSERT_TRUE(onLoop(loop, [&] { loop.unwatch(pairs[1].first.get()); }));
  ASSERT_TRUE(poke(1) && poke(3));
  EXPECT_EQ(calledSoFar(1), std::vector<int>{3});
  // The moved one stops asking for input; the third is still heard, the
  // moved one not, though bytes wait for it.
  ASSERT_TRUE(onLoop(loop, [&] { loop.watch(pairs[3].first.get(), 0, handlerOf(3)); }));
  ASSERT_TRUE(poke(3) && poke(2));
  EXPECT_EQ(calledSoFar(2), (std::vector<int>{3, 2}));
  ASSERT_TRUE(onLoop(loop, [] {}));
  // Asking again, it hears what waited; the first was heard all along.
  ASSERT_TRUE(onLoop(loop, [&] { loop.watch(pairs[3].first.get(), POLLIN, handlerOf(3)); }));
  ASSERT_TRUE(poke(0));
  auto seen = calledSoFar(4);
  loop.stop();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ((std::vector<int>{seen[0], seen[1]}), (std::vector<int>{3, 2}));
  EXPECT_EQ((std::multiset<int>{seen[2], seen[3]}), (std::multiset<int>{0, 3}));
}

// However long memory stays used up on a listener's thread once it takes a
// connection (a run of allocations there failing from the moment the kernel
// hands the connection over), the failure costs at most the connections it
// falls on, each closed and none left open: the process lives, the listener
// stays, and once the run is spent the next five connections are all taken.
// For the accept piece itself and for a listener built on it.
TEST(DescriptorLoop, AListenerOutlivesARunOfFailedAllocationsWhileTakingAConnection) {
  // One listener: `connect` makes a connection and sees it served or
  // closed (false when it is left waiting); `taken` counts those served.
  struct Listener {
    std::function<bool()> connect;
    std::atomic<int> taken{0};
    std::mutex mutex;
    std::vector<std::string> lines;  // what it logged
    platform::DescriptorLoop::Log log() {
      return [this](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
      };
    }
  };
  // The words sent are long enough that holding them needs memory.
  const std::string message = "a message long enough to be held on the heap";
  using Make = std::function<std::unique_ptr<void, void (*)(void*)>(Listener&, const testsupport::ScratchDir&)>;
  const auto owning = [](auto* made) {
    return std::unique_ptr<void, void (*)(void*)>(
        made, [](void* p) { delete static_cast<std::remove_pointer_t<decltype(made)>*>(p); });
  };
  struct Kind {
    const char* name;
    Make make;
  };
  const Kind kinds[] = {
      {"an acceptor whose taker holds what it reads",
       [&](Listener& listener, const testsupport::ScratchDir&) {
         struct Served {
           platform::DescriptorLoop loop;
           platform::Descriptor listening{listeningLoopback()};
           std::unique_ptr<platform::Acceptor> acceptor;
           ~Served() { loop.stop(); }
         };
         auto* served = new Served;
         auto made = owning(served);
         served->acceptor = std::make_unique<platform::Acceptor>(
             served->loop, served->listening.get(), SOCK_CLOEXEC,
             [&listener, &message](platform::Descriptor connection) {
               std::string got(message.size(), '\0');
               if (::recv(connection.get(), got.data(), got.size(), MSG_WAITALL) ==
                       static_cast<ssize_t>(got.size()) &&
                   got == message)
                 ++listener.taken;
             },
             listener.log(), "the test listener");
         if (!served->loop.start()) return owning(static_cast<Served*>(nullptr));
         const auto at = addressOf(served->listening.get());
         listener.connect = [at, &message] { return sendAndSeeClosed(AF_INET, at, message); };
         return made;
       }},
      {"the raise socket",
       [&](Listener& listener, const testsupport::ScratchDir& scratch) {
         const std::string path = scratch / "raise";
         auto bound = platform::RaiseListener::bind(
             path, message, [&listener] { ++listener.taken; },
             listener.log());
         if (!bound) return owning(static_cast<platform::RaiseListener*>(nullptr));
         sockaddr_un at{};
         at.sun_family = AF_UNIX;
         path.copy(at.sun_path, sizeof at.sun_path - 1);
         listener.connect = [at, &message] { return sendAndSeeClosed(AF_UNIX, at, message); };
         return owning(bound->release());
       }},
      {"the helper's IPC listener",
       [&](Listener& listener, const testsupport::ScratchDir& scratch) {
         const std::string path = scratch / "ipc";
         auto bound = platform::IpcListener::bindPath(path, false);
         if (!bound) return owning(static_cast<platform::IpcListener*>(nullptr));
         struct Quiet : platform::IpcSession {
           std::string handle(std::string) override { return {}; }
         };
         (*bound)->start(
             [&listener](const platform::AuditToken&) -> std::unique_ptr<platform::IpcSession> {
               ++listener.taken;
               return std::make_unique<Quiet>();
             },
             listener.log());
         sockaddr_un at{};
         at.sun_family = AF_UNIX;
         path.copy(at.sun_path, sizeof at.sun_path - 1);
         // A connection taken is greeted (an empty frame) before anything
         // is sent on it; one lost is closed.
         listener.connect = [at] {
           const platform::Descriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
           const timeval wait{30, 0};
           ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
           if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return false;
           unsigned char greeting[4];
           const auto got = ::recv(client.get(), greeting, sizeof greeting, MSG_WAITALL);
           return got == 0 || got == 4 || (got < 0 && errno == ECONNRESET);
         };
         return owning(bound->release());
       }},
  };
  for (const auto& kind : kinds) {
    for (const int run : {1, 2, 3, 8}) {
      SCOPED_TRACE(std::string(kind.name) + ", a run of " + std::to_string(run));
      testsupport::ScratchDir scratch;
      const int openBefore = openDescriptors();
      {
        Listener listener;
        auto made = kind.make(listener, scratch);
        ASSERT_TRUE(made);
        testsupport::failAllocationsAfterNextAccept(run);
        // Each connection the run falls on costs at least one of its
        // failures, so it is spent within `run` connections.
        int spent = 0;
        while ((spent == 0 || testsupport::allocationFailuresLeft() > 0) && spent <= run) {
          EXPECT_TRUE(listener.connect()) << "a connection the failures fell on was left open";
          ++spent;
        }
        EXPECT_EQ(testsupport::allocationFailuresLeft(), 0) << "the run outlasted " << spent << " connections";
        testsupport::endAllocationFailures();
        const int before = listener.taken;
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(listener.connect());
        EXPECT_EQ(listener.taken - before, 5) << "of 5 taken";
        made.reset();
        for (const auto& line : listener.lines)
          EXPECT_EQ(line.find("no longer watched"), std::string::npos) << "the listener was lost: " << line;
      }
      EXPECT_EQ(openDescriptors(), openBefore) << "a descriptor was left open";
    }
  }
}

// A handler, a timer or posted work that fails while memory is used up on
// the loop's thread, so that neither its line nor anything else can be
// made, ends its own work and nothing else: the failed watch is ended (the
// descriptor the loop owned closed), and the loop goes on serving.
TEST(DescriptorLoop, AFailureWhoseLineCannotBeMadeStillEndsOnlyItsOwnWork) {
  enum class Where { handler, timer, posted };
  const std::pair<Where, const char*> places[] = {
      {Where::handler, "a handler"}, {Where::timer, "a timer"}, {Where::posted, "posted work"}};
  for (const auto& [where, name] : places) {
    for (const int run : {1, 2, 3, 8}) {
      SCOPED_TRACE(std::string(name) + ", a run of " + std::to_string(run));
      Lines lines;
      platform::DescriptorLoop loop;
      auto [watched, peer] = socketPair();
      ASSERT_TRUE(watched.valid());
      std::mutex mutex;
      std::condition_variable changed;
      bool began = false, timed = false;
      // Begins the run and then needs memory.
      const auto failing = [&, run] {
        {
          std::lock_guard lock(mutex);
          began = true;
          changed.notify_all();
        }
        testsupport::failAllocationsHere(run);
        needMemory();
      };
      std::atomic<bool> ended{false};
      switch (where) {
        case Where::handler:
          ASSERT_EQ(::send(peer.get(), "x", 1, MSG_NOSIGNAL), 1);
          loop.watch(std::move(watched), POLLIN, [&](short) { failing(); });
          break;
        case Where::timer:
          loop.at(platform::DescriptorLoop::Clock::now(), failing);
          break;
        case Where::posted:
          break;
      }
      ASSERT_TRUE(loop.start(lines.log()));
      if (where == Where::posted) {
        ASSERT_TRUE(loop.post(failing));
      }
      {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return began; }));
      }
      // Whatever of the run is left is spent on the loop's thread, and the
      // loop still serves work and timers after it.
      ASSERT_TRUE(onLoop(loop, [] {
        while (testsupport::allocationFailuresLeft() > 0) {
          try {
            needMemory();
          } catch (const std::bad_alloc&) {
          }
        }
      }));
      ASSERT_TRUE(onLoop(loop, [&] {
        loop.at(platform::DescriptorLoop::Clock::now(), [&] {
          std::lock_guard lock(mutex);
          timed = true;
          changed.notify_all();
        });
      }));
      {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return timed; }));
      }
      loop.stop();
      if (where == Where::handler) {
        EXPECT_TRUE(peerClosed(peer.get())) << "the failed watch's descriptor is open";
      }
      EXPECT_LE(lines.now().size(), 1u);
    }
  }
}

// A handler that adds watches while others wait their turn in the same
// sleep's report: those still run, each once, with what was reported for
// them (the report is not held where adding a watch makes room anew).
TEST(DescriptorLoop, WatchesAddedByAHandlerLeaveTheRestOfItsTurnWhole) {
  platform::DescriptorLoop loop;
  std::vector<std::pair<platform::Descriptor, platform::Descriptor>> ready, added;
  for (int i = 0; i < 3; ++i) {
    ready.push_back(socketPair());
    ASSERT_TRUE(ready.back().first.valid());
  }
  for (int i = 0; i < 64; ++i) {
    added.push_back(socketPair());
    ASSERT_TRUE(added.back().first.valid());
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> called;
  const auto handlerOf = [&](int i) {
    return [&, i](short revents) {
      char byte;
      while (::recv(ready[i].first.get(), &byte, 1, 0) == 1) {
      }
      // The first to run adds many more, past the room made so far.
      if (i == 0)
        for (auto& pair : added) loop.watch(pair.first.get(), POLLIN, [](short) {});
      std::lock_guard lock(mutex);
      called.push_back(revents & POLLIN ? i : -1);
      changed.notify_all();
    };
  };
  for (int i = 0; i < 3; ++i) loop.watch(ready[i].first.get(), POLLIN, handlerOf(i));
  // All three are readable before the loop first sleeps, so one sleep
  // reports them together.
  for (auto& pair : ready) ASSERT_EQ(::send(pair.second.get(), "x", 1, MSG_NOSIGNAL), 1);
  ASSERT_TRUE(loop.start());
  std::vector<int> seen;
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return called.size() >= 3; });
    seen = called;
  }
  ASSERT_TRUE(onLoop(loop, [] {}));
  loop.stop();
  EXPECT_EQ(std::multiset<int>(seen.begin(), seen.end()), (std::multiset<int>{0, 1, 2}));
}
