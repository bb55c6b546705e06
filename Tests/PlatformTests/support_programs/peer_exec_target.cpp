// Started by exec from a connected test client: it inherits that client's
// connection (descriptor number in argv[1]), sends one message on it and
// reports whether the server still answers. Without arguments it exits at once.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

static bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int main(int argc, char** argv) {
  if (argc < 2) return 0;
  int fd = std::atoi(argv[1]);
  const std::string body = "after-exec";
  char header[4] = {0, 0, 0, static_cast<char>(body.size())};
  if (!writeAll(fd, header, 4) || !writeAll(fd, body.data(), body.size())) {
    std::puts("closed");
    return 0;
  }
  char buf[4];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, MSG_WAITALL);
  } while (n < 0 && errno == EINTR);
  if (n == 4) {
    std::puts("answered");
    return 1;
  }
  std::puts("closed");
  return 0;
}
