// One thread that serves many descriptors: it sleeps in a DescriptorWait on
// every descriptor it watches and wakes for the first that is ready, for the
// earliest deadline it holds, for work another thread posts, or for its stop.
// A connection costs a watch and a few bytes here, never a thread: a server
// that would give each one a thread can be ended by whoever opens
// connections when the process may start no more threads.
//
// A watch that goes wrong ends, with one line, rather than wake the loop
// without end: a handler that throws is not called again, and a descriptor
// that was closed while watched (poll says it is no longer open) is no longer
// watched. A descriptor the loop owns (the owning form of `watch`) cannot be
// closed under it: it is closed when its watch ends. The poll set is kept from
// one sleep to the next and changed only where a watch changes.
//
// What the loop does when something fails (a watch ended, a piece of work
// lost) needs no memory: a failure is often the lack of it. Its line comes
// last and is best effort: when the line cannot be built, a fixed one made
// beforehand is said instead, and a log that fails is let be. Nothing a
// handler, a timer, posted work or the log throws leaves the loop's thread.
//
// `Acceptor` is the one way a listening socket's connections are taken: on a
// loop's thread, a few at a time, each handed on as an owned descriptor. When
// the kernel will not hand one over (descriptors or memory used up), or its
// taker throws while taking one, it says so once and leaves the listener
// alone for a while, rather than waking at once for the same connection
// again and again; that connection is lost (closed), the listener never is.
// All it does then is ready before it is needed (a watch to rest, lines
// made when the listener is), so it holds when no memory is left. So the
// loop's own rule for a handler that throws (its watch dropped) is for what
// no owner handles: a listener's owner keeps its listener, a connection's
// owner ends that connection.
#pragma once
#include "Descriptor.hpp"
#include "DescriptorWait.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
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
  // Told, on the loop's thread, that the loop ended because it cannot sleep
  // (poll failed), with poll's error: its owner decides what that costs.
  using Ended = std::function<void(int error)>;

  DescriptorLoop() = default;
  // Stops the loop and waits for its thread.
  ~DescriptorLoop();
  DescriptorLoop(const DescriptorLoop&) = delete;
  DescriptorLoop& operator=(const DescriptorLoop&) = delete;

  // Starts the loop's thread; a sentence when no thread or no wake-up
  // descriptor could be had. `log` hears of a handler, timer or posted work
  // that failed and of a watch that was dropped (one line each; the loop
  // goes on); it runs on the loop's thread. `ended` hears of the loop's end
  // when it could not sleep, once, after the work it had taken in ran;
  // never of a stop.
  std::expected<void, std::string> start(Log log = {}, Ended ended = {});
  // Ends the loop's thread and waits for it; from then on `post` refuses,
  // and work posted before runs on the loop's thread before it ends. Any
  // thread but the loop's own (there it ends the loop after this turn).
  // Descriptors watched by number stay their owners' to close; those the
  // loop owns are closed when the loop goes.
  void stop();
  bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // These four and `cancel`: on the loop's thread, or while it is not running.
  // Watches `fd` for `events` (again: the new events and handler replace the
  // old ones, and a descriptor the loop owns stays its own). The handler may
  // watch and unwatch anything, itself included. `fd` stays its caller's,
  // who unwatches it before closing it.
  void watch(int fd, short events, Handler handler);
  // The same for a descriptor the loop then owns and closes when the watch
  // ends; its number (-1 for an empty one), to watch again or unwatch by.
  int watch(Descriptor fd, short events, Handler handler);
  // Ends the watch of `fd`; hands back the descriptor when the loop owned
  // it (dropped, it is closed), an empty one when it did not.
  Descriptor unwatch(int fd);
  // Leaves the watch of `fd` out of the loop's sleeps until `until`, handler
  // and all kept (again: the later time holds); then it is watched as
  // before. Needs no memory, so a failure's handling can use it.
  void rest(int fd, Clock::time_point until) noexcept;
  // Runs `work` once, on the loop's thread, when `when` has come.
  Timer at(Clock::time_point when, std::function<void()> work);
  void cancel(Timer timer);

  // Runs `work` on the loop's thread at its next turn. Any thread. False
  // when it never will: the loop has not started (`start` has not
  // succeeded), it has ended (`stop`, or it could not sleep), or there is no
  // memory to hold it.
  [[nodiscard]] bool post(std::function<void()> work);

  // How often the loop has woken so far: a loop at rest adds nothing, one
  // that spins adds without end. Any thread.
  std::uint64_t turns() const { return turns_.load(); }

  // How long the loop rests after a turn that failed as a whole, at first
  // and at most (each such turn in a row doubles it).
  static constexpr std::chrono::milliseconds firstRest{50}, longestRest{1000};

 private:
  struct Watch {
    short events = 0;
    // Apart from the watch, so that a handler that ends its own watch goes
    // on running (see retired_), and a turn calls it without copying it,
    // which could need memory.
    std::unique_ptr<const Handler> handler;
    bool resting = false;
    Clock::time_point restsUntil{};
    std::uint64_t serial = 0;  // a new watch of a reused number is another watch
    std::size_t slot = 0;      // its entry in polled_
    Descriptor owned;          // the loop's to close, in the owning form
  };
  struct Ready {
    int fd;
    short revents;
    std::uint64_t serial;
  };
  using Watches = std::map<int, Watch>;
  void run() noexcept;
  bool turn();
  void runPosted();
  void runDue();
  int sleepFor();
  void forget(Watches::iterator it) noexcept;
  void retire(std::unique_ptr<const Handler>& handler) noexcept;
  bool drop(int fd, std::uint64_t since) noexcept;
  void handlerFailed(const Ready& ready, const char* why) noexcept;
  template <class Work>
  void guarded(Work& work, const std::string& failed) noexcept;

  DescriptorWait wait_;
  std::thread thread_;
  Log log_;
  Ended ended_;
  int sleepError_ = 0;  // poll's error when the loop could not sleep
  Watches watched_;
  // One entry per watch, in any order (each watch knows its own), then the
  // wait's own: kept from one sleep to the next.
  std::vector<pollfd> polled_ = std::vector<pollfd>(DescriptorWait::ownSlots);
  // What one sleep reported: room for every watch is made as it is added.
  std::vector<Ready> ready_;
  std::size_t resting_ = 0;  // watches left out of the sleeps for now
  // The handler being called, and the same kept here when its watch ends
  // or is replaced while it runs: let go once the call is over.
  const Handler* running_ = nullptr;
  std::unique_ptr<const Handler> retired_;
  std::uint64_t nextSerial_ = 1;
  std::map<std::pair<Clock::time_point, Timer>, std::function<void()>> timers_;
  std::map<Timer, Clock::time_point> timerAt_;
  Timer nextTimer_ = 1;
  std::atomic<std::uint64_t> turns_{0};
  std::mutex postedMutex_;
  std::vector<std::function<void()>> posted_;
  // Under postedMutex_: whether posted work is taken in (once started, until
  // the loop ends).
  enum class Posting { notYet, taken, refused } posting_ = Posting::notYet;
};

class Acceptor {
 public:
  using Take = std::function<void(Descriptor connection)>;
  using Log = std::function<void(const std::string&)>;

  // Takes connections at `listening` (the caller's, made non-blocking here)
  // on `loop`'s thread, with accept4's `flags`, and hands each to `take`
  // (which may throw: that connection is dropped, as above).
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
  void ready() noexcept;
  // `why` when the taker threw, else the errno accept4 gave.
  void pause(const char* why, int error) noexcept;

  DescriptorLoop& loop_;
  int listening_;
  int flags_;
  Take take_;
  Log log_;
  std::string what_;
  // Made with the listener: said when no memory is left to make a line.
  std::string againLine_, cannotLine_;
  std::chrono::milliseconds pause_{0};  // 0: taking connections
  bool said_ = false;                   // a line told of the refusals in a row
};

}  // namespace platform
