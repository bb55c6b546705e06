// One thread that serves many descriptors: it sleeps in a DescriptorWait on
// every descriptor it watches and wakes for the first that is ready, for the
// earliest deadline it holds, for work another thread posts, or for its stop.
// A connection costs a watch and a few bytes here, never a thread: a server
// that would give each one a thread can be ended by whoever opens
// connections when the process may start no more threads.
//
// `Acceptor` is the one way a listening socket's connections are taken: on a
// loop's thread, a few at a time, each handed on as an owned descriptor. When
// the kernel will not hand one over (descriptors or memory used up) it says
// so once and leaves the listener alone for a while, rather than waking at
// once for the same connection again and again.
#pragma once
#include "Descriptor.hpp"
#include "DescriptorWait.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

class DescriptorLoop {
 public:
  using Clock = std::chrono::steady_clock;
  // Called with what poll reported for the descriptor.
  using Handler = std::function<void(short revents)>;
  using Timer = std::uint64_t;
  using Log = std::function<void(const std::string&)>;

  DescriptorLoop() = default;
  // Stops the loop and waits for its thread.
  ~DescriptorLoop();
  DescriptorLoop(const DescriptorLoop&) = delete;
  DescriptorLoop& operator=(const DescriptorLoop&) = delete;

  // Starts the loop's thread; a sentence when no thread or no wake-up
  // descriptor could be had. `log` hears of a handler that failed (it is
  // dropped, the loop goes on); it runs on the loop's thread.
  std::expected<void, std::string> start(Log log = {});
  // Ends the loop's thread and waits for it; nothing runs on it afterwards.
  // Any thread but the loop's own. Descriptors stay their owners' to close.
  void stop();
  bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // These three and `cancel`: on the loop's thread, or before `start`.
  // Watches `fd` for `events` (again: the new events and handler replace the
  // old ones). The handler may watch and unwatch anything, itself included.
  void watch(int fd, short events, Handler handler);
  void unwatch(int fd);
  // Runs `work` once, on the loop's thread, when `when` has come.
  Timer at(Clock::time_point when, std::function<void()> work);
  void cancel(Timer timer);

  // Runs `work` on the loop's thread at its next turn. Any thread.
  void post(std::function<void()> work);

  // How often the loop has woken so far: a loop at rest adds nothing, one
  // that spins adds without end. Any thread.
  std::uint64_t turns() const { return turns_.load(); }

 private:
  struct Watch {
    short events = 0;
    Handler handler;
    std::uint64_t serial = 0;  // a new watch of a reused number is another watch
  };
  void run();
  void runPosted();
  void runDue();
  template <class Work>
  void guarded(Work&& work);

  DescriptorWait wait_;
  std::thread thread_;
  Log log_;
  std::map<int, Watch> watched_;
  std::uint64_t nextSerial_ = 1;
  std::map<std::pair<Clock::time_point, Timer>, std::function<void()>> timers_;
  std::map<Timer, Clock::time_point> timerAt_;
  Timer nextTimer_ = 1;
  std::atomic<std::uint64_t> turns_{0};
  std::mutex postedMutex_;
  std::vector<std::function<void()>> posted_;
};

class Acceptor {
 public:
  using Take = std::function<void(Descriptor connection)>;
  using Log = std::function<void(const std::string&)>;

  // Takes connections at `listening` (the caller's, made non-blocking here)
  // on `loop`'s thread, with accept4's `flags`, and hands each to `take`.
  // `what` names the listener in the lines for `log`. Make and destroy it on
  // the loop's thread, or while the loop is not running.
  Acceptor(DescriptorLoop& loop, int listening, int flags, Take take, Log log, std::string what);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // How many connections it takes in one turn of the loop at most: every
  // other ready descriptor of the loop is served between two turns, so a
  // flood of connections to judge delays those already taken by a few.
  static constexpr int perTurn = 8;
  // How long the listener is left alone after a refusal, at first and at
  // most (each refusal in a row doubles it).
  static constexpr std::chrono::milliseconds firstPause{50}, longestPause{1000};

 private:
  void ready();
  void pause(int error);

  DescriptorLoop& loop_;
  int listening_;
  int flags_;
  Take take_;
  Log log_;
  std::string what_;
  std::chrono::milliseconds pause_{0};  // 0: taking connections
  bool said_ = false;                   // a line told of the refusals in a row
  DescriptorLoop::Timer resume_ = 0;
};

}  // namespace platform
