// Round-trip time of "status" over the built helper's socket, on one
// connection, measured against bare Unix-socket echoes in the same run (one a
// thread of the measuring process, one a process of its own, as the helper
// is): once with the runtime queue idle, once while a start holds the queue
// (its database creation never finishes), to show that status never waits
// for it.
//
//   yorv-bench-status [samples]      (default 5000 per transport and case)
//
// The program stages a scratch bundle holding a copy of the built helper and
// a copy of itself in the app's place (so the helper admits it), starts the
// helper there, and runs its measuring half from that copy.
#include "Bundle.hpp"
#include "BenchSupport.hpp"
#include "IpcTransport.hpp"
#include "YorvCoder.hpp"
#include "YorvNames.hpp"
#include "YorvPeer.hpp"
#include "YorvRequest.hpp"
#include "YorvResponse.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using bench::Clock;
using bench::microseconds;
using bench::readAll;
using bench::stats;
using bench::writeAll;


// ------------------------------------------------------------------ measuring half
// Runs as the bundle's app: pins the bundle's helper like the app does.
int measure(int samples, const std::string& label) {
  auto bundle = platform::mainBundle();
  if (!bundle) return 10;
  auto pin = yorv::YorvPeer::make(bundle->macOS() + "/vesk-yorv-helper");
  auto socket = platform::ipcSocketPath(yorv::YorvNames::helperLabel(), yorv::YorvNames::bundleID());
  if (!pin || !socket) return 11;
  std::unique_ptr<platform::IpcClient> client;
  for (int i = 0; i < 200 && !client; ++i) {
    if (auto c = platform::IpcClient::connect(*socket, pin->requirement, 5)) client = std::move(*c);
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!client) return 12;

  const std::string request = yorv::YorvCoder::encode(yorv::YorvRequest(yorv::YorvOp::status));
  auto phaseOf = [&]() -> std::string {
    auto reply = client->call(request, 5);
    if (!reply) return "no reply";
    auto r = yorv::YorvCoder::decode<yorv::YorvResponse>(*reply);
    return r && r->status ? std::string(yorv::rawValue(r->status->phase)) : "no status";
  };

  // The bare echoes, answering the same request bytes: one in a process of
  // its own (made before any thread of this one), one a thread of this
  // process.
  auto processEcho = std::make_unique<bench::ProcessEcho>();
  if (processEcho->client < 0) return 15;
  char tmpl[] = "/tmp/yorv-bench-echo-XXXXXX";
  if (!::mkdtemp(tmpl)) return 13;
  const std::string echoPath = std::string(tmpl) + "/echo.sock";
  auto echo = std::make_unique<bench::Echo>(echoPath);
  if (echo->client < 0) return 14;

  std::string back(request.size(), '\0');
  auto echoOnce = [&](int efd) {
    auto t0 = Clock::now();
    if (!writeAll(efd, request.data(), request.size()) || !readAll(efd, back.data(), back.size())) std::exit(16);
    return microseconds(Clock::now() - t0);
  };
  auto statusOnce = [&] {
    auto t0 = Clock::now();
    auto r = client->call(request, 5);
    if (!r) std::exit(17);
    return microseconds(Clock::now() - t0);
  };

  const std::string before = phaseOf();
  for (int i = 0; i < 500; ++i) {
    echoOnce(echo->client);
    echoOnce(processEcho->client);
    statusOnce();
  }
  std::vector<double> echoUs, processEchoUs, statusUs;
  const int block = 250;
  while (static_cast<int>(echoUs.size()) < samples) {
    for (int i = 0; i < block; ++i) echoUs.push_back(echoOnce(echo->client));
    for (int i = 0; i < block; ++i) processEchoUs.push_back(echoOnce(processEcho->client));
    for (int i = 0; i < block; ++i) statusUs.push_back(statusOnce());
  }
  const std::string after = phaseOf();

  echo.reset();
  processEcho.reset();
  fs::remove_all(tmpl);

  auto e = stats(echoUs), p = stats(processEchoUs), s = stats(statusUs);
  std::printf("%s (phase %s before, %s after), %zu samples each, microseconds\n", label.c_str(), before.c_str(),
              after.c_str(), echoUs.size());
  std::printf("  %-22s %8s %8s %8s %8s\n", "", "p50", "p90", "p99", "max");
  std::printf("  %-22s %8.1f %8.1f %8.1f %8.1f\n", "bare echo, thread", e.p50, e.p90, e.p99, e.max);
  std::printf("  %-22s %8.1f %8.1f %8.1f %8.1f\n", "bare echo, process", p.p50, p.p90, p.p99, p.max);
  std::printf("  %-22s %8.1f %8.1f %8.1f %8.1f\n", "status", s.p50, s.p90, s.p99, s.max);
  std::printf("  ratio status/echo thread:  p50 %.2f, p99 %.2f\n", s.p50 / e.p50, s.p99 / e.p99);
  std::printf("  ratio status/echo process: p50 %.2f, p99 %.2f\n", s.p50 / p.p50, s.p99 / p.p99);
  return 0;
}

// ------------------------------------------------------------------ staging half
void writeExecutable(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// One case: a fresh world, the helper started in it, the measuring half run.
bool runCase(const std::string& self, int samples, bool busy) {
  bench::World world("status", YORV_BENCH_BUNDLE_DIR, YORV_BENCH_HELPER);
  const std::string& root = world.root;
  const std::string& bundle = world.bundle;
  bench::World::copyExecutable(self, bundle + "/Contents/MacOS/VeskYorvShell");
  if (busy) {
    // A database creation that never finishes keeps the start on the queue.
    fs::create_directories(bundle + "/Contents/Resources/pgsql/bin");
    writeExecutable(bundle + "/Contents/Resources/pgsql/bin/initdb",
                    "#!/bin/sh\necho $$ > '" + root + "/initdb.pid'\nexec sleep 600\n");
  }
  std::vector<std::string> env = world.environment();
  auto spawn = [&](std::vector<std::string> argv, bool quiet) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (quiet) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      std::vector<char*> args, envp;
      for (auto& s : argv) args.push_back(s.data());
      args.push_back(nullptr);
      for (auto& s : env) envp.push_back(s.data());
      envp.push_back(nullptr);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  };
  pid_t helper = spawn({world.helper()}, true);
  // Let the boot start reach its database step (or fail, when idle).
  std::this_thread::sleep_for(std::chrono::seconds(2));
  pid_t client = spawn({bundle + "/Contents/MacOS/VeskYorvShell", "--measure", std::to_string(samples),
                        busy ? "while a start holds the runtime queue" : "runtime queue idle"},
                       false);
  int status = 0;
  ::waitpid(client, &status, 0);
  ::kill(helper, SIGKILL);
  ::waitpid(helper, nullptr, 0);
  // The helper was killed, so its stand-in initdb is ended here.
  if (busy) {
    std::ifstream pidFile(root + "/initdb.pid");
    pid_t initdb = 0;
    if (pidFile >> initdb && initdb > 1) ::kill(initdb, SIGKILL);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the measuring half failed (status %d)\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--measure")
    return measure(std::max(250, std::atoi(argv[2])), argc > 3 ? argv[3] : "");
  const int samples = argc > 1 ? std::max(250, std::atoi(argv[1])) : 5000;
  std::signal(SIGPIPE, SIG_IGN);
  const std::string self = platform::selfExecutablePath();
  if (!runCase(self, samples, false)) return 1;
  if (!runCase(self, samples, true)) return 1;
  return 0;
}
