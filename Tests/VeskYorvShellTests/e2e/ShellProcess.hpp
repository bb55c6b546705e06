// The built VeskYorvShell run from a world's bundle, offscreen: its
// environment, a handle that stops it, and the files a test puts in place
// before it starts.
#pragma once
#include "HelperProcess.hpp"

#include "YorvJSON.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

namespace e2e {

struct RunningShell {
  pid_t pid = -1;
  ~RunningShell() { stop(); }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (waitFor(pid, 30) < 0) ::kill(pid, SIGKILL);
    pid = -1;
  }
};

// The world's user environment with the web engine offscreen; with a port,
// the engine's DevTools endpoint listens there on loopback.
inline std::vector<std::string> offscreenShellEnvironment(const World& world, std::optional<int> devtools = {}) {
  auto env = world.environment(false);
  env.push_back("QT_QPA_PLATFORM=offscreen");
  env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
  env.push_back("QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu");
  if (devtools) env.push_back("QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:" + std::to_string(*devtools));
  return env;
}

// A program a test starts and ends: its output goes to files the test reads;
// with `withInput`, its standard input is a pipe the test holds (writes reach
// it as lines), whose end ends the program.
struct TestProgram {
  pid_t pid = -1;
  int input = -1;
  std::string out, err;

  TestProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& name,
              bool withInput = false)
      : out(name + ".out"), err(name + ".err") {
    int ends[2] = {-1, -1};
    if (withInput && ::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid = start(argv, env, -1, out, err, ends[0]);
    if (ends[0] >= 0) ::close(ends[0]);
    input = ends[1];
  }
  ~TestProgram() {
    if (input >= 0) ::close(input);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      waitFor(pid, 30);
    }
  }
  TestProgram(const TestProgram&) = delete;
  TestProgram& operator=(const TestProgram&) = delete;

  std::string output() const { return readAll(out); }
  // Its wait status once it has ended, collected then (so that nothing is
  // signalled under its number afterwards); nothing while it runs.
  std::optional<int> ended() {
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
      endedWith = status;
      pid = -1;
    }
    return endedWith;
  }
  // Waits for a line of output; a guard against a program that never writes it.
  void awaitLine(const std::string& line) const {
    if (!waitForText(out, line + "\n", 120))
      throw std::runtime_error(out + " never said \"" + line + "\": " + output() + readAll(err));
  }
  void send(const std::string& line) const { (void)!::write(input, (line + "\n").data(), line.size() + 1); }

 private:
  std::optional<int> endedWith;
};

// Whether the process is gone within `seconds` (a guard, not a measure).
inline bool processGone(pid_t pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// How many times `line` occurs in `text`.
inline std::size_t occurrences(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// The shell's log, its standard error and the helper's log, for a failure.
inline std::string shellDiagnostics(const World& world, const std::string& shellLog) {
  return readAll(shellLog) + "\n--- shell.err\n" + readAll(world.root() + "/shell.err") + "\n--- helper.log\n" +
         readAll(world.helperLog());
}

// The pid of the helper the shell started, from its log (at or after
// `from`); -1 before it said. Only a number: LoggedHelper proves it the
// world's helper before anything is sent to it.
inline pid_t helperPidInShellLog(const std::string& shellLog, std::size_t from = 0) {
  std::smatch m;
  const std::string all = readAll(shellLog);
  const std::string text = from < all.size() ? all.substr(from) : std::string();
  if (!std::regex_search(text, m, std::regex("helper pid ([0-9]+) over "))) return -1;
  return std::stoi(m[1].str());
}

// The helper the shell started, named in the shell's log, and everything it
// started: held by pidfds taken when the name was read and the process
// proved to be the world's helper (HelperFamily), so that a test signals
// or ends only what is its own, never a number the machine has since given
// to another process.
struct LoggedHelper {
  HelperFamily family;
  pid_t pid = -1;

  // Reads the pid from the log and counts the helper; whether it is counted
  // (the log names none yet, or what holds the number is not the world's
  // helper).
  bool find(const World& world, const std::string& shellLog, std::size_t from = 0) {
    if (pid > 0) return true;
    const pid_t named = helperPidInShellLog(shellLog, from);
    if (!family.adoptNamed(named, world.helper())) return false;
    pid = named;
    return true;
  }
  bool signal(int number) { return pid > 0 && family.signal(pid, number); }
  // SIGKILL to the helper and everything it started, all at once.
  void killAll() {
    if (pid > 0) family.killAll();
  }
  // Whether the helper and all it started have ended within `seconds`.
  bool ended(double seconds) { return pid > 0 && family.awaitEnd(seconds).empty(); }
  // Ends what is still running after `seconds`; a line for each thing left.
  std::vector<std::string> endWhatIsLeft(double seconds) { return family.endWhatIsLeft(seconds); }
};

inline void writeTextFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The listener of another local user (programs/loopback_squatter.py):
// scripts/pg-test-env runs it as its second user and names its folder in
// YORV_TEST_OTHER_USER_LISTENER; run as an ordinary user, a test starts its
// own as that same user, which shows the same: `squatter` is the program
// (by default the one beside the DevTools driver in the build's test
// programs, where the program has that driver), `name` tells apart the
// folders of tests that start their own.
struct OtherUserListener {
  std::string folder;
  std::optional<RunningShell> own;

#ifdef YORV_DEVTOOLS_DRIVER
  explicit OtherUserListener(const std::string& name)
      : OtherUserListener(name,
                          (fs::path(built(YORV_DEVTOOLS_DRIVER)).parent_path() / "loopback_squatter.py").string()) {}
#endif
  OtherUserListener(const std::string& name, const std::string& squatter) {
    if (const char* given = std::getenv("YORV_TEST_OTHER_USER_LISTENER"); given && *given) {
      folder = given;
      return;
    }
    folder = built(std::string(YORV_TEST_BUILD_DIR) + "/Tests/e2e-worlds") + "/" + name + "-" +
             std::to_string(::getpid());
    fs::remove_all(folder);
    fs::create_directories(folder + "/arm");
    own.emplace();
    own->pid = start({"/usr/bin/python3", squatter, "--arm", folder + "/arm", "--out", folder + "/out"},
                     {"PATH=/usr/bin:/bin"}, -1, "/dev/null", "/dev/null");
  }
  // Whether it listens, its own port written, within 30 s.
  bool started() const { return waitForText(out() + "/other-port", "\n", 30); }
  std::string out() const { return folder + "/out"; }
  std::string arm() const { return folder + "/arm"; }
};

// A folder for a test's screenshots below the (staged) build folder.
inline std::string grabFolder(const std::string& name) {
  const std::string folder = built(std::string(YORV_TEST_BUILD_DIR) + "/Tests/" + name);
  fs::create_directories(folder);
  return folder;
}

// The world's bundle with the built shell and launcher, and the built
// payload stand-ins.
inline void stageBuiltShell(const World& world) {
  detail::copyWithTail(builtBundle() + "/Contents/MacOS/VeskYorvShell", world.shell(), "");
  detail::copyWithTail(builtBundle() + "/Contents/MacOS/vesk-mcp", world.launcher(), "");
  linkBuiltResources(world, {"pgsql", "payload", "runtime"});
}

// The shell started offscreen, its DevTools endpoint on `devtools`, with
// `extra` added to its environment.
inline pid_t startShell(const World& world, int devtools, const std::vector<std::string>& extra = {}) {
  auto env = offscreenShellEnvironment(world, devtools);
  env.insert(env.end(), extra.begin(), extra.end());
  return start({world.shell()}, env, -1, world.root() + "/shell.out", world.root() + "/shell.err");
}

// What a failure shows: the shell's log and standard error, the helper's log.
inline std::string shellDetails(const World& world) {
  return readAll(world.appHome() + "/logs/shell.log") + readAll(world.root() + "/shell.err") +
         readAll(world.helperLog());
}

#ifdef YORV_DEVTOOLS_DRIVER
// Runs the DevTools driver over the steps; its lines, and whether every
// step passed. The test programs that start the built shell with its
// DevTools endpoint know where the driver is staged.
struct Driven {
  bool ok = false;
  std::string lines;
};
inline Driven drive(const World& world, int devtools, const yorv::Json& steps) {
  static int runs = 0;
  const std::string file = world.root() + "/steps" + std::to_string(++runs) + ".json";
  writeTextFile(file, steps.dump());
  const auto finished = run({"/usr/bin/python3", built(YORV_DEVTOOLS_DRIVER), "--port", std::to_string(devtools),
                             "--steps", file, "--timeout", "120"},
                            world.environment(false), 600);
  return {finished.status == 0, finished.out + finished.err};
}
#endif

// Every screenshot line of the driver shows more than one flat colour.
inline void expectDrawnGrabs(const std::string& lines) {
  std::size_t grabs = 0;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    const auto parsed = yorv::parseJson(line);
    if (!parsed || !parsed->contains("screenshot")) continue;
    ++grabs;
    EXPECT_GT((*parsed)["rows"].get<int>(), 10) << line;
  }
  EXPECT_GT(grabs, 0u) << lines;
}

}  // namespace e2e
