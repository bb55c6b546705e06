// Helpers for the tests that run real peer programs against a real socket.
#pragma once
#include "Crypto.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Supports peer tests with scratch directories, executable copies, cdhash requirement strings and
// a blocking way to run a program. File copies pass through memory and are written out before
// their mode is set. Requirement strings derive from a file's current bytes, so changing the file
// afterwards makes them stale. The run helper drains both output streams before it reaps the
// child.
extern char** environ;

namespace peertest {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/yorv-peer-XXXXXX";
    char* p = ::mkdtemp(tmpl);
    if (!p) std::abort();
    path = p;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
  {
    // The inner block closes the stream, flushing the bytes before chmod; Linux also refuses to
    // execute a file still open for writing.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ::chmod(path.c_str(), mode);
}

// A copy of an executable; with `extra` appended it is a byte-different program
// that still runs the same.
inline void copyExecutable(const std::string& from, const std::string& to, const std::string& extra = {}) {
  writeFile(to, readFile(from) + extra, 0755);
}

// Keeps the first 20 bytes of the digest, giving 40 hex digits, or an empty string when hashing
// fails.
inline std::string cdhashHex(const std::string& path) {
  auto d = platform::sha256File(path);
  if (!d) return {};
  return platform::hexLower(d->data(), 20);
}

inline std::string cdhashRequirementOf(const std::string& path) { return "cdhash H\"" + cdhashHex(path) + "\""; }

inline std::string joinOr(const std::vector<std::string>& requirements) {
  std::string out;
  for (const auto& r : requirements) out += (out.empty() ? "" : " or ") + r;
  return out;
}

// An exitCode of -1 means the program could not be started; err then says which.
struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs one of the test programs and collects its output.
inline RunResult run(const std::vector<std::string>& args) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // args[0] must be present and is used as a path, with no PATH search.
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  RunResult r;
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    r.err = "cannot start " + args[0];
    return r;
  }
  // Polling both pipes avoids a deadlock where the child blocks on one full pipe while the parent
  // waits on the other.
  struct pollfd p[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(p[i].fd);
        // poll ignores negative descriptors, so the finished pipe drops out while the other
        // drains.
        p[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by signal maps to 128 plus its number: SIGKILL, 9, gives 137.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

inline std::string selfExecutable() {
  char buf[4096];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace peertest
