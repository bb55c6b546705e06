// What a request of the shell's page to its own port costs with no other
// socket and with 50,000 other sockets open in this network namespace,
// against the same page's blob: fetches, in the same run.
//
//   yorv-bench-listener [requests] [runs] [sockets]   (default 300, 3, 50000)
//
// The page is the shell's own window (QtStatusWindow on Qt's offscreen
// platform): its request guard, its cookie filter and its navigation, on a
// library page served by a loopback HTTP server at the port the window
// decided this user's. The page fetches its own port and a blob: address in
// turn, one at a time, and times each fetch itself (performance.now()).
// The other sockets are loopback connections (both ends) that processes
// forked at the start open and close on command, `sockets` in all. Each run
// measures with none open, then with all of them open. The kernel's answer
// about the port's listener (platform::loopbackListenerIsOwn) is timed
// beside it, and, for reference, a whole read of /proc/net/tcp and tcp6.
//
// The window runs with the engine's own switches (qt/web/EngineSwitches),
// as a person's does, so every fetch of its page goes through the page's
// proxy (web/WebPortForwarder). After the page's runs, a kept-alive GET of a
// program of this user's to a web process that writes each answer in two
// pieces (head, then body; Nagle off on its side, as web servers do) is
// timed through that proxy and straight to the web process, in turn, in
// the same run. Pin it to cores the builds leave free, e.g.
// `taskset -c 6,7 build/bench/bench/yorv-bench-listener`.
//
// Last, another user's programs against the proxy: the page's kept-alive
// fetches for a while, alone and under a flood of another user's
// connections to the proxy; and the cost of a new connection of this
// user's through the proxy while its web process has not accepted it yet
// (the proxy then asks whose listeners hold the port), with none and with
// many listeners of another user at the same port on other loopback
// addresses (127.x.y.z). Run as root, the bench is that other user too: it
// forks processes at the start and gives them a uid no account and no
// process has; they end with the bench. Run as anyone else, it measures the
// rows without the other user and says which rows it left out.
//
//   yorv-bench-listener --strangers [runs] [listeners] [seconds]
//                                           (default 3, 100000, 10)
//
// runs only this last part; the plain form runs it after the others.
#include "BenchSupport.hpp"
#include "../Tests/PlatformTests/support/LoopbackHttpServer.hpp"

#include "PeerCredentials.hpp"
#include "qt/QtMainQueue.hpp"
#include "qt/QtMainTimers.hpp"
#include "qt/web/EngineSwitches.hpp"
#include "qt/web/QtStatusWindow.hpp"
#include "qt/web/ShellWebPage.hpp"
#include "qt/window/MainWindow.hpp"
#include "queues/MainQueue.hpp"
#include "queues/MainTimer.hpp"
#include "web/ListenerCheck.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QVariant>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <span>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using bench::Clock;

// A listening socket on 127.0.0.1 at a port the kernel picks, and that port.
int listenOnLoopback(int backlog, int& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(listener, backlog);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length);
  port = ntohs(at.sin_port);
  return listener;
}

// A process holding `pairs` loopback connections (two sockets each) while
// told to: it reads one byte, 'o' to open them or 'c' to close them, and
// answers one byte once done. It ends when its command pipe closes.
struct Holder {
  pid_t pid = -1;
  int command = -1, answer = -1;
};

void holderMain(int command, int answer, int pairs) {
  std::vector<int> fds;
  // Reset, not closed in order: no connection lingers in TIME_WAIT into the
  // next measurement with none open.
  const auto closeAll = [&] {
    const linger reset{1, 0};
    for (const int fd : fds) {
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
    fds.clear();
  };
  char c;
  while (::read(command, &c, 1) == 1) {
    if (c == 'o' && fds.empty()) {
      int port = 0;
      const int listener = listenOnLoopback(4096, port);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      at.sin_port = htons(static_cast<std::uint16_t>(port));
      for (int i = 0; i < pairs; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) break;
        const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (server < 0) break;
        fds.push_back(client);
        fds.push_back(server);
      }
      ::close(listener);
    } else if (c == 'c') {
      closeAll();
    }
    const char done = static_cast<char>(fds.size() / 2 == static_cast<std::size_t>(pairs) || c == 'c' ? 'y' : 'n');
    if (::write(answer, &done, 1) != 1) break;
  }
  closeAll();
}

std::vector<Holder> startHolders(int sockets) {
  // 10,000 sockets a process keeps each one under the usual descriptor limit.
  std::vector<Holder> holders;
  for (int left = sockets / 2; left > 0;) {
    const int pairs = std::min(left, 5000);
    left -= pairs;
    int command[2], answer[2];
    if (::pipe2(command, O_CLOEXEC) != 0 || ::pipe2(answer, O_CLOEXEC) != 0) break;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(command[1]);
      ::close(answer[0]);
      // The ends of the holders made before: each must see its own pipe close.
      for (const auto& earlier : holders) {
        ::close(earlier.command);
        ::close(earlier.answer);
      }
      holderMain(command[0], answer[1], pairs);
      ::_exit(0);
    }
    ::close(command[0]);
    ::close(answer[1]);
    holders.push_back({pid, command[1], answer[0]});
  }
  return holders;
}

bool tellHolders(std::vector<Holder>& holders, char what) {
  bool all = true;
  for (auto& h : holders)
    if (::write(h.command, &what, 1) != 1) all = false;
  for (auto& h : holders) {
    char done = 'n';
    if (::read(h.answer, &done, 1) != 1 || done != 'y') all = false;
  }
  return all;
}

void endHolders(std::vector<Holder>& holders) {
  for (auto& h : holders) {
    ::close(h.command);
    int status = 0;
    ::waitpid(h.pid, &status, 0);
    ::close(h.answer);
  }
  holders.clear();
}

// Another user's processes (forked at the start, before any thread, and
// given a uid no account and no process has; needs root). Each obeys one
// command at a time and answers it: hold `count` listeners at `port` on
// loopback addresses from 127.1.0.0 on (from the `first`-th), let them go,
// or flood `port` with connections for `ms` milliseconds.
struct StrangerCommand {
  char what;  // 'l' listen, 'c' close, 'f' flood
  int port, count, first, ms;
};
struct StrangerAnswer {
  long long done;  // listeners held, or connections the flood made
};
struct Stranger {
  pid_t pid = -1;
  int command = -1, answer = -1;
};

// A uid with no account and no process: nobody's files or programs.
std::optional<uid_t> unusedUid() {
  for (uid_t uid = 61000; uid < 65000; ++uid) {
    if (::getpwuid(uid) || ::getgrgid(uid)) continue;
    bool running = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      struct stat st{};
      const std::string n = entry.path().filename();
      if (n.find_first_not_of("0123456789") == std::string::npos && ::stat(entry.path().c_str(), &st) == 0 &&
          st.st_uid == uid) {
        running = true;
        break;
      }
    }
    if (!running) return uid;
  }
  return std::nullopt;
}

// The cores this process may not run on: where the flood runs, so that it
// takes the proxy's thread and not the measured cores' time.
cpu_set_t otherCores() {
  cpu_set_t mine, others;
  CPU_ZERO(&mine);
  CPU_ZERO(&others);
  ::sched_getaffinity(0, sizeof mine, &mine);
  for (int cpu = 0; cpu < static_cast<int>(std::thread::hardware_concurrency()) && cpu < CPU_SETSIZE; ++cpu)
    if (!CPU_ISSET(cpu, &mine)) CPU_SET(cpu, &others);
  return others;
}

// Connections to 127.0.0.1:`port`, `inFlight` at a time, each closed with a
// reset once the far end has closed it (no TIME_WAIT is left), for `ms`
// milliseconds; how many the far end closed.
long long flood(int port, int ms, int inFlight) {
  if (const cpu_set_t others = otherCores(); CPU_COUNT(&others) > 0) ::sched_setaffinity(0, sizeof others, &others);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  const linger reset{1, 0};
  std::vector<pollfd> open;
  long long made = 0;
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    while (static_cast<int>(open.size()) < inFlight) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        break;
      }
      open.push_back({fd, POLLIN, 0});
    }
    if (::poll(open.data(), open.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < open.size();) {
      if (open[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ::close(open[i].fd);
        ++made;
        open[i] = open.back();
        open.pop_back();
        continue;
      }
      ++i;
    }
  }
  for (const auto& p : open) ::close(p.fd);
  return made;
}

void strangerMain(int command, int answer) {
  std::vector<int> listeners;
  const auto closeAll = [&] {
    for (const int fd : listeners) ::close(fd);
    listeners.clear();
  };
  StrangerCommand c{};
  while (::read(command, &c, sizeof c) == sizeof c) {
    StrangerAnswer a{0};
    if (c.what == 'l') {
      for (int i = 0; i < c.count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl((127u << 24) + (1u << 16) + static_cast<std::uint32_t>(c.first + i));
        at.sin_port = htons(static_cast<std::uint16_t>(c.port));
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 1) != 0) {
          ::close(fd);
          break;
        }
        listeners.push_back(fd);
      }
      a.done = static_cast<long long>(listeners.size());
    } else if (c.what == 'c') {
      closeAll();
    } else if (c.what == 'f') {
      a.done = flood(c.port, c.ms, c.count);
    }
    if (::write(answer, &a, sizeof a) != sizeof a) break;
  }
  closeAll();
}

// `holders` processes that may each hold as many listeners as the hard
// descriptor limit allows, and `flooders` more; none (and a sentence why)
// unless this runs as root.
// Forked after the processes `before`, whose pipes they let go.
std::vector<Stranger> startStrangers(int holders, int flooders, const std::vector<Holder>& before, std::string& why) {
  std::vector<Stranger> strangers;
  if (::geteuid() != 0) {
    why = "they need another user's programs, which the bench makes only when run as root";
    return strangers;
  }
  const auto uid = unusedUid();
  if (!uid) {
    why = "no unused uid was found for another user";
    return strangers;
  }
  const pid_t parent = ::getpid();
  for (int i = 0; i < holders + flooders; ++i) {
    int command[2], answer[2];
    if (::pipe2(command, O_CLOEXEC) != 0 || ::pipe2(answer, O_CLOEXEC) != 0) break;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(command[1]);
      ::close(answer[0]);
      // Every earlier process must see its own pipe close.
      for (const auto& earlier : strangers) {
        ::close(earlier.command);
        ::close(earlier.answer);
      }
      for (const auto& earlier : before) {
        ::close(earlier.command);
        ::close(earlier.answer);
      }
      // The descriptor limit up to its hard limit, which the caller chose
      // `perHolder` within; then the other user, for good.
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 || ::setresuid(*uid, *uid, *uid) != 0)
        ::_exit(120);
      // A change of user clears the parent-death signal: set it after.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      strangerMain(command[0], answer[1]);
      ::_exit(0);
    }
    ::close(command[0]);
    ::close(answer[1]);
    if (pid < 0) {
      ::close(command[1]);
      ::close(answer[0]);
      break;
    }
    strangers.push_back({pid, command[1], answer[0]});
  }
  if (static_cast<int>(strangers.size()) != holders + flooders) why = "not every process of the other user started";
  return strangers;
}

// Each of `who` gets its command; then, once they have done it, the sum of
// their answers, or nothing when one failed.
bool commandStrangers(std::span<Stranger> who, const std::function<StrangerCommand(int)>& command) {
  bool all = true;
  for (std::size_t i = 0; i < who.size(); ++i) {
    const StrangerCommand c = command(static_cast<int>(i));
    if (::write(who[i].command, &c, sizeof c) != sizeof c) all = false;
  }
  return all;
}
std::optional<long long> strangersDone(std::span<Stranger> who) {
  bool all = true;
  long long sum = 0;
  for (auto& s : who) {
    StrangerAnswer a{};
    if (::read(s.answer, &a, sizeof a) != sizeof a) all = false;
    sum += a.done;
  }
  if (!all) return std::nullopt;
  return sum;
}

void endStrangers(std::vector<Stranger>& strangers) {
  for (auto& s : strangers) ::close(s.command);  // each ends at its pipe's end
  for (auto& s : strangers) {
    ::waitpid(s.pid, nullptr, 0);
    ::close(s.answer);
  }
  strangers.clear();
}

bool waitFor(const std::function<bool()>& done, int seconds) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > seconds * 1000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

std::optional<QVariant> evaluate(QWebEnginePage& page, const QString& script, int seconds = 60) {
  auto result = std::make_shared<std::optional<QVariant>>();
  page.runJavaScript(script, [result](const QVariant& v) { *result = v; });
  if (!waitFor([&] { return result->has_value(); }, seconds)) return std::nullopt;
  return **result;
}

// The page's measurement: `n` fetches of its own port and `n` of a blob:
// address, in turn, each timed in microseconds.
struct Fetches {
  std::vector<double> port, blob;
};

// With `forMs` above 0: fetches of its own port only, one after another for
// that many milliseconds, however many that makes.
std::optional<Fetches> measure(QWebEnginePage& page, int n, int forMs = 0) {
  const QString start = forMs > 0 ? QStringLiteral(
                            "window.__bench = null;"
                            "(async function () {"
                            "  const port = [];"
                            "  const end = performance.now() + %1;"
                            "  for (let i = 0; performance.now() < end; ++i) {"
                            "    const t = performance.now();"
                            "    await (await fetch('/r?' + i, { credentials: 'include' })).text();"
                            "    port.push(Math.round((performance.now() - t) * 1000));"
                            "  }"
                            "  window.__bench = JSON.stringify({ port: port, blob: [] });"
                            "})().catch(function (e) { window.__bench = JSON.stringify({ error: String(e) }); });"
                            "true")
                            .arg(forMs)
                                  : QStringLiteral(
                            "window.__bench = null;"
                            "(async function () {"
                            "  const blob = URL.createObjectURL(new Blob(['ok']));"
                            "  const port = [], local = [];"
                            "  for (let i = 0; i < %1; ++i) {"
                            "    let t = performance.now();"
                            "    await (await fetch('/r?' + i, { credentials: 'include' })).text();"
                            "    port.push(Math.round((performance.now() - t) * 1000));"
                            "    t = performance.now();"
                            "    await (await fetch(blob)).text();"
                            "    local.push(Math.round((performance.now() - t) * 1000));"
                            "  }"
                            "  window.__bench = JSON.stringify({ port: port, blob: local });"
                            "})().catch(function (e) { window.__bench = JSON.stringify({ error: String(e) }); });"
                            "true")
                            .arg(n);
  if (!evaluate(page, start)) return std::nullopt;
  std::optional<QVariant> done;
  if (!waitFor([&] {
        done = evaluate(page, "window.__bench");
        return done && done->typeId() == QMetaType::QString;
      }, 600))
    return std::nullopt;
  const std::string text = done->toString().toStdString();
  Fetches out;
  const auto read = [&](const std::string& key, std::vector<double>& into) {
    auto at = text.find("\"" + key + "\":[");
    if (at == std::string::npos) return false;
    at += key.size() + 4;
    while (at < text.size() && text[at] != ']') {
      char* end = nullptr;
      into.push_back(std::strtod(text.c_str() + at, &end));
      at = static_cast<std::size_t>(end - text.c_str());
      if (at < text.size() && text[at] == ',') ++at;
    }
    return !into.empty();
  };
  if (!read("port", out.port) || (!read("blob", out.blob) && forMs <= 0)) {
    std::fprintf(stderr, "the page's fetches failed: %s\n", text.c_str());
    return std::nullopt;
  }
  return out;
}

// The kernel's answer about the port's listener, timed `n` times.
std::vector<double> timeProbe(int port, int n) {
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    const auto own = platform::loopbackListenerIsOwn(port);
    us.push_back(bench::microseconds(Clock::now() - t0));
    if (!own || !*own) {
      std::fprintf(stderr, "the kernel does not hold the port this user's\n");
      return {};
    }
  }
  return us;
}

// For reference: reading /proc/net/tcp and /proc/net/tcp6 whole, as a check
// of the port's listener that reads the tables must, timed `n` times.
std::vector<double> timeTables(int n) {
  std::vector<double> us;
  static char buffer[1 << 16];
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      const int fd = ::open(table, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
      ::close(fd);
    }
    us.push_back(bench::microseconds(Clock::now() - t0));
  }
  return us;
}

int countSockets() {
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE* f = std::fopen(table, "r");
    if (!f) continue;
    char line[512];
    while (std::fgets(line, sizeof line, f)) ++n;
    --n;  // its heading
    std::fclose(f);
  }
  return n;
}

// A web process of the usual kind: kept-alive connections, Nagle off, and
// each answer written in two pieces, its head and then its body.
class TwoPieceServer {
 public:
  TwoPieceServer() {
    listener_ = listenOnLoopback(64, port_);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mutex_);
        open_.push_back(c);
        served_.emplace_back([c] { serve(c); });
      }
    });
  }
  ~TwoPieceServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    // Connections the engine keeps alive end with the server.
    for (const int c : open_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : served_) t.join();
    for (const int c : open_) ::close(c);
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  static void serve(int c) {
    const int on = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const auto answer = [](bool page) {
      const std::string body = page ? "<!doctype html><title>bench</title><p>library"
                                    : "{\"ok\":true,\"items\":[1,2,3,4,5,6,7,8]}";
      return std::pair{"HTTP/1.1 200 OK\r\nContent-Type: " + std::string(page ? "text/html" : "application/json") +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
                       body};
    };
    std::string in;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      in.append(buffer, static_cast<std::size_t>(n));
      for (auto end = in.find("\r\n\r\n"); end != std::string::npos; end = in.find("\r\n\r\n")) {
        const auto [head, body] = answer(in.starts_with("GET /today"));
        in.erase(0, end + 4);
        (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        (void)::send(c, body.data(), body.size(), MSG_NOSIGNAL);
      }
    }
  }
  int listener_ = -1, port_ = 0;
  std::mutex mutex_;
  std::vector<int> open_;
  std::thread acceptor_;
  std::vector<std::thread> served_;
};

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool receiveExactly(int fd, char* out, std::size_t size) {
  for (std::size_t have = 0; have < size;) {
    const ssize_t n = ::recv(fd, out + have, size - have, 0);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return true;
}

// A kept-alive connection through the SOCKS5 proxy at `proxyPort` to
// 127.0.0.1:`port`, as the engine asks for it; -1 when it was refused.
int connectThroughProxy(int proxyPort, int port) {
  const int fd = connectLoopback(proxyPort);
  if (fd < 0) return -1;
  const std::string host = "127.0.0.1";
  std::string ask("\x05\x01\x00", 3);
  ask += std::string("\x05\x01\x00\x03", 4) + static_cast<char>(host.size()) + host + static_cast<char>(port >> 8) +
         static_cast<char>(port & 0xff);
  char reply[12];
  if (::send(fd, ask.data(), 3, MSG_NOSIGNAL) != 3 || !receiveExactly(fd, reply, 2) ||
      ::send(fd, ask.data() + 3, ask.size() - 3, MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size() - 3) ||
      !receiveExactly(fd, reply, 10) || reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One kept-alive GET on `fd`, its answer read whole; microseconds, or a
// negative number when the connection broke.
double timedGet(int fd, int i) {
  const std::string request = "GET /r?" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto t0 = Clock::now();
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
  std::string in;
  char buffer[4096];
  for (;;) {
    const auto headEnd = in.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      const auto at = in.find("Content-Length: ");
      if (at != std::string::npos && in.size() >= headEnd + 4 + std::stoul(in.substr(at + 16))) break;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return -1;
    in.append(buffer, static_cast<std::size_t>(n));
  }
  return bench::microseconds(Clock::now() - t0);
}

// The same page fetches with the engine as it comes, no switches and so no
// proxy: a page of a plain profile on the two-piece web process at `port`.
// Prints the fetch times of its own port, one line of numbers.
int directMain(int port, int n) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  ::unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  int qargc = 1;
  char name[] = "yorv-bench-listener-direct";
  char* qargv[] = {name, nullptr};
  QApplication app(qargc, qargv);
  QWebEngineProfile profile;
  QWebEnginePage page(&profile);
  bool loaded = false;
  QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool ok) { loaded = ok; });
  page.load(QUrl(QString::fromStdString("http://127.0.0.1:" + std::to_string(port) + "/today")));
  if (!waitFor([&] { return loaded; }, 60)) return 2;
  const auto fetches = measure(page, n);
  if (!fetches) return 3;
  for (const double us : fetches->port) std::printf("%.0f ", us);
  std::printf("\n");
  return 0;
}

// The fetch times the direct page reported, run as a process of its own (the
// engine's switches are the whole process's).
std::optional<std::vector<double>> measureDirect(int port, int n) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    const std::string portText = std::to_string(port), count = std::to_string(n);
    ::execl("/proc/self/exe", "yorv-bench-listener", "--direct", portText.c_str(), count.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::vector<double> us;
  for (const char* at = text.c_str(); *at;) {
    char* end = nullptr;
    const double v = std::strtod(at, &end);
    if (end == at) break;
    us.push_back(v);
    at = end;
  }
  if (us.empty()) return std::nullopt;
  return us;
}

// A web process of this user's that takes a connection only when told, so
// that one the proxy makes to it waits unaccepted (the kernel lists its
// server socket without a file) while the proxy judges it.
class HeldServer {
 public:
  HeldServer() {
    listener_ = listenOnLoopback(64, port_);
  }
  ~HeldServer() { ::close(listener_); }
  int port() const { return port_; }
  int take() const { return ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int listener_ = -1, port_ = 0;
};

void closeWithReset(int fd) {
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

// One new connection of this user's through the proxy at `proxyPort` to
// `server`, which takes it only once the proxy has answered: microseconds
// to the proxy's answer, and to the first answer of the web process on it;
// nothing when it failed.
std::optional<std::pair<double, double>> newConnection(int proxyPort, const HeldServer& server) {
  const auto t0 = Clock::now();
  const int fd = connectThroughProxy(proxyPort, server.port());
  if (fd < 0) return std::nullopt;
  const double answered = bench::microseconds(Clock::now() - t0);
  const std::string request = "GET /r HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                    reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const int served = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())
                         ? server.take()
                         : -1;
  bool ok = served >= 0;
  std::string in;
  char buffer[512];
  while (ok && in.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(served, buffer, sizeof buffer, 0);
    ok = n > 0;
    if (ok) in.append(buffer, static_cast<std::size_t>(n));
  }
  ok = ok && ::send(served, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size()) &&
       receiveExactly(fd, buffer, reply.size());
  const double first = bench::microseconds(Clock::now() - t0);
  closeWithReset(fd);
  if (served >= 0) closeWithReset(served);
  if (!ok) return std::nullopt;
  return std::pair{answered, first};
}

struct StrangerRows {
  int runs = 3, listeners = 100000, seconds = 10;
  int holders = 0, perHolder = 0;  // processes that hold listeners, and how many each
  std::vector<Stranger> strangers;     // the holders first, then the flooders
  std::string leftOut;                 // why the other user's rows are left out, or empty
};

// The page's kept-alive fetches alone and under another user's flood of
// the proxy, and a new connection's cost with none and with many listeners
// of another user at its web process's port.
bool strangerRows(shell::qt::QtStatusWindow& window, bool& loaded, StrangerRows& rows) {
  sockaddr_in at{};
  socklen_t length = sizeof at;
  ::getsockname(shell::qt::EngineSwitches::forwardingSocket(), reinterpret_cast<sockaddr*>(&at), &length);
  const int proxyPort = ntohs(at.sin_port);
  auto& nav = window.controller().navigation();
  const std::span<Stranger> holders(rows.strangers.data(), std::min<std::size_t>(rows.holders, rows.strangers.size()));
  const std::span<Stranger> flooders(rows.strangers.data() + holders.size(), rows.strangers.size() - holders.size());
  const bool others = rows.leftOut.empty() && !flooders.empty();
  if (!others)
    std::printf("\nleft out: the rows under another user's flood and with another user's listeners (%s)\n",
                rows.leftOut.c_str());
  const auto decided = [&](int port) {
    bool held = false, done = false;
    window.listeners().decide(port, [&](bool own) {
      held = own;
      done = true;
    });
    return waitFor([&] { return done; }, 30) && held;
  };

  TwoPieceServer twoPiece;
  loaded = false;
  if (!decided(twoPiece.port())) {
    std::fprintf(stderr, "the two-piece web process was not judged this user's\n");
    return false;
  }
  nav.pinnedWebPort = twoPiece.port();
  nav.loadedURL = "http://127.0.0.1:" + std::to_string(twoPiece.port()) + "/today";
  window.webPort().open(*nav.loadedURL, "tok-bench", {}, {});
  if (!waitFor([&] { return loaded; }, 60)) {
    std::fprintf(stderr, "the page of the two-piece web process did not load\n");
    return false;
  }
  std::printf("\nthe page's kept-alive fetches for %d s, alone and under another user's flood of the proxy; "
              "load average before: %s\n",
              rows.seconds, bench::loadAverage().c_str());
  std::printf("| run | flood | fetches | p50 | p90 | p99 | the flood's connections |\n"
              "|-----|-------|---------|-----|-----|-----|-------------------------|\n");
  std::vector<std::pair<double, double>> floodRatios;  // fetches, p50
  for (int run = 1; run <= rows.runs; ++run) {
    Fetches alone;
    for (const bool flooded : {false, true}) {
      if (flooded && !others) continue;
      if (flooded && !commandStrangers(flooders, [&](int) {
            return StrangerCommand{'f', proxyPort, 32, 0, rows.seconds * 1000};
          })) {
        std::fprintf(stderr, "the other user's flood could not be started\n");
        return false;
      }
      const auto fetches = measure(window.page(), 0, rows.seconds * 1000);
      const auto connections = flooded ? strangersDone(flooders) : std::optional<long long>(0);
      if (!fetches || !connections) {
        std::fprintf(stderr, "a measurement of the page under the flood failed\n");
        return false;
      }
      const auto p = bench::stats(fetches->port);
      std::printf("| %d | %s | %zu | %.0f | %.0f | %.0f | %lld |\n", run, flooded ? "yes" : "no",
                  fetches->port.size(), p.p50, p.p90, p.p99, *connections);
      if (!flooded) alone = *fetches;
      else
        floodRatios.emplace_back(static_cast<double>(fetches->port.size()) / static_cast<double>(alone.port.size()),
                                 p.p50 / bench::stats(alone.port).p50);
      std::fflush(stdout);
    }
  }
  if (others) {
    std::printf("under the flood / alone, per run: fetches");
    for (const auto& r : floodRatios) std::printf(" %.2f", r.first);
    std::printf("; p50");
    for (const auto& r : floodRatios) std::printf(" %.2f", r.second);
    std::printf("\n");
  }
  std::printf("load average after: %s\n", bench::loadAverage().c_str());

  HeldServer held;
  if (!decided(held.port())) {
    std::fprintf(stderr, "the held web process was not judged this user's\n");
    return false;
  }
  nav.pinnedWebPort = held.port();
  constexpr int connections = 200;
  std::printf("\na new connection through the proxy, judged by the listeners at its port (%d per measurement), "
              "with none and with %d of another user's listeners there on other loopback addresses; "
              "microseconds; load average before: %s\n",
              connections, rows.listeners, bench::loadAverage().c_str());
  std::printf("| run | other user's listeners | proxy's answer p50 | p90 | first answer p50 | p90 |\n"
              "|-----|------------------------|--------------------|-----|------------------|-----|\n");
  std::vector<double> listenerRatios;
  for (int run = 1; run <= rows.runs; ++run) {
    double alone = 0;
    for (const bool crowded : {false, true}) {
      if (crowded && !others) continue;
      long long listening = 0;
      if (crowded) {
        const int per = rows.perHolder;
        const auto opened = commandStrangers(holders, [&](int i) {
                              return StrangerCommand{'l', held.port(), std::min(per, rows.listeners - i * per),
                                                     i * per, 0};
                            })
                                ? strangersDone(holders)
                                : std::nullopt;
        if (!opened || *opened != rows.listeners) {
          std::fprintf(stderr, "the other user's listeners could not all be opened (%lld)\n", opened.value_or(-1));
          return false;
        }
        listening = *opened;
      }
      std::vector<double> answered, first;
      for (int i = 0; i < connections; ++i) {
        const auto cost = newConnection(proxyPort, held);
        if (!cost) {
          std::fprintf(stderr, "a new connection through the proxy failed\n");
          return false;
        }
        answered.push_back(cost->first);
        first.push_back(cost->second);
      }
      if (crowded && !(commandStrangers(holders, [](int) { return StrangerCommand{'c', 0, 0, 0, 0}; }) &&
                       strangersDone(holders))) {
        std::fprintf(stderr, "the other user's listeners could not be closed\n");
        return false;
      }
      const auto a = bench::stats(answered), f = bench::stats(first);
      std::printf("| %d | %lld | %.0f | %.0f | %.0f | %.0f |\n", run, listening, a.p50, a.p90, f.p50, f.p90);
      if (!crowded) alone = f.p50;
      else listenerRatios.push_back(f.p50 / alone);
      std::fflush(stdout);
    }
  }
  if (others) {
    std::printf("first answer p50 with the other user's listeners / with none, per run:");
    for (const double r : listenerRatios) std::printf(" %.2f", r);
    std::printf("\n");
  }
  std::printf("load average after: %s\n", bench::loadAverage().c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--direct") return directMain(std::atoi(argv[2]), std::atoi(argv[3]));
  const bool onlyStrangers = argc > 1 && std::string(argv[1]) == "--strangers";
  int requests = 300, runs = 3, sockets = 50000;
  StrangerRows rows;
  if (onlyStrangers) {
    if (argc > 2) rows.runs = std::atoi(argv[2]);
    if (argc > 3) rows.listeners = std::atoi(argv[3]);
    if (argc > 4) rows.seconds = std::atoi(argv[4]);
    sockets = 0;
  } else {
    if (argc > 1) requests = std::atoi(argv[1]);
    if (argc > 2) runs = std::atoi(argv[2]);
    if (argc > 3) sockets = std::atoi(argv[3]);
    rows.runs = runs;
  }
  // As many processes as the descriptor limit asks for (a container may
  // keep even root from raising the hard limit).
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  rows.perHolder = static_cast<int>(std::min<rlim_t>(25000, limit.rlim_max - 64));
  rows.holders = (rows.listeners + rows.perHolder - 1) / rows.perHolder;
  // Forked before any thread starts; every one ends before the bench does.
  auto holders = startHolders(sockets);
  rows.strangers = startStrangers(rows.holders, 2, holders, rows.leftOut);
  struct Ending {
    std::vector<Holder>& holders;
    std::vector<Stranger>& strangers;
    ~Ending() {
      endHolders(holders);
      endStrangers(strangers);
    }
  } ending{holders, rows.strangers};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  int qargc = 1;
  char name[] = "yorv-bench-listener";
  char* qargv[] = {name, nullptr};
  // The engine's switches as a person's window has them: the page's
  // connections go through its proxy.
  char** arguments = qargv;
  shell::qt::EngineSwitches::apply(qargc, arguments);
  QApplication app(qargc, arguments);
  shell::MainQueue::install(std::make_shared<shell::qt::QtMainQueue>(&app));
  shell::MainTimer::install(std::make_shared<shell::qt::QtMainTimers>(&app));

  int status = 1;
  {
    testsupport::LoopbackHttpServer server;
    server.route("/today", 200, "<!doctype html><title>bench</title><p>library", "text/html");
    server.route("/r", 200, "ok");
    QTemporaryDir home, storage;
    shell::StatusWindowController::Ports ports;
    ports.send = [](const yorv::YorvRequest&, double) -> shell::StatusWindowController::Reply {
      return std::unexpected(std::string("no helper in this benchmark"));
    };
    ports.appHome = home.path().toStdString();
    ports.bundleId = "net.ombrel.vesk.yorv.bench";
    shell::qt::QtStatusWindow window(std::move(ports), {}, storage.path());
    auto& nav = window.controller().navigation();
    nav.pinnedWebPort = server.port();
    nav.loadedURL = server.baseURL() + "/today";
    nav.lastToken = "tok-bench";
    bool decided = false, loaded = false;
    window.listeners().decide(server.port(), [&](bool) { decided = true; });
    QObject::connect(&window.page(), &QWebEnginePage::loadFinished, [&](bool ok) { loaded = ok; });
    if (!waitFor([&] { return decided; }, 30)) return 2;
    bool ok = true;
    if (!onlyStrangers) {
      window.webPort().open(server.baseURL() + "/today", "tok-bench", {}, {});
      if (!waitFor([&] { return loaded; }, 60)) {
        std::fprintf(stderr, "the page did not load\n");
        return 2;
      }
      std::printf("load average before: %s\n", bench::loadAverage().c_str());
      std::printf("%d fetches of each kind per measurement, %d runs; microseconds\n\n", requests, runs);
      std::printf("| run | sockets | own port p50 | p90 | blob: p50 | p90 | port/blob p50 | kernel check p50 |"
                  " /proc tables read p50 |\n");
      std::printf("|-----|---------|--------------|-----|-----------|-----|---------------|------------------|"
                  "-----------------------|\n");
      std::vector<double> ratios, relative;
      for (int run = 1; run <= runs && ok; ++run) {
        double portAtNone = 0, relativeAtNone = 0;
        for (const bool loaded_ : {false, true}) {
          if (!tellHolders(holders, loaded_ ? 'o' : 'c')) {
            std::fprintf(stderr, "the other sockets could not all be opened\n");
            ok = false;
            break;
          }
          const int open = countSockets();
          const auto fetches = measure(window.page(), requests);
          const auto probe = timeProbe(server.port(), 200);
          if (!fetches || probe.empty()) {
            ok = false;
            break;
          }
          const auto p = bench::stats(fetches->port), b = bench::stats(fetches->blob), k = bench::stats(probe),
                     t = bench::stats(timeTables(20));
          std::printf("| %d | %d | %.0f | %.0f | %.0f | %.0f | %.2f | %.1f | %.0f |\n", run, open, p.p50, p.p90, b.p50,
                      b.p90, p.p50 / b.p50, k.p50, t.p50);
          if (!loaded_) {
            portAtNone = p.p50;
            relativeAtNone = p.p50 / b.p50;
          } else {
            ratios.push_back(p.p50 / portAtNone);
            relative.push_back((p.p50 / b.p50) / relativeAtNone);
          }
        }
        std::fflush(stdout);
      }
      std::printf("\nown-port request at %d sockets / at none (p50), per run:", sockets);
      for (const double r : ratios) std::printf(" %.2f", r);
      std::printf("\nthe same, each against the blob: fetches of its own measurement:");
      for (const double r : relative) std::printf(" %.2f", r);
      std::printf("\nrequests the page's guard blocked: %llu\n",
                  static_cast<unsigned long long>(window.page().blockedRequestCount()));
      std::printf("load average after: %s\n", bench::loadAverage().c_str());

      // Kept-alive GETs of an answer in two pieces: through the page's proxy
      // against straight to the web process, in turn, in the same run.
      if (ok) {
        TwoPieceServer twoPiece;
        bool held = false, decidedAgain = false;
        window.listeners().decide(twoPiece.port(), [&](bool own) {
          held = own;
          decidedAgain = true;
        });
        sockaddr_in at{};
        socklen_t length = sizeof at;
        ::getsockname(shell::qt::EngineSwitches::forwardingSocket(), reinterpret_cast<sockaddr*>(&at), &length);
        const int proxyPort = ntohs(at.sin_port);
        const int direct = waitFor([&] { return decidedAgain; }, 30) && held ? connectLoopback(twoPiece.port()) : -1;
        const int proxied = direct >= 0 ? connectThroughProxy(proxyPort, twoPiece.port()) : -1;
        if (direct < 0 || proxied < 0) {
          std::fprintf(stderr, "the two-piece web process could not be reached %s\n",
                       direct < 0 ? "at all" : "through the proxy");
          ok = false;
        } else {
          const int gets = requests * 10;
          std::printf("\nkept-alive GET, answer in two writes, %d of each in turn; load average before: %s\n", gets,
                      bench::loadAverage().c_str());
          std::vector<double> straight, through;
          for (int i = 0; i < gets && ok; ++i) {
            const double d = timedGet(direct, i), p = timedGet(proxied, i);
            if (d < 0 || p < 0) ok = false;
            straight.push_back(d);
            through.push_back(p);
          }
          if (ok) {
            const auto d = bench::stats(straight), p = bench::stats(through);
            std::printf("| path | p50 | p90 | p99 | max |\n|------|-----|-----|-----|-----|\n");
            std::printf("| direct | %.0f | %.0f | %.0f | %.0f |\n", d.p50, d.p90, d.p99, d.max);
            std::printf("| through the proxy | %.0f | %.0f | %.0f | %.0f |\n", p.p50, p.p90, p.p99, p.max);
            std::printf("through / direct: p50 %.2f, p99 %.2f; load average after: %s\n", p.p50 / d.p50,
                        p.p99 / d.p99, bench::loadAverage().c_str());
          }
        }
        if (direct >= 0) ::close(direct);
        if (proxied >= 0) ::close(proxied);

        // The page's own kept-alive fetches of the two-piece web process:
        // through the proxy in the window, straight from a plain page of the
        // engine in a process of its own, run after run.
        loaded = false;
        nav.pinnedWebPort = twoPiece.port();
        nav.loadedURL = "http://127.0.0.1:" + std::to_string(twoPiece.port()) + "/today";
        window.webPort().open(*nav.loadedURL, "tok-bench", {}, {});
        if (ok && !waitFor([&] { return loaded; }, 60)) {
          std::fprintf(stderr, "the page of the two-piece web process did not load\n");
          ok = false;
        }
        std::vector<double> p50s, p99s;
        if (ok) {
          std::printf("\npage fetch (kept alive), answer in two writes, %d per measurement; load average before: %s\n",
                      requests, bench::loadAverage().c_str());
          std::printf("| run | proxy p50 | p90 | p99 | direct p50 | p90 | p99 | p50 ratio | p99 ratio |\n"
                      "|-----|-----------|-----|-----|------------|-----|-----|-----------|-----------|\n");
        }
        for (int run = 1; run <= runs && ok; ++run) {
          const auto through = measure(window.page(), requests);
          const auto straight = measureDirect(twoPiece.port(), requests);
          if (!through || !straight) {
            std::fprintf(stderr, "a page measurement failed\n");
            ok = false;
            break;
          }
          const auto p = bench::stats(through->port), d = bench::stats(*straight);
          p50s.push_back(p.p50 / d.p50);
          p99s.push_back(p.p99 / d.p99);
          std::printf("| %d | %.0f | %.0f | %.0f | %.0f | %.0f | %.0f | %.2f | %.2f |\n", run, p.p50, p.p90, p.p99,
                      d.p50, d.p90, d.p99, p50s.back(), p99s.back());
          std::fflush(stdout);
        }
        if (ok) std::printf("load average after: %s\n", bench::loadAverage().c_str());
      }
    }
    if (ok) ok = strangerRows(window, loaded, rows);
    status = ok ? 0 : 1;
  }
  endHolders(holders);
  shell::MainTimer::install(nullptr);
  shell::MainQueue::install(nullptr);
  return status;
}
