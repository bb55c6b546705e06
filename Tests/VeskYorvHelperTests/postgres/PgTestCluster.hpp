// A scratch PostgreSQL cluster for the tests labelled "pg": the bundle's
// pgsql layout (links to the system's programs and module folder), initdb,
// a server started with the helper's command line, and psql calls.
//
// PostgreSQL refuses root; scripts/test runs these tests as an unprivileged
// user. Started as root they fail, never skip.
#pragma once
#include "core/Spawn.hpp"
#include "postgres/PgConf.hpp"
#include "postgres/PgTestSupport.hpp"

#include "System.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

using Captured = helper::Spawn::Capture;

// Runs a program to its end through the helper's spawner.
inline Captured runProgram(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env = {}) {
  return helper::Spawn::capture(program, args, env, 120);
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
inline void makeAppHome(const testsupport::ScratchHome& s) {
  for (std::string p : {s.home() + "/.local", s.home() + "/.local/share", s.appHome(), s.appHome() + "/logs",
                        s.appHome() + "/run"})
    ::mkdir(p.c_str(), 0700);
}

class Cluster {
 public:
  static constexpr const char* superuser = "veskyorv";
  static constexpr const char* password = "scratch-password";

  // Lays the cluster out under `root`: Resources/pgsql, db, run and
  // postgres.log, the helper's layout when `root` is the app home.
  explicit Cluster(const std::string& root)
      : root_(root),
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
  ~Cluster() { stop(); }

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

  // Starts postgres with the helper's command line and waits until it
  // answers. A port taken by someone else in the meantime gets a fresh one.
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
    auto args = helper::PgConf::serverArguments(dataDir_, port_, socketDir_);
    auto started = helper::Spawn::run(program("postgres"), args, environment(), std::nullopt, {}, log_, log_);
    ASSERT_TRUE(started) << "cannot start postgres: " << started.error().description();
    pid_ = started->pid;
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
    EXPECT_TRUE(helper::Spawn::reap(pid_, 60)) << "postgres did not stop";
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
    EXPECT_TRUE(helper::Spawn::reap(pid_, 30));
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

  std::string root_, pgsql_, dataDir_, socketDir_, log_;
  int port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace pgtest
