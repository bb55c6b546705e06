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
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using bench::Clock;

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
      const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof at;
      ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at);
      ::listen(listener, 4096);
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length);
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

std::optional<Fetches> measure(QWebEnginePage& page, int n) {
  const QString start = QStringLiteral(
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
  if (!read("port", out.port) || !read("blob", out.blob)) {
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
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(listener_, 64);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length);
    port_ = ntohs(at.sin_port);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--direct") return directMain(std::atoi(argv[2]), std::atoi(argv[3]));
  const int requests = argc > 1 ? std::atoi(argv[1]) : 300;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const int sockets = argc > 3 ? std::atoi(argv[3]) : 50000;
  // Forked before any thread starts.
  auto holders = startHolders(sockets);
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
    if (!waitFor([&] { return decided; }, 30)) {
      endHolders(holders);
      return 2;
    }
    window.webPort().open(server.baseURL() + "/today", "tok-bench", {}, {});
    if (!waitFor([&] { return loaded; }, 60)) {
      std::fprintf(stderr, "the page did not load\n");
      endHolders(holders);
      return 2;
    }
    std::printf("load average before: %s\n", bench::loadAverage().c_str());
    std::printf("%d fetches of each kind per measurement, %d runs; microseconds\n\n", requests, runs);
    std::printf("| run | sockets | own port p50 | p90 | blob: p50 | p90 | port/blob p50 | kernel check p50 |"
                " /proc tables read p50 |\n");
    std::printf("|-----|---------|--------------|-----|-----------|-----|---------------|------------------|"
                "-----------------------|\n");
    bool ok = true;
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
    status = ok ? 0 : 1;
  }
  endHolders(holders);
  shell::MainTimer::install(nullptr);
  shell::MainQueue::install(nullptr);
  return status;
}
