// A scratch PostgreSQL cluster for the tests labelled "pg": the bundle's
// pgsql layout (links to the system's programs and module folder), initdb,
// a server started with the command line its owner gives, and psql calls.
// The helper's tests start it with the helper's command line
// (VeskYorvHelperTests/postgres/PgTestCluster.hpp).
//
// PostgreSQL refuses root; scripts/test runs these tests as an unprivileged
// user. Started as root they fail, never skip.
#pragma once
#include "PgTestSupport.hpp"

#include "Files.hpp"
#include "Process.hpp"
#include "System.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <expected>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pgtest {

inline void requireUnprivileged() {
  ASSERT_NE(::geteuid(), 0u) << "PostgreSQL refuses to run as root: run the pg tests through scripts/test, which "
                                "runs them as an unprivileged user";
}

// True once the child has been reaped (or is no child of this process)
// within `seconds`.
inline bool reap(pid_t pid, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Starts a program with exactly `env` as its environment, standard input
// from /dev/null and standard output and error appended to `log`.
inline std::expected<pid_t, int> startProgram(const std::string& program, const std::vector<std::string>& args,
                                              const std::map<std::string, std::string>& env, const std::string& log) {
  platform::SpawnRequest request;
  request.executable = program;
  request.arguments.push_back(program);
  request.arguments.insert(request.arguments.end(), args.begin(), args.end());
  request.environment.emplace();
  for (const auto& [name, value] : env) request.environment->push_back(name + "=" + value);
  request.actions = {platform::SpawnAction::openFile(0, "/dev/null", O_RDONLY),
                     platform::SpawnAction::openFile(1, log, O_WRONLY | O_CREAT | O_APPEND, 0600),
                     platform::SpawnAction::openFile(2, log, O_WRONLY | O_APPEND)};
  return platform::spawnProcess(request);
}

// (status, output): the exit status, 128 plus the signal that ended it, or -1
// when it could not start or did not end in two minutes (it is then killed).
struct Captured {
  int status = -1;
  std::string output;
};

// Runs a program to its end, its standard output and error in one text.
inline Captured runProgram(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env = {}) {
  testsupport::ScratchDir scratch;
  const std::string log = scratch.path() + "/output";
  Captured c;
  auto pid = startProgram(program, args, env, log);
  if (!pid) return c;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r == *pid) {
      c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if ((r < 0 && errno != EINTR) || std::chrono::steady_clock::now() > until) {
      ::kill(*pid, SIGKILL);
      reap(*pid, 10);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  c.output = readFile(log).value_or("");
  return c;
}

// A free loopback TCP port (bound and released; good enough for a test).
inline int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The folders of a scratch app home (the home itself, logs/ and run/).
inline void makeAppHome(const testsupport::ScratchUserHome& s) {
  for (std::string p : {s.home() + "/.local", s.home() + "/.local/share", s.appHome(), s.appHome() + "/logs",
                        s.appHome() + "/run"})
    ::mkdir(p.c_str(), 0700);
}

// The server's command line for a data folder, a port and a socket folder.
using ServerArguments = std::function<std::vector<std::string>(const std::string& dataDirectory, int port,
                                                               const std::string& socketDirectory)>;

// A server that only its socket folder reaches.
inline std::vector<std::string> socketOnlyServer(const std::string& dataDirectory, int port,
                                                 const std::string& socketDirectory) {
  return {"-D", dataDirectory, "-c", "listen_addresses=", "-c", "port=" + std::to_string(port), "-c",
          "unix_socket_directories=" + socketDirectory};
}

class ScratchCluster {
 public:
  static constexpr const char* superuser = "veskyorv";
  static constexpr const char* password = "scratch-password";

  // Lays the cluster out under `root`: Resources/pgsql, db, run and
  // postgres.log, the helper's layout when `root` is the app home.
  explicit ScratchCluster(const std::string& root, ServerArguments serverArguments = socketOnlyServer)
      : serverArguments_(std::move(serverArguments)),
        root_(root),
        pgsql_(root_ + "/Resources/pgsql"),
        dataDir_(root_ + "/db"),
        socketDir_(root_ + "/run"),
        log_(root_ + "/postgres.log") {
    makeDir(root_ + "/Resources", 0755);
    makeDir(pgsql_, 0755);
    makeDir(pgsql_ + "/bin", 0755);
    makeDir(pgsql_ + "/lib", 0755);
    for (const char* tool : {"initdb", "postgres", "psql", "pg_isready", "pg_dump", "pg_restore", "pg_ctl"})
      EXPECT_EQ(::symlink((std::string(YORV_PG_BINDIR) + "/" + tool).c_str(), (pgsql_ + "/bin/" + tool).c_str()), 0);
    EXPECT_EQ(::symlink(YORV_PG_PKGLIBDIR, (pgsql_ + "/lib/postgresql").c_str()), 0);
    ::mkdir(socketDir_.c_str(), 0700);
  }
  ~ScratchCluster() { stop(); }

  const std::string& clientRoot() const { return pgsql_; }
  std::string program(const std::string& tool) const { return pgsql_ + "/bin/" + tool; }
  std::string extensionDirectory() const { return pgsql_ + "/lib/postgresql"; }
  const std::string& dataDirectory() const { return dataDir_; }
  const std::string& socketDirectory() const { return socketDir_; }
  const std::string& logPath() const { return log_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  std::map<std::string, std::string> environment() const {
    return {{"PATH", "/usr/bin:/bin"}, {"LANG", "C"}, {"HOME", platform::homeDirectory()}};
  }

  // initdb with the helper's arguments (and no fsync: a scratch cluster).
  void initdb() {
    writeFile(root_ + "/initpw", password);
    auto r = runProgram(program("initdb"),
                        {"-D", dataDir_, "-U", superuser, "-E", "UTF8", "--locale=C", "--auth-local=trust",
                         "--auth-host=scram-sha-256", "--pwfile=" + root_ + "/initpw", "--no-sync"},
                        environment());
    ASSERT_EQ(r.status, 0) << r.output;
  }

  // The port of the next start (a fresh one unless chosen).
  int choosePort() {
    port_ = freeLoopbackPort();
    return port_;
  }

  // Starts postgres with its command line and waits until it answers. A port taken by someone else in the meantime gets a fresh one.
  void start() {
    for (int attempt = 0;; ++attempt) {
      if (port_ == 0) choosePort();
      ASSERT_GT(port_, 0);
      const auto logBefore = readFile(log_).value_or("").size();
      bool exited = false;
      ASSERT_NO_FATAL_FAILURE(startOnce(exited));
      if (!exited) return;
      std::string attemptLog = readFile(log_).value_or("").substr(logBefore);
      if (attempt < 3 && attemptLog.find("Address already in use") != std::string::npos) {
        choosePort();
        continue;
      }
      FAIL() << "postgres exited during its start:\n" << attemptLog;
    }
  }

  void startOnce(bool& exited) {
    auto started = startProgram(program("postgres"), serverArguments_(dataDir_, port_, socketDir_), environment(), log_);
    ASSERT_TRUE(started) << "cannot start postgres: " << platform::errnoText(started.error());
    pid_ = *started;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto r = runProgram(program("pg_isready"), {"-h", socketDir_, "-p", std::to_string(port_), "-U", superuser,
                                                  "-d", "postgres", "-t", "2"});
      if (r.status == 0) return;
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        exited = true;
        return;
      }
      if (std::chrono::steady_clock::now() > until) FAIL() << "postgres did not answer:\n" << readFile(log_).value_or("");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Fast shutdown, waiting for the server to end.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    EXPECT_TRUE(reap(pid_, 60)) << "postgres did not stop";
    pid_ = 0;
  }

  // Kills the postmaster outright, leaving its postmaster.pid behind, and
  // reaps it. Its other processes end when they notice; until the last of
  // them has, they keep the shared memory attached and a start on this data
  // folder is refused ("pre-existing shared memory block ... is still in
  // use"), so this waits for the segment to lose its last attachment.
  void crash() {
    if (pid_ <= 0) return;
    const int segment = sharedMemoryId();
    ::kill(pid_, SIGKILL);
    EXPECT_TRUE(reap(pid_, 30));
    pid_ = 0;
    if (segment >= 0) {
      EXPECT_TRUE(awaitDetached(segment, 30)) << "postgres's processes kept its shared memory";
    }
  }

  std::string postmasterPidFile() const { return dataDir_ + "/postmaster.pid"; }

  // psql over the socket folder as the superuser; unaligned tuples only.
  Captured psql(const std::string& sql, const std::string& database = "postgres") const {
    return runProgram(program("psql"), {"-h", socketDir_, "-p", std::to_string(port_), "-U", superuser, "-d", database,
                                        "-X", "-w", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-c", sql},
                      environment());
  }

 private:
  // The System V segment id postmaster.pid records on its seventh line
  // ("<key> <id>"), or -1.
  int sharedMemoryId() const {
    std::istringstream lines(readFile(postmasterPidFile()).value_or(""));
    std::string line;
    for (int n = 1; std::getline(lines, line); ++n)
      if (n == 7) {
        long key = 0, id = -1;
        std::istringstream(line) >> key >> id;
        return static_cast<int>(id);
      }
    return -1;
  }

  static bool awaitDetached(int segment, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      shmid_ds state{};
      if (::shmctl(segment, IPC_STAT, &state) != 0 || state.shm_nattch == 0) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  ServerArguments serverArguments_;
  std::string root_, pgsql_, dataDir_, socketDir_, log_;
  int port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace pgtest
