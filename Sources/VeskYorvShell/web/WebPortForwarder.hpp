// The one road from the window's pages to the web port. The engine sends
// every plain-HTTP connection of the window's pages here (a SOCKS5 proxy
// on loopback, named by the engine's proxy switch), and a connection goes
// on only to 127.0.0.1 at the port this user's web process is held to
// listen at now, and only once the kernel has said that the socket which
// accepted it belongs to this user; not a byte passes before that.
//
// A decision about a port is kept and read by the page's request guard and
// its cookie filter, but a request the engine took in while the port was
// this user's may wait inside the engine for a connection long after that:
// once the web process has gone, another local user may hold its port by
// the time that connection is made. Judging each connection, not the port,
// leaves no such moment: whoever took the port, the connection's own
// server socket says whose it is.
//
// Only connections from this user's programs are taken: no one else's
// connection leaves from this process.
//
// One thread takes connections; each connection runs on a thread of its
// own (at most `maxTunnels` at once, more are refused), which ends when
// either side closes. The destructor stops them all and waits for them.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform {
class DescriptorWait;
}

namespace shell {

class WebPortForwarder {
 public:
  // The port a connection may go to now; 0 for none. Any thread.
  using Reachable = std::function<int()>;
  // Whether the socket that accepted a connected socket's connection is this
  // user's; a sentence when that cannot be told.
  using Judge = std::function<std::expected<bool, std::string>(int connected)>;
  // A line for the shell log (called on the forwarder's threads).
  using Log = std::function<void(const std::string&)>;

  static constexpr std::size_t maxTunnels = 64;

  // Serves connections on `listening` (a listening loopback socket it does
  // not own and never closes). `reachable` may be empty: nothing goes on.
  WebPortForwarder(int listening, Reachable reachable, Judge judge, Log log);
  ~WebPortForwarder();
  WebPortForwarder(const WebPortForwarder&) = delete;
  WebPortForwarder& operator=(const WebPortForwarder&) = delete;

 private:
  struct Tunnel {
    int client = -1;
    std::atomic<bool> done{false};
    std::thread thread;
  };
  void acceptLoop();
  void run(Tunnel& tunnel);
  // Connects to the port asked for when it may be reached: the connected
  // socket, or the SOCKS reply code that refuses it.
  std::expected<int, unsigned char> open(int port);
  void relay(int client, int upstream);
  void reap(bool all);
  void note(const std::string& line);

  int listening_;
  // Every thread of the forwarder sleeps in it, and its stop ends them all.
  std::unique_ptr<platform::DescriptorWait> wait_;
  int stop_;  // its stop descriptor, for the waits inside one exchange
  Reachable reachable_;
  Judge judge_;
  Log log_;
  std::mutex mutex_;
  std::list<Tunnel> tunnels_;
  std::string lastLine_;
  std::thread acceptor_;
};

}  // namespace shell
