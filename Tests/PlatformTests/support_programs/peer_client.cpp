// A test peer of the helper socket.
//
//   call <socket> <server requirement> <timeout seconds> <request>…
//       connects with the library client (which pins the server), sends each
//       request in turn and prints each reply on a line of its own.
//   raw <socket> <request>…
//       plain socket code, no pinning: waits for the greeting, writes every
//       request at once, then prints the replies in the order they arrive.
//   exec-after <socket> <program>
//       like raw with the one request "before-exec", then execs <program>,
//       handing it the connection.
//
// Exit codes: 0 done; 10 unreachable; 11 untrusted server; 12 refused (closed
// before the greeting); 13 timed out; 14 closed after the greeting; 15 too
// large; 2 usage.
#include "IpcTransport.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

int exitCodeOf(platform::IpcFailure::Kind k) {
  using K = platform::IpcFailure::Kind;
  switch (k) {
    case K::unreachable: return 10;
    case K::untrusted: return 11;
    case K::refused: return 12;
    case K::timedOut: return 13;
    case K::closed: return 14;
    case K::tooLarge: return 15;
  }
  return 1;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool sendFrame(int fd, const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  char h[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  return writeAll(fd, h, 4) && writeAll(fd, body.data(), body.size());
}

bool readFrame(int fd, std::string& out) {
  unsigned char h[4];
  if (!readAll(fd, reinterpret_cast<char*>(h), 4)) return false;
  uint32_t n = (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
  out.assign(n, '\0');
  return n == 0 || readAll(fd, out.data(), n);
}

int rawConnect(const char* path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  const char* path = argv[2];

  if (mode == "call") {
    if (argc < 5) return 2;
    double timeout = std::atof(argv[4]);
    auto client = platform::IpcClient::connect(path, argv[3], timeout);
    if (!client) {
      std::fprintf(stderr, "%s\n", client.error().message.c_str());
      return exitCodeOf(client.error().kind);
    }
    for (int i = 5; i < argc; ++i) {
      auto reply = (*client)->call(argv[i], timeout);
      if (!reply) {
        std::fprintf(stderr, "%s\n", reply.error().message.c_str());
        return exitCodeOf(reply.error().kind);
      }
      std::printf("%s\n", reply->c_str());
      std::fflush(stdout);
    }
    return 0;
  }

  int fd = rawConnect(path);
  if (fd < 0) return 10;
  std::string frame;
  if (!readFrame(fd, frame)) {
    std::puts("closed");
    return 12;
  }

  if (mode == "raw") {
    std::string all;
    for (int i = 3; i < argc; ++i) {
      std::string body = argv[i];
      uint32_t n = static_cast<uint32_t>(body.size());
      all += std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                         static_cast<char>(n)};
      all += body;
    }
    if (!writeAll(fd, all.data(), all.size())) return 14;
    for (int i = 3; i < argc; ++i) {
      if (!readFrame(fd, frame)) return 14;
      std::printf("%s\n", frame.c_str());
    }
    return 0;
  }

  if (mode == "exec-after") {
    if (argc < 4) return 2;
    if (!sendFrame(fd, "before-exec") || !readFrame(fd, frame)) return 14;
    std::printf("%s\n", frame.c_str());
    std::fflush(stdout);
    int flags = ::fcntl(fd, F_GETFD);
    ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    std::string fdText = std::to_string(fd);
    char* args[] = {argv[3], fdText.data(), nullptr};
    ::execv(argv[3], args);
    return 1;
  }
  return 2;
}
