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
// Only connections from this user's programs are taken. Another user's
// connection is judged the moment it is accepted, before it is given
// anything (no place among the page's connections, no buffer), and closed;
// such refusals are counted, and a run of them makes one line when it
// starts and one that counts it when it ends, however many there are.
//
// One thread serves everything: the listening socket, every connection's
// greeting, its connection to the web port and the bytes both ways, on a
// platform::DescriptorLoop. A connection costs no thread, so neither the
// process's task limit nor a flood of connections can end the shell. The
// forwarder owns every connection's two sockets; the listening socket is
// its caller's. Both sockets of a tunnel send at once (no Nagle delay): a
// web process's answer written in pieces arrives as it was written. The
// two directions of a tunnel end apart: a side that ends its half (a
// request followed by shutdown) has that end passed on once all it sent has
// gone on, and is still answered; the tunnel closes when both have ended.
//
// A connection is never held silently: one whose greeting does not come,
// whose web process does not take it, or whose server socket does not
// finish its handshake is answered (refused or closed) after a bound, with a
// line saying why; a request the web process leaves unanswered for long is
// said so too. A tunnel whose own work fails (no memory for what it holds,
// say) is ended and its place freed, with a line; the listener and every
// other tunnel go on. The forwarder's lines: refusals of the page's own
// connections (each kind once while it repeats), those bounds, strangers'
// runs, failed tunnels, and the accept loop's trouble (descriptors used up:
// once, while it lasts).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace platform {
class DescriptorLoop;
class Acceptor;
}  // namespace platform

namespace shell {

class WebPortForwarder {
 public:
  // The port a connection may go to now; 0 for none. Called on the
  // forwarder's thread.
  using Reachable = std::function<int()>;
  // Whether the program that connected to the proxy (its accepted socket)
  // is this user's; a sentence when that cannot be told.
  using ClientJudge = std::function<std::expected<bool, std::string>(int accepted)>;
  // Whose socket took a connection the forwarder made to the web port.
  enum class Owner { own, another, notYet };
  using ServerJudge = std::function<std::expected<Owner, std::string>(int connected)>;
  // Who judges; an empty one is the kernel's (platform::PeerCredentials).
  struct Judges {
    ClientJudge client;
    ServerJudge server;
  };
  // A line for the shell log (called on the forwarder's thread).
  using Log = std::function<void(const std::string&)>;

  // What the proxy holds and how long it waits: settings, today's values
  // their defaults.
  struct Bounds {
    // The page's connections open at once, past which one is refused.
    std::size_t maxTunnels = 64;
    // How long the proxy waits, and says why once it has: for a whole SOCKS
    // request, for the web process to take a connection, for its socket to
    // finish the handshake.
    std::chrono::milliseconds greetingBound{10'000}, connectBound{5'000}, handshakeBound{1'000};
    // How long a request of the page may go unanswered by the web process
    // before a line says so, once for a tunnel (the tunnel stays open:
    // answers may be slow).
    std::chrono::milliseconds answerBound{30'000};
    // How long a tunnel one side has ended (its half closed) may pass
    // nothing the other way before it is closed, with a line.
    std::chrono::milliseconds endedQuiet{60'000};
    // A run of strangers' refusals ends after this long without one, or
    // this long after it began.
    std::chrono::milliseconds refusalQuiet{2'000}, refusalRunLongest{60'000};
  };

  // Serves connections on `listening` (a listening loopback socket it does
  // not own and never closes). `reachable` may be empty: nothing goes on.
  WebPortForwarder(int listening, Reachable reachable, Log log, Judges judges = {});
  // The same with bounds of the caller's.
  WebPortForwarder(int listening, Reachable reachable, Log log, Judges judges, Bounds bounds);
  // Stops the thread; every connection is closed.
  ~WebPortForwarder();
  WebPortForwarder(const WebPortForwarder&) = delete;
  WebPortForwarder& operator=(const WebPortForwarder&) = delete;

 private:
  struct Tunnel;
  using Tunnels = std::list<std::unique_ptr<Tunnel>>;
  void take(int fd);
  void greet(Tunnel& tunnel);
  void request(Tunnel& tunnel);
  void connectUpstream(Tunnel& tunnel, int port);
  void connected(Tunnel& tunnel);
  void judgeUpstream(Tunnel& tunnel);
  void answer(Tunnel& tunnel, unsigned char code);
  enum class Relayed { moved, still, ended };
  Relayed relay(Tunnel& tunnel);
  void awaitAnswer(Tunnel& tunnel);
  void closeAfterEnd(Tunnel& tunnel);
  void rewatch(Tunnel& tunnel);
  void wait(Tunnel& tunnel, std::chrono::steady_clock::duration bound, std::function<void()> then);
  void end(Tunnel& tunnel);
  template <class Work>
  void tunnelWork(Tunnel& tunnel, Work&& work);
  bool held(int port) const;
  void note(const std::string& line);
  void refuseStranger(const std::string& reason, bool told);
  void endRun();

  Reachable reachable_;
  Log log_;
  Judges judges_;
  Bounds bounds_;
  std::unique_ptr<platform::DescriptorLoop> loop_;
  std::unique_ptr<platform::Acceptor> acceptor_;
  Tunnels tunnels_;
  // What a tunnel reads goes through here on its way (one thread reads).
  std::unique_ptr<unsigned char[]> scratch_;
  std::string lastLine_;
  // The strangers' run: refusals counted (of another user's program, of one
  // whose owner could not be told), when it began, its last one.
  std::size_t strangers_ = 0, untold_ = 0;
  std::chrono::steady_clock::time_point runBegan_, lastRefusal_;
  bool runTimer_ = false;
};

}  // namespace shell
