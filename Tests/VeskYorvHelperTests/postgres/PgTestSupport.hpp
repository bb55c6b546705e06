// Scratch folders and small file helpers for the PostgreSQL tests.
#pragma once
#include "System.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace pgtest {

// A private folder removed with everything in it at the end of the test.
// Kept short: PostgreSQL's socket path must fit in 107 bytes.
class ScratchDir {
 public:
  // A failure here is reported but does not stop the test, and path_ stays empty.
  ScratchDir() {
    auto base = platform::privateTemporaryDirectory("net.ombrel.vesk.yorv.tests");
    if (!base) {
      ADD_FAILURE() << "no private temporary folder";
      return;
    }
    // mkdtemp overwrites the X characters in place, so path_ is set from this buffer only once the
    // folder exists.
    std::string templ = *base + "/pg-XXXXXX";
    if (!::mkdtemp(templ.data())) {
      ADD_FAILURE() << "mkdtemp failed under " << *base;
      return;
    }
    path_ = templ;
  }
  ~ScratchDir() {
    // An empty path means no folder was created, so there is nothing to remove.
    if (path_.empty()) return;
    ::nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int flag, struct FTW*) {
          // FTW_DEPTH visits contents before their folder, so rmdir finds it empty. FTW_PHYS keeps
          // links from being followed, so only the link goes, not its target.
          if (flag == FTW_DP || flag == FTW_D)
            ::rmdir(p);
          else
            ::unlink(p);
          return 0;
        },
        32, FTW_DEPTH | FTW_PHYS);
  }
  // A copy would delete the same folder a second time, possibly while the other object still uses
  // it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A failed ASSERT leaves only this helper; a caller that must stop wraps the call in
// ASSERT_NO_FATAL_FAILURE.
inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << "cannot write " << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// An empty file gives an empty string; nullopt means it could not be opened.
inline std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void makeDir(const std::string& path, mode_t mode = 0700) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << "mkdir " << path;
}

}  // namespace pgtest
