// Whose program listens at the web port: asked of the kernel off the main
// thread when a status confirms a port, again when the port changes or a
// connection to it fails, and kept. Every request, navigation and cookie
// of the page reads the kept decision; none waits for the kernel.
//
// `decide` and `recheck` are main queue only; `isOwn` may be read from any
// thread (the engine's cookie filter runs on its network thread).
#pragma once
#include "queues/MainQueue.hpp"

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shell {

class ListenerCheck : public std::enable_shared_from_this<ListenerCheck> {
 public:
  // Whether this user's program, and no one else's, listens for
  // connections to 127.0.0.1 at a port; a sentence when that cannot be told.
  using Probe = std::function<std::expected<bool, std::string>(int port)>;

  // Asks `probe` on `queue`, one question at a time.
  static std::shared_ptr<ListenerCheck> make(Probe probe, std::shared_ptr<Executor> queue);
  ListenerCheck(const ListenerCheck&) = delete;
  ListenerCheck& operator=(const ListenerCheck&) = delete;

  // A status confirms `port`: the kernel is asked about it again. A port
  // other than the one decided counts as no one's until its answer is in;
  // the decision in force stays until a newer one replaces it. `then` runs
  // on the main queue once a decision about `port` is in place (at once
  // when one already is), or with false once another port is asked about
  // before its answer came.
  void decide(int port, std::function<void(bool own)> then = {});
  // A connection to the decided port failed: asked again.
  void recheck();
  // Whether the latest decision holds `port` this user's. Any thread.
  bool isOwn(int port) const { return port > 0 && ownPort_.load() == port; }
  // The port the latest decision holds this user's; 0 for none. Any thread.
  int ownPort() const { return ownPort_.load(); }

  // Each decision that changed what `isOwn` says (main queue).
  std::function<void()> changed;
  // A line for the shell log: a decision that refuses the port, and a
  // question the kernel could not answer.
  std::function<void(const std::string&)> log;

 private:
  ListenerCheck(Probe probe, std::shared_ptr<Executor> queue);
  void ask();
  void answered(int port, const std::expected<bool, std::string>& answer);

  Probe probe_;
  std::shared_ptr<Executor> queue_;
  std::atomic<int> ownPort_{0};
  // Main queue only: the port asked about, whether a decision about it is in
  // place, a question on its way, another owed once it is back, and who
  // waits for the first answer.
  int port_ = 0;
  bool decided_ = false;
  bool asking_ = false;
  bool again_ = false;
  std::vector<std::function<void(bool)>> waiting_;
  std::string lastLine_;
};

}  // namespace shell
