/*
 * Records whether a path has been opened, through one non-blocking inotify descriptor that the
 * object owns. The watch is set at creation, and each later question drains the queued events into
 * a flag that, once set, ends further reading.
 */
#include "OpenWatch.hpp"

#include "Files.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

std::expected<OpenWatch, std::string> OpenWatch::on(const std::string& path) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(errnoText(errno));
  if (::inotify_add_watch(fd, path.c_str(), IN_OPEN | IN_DONT_FOLLOW) < 0) {
    const std::string reason = errnoText(errno);
    ::close(fd);
    return std::unexpected(reason);
  }
  return OpenWatch(fd);
}

// The source is left with -1, so only one object closes the descriptor.
OpenWatch::OpenWatch(OpenWatch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), opened_(other.opened_) {}

OpenWatch& OpenWatch::operator=(OpenWatch&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    opened_ = other.opened_;
  }
  return *this;
}

OpenWatch::~OpenWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool OpenWatch::opened() {
  if (opened_ || fd_ < 0) return opened_;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    // An empty queue makes the non-blocking read fail with EAGAIN, which ends the loop.
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & IN_OPEN) opened_ = true;
      // Records vary in size: len counts the name bytes that follow the header.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return opened_;
}

}  // namespace platform
