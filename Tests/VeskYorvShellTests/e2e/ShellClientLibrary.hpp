// The real helper with a managed library brought to ready, and the test
// program on the shell's core staged in the bundle's shell slot, so the
// helper admits it as the shell.
#pragma once
#include "HelperProcess.hpp"
#include "PgCluster.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace e2e {

// A folder for a world whose bundle must count as placed for good, as the
// wiki command asks (it refuses a copy in a temporary folder): the (staged)
// build folder, on the machine's own disk.
inline std::string placedWorldParent() {
  const char* staged = std::getenv("YORV_TEST_STAGED_BUILD");
  return staged != nullptr && *staged != '\0' ? std::string(staged) : std::string(YORV_TEST_BUILD_DIR);
}

// Claude Code's and Codex's stand-ins in the world's ~/.local/bin, Codex's
// configuration folder, and the built launcher in the bundle: what Connect
// needs of both clients.
inline void placeClientStandIns(const World& world) {
  const std::string home = world.home();
  fs::create_directories(home + "/.local/bin");
  for (const char* tool : {"claude", "codex"})
    detail::copyWithTail(built(YORV_TEST_CLIENT_STANDINS) + "/" + tool, home + "/.local/bin/" + tool, "");
  fs::create_directories(home + "/.codex");
  detail::copyWithTail(built(YORV_TEST_LAUNCHER), world.launcher(), "");
}

// What follows `label` on the first line of a program's output that holds
// it, up to the line's end; empty when no line does.
inline std::string line(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return {};
  const auto end = text.find('\n', at);
  return text.substr(at + label.size(), end == std::string::npos ? std::string::npos : end - at - label.size());
}

inline void startReadyLibraryForShellClient(World& world, RunningHelper& helper, const HelperStart& how = {}) {
  pgtest::requireUnprivileged();
  detail::copyWithTail(built(YORV_TEST_SHELL_CLIENT), world.shell(), "");
  linkBuiltResources(world, {"pgsql", "payload", "runtime"});
  auto failed = helper.start(world, how);
  ASSERT_FALSE(failed.has_value()) << *failed;
  // The first start sets the library up and brings it to ready.
  ASSERT_TRUE(waitForText(world.helperLog(), "runtime ready:", 120)) << readAll(world.helperLog());
}

// Adds `count` records to the world's ready library, as its own role through
// the bundle's psql, on the port its server recorded in postmaster.pid.
inline void addLibraryRecords(const World& world, int count) {
  std::ifstream recorded(world.appHome() + "/db/postmaster.pid");
  std::string port;
  for (int i = 0; i < 4 && std::getline(recorded, port); ++i) {
  }
  ASSERT_FALSE(port.empty()) << "no port in postmaster.pid";
  std::string password = readAll(world.appHome() + "/run/role.pw");
  while (!password.empty() && (password.back() == '\n' || password.back() == ' ')) password.pop_back();
  std::string field;
  for (char c : password) field += (c == ':' || c == '\\') ? std::string("\\") + c : std::string(1, c);
  const std::string pgpass = world.root() + "/records.pgpass";
  {
    std::ofstream out(pgpass, std::ios::trunc);
    out << "*:*:*:vesk:" << field << "\n";
  }
  ::chmod(pgpass.c_str(), 0600);
  const Finished added = run({world.bundle() + "/Contents/Resources/pgsql/bin/psql", "-X", "-w", "-q", "-h", "127.0.0.1",
                              "-p", port, "-U", "vesk", "-d", "vesk_viraro", "-v", "ON_ERROR_STOP=1", "-c",
                              "insert into public.entries (source, body) select 'claude', 'record ' || n from "
                              "generate_series(1, " + std::to_string(count) + ") as n"},
                             {"PGPASSFILE=" + pgpass, "LC_ALL=C"});
  ::unlink(pgpass.c_str());
  ASSERT_EQ(added.status, 0) << added.out << added.err;
}

// Runs a program to its end while the world's helper may exit under it (an
// uninstall stops it): once the helper has exited its socket goes too, as
// nothing starts the helper again then, so no one waits on a listener that
// no process serves.
inline Finished runWhileHelperMayExit(const World& world, RunningHelper& helper, const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env, double seconds) {
  const std::string out = world.root() + "/run.out", err = world.root() + "/run.err";
  const pid_t pid = start(argv, env, -1, out, err);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  Finished f;
  for (;;) {
    int status = 0;
    if (helper.pid > 0 && ::waitpid(helper.pid, &status, WNOHANG) == helper.pid) {
      helper.pid = -1;
      helper.closeSocket();
      ::unlink(world.socketPath().c_str());
    }
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  f.out = readAll(out);
  f.err = readAll(err);
  return f;
}

}  // namespace e2e
