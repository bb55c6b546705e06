// The shell's CPU at rest with its window up on the library's page, against a
// bare QWebEngineView showing the same address, in the same run.
//
//   yorv-bench-shell-idle [seconds] [runs]    (default 60 s, 3 runs)
//
// It stages a scratch bundle with the built shell, helper and resources (the
// built bundle's PostgreSQL, Python and payload) and an empty sources
// approval, so the shell goes straight to the library's page, and starts the
// shell on Qt's offscreen platform; the shell starts the helper itself, as
// it does where no user service manager answers. Once the shell's log says
// the page loaded and 10 s have passed, it counts the CPU time (user and
// system, in nanoseconds from each process's CPU clock) of the shell's tree
// (the shell and its page engine's processes; the helper and its services
// are not the shell's) over the given seconds, process by process, with the
// run time of each of the shell's own threads, and then lists the shared
// libraries the shell's own process has mapped (libcurl and its TLS
// libraries should not be among them). Then the same program, as a bare
// QWebEngineView of the shell's window size on the same address, is
// measured the same way. Runs alternate the two. The
// library's page is the payload's stand-in: static HTML, no script; the bare
// view, which has no session token, gets the stand-in's short refusal
// (static text too).
//
// PostgreSQL refuses root: run it as an unprivileged user that can read the
// build folder, e.g. runuser -u yorv-pgtest -- build/bench/bench/yorv-bench-shell-idle
#include "BareView.hpp"
#include "BenchSupport.hpp"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using bench::Clock;

// ------------------------------------------------------------------ process facts
using bench::readText;

using bench::Proc;
using bench::processes;

// `root` and its descendants, leaving out every subtree whose process is
// named in `skip` (the helper and what it runs). The kernel keeps the first
// 15 bytes of a process's name.
std::set<pid_t> tree(const std::map<pid_t, Proc>& all, pid_t root, const std::set<std::string>& skip) {
  std::set<std::string> names;
  for (const auto& s : skip) names.insert(s.substr(0, 15));
  std::set<pid_t> out{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, p] : all)
      if (!out.contains(pid) && out.contains(p.parent) && !names.contains(p.name)) grew = out.insert(pid).second || grew;
  }
  return out;
}

// A page engine process by its role ("QtWebEngineProcess renderer"), any
// other by its name.
std::string role(pid_t pid, const std::string& name) {
  if (!name.starts_with("QtWebEngine")) return name;
  const std::string line = readText("/proc/" + std::to_string(pid) + "/cmdline");
  const auto at = line.find("--type=");
  if (at == std::string::npos) return "QtWebEngineProcess";
  const auto end = line.find_first_of(std::string(" \0", 2), at);
  return "QtWebEngineProcess " + line.substr(at + 7, end == std::string::npos ? end : end - at - 7);
}

// Each of `pid`'s threads by name: its run time in nanoseconds, from the
// scheduler's own count (/proc/<pid>/task/<tid>/schedstat), and how often
// it went to sleep of its own accord (each such sleep ends in a wake-up).
struct ThreadTime {
  long long ran = 0, sleeps = 0;
};
std::map<std::string, ThreadTime> threadTimes(pid_t pid) {
  std::map<std::string, ThreadTime> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = readText(task.path().string() + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    std::istringstream stat(readText(task.path().string() + "/schedstat"));
    ThreadTime t;
    if (!(stat >> t.ran)) continue;
    std::istringstream status(readText(task.path().string() + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) t.sleeps = std::atoll(line.c_str() + 24);
    out[name + " (" + task.path().filename().string() + ")"] = t;
  }
  return out;
}

struct TreeCPU {
  long long nanoseconds = 0;
  std::size_t processes = 0, ended = 0;  // ended within the window: their share is not counted
  std::vector<std::pair<std::string, long long>> each;  // role, nanoseconds
  std::vector<std::pair<std::string, ThreadTime>> ownThreads;  // the root's threads that ran, and their wake-ups
};

// The CPU the tree of `root` used over `seconds`, per process from its CPU
// clock; a process started within the window counts from its start.
TreeCPU cpuOver(pid_t root, double seconds, const std::set<std::string>& skip) {
  std::map<pid_t, long long> before;
  for (pid_t pid : tree(processes(), root, skip))
    if (auto used = bench::cpuNanoseconds(pid)) before[pid] = *used;
  const auto threadsBefore = threadTimes(root);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto all = processes();
  const auto members = tree(all, root, skip);
  const auto threadsAfter = threadTimes(root);
  TreeCPU out;
  for (pid_t pid : members) {
    const auto now = bench::cpuNanoseconds(pid);
    if (!now) continue;
    const auto then = before.find(pid);
    const long long used = *now - (then == before.end() ? 0 : then->second);
    out.nanoseconds += used;
    ++out.processes;
    out.each.emplace_back(role(pid, all.at(pid).name), used);
  }
  for (const auto& [pid, used] : before) out.ended += members.contains(pid) ? 0 : 1;
  for (const auto& [name, now] : threadsAfter) {
    const auto then = threadsBefore.find(name);
    const ThreadTime was = then == threadsBefore.end() ? ThreadTime{} : then->second;
    if (now.ran > was.ran) out.ownThreads.emplace_back(name, ThreadTime{now.ran - was.ran, now.sleeps - was.sleeps});
  }
  std::ranges::sort(out.ownThreads, [](const auto& a, const auto& b) { return a.second.ran > b.second.ran; });
  return out;
}

double ms(long long nanoseconds) { return static_cast<double>(nanoseconds) / 1e6; }

void printTree(const char* who, const TreeCPU& cpu, double seconds) {
  std::printf("  %s %.3f ms CPU in %.0f s (%.4f %%), %zu processes", who, ms(cpu.nanoseconds), seconds,
              100 * ms(cpu.nanoseconds) / 1000 / seconds, cpu.processes);
  if (cpu.ended > 0) std::printf(", %zu ended uncounted", cpu.ended);
  std::printf("; load average %s\n", bench::loadAverage().c_str());
  for (const auto& [name, used] : cpu.each) std::printf("      %-36s %9.3f ms\n", name.c_str(), ms(used));
  std::printf("      its own threads that ran (CPU, wake-ups):");
  for (const auto& [name, t] : cpu.ownThreads) std::printf(" %s %.3f ms, %lld;", name.c_str(), ms(t.ran), t.sleeps);
  std::printf("\n");
}

// ------------------------------------------------------------------ the shell
// The libraries the program's own process (not its page engine's) has
// mapped at rest, after its health polls have run.
void printLibraries(const char* who, pid_t pid) {
  std::printf("  %s process: %zu shared libraries mapped; of those loaded on demand: %s\n", who,
              bench::mappedLibraries(pid).size(), bench::mappedOnDemandLibraries(pid).c_str());
}

// One run: the shell measured, then the bare view on its address.
bool runOnce(const std::string& self, double seconds, std::vector<long long>& shellCPU, std::vector<long long>& bareCPU) {
  bench::ShellWorld world("shell-idle", YORV_BENCH_BUNDLE_DIR);
  const auto env = world.shellEnvironment();
  const std::string out = world.root + "/programs.out";
  if (world.appHome.empty()) return false;
  const std::string appHome = world.appHome;

  const pid_t shell = bench::spawnLogged({world.shell()}, env, out);
  const std::string url = world.waitForPage(shell);
  bool ok = !url.empty();
  if (!ok) std::fprintf(stderr, "the shell loaded no page; see %s\n", (appHome + "/logs").c_str());
  if (ok) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const auto cpu = cpuOver(shell, seconds, {"vesk-yorv-helper"});
    shellCPU.push_back(cpu.nanoseconds);
    std::printf("  page %s\n", url.c_str());
    printTree("shell tree:", cpu, seconds);
    printLibraries("shell", shell);
  }
  // The shell quits on SIGTERM and asks the helper to stop its services.
  ::kill(shell, SIGTERM);
  ::waitpid(shell, nullptr, 0);
  if (!ok) return false;

  const pid_t bare = bench::spawnLogged({self, "--bare", url}, env, out);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const auto cpu = cpuOver(bare, seconds, {});
  bareCPU.push_back(cpu.nanoseconds);
  printTree("bare view: ", cpu, seconds);
  printLibraries("bare view", bare);
  ::kill(bare, SIGTERM);
  ::waitpid(bare, nullptr, 0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--bare") return bench::bareView(argv[2]);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::signal(SIGPIPE, SIG_IGN);
  if (::geteuid() == 0) {
    std::fprintf(stderr, "PostgreSQL refuses to run as root: run this as an unprivileged user\n");
    return 1;
  }
  const double seconds = argc > 1 ? std::max(5.0, std::atof(argv[1])) : 60;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string self = fs::read_symlink("/proc/self/exe");
  std::vector<long long> shellCPU, bareCPU;
  auto ratio = [](long long shell, long long bare) {
    return static_cast<double>(shell) / static_cast<double>(std::max(bare, 1LL));
  };
  for (int i = 0; i < runs; ++i) {
    std::printf("run %d of %d:\n", i + 1, runs);
    if (!runOnce(self, seconds, shellCPU, bareCPU)) return 1;
    std::printf("  ratio shell tree / bare view: %.2f\n", ratio(shellCPU.back(), bareCPU.back()));
  }
  long long shell = 0, bare = 0;
  for (int i = 0; i < runs; ++i) shell += shellCPU[i], bare += bareCPU[i];
  std::printf("all %d runs: shell tree %.3f ms, bare view %.3f ms; ratio %.2f\n", runs, ms(shell), ms(bare),
              ratio(shell, bare));
  return 0;
}
