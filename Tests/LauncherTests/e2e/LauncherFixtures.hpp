// What the launcher's end-to-end tests share: a staged bundle with the built
// vesk-mcp in its slot and the real helper, a caller environment full of
// values the launcher must not pass on, and vesk-mcp run on pipes.
#pragma once
#include "HelperProcess.hpp"

#include "Files.hpp"
#include "SecretStore.hpp"
#include "YorvCopy.hpp"
#include "YorvJSON.hpp"
#include "YorvMCPClient.hpp"
#include "YorvNames.hpp"
#include "YorvOp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <chrono>
#include <fcntl.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace launchertest {

using namespace e2e;

class LauncherEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { detail::copyWithTail(built(YORV_TEST_LAUNCHER), world.launcher(), ""); }
  void startHelper() {
    auto failed = helper.start(world);
    ASSERT_FALSE(failed.has_value()) << *failed;
  }

  // The caller's environment: the user service's plus what an agent client
  // may carry.
  std::vector<std::string> callerEnvironment() const {
    auto env = world.environment(false);
    for (const char* extra : {"VESK_API_TOKEN=from-the-caller", "PYTHONPATH=/nowhere", "TMPDIR=/tmp",
                              "VESK_API_URL=http://example.invalid", "LANG=de_DE.UTF-8", "EXTRA=1"})
      env.emplace_back(extra);
    return env;
  }

  Finished launch(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return run(args, callerEnvironment(), 120);
  }

  void expectFailure(const Finished& f, const std::string& sentence) {
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, "vesk-mcp: " + sentence + "\n");
  }

  World world;
  RunningHelper helper;
};

// vesk-mcp with its standard input and output on pipes, so the server it
// becomes can be asked and read while it runs.
struct Piped {
  pid_t pid = -1;
  int in = -1;   // the program's standard input
  int out = -1;  // its standard output
  std::string err;

  Piped(const std::vector<std::string>& argv, std::vector<std::string> env, const std::string& errFile) : err(errFile) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      int errFd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      ::dup2(errFd, 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in = toChild[1];
    out = fromChild[0];
  }
  ~Piped() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      waitFor(pid, 10);
    }
  }
  // Waits until the process runs `program` (it has been replaced by it, and
  // the new arguments are in place: the executable changes first).
  bool becomes(const std::string& program, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      auto exe = platform::readLink("/proc/" + std::to_string(pid) + "/exe");
      if (exe && *exe == program && !proc("cmdline").empty()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::vector<std::string> proc(const std::string& file) const {
    std::vector<std::string> out;
    const std::string all = readAll("/proc/" + std::to_string(pid) + "/" + file);
    for (std::size_t at = 0; at < all.size();) {
      auto end = all.find('\0', at);
      if (end == std::string::npos) end = all.size();
      out.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  std::string readLine() {
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  int finish() {
    ::close(in);
    in = -1;
    int status = waitFor(pid, 30);
    pid = -1;
    return status;
  }
};

inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace launchertest
