// Whether any process has opened a file since the watch began (inotify's
// open event). A process refused the file (a confined program, a folder it
// may not enter) never opens it and is never seen.
#pragma once
#include <expected>
#include <string>

namespace platform {

class OpenWatch {
 public:
  static std::expected<OpenWatch, std::string> on(const std::string& path);
  OpenWatch(OpenWatch&& other) noexcept;
  OpenWatch& operator=(OpenWatch&& other) noexcept;
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  ~OpenWatch();

  // True once the file was opened; never waits.
  bool opened();

 private:
  explicit OpenWatch(int fd) : fd_(fd) {}
  int fd_ = -1;
  bool opened_ = false;
};

}  // namespace platform
