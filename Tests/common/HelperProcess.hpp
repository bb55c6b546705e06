// Starting the built helper the way the service manager does, and running the
// test client against it.
#pragma once
#include "Crypto.hpp"
#include "HelperFamily.hpp"
#include "TestScratch.hpp"
#include "YorvCoder.hpp"
#include "YorvResponse.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

// A path of the build: the bundle, its programs, the test client. A pg test
// runs as another user from a copy of the build that scripts/pg-test-env
// stages with the build's layout kept and names in YORV_TEST_STAGED_BUILD;
// elsewhere the build tree is used directly.
inline std::string built(const std::string& path) {
  const std::string root = YORV_TEST_BUILD_DIR;
  const char* staged = std::getenv("YORV_TEST_STAGED_BUILD");
  if (staged == nullptr || *staged == '\0') return path;
  if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/')
    throw std::runtime_error(path + " is outside the build " + root);
  return staged + path.substr(root.size());
}
inline std::string builtBundle() { return built(YORV_TEST_BUNDLE_DIR); }
inline std::string builtHelper() { return built(YORV_TEST_HELPER); }
inline std::string builtClient() { return built(YORV_TEST_CLIENT); }

struct Finished {
  int status = -1;  // exit status; 128 + signal when killed; -1 when it did not end in time
  std::string out, err;
};

// A scratch world: a copy of the built bundle whose shell and launcher are
// copies of the test client (made byte-different, so each has its own code),
// a home folder and a private runtime folder.
class World {
 public:
  // `bundleID` other than the product's makes a harness bundle, which also
  // carries a copy of the client as its onboarding driver. The world is made
  // in `parent`, the system's temporary folder when empty.
  explicit World(std::string bundleID = "net.ombrel.vesk.yorv", const std::string& parent = "");
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  const std::string& root() const { return root_; }
  const std::string& bundle() const { return bundle_; }
  std::string helper() const { return bundle_ + "/Contents/MacOS/vesk-yorv-helper"; }
  std::string shell() const { return bundle_ + "/Contents/MacOS/VeskYorvShell"; }
  std::string launcher() const { return bundle_ + "/Contents/MacOS/vesk-mcp"; }
  std::string driver() const { return bundle_ + "/Contents/MacOS/vesk-onboarding-driver"; }
  const std::string& bundleID() const { return bundleID_; }
  const std::string& home() const { return home_; }
  const std::string& runtimeDir() const { return runtimeDir_; }
  std::string appHome() const { return home_ + "/.local/share/" + bundleID_; }
  std::string socketPath() const { return runtimeDir_ + "/" + bundleID_ + ".helper"; }
  std::string helperLog() const;

  // A copy of the client outside the bundle, byte-different from the others.
  std::string outsider();

  // The environment a user service gets: HOME, XDG_RUNTIME_DIR, PATH and the
  // sanitizer settings; `underManager` adds INVOCATION_ID.
  std::vector<std::string> environment(bool underManager) const;

 private:
  std::string bundleID_, root_, bundle_, home_, runtimeDir_;
};

namespace detail {

inline void copyWithTail(const std::string& from, const std::string& to, const std::string& tail) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  if (!tail.empty()) {
    std::ofstream out(to, std::ios::app | std::ios::binary);
    out << tail;
  }
  ::chmod(to.c_str(), 0755);
}

}  // namespace detail

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline World::World(std::string bundleID, const std::string& parent) : bundleID_(std::move(bundleID)) {
  // Its home is one client tools may start in.
  std::string tmpl =
      ((parent.empty() ? fs::path(testsupport::closedScratchParent()) : fs::path(parent)) / "yorv-e2e-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  bundle_ = root_ + "/Ombrel Viraro.app";
  home_ = root_ + "/home";
  runtimeDir_ = root_ + "/rt";
  fs::create_directories(bundle_ + "/Contents/MacOS");
  fs::create_directories(home_);
  fs::create_directories(runtimeDir_);
  ::chmod(runtimeDir_.c_str(), 0700);
  std::string plist = readAll(builtBundle() + "/Contents/Info.plist");
  const std::string product = "<string>net.ombrel.vesk.yorv</string>";
  if (auto at = plist.find(product); at != std::string::npos)
    plist.replace(at, product.size(), "<string>" + bundleID_ + "</string>");
  std::ofstream(bundle_ + "/Contents/Info.plist") << plist;
  detail::copyWithTail(builtHelper(), helper(), "");
  detail::copyWithTail(builtClient(), shell(), "");
  detail::copyWithTail(builtClient(), launcher(), "\n# the launcher\n");
  detail::copyWithTail(builtClient(), driver(), "\n# the onboarding driver\n");
  noteInRunLedger("world\t" + root_ + "\t" + appHome());
}

// The world goes with the database's socket folder its helper made outside
// it, in /tmp, when the world's paths were too long for a socket.
inline World::~World() {
  testsupport::removeTree(root_);
  testsupport::removeTree("/tmp/vesk-yorv-pg-" + std::to_string(::getuid()) + "-" +
                          platform::sha256Hex(appHome()).substr(0, 8));
}

inline std::string World::helperLog() const { return appHome() + "/logs/helper.log"; }

inline std::string World::outsider() {
  std::string dir = root_ + "/elsewhere";
  fs::create_directories(dir);
  std::string p = dir + "/yorv-test-client";
  detail::copyWithTail(builtClient(), p, "\n# an outsider\n");
  return p;
}

inline std::vector<std::string> World::environment(bool underManager) const {
  std::vector<std::string> env{"HOME=" + home_, "XDG_RUNTIME_DIR=" + runtimeDir_, "PATH=/usr/bin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  if (underManager) env.push_back("INVOCATION_ID=0123456789abcdef0123456789abcdef");
  return env;
}

// Links each named part of the built bundle's Contents/Resources into the
// world's copy, so the helper there reaches the built payload stand-ins.
inline void linkBuiltResources(const World& world, std::initializer_list<const char*> parts) {
  fs::create_directories(world.bundle() + "/Contents/Resources");
  for (const char* part : parts)
    fs::create_directory_symlink(builtBundle() + "/Contents/Resources/" + part,
                                 world.bundle() + "/Contents/Resources/" + part);
}

// A listening socket bound at `path` (mode 0600), as the manager holds it.
inline int bindListeningSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
  ::chmod(path.c_str(), 0600);
  if (::listen(fd, 64) != 0) throw std::runtime_error("listen failed");
  return fd;
}

// Starts a program. With `listenFd` >= 0 it is passed as descriptor 3 with
// LISTEN_FDS=1 and LISTEN_PID naming the new process; output goes to files.
// Its standard input is `inputFd` when given, else /dev/null. With
// `newSession` it leads a session of its own.
inline pid_t start(const std::vector<std::string>& argv, std::vector<std::string> env, int listenFd, const std::string& outFile,
            const std::string& errFile, int inputFd = -1, bool newSession = false) {
  std::string listenPid = "LISTEN_PID=0000000000";
  if (listenFd >= 0) env.push_back("LISTEN_FDS=1");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  char* listenPidSlot = nullptr;
  if (listenFd >= 0) {
    listenPidSlot = listenPid.data();
    envp.push_back(listenPidSlot);
  }
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe work from here on.
    int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || devnull < 0) ::_exit(121);
    ::dup2(inputFd >= 0 ? inputFd : devnull, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (listenFd >= 0) {
      if (listenFd == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(listenFd, 3);
      }
      // LISTEN_PID=<this process>
      char digits[16];
      int n = 0;
      for (pid_t v = ::getpid(); v > 0 && n < 15; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
      char* p = listenPidSlot + std::strlen("LISTEN_PID=");
      for (int i = n - 1; i >= 0; --i) *p++ = digits[i];
      *p = '\0';
    }
    if (newSession) ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for the process; -1 when it has not ended in time (it is then killed).
// A number that names no child (a start that failed gives -1) is never waited
// for nor signalled: kill(-1) would reach every process this user may signal.
inline int waitFor(pid_t pid, double seconds) {
  if (pid <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    }
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Runs a program to its end.
inline Finished run(const std::vector<std::string>& argv, const std::vector<std::string>& env, double seconds = 60) {
  testsupport::ScratchDir out;
  Finished f;
  pid_t pid = start(argv, env, -1, out.path() + "/out", out.path() + "/err");
  f.status = waitFor(pid, seconds);
  f.out = readAll(out.path() + "/out");
  f.err = readAll(out.path() + "/err");
  return f;
}

// Waits until the file holds `text` (at or after `from`); false after
// `seconds`.
inline bool waitForText(const std::string& path, const std::string& text, double seconds, std::size_t from);

// How RunningHelper starts the helper.
struct HelperStart {
  // Under the service manager (INVOCATION_ID set), as a user service runs.
  bool underManager = true;
  // Added to the environment the service manager gives it.
  std::vector<std::string> environment;
  // A command the helper runs behind (prlimit, setpriv, ...).
  std::vector<std::string> prefix;
};

// The last `lines` lines of a file.
inline std::string tailOf(const std::string& path, std::size_t lines) {
  const std::string text = readAll(path);
  std::size_t at = text.size(), seen = 0;
  if (at > 0 && text[at - 1] == '\n') --at;  // the last line's own end
  while (at > 0 && !(text[at - 1] == '\n' && ++seen == lines)) --at;
  return text.substr(at);
}

namespace detail {

// Whether the child has ended, without collecting it; a child that is not
// this process's (collected elsewhere) has ended too.
inline bool childEnded(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno != EINTR) return true;
  }
}

inline bool sameSize(const std::string& a, const std::string& b) {
  std::error_code e1, e2;
  const auto sa = fs::file_size(a, e1), sb = fs::file_size(b, e2);
  return !e1 && !e2 && sa == sb;
}

}  // namespace detail

// The built helper of a world, started the way the service manager starts it:
// on a listening socket the test holds, which outlives a helper that exits.
// Every test that runs the built helper starts it through this. It leads a
// session of its own, so that everything it starts is known; at its end the
// helper is stopped as the product stops it and the test fails when anything
// it started is left running or left a shared-memory file.
struct RunningHelper {
  using Options = HelperStart;
  // A guard against a helper that never comes up, not a time it must meet:
  // a sanitized helper on a busy machine has taken over a minute.
  static constexpr double startGuard = 300;
  // Guards at the end, not times to meet: for the helper after its stop
  // request, after its SIGTERM, and for what it started after its end.
  static constexpr double requestGuard = 30;
  static constexpr double signalGuard = 120;
  static constexpr double childrenGuard = 10;

  pid_t pid = -1;
  // Bound at the first start unless the test bound it itself; a closed one
  // (-1) is bound again at the next start.
  int listenFd = -1;

  // Starts it (again, on the same socket) and waits for its listener. Returns
  // what went wrong when it did not come up (its standard error, and the end
  // of its log when it exited first), else nothing.
  std::optional<std::string> start(const World& world, const Options& options = {}) {
    if (listenFd < 0) listenFd = bindListeningSocket(world.socketPath());
    const std::string ready = "listening on the socket " + world.bundleID() + ".helper";
    const std::size_t logged = readAll(world.helperLog()).size();
    std::vector<std::string> argv = options.prefix;
    argv.push_back(world.helper());
    auto env = world.environment(options.underManager);
    env.insert(env.end(), options.environment.begin(), options.environment.end());
    pid = e2e::start(argv, env, listenFd, outFile(world), errFile(world), -1, /*newSession=*/true);
    family.adopt(pid);
    // The stop request goes through the world's shell slot while it holds
    // the test client (a test may put another program there).
    shutdownRequest.clear();
    if (detail::sameSize(world.shell(), builtClient())) shutdownRequest = {world.shell(), "shutdown"};
    requestEnvironment = world.environment(false);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(startGuard);
    for (unsigned looks = 0;; ) {
      const std::string now = readAll(world.helperLog());
      if (now.size() >= logged && now.find(ready, logged) != std::string::npos) return std::nullopt;
      if (detail::childEnded(pid)) {
        const int status = waitFor(pid, 10);
        pid = -1;
        return "the helper ended (status " + std::to_string(status) + ") before it was ready\nstandard error:\n" +
               readAll(errFile(world)) + "\nthe end of its log:\n" + tailOf(world.helperLog(), 40);
      }
      if (std::chrono::steady_clock::now() > deadline) return readAll(errFile(world));
      if (++looks % 10 == 0) family.look();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Signals it and waits up to `seconds` for its end; its status as waitFor
  // gives it.
  int stop(int signal, double seconds = 120) {
    family.look();
    ::kill(pid, signal);
    const int status = waitWatching(seconds) ? waitFor(pid, 10) : waitFor(pid, 0);
    pid = -1;
    return status;
  }
  // Sends `signal` to a process the helper started, as its answer or log
  // names it: through the pidfd its family holds, so only while that number
  // is still that process's. Whether it was sent.
  bool signalStarted(pid_t started, int signal) {
    family.look();
    return family.signal(started, signal);
  }
  // Closes the socket, as when nothing holds it any more.
  void closeSocket() {
    if (listenFd >= 0) ::close(listenFd);
    listenFd = -1;
  }
  static std::string outFile(const World& world) { return world.root() + "/helper.out"; }
  static std::string errFile(const World& world) { return world.root() + "/helper.err"; }

  // Stops a running helper as the product does: the shell's stop request,
  // then, when it is still running, the service manager's SIGTERM, and
  // SIGKILL only past the guards. Then waits for every process it started
  // and ends what is left. One line for each thing left behind: a helper
  // that had to be killed, a process still running, a shared-memory file.
  std::vector<std::string> end() {
    std::vector<std::string> left;
    if (pid > 0) {
      family.look();
      if (!shutdownRequest.empty() && !detail::childEnded(pid)) {
        // The request is answered before the helper ends; one it refused
        // leaves the signal to end it.
        testsupport::ScratchDir out;
        const pid_t asker =
            e2e::start(shutdownRequest, requestEnvironment, -1, out.path() + "/out", out.path() + "/err");
        bool answered = false;
        (void)waitWatching(requestGuard, [&] {
          if (answered || !detail::childEnded(asker)) return false;
          answered = true;
          return waitFor(asker, 10) != 0 || !readAll(out.path() + "/out").starts_with("{\"ok\":true");
        });
        if (!answered) waitFor(asker, 0);
      }
      if (!detail::childEnded(pid)) {
        ::kill(pid, SIGTERM);
        if (!waitWatching(signalGuard)) left.push_back("the helper did not end within " +
                                                       std::to_string(int(signalGuard)) + " s of its SIGTERM");
      }
      waitFor(pid, 0);
      pid = -1;
    }
    auto rest = family.endWhatIsLeft(childrenGuard);
    left.insert(left.end(), rest.begin(), rest.end());
    return left;
  }

  RunningHelper() = default;
  RunningHelper(const RunningHelper&) = delete;
  RunningHelper& operator=(const RunningHelper&) = delete;
  ~RunningHelper() {
    for (const auto& line : end()) ADD_FAILURE() << "the helper's end: " << line;
    closeSocket();
  }

 private:
  // Waits up to `seconds` for the helper to end, counting what it starts
  // meanwhile; whether it ended.
  // `giveUp`, asked between looks, ends the wait early.
  bool waitWatching(double seconds, const std::function<bool()>& giveUp = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      family.look();
      if (detail::childEnded(pid)) return true;
      if (giveUp && giveUp()) return false;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  HelperFamily family;
  std::vector<std::string> shutdownRequest;
  std::vector<std::string> requestEnvironment;
};

inline bool waitForText(const std::string& path, const std::string& text, double seconds, std::size_t from) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const std::string now = readAll(path);
    if (now.size() >= from && now.find(text, from) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A test that starts the helper of its own world and asks it things.
struct HelperE2EBase : ::testing::Test {
  explicit HelperE2EBase(std::string bundleID) : world(std::move(bundleID)) {}
  World world;
  RunningHelper helperProcess;

  // Starts the helper with the socket handed over as descriptor 3.
  void startHelper(bool underManager = true) {
    const auto failed = helperProcess.start(world, {.underManager = underManager});
    ASSERT_FALSE(failed) << *failed;
  }

  static std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  int stopHelper(int signal) { return helperProcess.stop(signal, 60); }

  Finished ask(const std::string& program, std::vector<std::string> args, double seconds = 60) {
    args.insert(args.begin(), program);
    return run(args, world.environment(false), seconds);
  }

  static yorv::YorvResponse reply(const Finished& f) {
    auto firstLine = f.out.substr(0, f.out.find('\n'));
    auto r = yorv::YorvCoder::decode<yorv::YorvResponse>(firstLine);
    EXPECT_TRUE(r) << "out: " << f.out << "\nerr: " << f.err;
    return r.value_or(yorv::YorvResponse{});
  }
};
// Waits until the file holds `text`; false after `seconds`.
inline bool waitForText(const std::string& path, const std::string& text, double seconds) {
  return waitForText(path, text, seconds, 0);
}

}  // namespace e2e
