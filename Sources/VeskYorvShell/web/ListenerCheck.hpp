// Whose program listens at the web port: asked of the kernel off the main
// thread when a status names a web process not decided yet, and again when
// a connection to its port fails; the answer is kept. Every request,
// navigation and cookie of the page reads the kept decision; none waits for
// the kernel.
//
// The decision is withdrawn the moment its facts may have changed: the
// web process or the helper's connection ended, a status failed or named no web process, or
// named another one (another port, pid or restart count). A loopback port is
// anyone's to take once its listener has gone, so while withdrawn the port
// is no one's, and only a status that names a web process again has the
// kernel asked. A status naming the web process already decided asks
// nothing.
//
// The port the latest decision holds this user's is one value, read by
// every reader: the page's request guard, its cookie filter, the
// connections the page's traffic is forwarded through, the health poll and
// the browser link. It carries the generation of the decision: an answer
// counts only while no withdrawal, port change or recheck has moved the
// generation since it was asked, so an answer asked before a withdrawal
// never holds the port after it.
//
// `confirm`, `decide`, `withdraw`, `recheck` and `ended` are main queue
// only; `letGo`, `isOwn` and `ownPort` may be called from any thread (the
// engine's cookie filter runs on its network thread, the helper's end is
// learnt on a watch thread).
#pragma once
#include "queues/MainQueue.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell {

class ListenerCheck : public std::enable_shared_from_this<ListenerCheck> {
 public:
  // Whether this user's program, and no one else's, listens for
  // connections to 127.0.0.1 at a port; a sentence when that cannot be told.
  using Probe = std::function<std::expected<bool, std::string>(int port)>;

  // The web process a status names: where it listens and which run of it
  // that is.
  struct WebProcess {
    int port = 0;
    std::int64_t pid = 0;
    std::int64_t restarts = 0;
    bool operator==(const WebProcess&) const = default;
  };

  // Asks `probe` on `queue`, one question at a time.
  static std::shared_ptr<ListenerCheck> make(Probe probe, std::shared_ptr<Executor> queue);
  ListenerCheck(const ListenerCheck&) = delete;
  ListenerCheck& operator=(const ListenerCheck&) = delete;

  // A status names this web process. The one decided (or being decided)
  // already: nothing is asked. Another: the decision in force is withdrawn
  // and the kernel asked about its port.
  void confirm(const WebProcess& process);
  // The page is to load from `port`: `then` runs on the main queue once a
  // decision about `port` is in place (at once when one already is), or
  // with false once another port is asked about before its answer came.
  // The kernel is asked only when nothing about `port` is decided or being
  // decided, and never while the decision is withdrawn.
  void decide(int port, std::function<void(bool own)> then = {});
  // The owner of the port may have gone: the port is no one's until a
  // status names a web process again. An answer still on its way is
  // dropped; waiters keep waiting for the next decision.
  void withdraw();
  // The owner of the port may have gone, learnt on another thread: the port
  // is no one's from this moment, without waiting for the main queue, where
  // `withdraw` follows. No answer holds it again, and the kernel is not
  // asked, until a status names a web process after that withdrawal. Any
  // thread.
  void letGo();
  // A connection to the decided port failed: the port is no one's until the
  // kernel, asked again, answers (an answer already on its way counts for
  // nothing); nothing is asked while withdrawn.
  void recheck();
  // The process `pid` has ended: when it is the web process decided, the
  // decision is withdrawn as the helper's end withdraws it.
  void ended(std::int64_t pid);
  // Whether the latest decision holds `port` this user's. Any thread.
  bool isOwn(int port) const { return port > 0 && ownPort() == port; }
  // The port the latest decision holds this user's; 0 for none. Any thread.
  int ownPort() const { return static_cast<int>(held_.load() & portBits); }

  // Told the pid of the web process a status named each time it is another
  // one, and 0 once there is none (main queue): the owner watches that
  // process and calls `ended` when it ends.
  std::function<void(std::int64_t pid)> watchProcess;
  // A line for the shell log: a decision that refuses the port, and a
  // question the kernel could not answer.
  std::function<void(const std::string&)> log;

 private:
  ListenerCheck(Probe probe, std::shared_ptr<Executor> queue);
  void ask();
  void answered(int port, std::uint64_t generation, const std::expected<bool, std::string>& answer);
  // A new generation that holds no port; an answer asked before it decides
  // nothing. The let-go mark is kept, set (`letGo`) or cleared (a status
  // after the withdrawal). Returns the generation.
  enum class Release { keep, set, clear };
  std::uint64_t moveOn(Release release = Release::keep);
  // Holds `port` for the answer of `generation`, unless the generation moved
  // or the port was let go meanwhile (checked and stored in one step).
  void hold(std::uint64_t generation, int port);
  // The generation `held_` carries now, and whether `letGo` holds the port
  // no one's until the withdrawal and the next status.
  std::uint64_t generation() const { return held_.load() >> generationShift; }
  bool lettingGo() const { return (held_.load() & letGoBit) != 0; }

  Probe probe_;
  std::shared_ptr<Executor> queue_;
  // The one port value: the port held this user's (bits 0 to 15, 0 for
  // none), whether it was let go (bit 16) and the generation of the
  // decision (the bits above).
  static constexpr std::uint64_t portBits = 0xffff;
  static constexpr std::uint64_t letGoBit = 1ull << 16;
  static constexpr int generationShift = 17;
  std::atomic<std::uint64_t> held_{0};
  // Main queue only: the port asked about, the web process a status named
  // for it, whether a decision about it is in place or withdrawn, a question
  // on its way, another owed once it is back, and who waits for the next
  // decision.
  int port_ = 0;
  std::optional<WebProcess> process_;
  bool decided_ = false;
  bool withdrawn_ = false;
  bool asking_ = false;
  bool again_ = false;
  std::vector<std::function<void(bool)>> waiting_;
  std::string lastLine_;
};

}  // namespace shell
