// Round-trip time of "status" over the built helper's socket, on one
// connection, measured against bare Unix-socket echoes in the same run (one a
// thread of the measuring process, one a process of its own, as the helper
// is): once with the runtime queue idle, once while a start holds the queue
// (its database creation never finishes), to show that status never waits
// for it.
//
//   yorv-bench-status [samples]      (default 5000 per transport and case)
//   yorv-bench-status [samples] ready   only the managed library at ready
//   yorv-bench-status [samples] first   the same, without the 20 s of status
//                                       in a row and the web's kills
//
// At ready the measuring half connects as soon as the helper logs "runtime
// ready:" and times its first status, the first after ready, against its
// first round trip to the process echo, before any warm-up.
//
// At ready it also times the MCP launcher's hand-over: the built vesk-mcp in
// the bundle, from its start to the server's reply to "initialize", against
// the same server started directly with the arguments and environment the
// launcher gave it, alternately, in the same run.
//
// The program stages a scratch bundle holding a copy of the built helper and
// a copy of itself in the app's place (so the helper admits it), starts the
// helper there, and runs its measuring half from that copy.
#include "Bundle.hpp"
#include "BenchSupport.hpp"
#include "SecretStore.hpp"
#include "IpcTransport.hpp"
#include "YorvCoder.hpp"
#include "YorvNames.hpp"
#include "YorvPeer.hpp"
#include "YorvRequest.hpp"
#include "YorvResponse.hpp"
#include "YorvSources.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
int measure(int samples, const std::string& label, bool ready, bool firstOnly) {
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

  // The first status after ready, on a connection made when the helper
  // logged it, and the first round trip to the process echo beside it.
  double firstStatusUs = 0, firstEchoUs = 0, secondStatusUs = 0;
  std::string firstPhase;
  // The helper's CPU time (every thread) over the first status: what of its
  // round trip is the helper's own work rather than waiting to be run.
  double firstStatusHelperUs = 0, secondStatusHelperUs = 0;
  auto helperCPU = [helper = client->server().pid] {
    return static_cast<double>(bench::cpuNanoseconds(helper).value_or(0)) / 1e3;
  };
  if (ready) {
    const double cpu0 = helperCPU();
    const auto t0 = Clock::now();
    auto reply = client->call(request, 20);
    firstStatusUs = microseconds(Clock::now() - t0);
    firstStatusHelperUs = helperCPU() - cpu0;
    if (!reply) return 17;
    auto r = yorv::YorvCoder::decode<yorv::YorvResponse>(*reply);
    firstPhase = r && r->status ? std::string(yorv::rawValue(r->status->phase)) : "no status";
    firstEchoUs = echoOnce(processEcho->client);
    const double cpu1 = helperCPU();
    secondStatusUs = statusOnce();
    secondStatusHelperUs = helperCPU() - cpu1;
    // A few ticks at ready before the samples.
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }

  const std::string before = phaseOf();
  for (int i = 0; i < 500; ++i) {
    echoOnce(echo->client);
    echoOnce(processEcho->client);
    statusOnce();
  }
  std::vector<double> echoUs, processEchoUs, statusUs;
  const int block = ready ? 50 : 250;
  while (static_cast<int>(echoUs.size()) < samples) {
    for (int i = 0; i < block; ++i) echoUs.push_back(echoOnce(echo->client));
    for (int i = 0; i < block; ++i) processEchoUs.push_back(echoOnce(processEcho->client));
    for (int i = 0; i < block; ++i) statusUs.push_back(statusOnce());
  }
  const std::string after = phaseOf();
  if (ready && (firstPhase != "ready" || before != "ready" || after != "ready")) return 18;

  echo.reset();
  processEcho.reset();
  fs::remove_all(tmpl);

  auto e = stats(echoUs), p = stats(processEchoUs), s = stats(statusUs);
  std::printf("%s (phase %s before, %s after), %zu samples each, microseconds; load average %s\n", label.c_str(),
              before.c_str(), after.c_str(), echoUs.size(), bench::loadAverage().c_str());
  std::printf("  %-22s %8s %8s %8s %8s\n", "", "p50", "p90", "p99", "max");
  std::printf("  %-22s %8.1f %8.1f %8.1f %8.1f\n", "bare echo, thread", e.p50, e.p90, e.p99, e.max);
  std::printf("  %-22s %8.1f %8.1f %8.1f %8.1f\n", "bare echo, process", p.p50, p.p90, p.p99, p.max);
  std::printf("  %-22s %8.1f %8.1f %8.1f %8.1f\n", "status", s.p50, s.p90, s.p99, s.max);
  std::printf("  ratio status/echo thread:  p50 %.2f, p99 %.2f\n", s.p50 / e.p50, s.p99 / e.p99);
  std::printf("  ratio status/echo process: p50 %.2f, p99 %.2f\n", s.p50 / p.p50, s.p99 / p.p99);
  if (!ready) return 0;
  // A second connection's first status, long after ready, tells the cost of
  // a new connection's first request from that of the first status after ready.
  double newConnectionUs = 0, newConnectionHelperUs = 0;
  if (auto c = platform::IpcClient::connect(*socket, pin->requirement, 5)) {
    const double cpu0 = helperCPU();
    const auto t0 = Clock::now();
    if (!(*c)->call(request, 5)) return 17;
    newConnectionUs = microseconds(Clock::now() - t0);
    newConnectionHelperUs = helperCPU() - cpu0;
  }
  std::printf("  first status after ready %.1f (the helper's CPU in it %.1f; the next on its connection %.1f, CPU %.1f; "
              "a later connection's first %.1f, CPU %.1f), first echo process round trip %.1f: ratio %.2f; first "
              "status / echo process p99: %.2f\n",
              firstStatusUs, firstStatusHelperUs, secondStatusUs, secondStatusHelperUs, newConnectionUs,
              newConnectionHelperUs, firstEchoUs, firstStatusUs / firstEchoUs, firstStatusUs / p.p99);
  if (firstOnly) return 0;

  // Every status for 20 s, one after another.
  std::size_t calls = 0, over50 = 0;
  double slowest = 0;
  std::vector<std::string> slowAt;  // when each call over 50 ms began, to line up with the helper's log
  for (const auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end; ++calls) {
    const auto began = std::chrono::system_clock::now();
    const double us = statusOnce();
    slowest = std::max(slowest, us);
    if (us > 50000) {
      ++over50;
      const std::time_t t = std::chrono::system_clock::to_time_t(began);
      char text[64];
      std::strftime(text, sizeof text, "%H:%M:%S", std::gmtime(&t));
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(began.time_since_epoch()).count() % 1000;
      if (slowAt.size() < 10) slowAt.push_back(std::string(text) + "." + std::to_string(1000 + ms).substr(1) + "Z (" +
                                               std::to_string(static_cast<int>(us / 1000)) + " ms)");
    }
  }
  std::printf("  20 s of status in a row: %zu calls, slowest %.1f ms, %zu over 50 ms; load average %s\n", calls,
              slowest / 1000, over50, bench::loadAverage().c_str());
  for (const auto& at : slowAt) std::printf("    over 50 ms: began %s\n", at.c_str());

  // The web killed: until status shows a new web ready.
  auto webOf = [&]() -> std::pair<std::string, std::int32_t> {
    auto reply = client->call(request, 5);
    if (!reply) return {"no reply", 0};
    auto r = yorv::YorvCoder::decode<yorv::YorvResponse>(*reply);
    if (!r || !r->status) return {"no status", 0};
    return {std::string(yorv::rawValue(r->status->web.health)), r->status->web.pid.value_or(0)};
  };
  std::vector<double> killUs;
  for (int i = 0; i < 5; ++i) {
    // Each kill the first death in the restart window (120 s), so that each
    // restart takes the first delay (1.0 s) rather than a longer one.
    auto [health, pid] = webOf();
    if (health != "ready" || pid <= 1) return 19;
    const auto t0 = Clock::now();
    ::kill(pid, SIGKILL);
    for (;;) {
      auto [h, p] = webOf();
      if (h == "ready" && p > 1 && p != pid) break;
      if (Clock::now() - t0 > std::chrono::seconds(60)) return 20;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    killUs.push_back(microseconds(Clock::now() - t0));
    if (i < 4) std::this_thread::sleep_for(std::chrono::seconds(121));
  }
  auto k = stats(killUs);
  std::printf("  web killed -> a new web ready, 5 kills: median %.3f s, min %.3f s, max %.3f s; load average %s\n",
              k.p50 / 1e6, *std::min_element(killUs.begin(), killUs.end()) / 1e6, k.max / 1e6,
              bench::loadAverage().c_str());
  return 0;
}

// ------------------------------------------------------------------ the launcher
// A program on pipes: its standard input and output, its error to `err`.
struct Piped {
  pid_t pid = -1;
  int in = -1, out = -1;
  Piped(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& err) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600), 2);
      bench::execChild(argv, env);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in = toChild[1];
    out = fromChild[0];
  }
  // One line of the program's output (without its line feed); empty at its end.
  std::string readLine() {
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // A /proc file of the program: its NUL-separated entries.
  std::vector<std::string> proc(const char* name) const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    std::vector<std::string> out;
    for (std::string entry; std::getline(f, entry, '\0');) out.push_back(entry);
    return out;
  }
  ~Piped() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

// From the program's start to the MCP server's reply to "initialize"; with
// `server`, what the process runs once it answered (its arguments, then its
// environment after an empty entry).
double untilInitialized(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& err, std::vector<std::string>* server = nullptr) {
  static const std::string initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n";
  const auto t0 = Clock::now();
  Piped p(argv, env, err);
  if (p.pid <= 0 ||
      ::write(p.in, initialize.data(), initialize.size()) != static_cast<ssize_t>(initialize.size()))
    return -1;
  const std::string reply = p.readLine();
  const double us = microseconds(Clock::now() - t0);
  if (reply.find("\"protocolVersion\"") == std::string::npos) return -1;
  if (server) {
    *server = p.proc("cmdline");
    server->push_back("");
    for (auto& e : p.proc("environ")) server->push_back(e);
  }
  return us;
}

// The launcher against the server started directly, `runs` times each, alternately.
bool timeLauncher(const std::string& launcher, const std::vector<std::string>& callerEnv, const std::string& err,
                  int runs) {
  std::vector<std::string> server;
  if (untilInitialized({launcher, "codex"}, callerEnv, err, &server) < 0) return false;
  const auto blank = std::find(server.begin(), server.end(), "");
  const std::vector<std::string> argv(server.begin(), blank), env(blank + 1, server.end());
  if (argv.size() < 2) return false;
  std::vector<double> launched, direct;
  for (int i = 0; i < runs; ++i) {
    const double l = untilInitialized({launcher, "codex"}, callerEnv, err);
    const double d = untilInitialized(argv, env, err);
    if (l < 0 || d < 0) return false;
    launched.push_back(l);
    direct.push_back(d);
  }
  auto l = stats(launched), d = stats(direct);
  std::printf("MCP server's reply to \"initialize\", %d starts each, alternately, milliseconds; load average %s\n", runs,
              bench::loadAverage().c_str());
  std::printf("  %-26s %8s %8s %8s %8s\n", "", "p50", "p90", "min", "max");
  std::printf("  %-26s %8.1f %8.1f %8.1f %8.1f\n", "server started directly", d.p50 / 1e3, d.p90 / 1e3,
              *std::min_element(direct.begin(), direct.end()) / 1e3, d.max / 1e3);
  std::printf("  %-26s %8.1f %8.1f %8.1f %8.1f\n", "vesk-mcp codex", l.p50 / 1e3, l.p90 / 1e3,
              *std::min_element(launched.begin(), launched.end()) / 1e3, l.max / 1e3);
  std::printf("  ratio vesk-mcp / direct: p50 %.2f, mean %.2f\n", l.p50 / d.p50, l.mean / d.mean);
  return true;
}

// ------------------------------------------------------------------ staging half
void writeExecutable(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

enum class Case { idle, busy, ready };

// The helper's app home in `world`, as it prints it.
std::string appHomeOf(bench::World& world) {
  int ends[2];
  if (::pipe(ends) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(ends[1], 1);
    std::vector<std::string> env = world.environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string helper = world.helper(), flag = "--print-app-home";
    char* args[] = {helper.data(), flag.data(), nullptr};
    ::execve(args[0], args, envp.data());
    ::_exit(127);
  }
  ::close(ends[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(ends[0]);
  ::waitpid(pid, nullptr, 0);
  return out.substr(0, out.find('\n'));
}

// Whether the helper's log shows "runtime ready:" within five minutes.
bool waitForReady(const std::string& log, pid_t helper) {
  for (const auto end = Clock::now() + std::chrono::minutes(5); Clock::now() < end;) {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line))
      if (line.find("runtime ready:") != std::string::npos) return true;
    if (::waitpid(helper, nullptr, WNOHANG) == helper) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// One case: a fresh world, the helper started in it, the measuring half run.
bool runCase(const std::string& self, int samples, Case which, bool firstOnly) {
  const bool busy = which == Case::busy, ready = which == Case::ready;
  bench::World world("status", YORV_BENCH_BUNDLE_DIR, YORV_BENCH_HELPER);
  const std::string& root = world.root;
  const std::string& bundle = world.bundle;
  bench::World::copyExecutable(self, bundle + "/Contents/MacOS/VeskYorvShell");
  std::string appHome;
  if (ready) {
    // The built bundle's PostgreSQL, Python and payload, and one approved
    // source, so that every service runs.
    fs::create_directories(bundle + "/Contents/Resources");
    for (const char* part : {"pgsql", "runtime", "payload"})
      fs::create_directory_symlink(std::string(YORV_BENCH_BUNDLE_DIR) + "/Contents/Resources/" + part,
                                   bundle + "/Contents/Resources/" + part);
    appHome = appHomeOf(world);
    if (appHome.empty()) return false;
    const std::string sessions = world.home + "/.codex/sessions";
    fs::create_directories(sessions);
    fs::create_directories(appHome);
    std::ofstream(appHome + "/approved_sources.json")
        << yorv::YorvCoder::encode(yorv::YorvSourcesDocument::make(
               {yorv::YorvSourceRoot::make(yorv::YorvSourceKind::codex, sessions, true)}, {}));
    // The launcher in its place, and a codex credential where a registration
    // leaves it when no secret service answers.
    bench::World::copyExecutable(YORV_BENCH_LAUNCHER, bundle + "/Contents/MacOS/vesk-mcp");
    const std::string id = platform::readBundle(bundle).value_or(platform::BundleInfo{}).identifier;
    fs::create_directories(world.home + "/.local/share");
    auto store = platform::makeFileSecretStore(world.home + "/.local/share/" + id + ".keychain");
    if (store->replace(yorv::YorvNames::mcpKeychainService(id, yorv::YorvNames::providerKeychainNamespace), "codex",
                       "Vesk Viraro \u2014 MCP credential",
                       R"({"secret":"bench-credential-0123456789abcdef0123456789","write":true})") !=
        platform::SecretStatusCode::success)
      return false;
  }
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
      bench::execChild(argv, env);
    }
    return pid;
  };
  pid_t helper = spawn({world.helper()}, true);
  if (ready) {
    if (!waitForReady(appHome + "/logs/helper.log", helper)) {
      std::fprintf(stderr, "the helper did not reach ready; see %s\n", (appHome + "/logs/helper.log").c_str());
      ::kill(helper, SIGTERM);
      ::waitpid(helper, nullptr, 0);
      return false;
    }
  } else {
    // Let the boot start reach its database step (or fail, when idle).
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  pid_t client = spawn({bundle + "/Contents/MacOS/VeskYorvShell", "--measure", std::to_string(samples),
                        ready  ? "managed library at ready"
                        : busy ? "while a start holds the runtime queue"
                               : "runtime queue idle",
                        ready ? "ready" : "-", firstOnly ? "first" : "all"},
                       false);
  int status = 0;
  ::waitpid(client, &status, 0);
  bool launcherTimed = true;
  if (ready && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    auto callerEnv = env;
    callerEnv.push_back("LANG=C.UTF-8");
    launcherTimed = timeLauncher(bundle + "/Contents/MacOS/vesk-mcp", callerEnv, root + "/launcher.err", 40);
    if (!launcherTimed) std::fprintf(stderr, "the launcher did not hand over; see %s\n", (root + "/launcher.err").c_str());
  }
  // At ready the helper stops its services at SIGTERM; the others are killed.
  ::kill(helper, ready ? SIGTERM : SIGKILL);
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
  return launcherTimed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--measure")
    return measure(std::max(250, std::atoi(argv[2])), argc > 3 ? argv[3] : "",
                   argc > 4 && std::string(argv[4]) == "ready", argc > 5 && std::string(argv[5]) == "first");
  const int samples = argc > 1 ? std::max(250, std::atoi(argv[1])) : 5000;
  // Each line as it is printed: the benches run for minutes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool firstOnly = argc > 2 && std::string(argv[2]) == "first";
  const bool onlyReady = firstOnly || (argc > 2 && std::string(argv[2]) == "ready");
  std::signal(SIGPIPE, SIG_IGN);
  const std::string self = platform::selfExecutablePath();
  if (!onlyReady) {
    if (!runCase(self, samples, Case::idle, false)) return 1;
    if (!runCase(self, samples, Case::busy, false)) return 1;
  }
  if (::geteuid() == 0) {
    std::printf("managed library at ready: left out (PostgreSQL refuses to run as root)\n");
    return onlyReady ? 1 : 0;
  }
  if (!runCase(self, samples, Case::ready, firstOnly)) return 1;
  return 0;
}
