// A small real HTTP/1.1 server on 127.0.0.1 for tests: it records every request
// (method, target, headers, body) and answers as the test says: a status code,
// nothing at all (the connection stays open until the server stops), a closed
// connection, or bytes that are not HTTP. Header-only so that every test module
// can use it.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct RecordedRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A port of 127.0.0.1 in the range a person may choose for the browser
// (1024-49151) that nothing holds right now; -1 when none was found.
inline int freeLoopbackPort() {
  for (int port = 20000 + ::getpid() % 20000; port < 49151; port += 7) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return port;
  }
  return -1;
}

class LoopbackHttpServer {
 public:
  enum class Mode { answer, hang, close, garbage };

  LoopbackHttpServer() : LoopbackHttpServer(AF_INET, 0) {}
  // On the IPv6 loopback address ::1 (AF_INET6) or 127.0.0.1 (AF_INET), at
  // `port` (0: any free port). `reuseAddress`: bound with SO_REUSEADDR, as
  // most servers are, so that once it has gone anyone may bind its port at
  // once.
  LoopbackHttpServer(int family, int port, bool reuseAddress = false) {
    listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket");
    if (reuseAddress) {
      int on = 1;
      ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
      int only = 1;
      ::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      addr->sin6_family = AF_INET6;
      addr->sin6_addr = in6addr_loopback;
      addr->sin6_port = htons(static_cast<std::uint16_t>(port));
      len = sizeof *addr;
    } else {
      auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
      addr->sin_family = AF_INET;
      addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr->sin_port = htons(static_cast<std::uint16_t>(port));
      len = sizeof *addr;
    }
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&storage), len) != 0 || ::listen(listener_, 16) != 0)
      throw std::runtime_error("bind/listen");
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&storage), &len);
    port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { run(); });
  }

  ~LoopbackHttpServer() {
    stopping_ = true;
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void answer(int status, std::string body = "{}") {
    std::lock_guard lock(mutex_);
    mode_ = Mode::answer;
    status_ = status;
    body_ = std::move(body);
  }
  // A request whose target is `target` gets this answer instead of the
  // general one, of the given content type.
  void route(const std::string& target, int status, std::string body,
             std::string contentType = "application/json") {
    std::lock_guard lock(mutex_);
    routes_[target] = {status, std::move(body), std::move(contentType), {}};
  }
  // A request whose target is `target` is sent on to `location` with `status`.
  void redirect(const std::string& target, const std::string& location, int status = 302) {
    std::lock_guard lock(mutex_);
    routes_[target] = {status, "", "text/plain", "Location: " + location + "\r\n"};
  }
  void setMode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Connections accepted, including those that never sent a whole request.
  int connections() const { return connections_; }

 private:
  void run() {
    std::vector<int> held;  // connections kept open by Mode::hang
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (stopping_) break;
      if (!(fds[0].revents & POLLIN)) continue;
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      Mode mode;
      {
        std::lock_guard lock(mutex_);
        mode = mode_;
      }
      if (mode == Mode::close) {
        ::close(c);
        continue;
      }
      RecordedRequest req;
      bool whole = readRequest(c, req);
      if (whole) {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }
      if (mode == Mode::hang) {
        held.push_back(c);
        continue;
      }
      std::string out;
      if (mode == Mode::garbage) {
        out = "this is not an HTTP answer\r\n";
      } else {
        int status;
        std::string body;
        std::string type = "application/json";
        std::string extra;
        {
          std::lock_guard lock(mutex_);
          status = status_;
          body = body_;
          if (auto it = routes_.find(req.target); whole && it != routes_.end()) {
            status = it->second.status;
            body = it->second.body;
            type = it->second.contentType;
            extra = it->second.headers;
          }
        }
        out = "HTTP/1.1 " + std::to_string(status) + " Test\r\nContent-Type: " + type + "\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n" + body;
      }
      sendAll(c, out);
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
    for (int c : held) ::close(c);
  }

  // Reads the head and a Content-Length body, waiting at most a few seconds.
  bool readRequest(int c, RecordedRequest& req) {
    std::string data;
    std::size_t headEnd = std::string::npos;
    std::size_t need = 0;
    char buf[4096];
    for (;;) {
      if (headEnd != std::string::npos && data.size() >= headEnd + 4 + need) break;
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
      if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
        parseHead(data.substr(0, headEnd), req);
        auto it = req.headers.find("content-length");
        need = it == req.headers.end() ? 0 : std::stoul(it->second);
      }
    }
    req.body = data.substr(headEnd + 4, need);
    return true;
  }

  static void parseHead(const std::string& head, RecordedRequest& req) {
    std::size_t pos = 0;
    bool first = true;
    while (pos <= head.size()) {
      auto eol = head.find("\r\n", pos);
      if (eol == std::string::npos) eol = head.size();
      std::string line = head.substr(pos, eol - pos);
      pos = eol + 2;
      if (first) {
        first = false;
        auto s1 = line.find(' ');
        auto s2 = line.find(' ', s1 + 1);
        req.method = line.substr(0, s1);
        req.target = line.substr(s1 + 1, s2 - s1 - 1);
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.headers[name] = value;
    }
  }

  static void sendAll(int c, const std::string& out) {
    std::size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  mutable std::mutex mutex_;
  Mode mode_ = Mode::answer;
  int status_ = 200;
  std::string body_ = "{}";
  std::vector<RecordedRequest> requests_;
  struct Route {
    int status = 200;
    std::string body, contentType;
    std::string headers;  // whole header lines, each ending in CRLF
  };
  std::map<std::string, Route> routes_;
};

}  // namespace testsupport
