// The helper socket's frame reader, over a real socket: the input is what a
// peer writes after the greeting. Every reply must be a whole frame, one per
// whole request frame at most, and the server must close the connection once
// the peer stops writing.
#include "IpcTransport.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

struct Echo final : platform::IpcSession {
  std::string handle(std::string request) override { return std::to_string(request.size()); }
};

// The listener's folder, made once; the run's end (libFuzzer leaves through
// exit()) removes it and the socket in it.
char socketFolder[4096];

std::string socketPath() {
  static std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/yorv-fuzz-frame-XXXXXX";
    if (dir.size() >= sizeof socketFolder || !::mkdtemp(dir.data())) std::abort();
    std::memcpy(socketFolder, dir.c_str(), dir.size() + 1);
    std::atexit([] {
      ::unlink((std::string(socketFolder) + "/s").c_str());
      ::rmdir(socketFolder);
    });
    return dir + "/s";
  }();
  return path;
}

platform::IpcListener& listener() {
  static platform::IpcListener* l = [] {
    auto made = platform::IpcListener::bindPath(socketPath(), false);
    if (!made) std::abort();
    (*made)->start([](const platform::AuditToken&) { return std::make_unique<Echo>(); });
    return made->release();
  }();
  return *l;
}

// Waits up to ten seconds for `fd` to be readable. A signal (libFuzzer's
// SIGALRM for its timeouts) interrupts poll(); the wait goes on with the time
// left, so only a server that never answers nor closes ends the run.
void awaitReadable(int fd) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    struct pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r == 1) return;
    if (r < 0 && errno == EINTR && left.count() > 0) continue;
    std::abort();  // the server never answered nor closed
  }
}

bool readExactly(int fd, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    awaitReadable(fd);
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  listener();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socketPath().c_str(), sizeof a.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  char greeting[4];
  if (!readExactly(fd, greeting, 4) || std::memcmp(greeting, "\0\0\0\0", 4) != 0) std::abort();

  // Whole frames in the input, for the count of replies.
  std::size_t frames = 0;
  for (std::size_t at = 0; at + 4 <= size;) {
    const std::uint32_t n = (std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) |
                            (std::uint32_t{data[at + 2]} << 8) | data[at + 3];
    if (n > platform::kIpcMaxFrame || at + 4 + n > size) break;
    ++frames;
    at += 4 + n;
  }
  if (size > 0 && ::send(fd, data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) std::abort();
  ::shutdown(fd, SHUT_WR);

  std::size_t replies = 0;
  for (;;) {
    char header[4];
    if (!readExactly(fd, header, 4)) break;
    const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(header[0])} << 24) |
                            (std::uint32_t{static_cast<unsigned char>(header[1])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(header[2])} << 8) |
                            static_cast<unsigned char>(header[3]);
    if (n > 32) std::abort();
    char body[32];
    if (!readExactly(fd, body, n)) std::abort();  // half a reply
    ++replies;
  }
  if (replies > frames) std::abort();
  ::close(fd);
  return 0;
}
