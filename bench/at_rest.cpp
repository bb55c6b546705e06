// What the shell and the helper do while nothing happens, with the shell's
// window on the library's page: the helper's wake-ups and CPU a minute,
// thread by thread, and the system calls of the shell's main thread and of
// the helper a minute. Each run measures the same staged world twice, once on
// the session bus this program was started in (with the keyring on it) and
// once without a bus.
//
//   yorv-bench-at-rest [seconds] [runs] [hidden]    (default 60 s, 3 runs; `hidden`: that part alone)
//
// It stages a scratch bundle with the built shell, helper and resources and
// an empty sources approval, starts the shell offscreen (it starts the
// helper itself), and once the shell's log says the page loaded and 10 s
// have passed, measures in two windows of the given seconds, one after the
// other:
// - untraced: every thread of the helper, its voluntary and involuntary
//   context switches (/proc/<pid>/task/<tid>/status), each one a wake-up, by
//   thread name (the keyring's watch is the thread "keyring-watch"), beside
//   the times the kernel put each thread on a core
//   (/proc/<pid>/task/<tid>/schedstat), a second count of the same wake-ups
//   taken another way; and the helper's and the shell's CPU;
// - traced: the system calls of the shell's main thread (`strace -c`
//   attached to that thread alone) and of every thread of the helper
//   (`strace -c -f`). A tracer stops the traced thread at every call, and
//   each stop is a context switch and CPU of its own, so nothing but the
//   system calls is taken from this window; the helper's context switches
//   in it are printed only to show what the tracer adds.
//
// Then, on an X server of its own (Xvfb, no window manager), it starts the
// shell again, closes its window as a person does (the window manager's
// close request, WM_DELETE_WINDOW: the window hides, the shell stays), and,
// 10 s later (YORV_BENCH_SETTLE seconds), counts over the given seconds the
// wake-ups (context switches)
// and CPU of the shell's process, its main thread apart, and the helper's
// wake-ups; then a bare QWebEngineView (this program with `--bare
// <address>`), shown on the same address on the same server, counted the
// same way.
//
// YORV_BENCH_BUNDLE names another built bundle to measure (another build of
// the programs, say the one before a change), in place of this build's.
// YORV_BENCH_BASELINE names a bundle to measure beside it in the same run,
// turn by turn, with the ratios of the helper's figures at the end.
// PostgreSQL refuses root: run it as an unprivileged user that can read the
// build folder, inside a session bus with a keyring, on cores the builds
// leave free, e.g.
//   taskset -c 6,7 runuser -u yorv-pgtest -- scripts/with-secret-service build/rel/bench/yorv-bench-at-rest 60 3
#include "BareView.hpp"
#include "BenchSupport.hpp"

#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bench::readText;

// Each thread of `pid` by id: its name, its context switches so far, and
// the times it was put on a core so far (schedstat's third field; -1 where
// the kernel keeps no such count).
struct Thread {
  std::string name;
  long long switches = 0;
  long long runs = -1;
};
std::map<pid_t, Thread> threads(pid_t pid) {
  std::map<pid_t, Thread> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    Thread t;
    std::istringstream status(readText(task.path().string() + "/status"));
    bool seen = false;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Name:")) t.name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("voluntary_ctxt_switches:")) t.switches += std::atoll(line.c_str() + 24), seen = true;
      if (line.starts_with("nonvoluntary_ctxt_switches:")) t.switches += std::atoll(line.c_str() + 27);
    }
    std::istringstream schedstat(readText(task.path().string() + "/schedstat"));
    long long onCore = 0, waiting = 0, runs = 0;
    if (schedstat >> onCore >> waiting >> runs) t.runs = runs;
    if (seen) out[static_cast<pid_t>(std::stoi(task.path().filename().string()))] = t;
  }
  return out;
}

// The helper the shell started: its child of that name.
pid_t helperOf(pid_t shell) {
  for (const auto& [pid, p] : bench::processes())
    if (p.parent == shell && p.name == std::string("vesk-yorv-helper").substr(0, 15)) return pid;
  return -1;
}

bool traced(pid_t pid) {
  std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("TracerPid:")) return std::atoi(line.c_str() + 10) != 0;
  return false;
}

// `strace -c`'s table: calls by system call, and the total.
std::vector<std::pair<std::string, long long>> syscallTable(const std::string& text, long long& total) {
  std::vector<std::pair<std::string, long long>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // "% time seconds usecs/call calls [errors] syscall": the calls are the fourth column.
    if (w.size() < 5 || w[0].find_first_not_of("0123456789.") != std::string::npos) continue;
    const long long calls = std::atoll(w[3].c_str());
    if (w.back() == "total") total = calls;
    else out.emplace_back(w.back(), calls);
  }
  std::ranges::sort(out, [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

struct Measured {
  double helperWakeups = 0, helperRuns = -1, watchWakeups = -1;  // a minute, untraced
  double helperCPU = 0, shellCPU = 0;                            // ms a minute, untraced
  double shellCalls = 0, helperCalls = 0;                        // a minute, traced
  double tracedSwitches = 0;                                     // a minute, traced
  bool ok = false;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// What the threads of a process did between two readings: their wake-ups
// and their times on a core (not counted where the kernel keeps no
// schedstat), in all and by thread.
struct Woken {
  long long switches = 0, runs = 0;
  bool runsCounted = true;
  std::vector<std::pair<long long, std::string>> rows;  // wake-ups, "name (tid)"
  long long watch = -1;                                 // the keyring watch's wake-ups
};
Woken between(const std::map<pid_t, Thread>& before, const std::map<pid_t, Thread>& after) {
  Woken w;
  for (const auto& [tid, now] : after) {
    const auto was = before.find(tid);
    const bool isNew = was == before.end();
    const long long woke = now.switches - (isNew ? 0 : was->second.switches);
    w.switches += woke;
    if (now.runs < 0 || (!isNew && was->second.runs < 0)) w.runsCounted = false;
    else w.runs += now.runs - (isNew ? 0 : was->second.runs);
    if (now.name == "keyring-watch") w.watch = woke;
    w.rows.emplace_back(woke, now.name + " (" + std::to_string(tid) + ")");
  }
  std::ranges::sort(w.rows, std::greater<>());
  return w;
}

double msBetween(std::optional<long long> before, std::optional<long long> after, double perMinute) {
  return before && after ? static_cast<double>(*after - *before) / 1e6 * perMinute : -1.0;
}

Measured measureOnce(const std::string& builtBundle, bool onBus, double seconds) {
  Measured m;
  bench::ShellWorld world(onBus ? "at-rest-bus" : "at-rest-nobus", builtBundle);
  if (world.appHome.empty()) return m;
  auto env = world.shellEnvironment();
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (onBus) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + std::string(bus ? bus : ""));
  const pid_t shell = bench::spawnLogged({world.shell()}, env, world.root + "/programs.out");
  const std::string url = world.waitForPage(shell);
  const pid_t helper = url.empty() ? -1 : helperOf(shell);
  if (helper > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double perMinute = 60.0 / seconds;
    std::printf("  %s; load average %s\n", onBus ? "on the session bus" : "without a bus", bench::loadAverage().c_str());

    // The untraced window: wake-ups and CPU, with nothing attached to
    // either program.
    if (traced(helper) || traced(shell)) {
      std::fprintf(stderr, "something traces the helper or the shell already; its stops would count as wake-ups\n");
      ::kill(shell, SIGTERM);
      ::waitpid(shell, nullptr, 0);
      return m;
    }
    const auto threadsBefore = threads(helper);
    const auto helperCPU = bench::cpuNanoseconds(helper), shellCPU = bench::cpuNanoseconds(shell);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto threadsAfter = threads(helper);
    const auto helperCPUAfter = bench::cpuNanoseconds(helper), shellCPUAfter = bench::cpuNanoseconds(shell);
    const bool stayedUntraced = !traced(helper) && !traced(shell);

    const Woken woken = between(threadsBefore, threadsAfter);
    m.helperWakeups = static_cast<double>(woken.switches) * perMinute;
    m.helperRuns = woken.runsCounted ? static_cast<double>(woken.runs) * perMinute : -1.0;
    if (woken.watch >= 0) m.watchWakeups = static_cast<double>(woken.watch) * perMinute;
    m.helperCPU = msBetween(helperCPU, helperCPUAfter, perMinute);
    m.shellCPU = msBetween(shellCPU, shellCPUAfter, perMinute);
    std::string onCore = "no count of times on a core (no schedstat)";
    if (m.helperRuns > 0) {
      char text[96];
      std::snprintf(text, sizeof text, "%.0f times on a core a minute (schedstat; %.2fx)", m.helperRuns,
                    m.helperWakeups / m.helperRuns);
      onCore = text;
    }
    std::printf("    untraced: helper %.0f wake-ups a minute (context switches), %s; helper CPU %.3f ms a minute, "
                "shell CPU %.3f ms a minute; by thread:",
                m.helperWakeups, onCore.c_str(), m.helperCPU, m.shellCPU);
    for (const auto& [woke, name] : woken.rows)
      if (woke > 0) std::printf(" %s %.0f;", name.c_str(), static_cast<double>(woke) * perMinute);
    std::printf("\n    keyring watch thread: %s\n",
                m.watchWakeups < 0 ? "none" : (std::to_string(std::llround(m.watchWakeups)) + " wake-ups a minute").c_str());

    // The traced window: system calls only.
    const std::string table = world.root + "/strace.txt";
    // strace attached to the shell's main thread alone (its id is the process's).
    const pid_t tracer = bench::spawnLogged(
        {"/usr/bin/strace", "-c", "-q", "-o", table, "-p", std::to_string(shell)}, world.environment(),
        world.root + "/strace.out");
    // And every thread of the helper.
    const std::string helperTable = world.root + "/strace-helper.txt";
    const pid_t helperTracer = bench::spawnLogged(
        {"/usr/bin/strace", "-c", "-q", "-f", "-o", helperTable, "-p", std::to_string(helper)}, world.environment(),
        world.root + "/strace-helper.out");
    for (int i = 0; i < 100 && !(traced(shell) && traced(helper)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto tracedBefore = threads(helper);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto tracedAfter = threads(helper);
    ::kill(tracer, SIGINT);
    ::kill(helperTracer, SIGINT);
    ::waitpid(tracer, nullptr, 0);
    ::waitpid(helperTracer, nullptr, 0);
    m.tracedSwitches = static_cast<double>(between(tracedBefore, tracedAfter).switches) * perMinute;

    long long total = 0;
    const auto calls = syscallTable(readText(table), total);
    m.shellCalls = static_cast<double>(total) * perMinute;
    std::printf("    traced: shell main thread %.0f system calls a minute;", m.shellCalls);
    for (std::size_t i = 0; i < calls.size() && i < 8; ++i)
      std::printf(" %s %.0f;", calls[i].first.c_str(), static_cast<double>(calls[i].second) * perMinute);
    std::printf("\n");
    long long helperTotal = 0;
    const auto helperCalls = syscallTable(readText(helperTable), helperTotal);
    m.helperCalls = static_cast<double>(helperTotal) * perMinute;
    std::printf("    traced: helper, every thread, %.0f system calls a minute (and %.0f context switches a minute "
                "while traced, the tracer's stops among them);",
                m.helperCalls, m.tracedSwitches);
    for (std::size_t i = 0; i < helperCalls.size() && i < 10; ++i)
      std::printf(" %s %.0f;", helperCalls[i].first.c_str(), static_cast<double>(helperCalls[i].second) * perMinute);
    std::printf("\n");
    m.ok = total > 0 && helperTotal > 0 && stayedUntraced;
    if (!stayedUntraced) std::fprintf(stderr, "something attached to the helper or the shell during the untraced window\n");
    if (total <= 0 || helperTotal <= 0)
      std::fprintf(stderr, "strace counted nothing: %s%s\n", readText(world.root + "/strace.out").c_str(),
                   readText(world.root + "/strace-helper.out").c_str());
  } else {
    std::fprintf(stderr, "the shell loaded no page or started no helper; see %s/logs\n", world.appHome.c_str());
  }
  // The shell quits on SIGTERM and asks the helper to stop its services.
  ::kill(shell, SIGTERM);
  ::waitpid(shell, nullptr, 0);
  return m;
}


// ------------------------------------------------------------------ the hidden window

// An X server of its own on the first free display from :140 (from
// YORV_BENCH_DISPLAY and the eight after it, where that names a number);
// stopped with the object.
class XServer {
 public:
  explicit XServer(const std::string& out) {
    const char* first = std::getenv("YORV_BENCH_DISPLAY");
    const int from = first && std::atoi(first) > 0 ? std::atoi(first) : 140;
    const int to = first && std::atoi(first) > 0 ? from + 9 : 200;
    for (int n = from; n < to && pid_ < 0; ++n) {
      if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
          std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
        continue;
      display_ = ":" + std::to_string(n);
      pid_ = bench::spawnLogged({"/usr/bin/Xvfb", display_, "-nolisten", "tcp", "-screen", "0", "1280x1024x24"},
                                {"PATH=/usr/bin:/bin"}, out);
      for (int i = 0; i < 200 && !std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) stop();
    }
  }
  ~XServer() { stop(); }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  bool up() const { return pid_ > 0; }
  const std::string& display() const { return display_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  std::string display_;
};

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                      nullptr);
  const xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return a;
}

// The top-level windows of `pid` (by _NET_WM_PID) that are on the screen.
std::vector<xcb_window_t> shownWindows(xcb_connection_t* c, pid_t pid) {
  std::vector<xcb_window_t> out;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_atom_t wmPID = atom(c, "_NET_WM_PID");
  auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (!tree) return out;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
    auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
    const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    if (!viewable) continue;
    auto* property =
        xcb_get_property_reply(c, xcb_get_property(c, 0, children[i], wmPID, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    if (property && xcb_get_property_value_length(property) == 4 &&
        *static_cast<std::uint32_t*>(xcb_get_property_value(property)) == static_cast<std::uint32_t>(pid))
      out.push_back(children[i]);
    std::free(property);
  }
  std::free(tree);
  return out;
}

// Asks each window of `pid` on the screen to close, as a window manager's
// close button does, and waits until none is left on the screen.
bool closeWindows(const std::string& display, pid_t pid) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  const xcb_atom_t protocols = atom(c, "WM_PROTOCOLS"), deleteWindow = atom(c, "WM_DELETE_WINDOW");
  const auto windows = shownWindows(c, pid);
  for (const xcb_window_t window : windows) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = protocols;
    event.data.data32[0] = deleteWindow;
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  }
  xcb_flush(c);
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    closed = shownWindows(c, pid).empty();
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  xcb_disconnect(c);
  return !windows.empty() && closed;
}

struct Quiet {
  double wakeups = 0, mainWakeups = 0, cpu = 0, helperWakeups = -1;  // a minute; CPU in ms
  std::string threads, helperThreads;  // the threads that woke, most first: "name (tid) N a minute"
  bool ok = false;
};

std::string wokenThreads(const Woken& w, double perMinute) {
  std::string out;
  for (const auto& [woke, name] : w.rows)
    if (woke > 0) out += (out.empty() ? "" : ", ") + name + " " + std::to_string(std::llround(woke * perMinute));
  return out.empty() ? "none" : out;
}

// One program's process counted over `seconds` (and the helper's wake-ups,
// when there is one).
Quiet countQuiet(pid_t pid, pid_t helper, double seconds) {
  Quiet q;
  const double perMinute = 60.0 / seconds;
  const auto before = threads(pid);
  const auto helperBefore = helper > 0 ? threads(helper) : std::map<pid_t, Thread>{};
  const auto cpu = bench::cpuNanoseconds(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto after = threads(pid);
  const auto cpuAfter = bench::cpuNanoseconds(pid);
  // Threads that ended meanwhile are left out, those that began count whole.
  const Woken woken = between(before, after);
  q.wakeups = static_cast<double>(woken.switches) * perMinute;
  q.threads = wokenThreads(woken, perMinute);
  if (before.contains(pid) && after.contains(pid))
    q.mainWakeups = static_cast<double>(after.at(pid).switches - before.at(pid).switches) * perMinute;
  q.cpu = msBetween(cpu, cpuAfter, perMinute);
  if (helper > 0) {
    const Woken helperWoken = between(helperBefore, threads(helper));
    q.helperWakeups = static_cast<double>(helperWoken.switches) * perMinute;
    q.helperThreads = wokenThreads(helperWoken, perMinute);
  }
  q.ok = q.cpu >= 0 && !traced(pid);
  return q;
}

// How long the hidden window and the bare view are left before they are
// counted: 10 s, or YORV_BENCH_SETTLE seconds. The web engine tidies up for
// a minute or so after a page loads (its cache index written, idle workers
// of its thread pools ended); a longer settle counts the rest after that.
double hiddenSettle() {
  const char* settle = std::getenv("YORV_BENCH_SETTLE");
  return settle && std::atof(settle) > 0 ? std::atof(settle) : 10.0;
}

struct HiddenRun {
  Quiet shell, bare;
  bool ok = false;
};

// The shell with its window closed, then a bare view shown, on an X server
// of their own, on the session bus this program was started in.
HiddenRun measureHidden(const std::string& self, const std::string& builtBundle, double seconds) {
  HiddenRun run;
  bench::ShellWorld world("at-rest-hidden", builtBundle);
  if (world.appHome.empty()) return run;
  XServer x(world.root + "/xvfb.out");
  if (!x.up()) {
    std::fprintf(stderr, "no X server could be started (Xvfb)\n");
    return run;
  }
  std::vector<std::string> env;
  for (const auto& e : world.shellEnvironment())
    env.push_back(e == "QT_QPA_PLATFORM=offscreen" ? std::string("QT_QPA_PLATFORM=xcb") : e);
  env.push_back("DISPLAY=" + x.display());
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + std::string(bus ? bus : ""));
  const pid_t shell = bench::spawnLogged({world.shell()}, env, world.root + "/programs.out");
  const std::string url = world.waitForPage(shell);
  const pid_t helper = url.empty() ? -1 : helperOf(shell);
  std::printf("  hidden window; load average %s\n", bench::loadAverage().c_str());
  if (helper > 0 && closeWindows(x.display(), shell)) {
    std::this_thread::sleep_for(std::chrono::duration<double>(hiddenSettle()));
    run.shell = countQuiet(shell, helper, seconds);
    std::printf("    shell, window hidden: %.0f wake-ups a minute (main thread %.0f), CPU %.3f ms a minute; "
                "helper %.0f wake-ups a minute\n",
                run.shell.wakeups, run.shell.mainWakeups, run.shell.cpu, run.shell.helperWakeups);
    std::printf("      the shell's threads: %s\n      the helper's threads: %s\n", run.shell.threads.c_str(),
                run.shell.helperThreads.c_str());
  } else {
    std::fprintf(stderr, "the shell loaded no page, started no helper, or its window did not close; see %s/logs\n",
                 world.appHome.c_str());
  }
  ::kill(shell, SIGTERM);
  ::waitpid(shell, nullptr, 0);
  if (!run.shell.ok) return run;

  const pid_t bare = bench::spawnLogged({self, "--bare", url}, env, world.root + "/bare.out");
  std::this_thread::sleep_for(std::chrono::duration<double>(hiddenSettle()));
  run.bare = countQuiet(bare, -1, seconds);
  std::printf("    bare view, shown: %.0f wake-ups a minute (main thread %.0f), CPU %.3f ms a minute\n",
              run.bare.wakeups, run.bare.mainWakeups, run.bare.cpu);
  std::printf("      the bare view's threads: %s\n", run.bare.threads.c_str());
  ::kill(bare, SIGTERM);
  ::waitpid(bare, nullptr, 0);
  run.ok = run.bare.ok;
  return run;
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
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) {
    std::fprintf(stderr, "no session bus: run this inside one with a keyring (scripts/with-secret-service)\n");
    return 1;
  }
  const double seconds = argc > 1 ? std::max(5.0, std::atof(argv[1])) : 60;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  // "hidden": only the hidden window beside the bare view.
  const bool onlyHidden = argc > 3 && std::string(argv[3]) == "hidden";
  const char* other = std::getenv("YORV_BENCH_BUNDLE");
  const char* baseline = std::getenv("YORV_BENCH_BASELINE");
  std::vector<std::string> bundles;
  if (baseline && *baseline) bundles.emplace_back(baseline);
  bundles.emplace_back(other && *other ? other : YORV_BENCH_BUNDLE_DIR);
  for (const auto& bundle : bundles) std::printf("bundle %s\n", bundle.c_str());
  std::printf("%.0f s a measurement\n", seconds);
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::map<std::pair<std::string, bool>, std::vector<Measured>> all;
  std::map<std::string, std::vector<HiddenRun>> hidden;
  for (int i = 0; i < runs; ++i) {
    std::printf("run %d of %d:\n", i + 1, runs);
    for (bool onBus : {true, false})
      for (const auto& bundle : bundles) {
        if (onlyHidden) break;
        std::printf(" %s\n", bundle.c_str());
        auto m = measureOnce(bundle, onBus, seconds);
        if (!m.ok) return 1;
        all[{bundle, onBus}].push_back(m);
      }
    for (const auto& bundle : bundles) {
      std::printf(" %s\n", bundle.c_str());
      auto h = measureHidden(self, bundle, seconds);
      if (!h.ok) return 1;
      hidden[bundle].push_back(h);
    }
  }
  for (const auto& bundle : bundles) {
    std::printf("hidden window, %s:", bundle.c_str());
    for (const auto& h : hidden[bundle])
      std::printf(" shell %.0f wake-ups (main thread %.0f), CPU %.1f ms; bare view %.0f (main thread %.0f), CPU "
                  "%.1f ms; ratio %.2f; helper %.0f wake-ups;",
                  h.shell.wakeups, h.shell.mainWakeups, h.shell.cpu, h.bare.wakeups, h.bare.mainWakeups, h.bare.cpu,
                  h.shell.wakeups / std::max(h.bare.wakeups, 1.0), h.shell.helperWakeups);
    std::printf("\n");
  }
  for (bool onBus : {true, false})
    for (const auto& bundle : bundles) {
      if (onlyHidden) break;
      std::printf("%s, %s:", onBus ? "on the bus " : "without bus", bundle.c_str());
      for (const auto& m : all[{bundle, onBus}])
        std::printf(" helper %.0f wake-ups (%s on a core; watch %s), helper CPU %.1f ms, shell CPU %.1f ms, "
                    "helper calls %.0f, shell main calls %.0f;",
                    m.helperWakeups, m.helperRuns < 0 ? "-" : std::to_string(std::llround(m.helperRuns)).c_str(),
                    m.watchWakeups < 0 ? "-" : std::to_string(std::llround(m.watchWakeups)).c_str(), m.helperCPU,
                    m.shellCPU, m.helperCalls, m.shellCalls);
      std::printf("\n");
    }
  // This build's helper against the baseline's, medians of the runs.
  if (bundles.size() == 2 && !onlyHidden)
    for (bool onBus : {true, false}) {
      auto figure = [&](const std::string& bundle, double Measured::*field) {
        std::vector<double> v;
        for (const auto& m : all[{bundle, onBus}]) v.push_back(m.*field);
        return median(v);
      };
      const double calls = figure(bundles[1], &Measured::helperCalls) / figure(bundles[0], &Measured::helperCalls);
      const double cpu = figure(bundles[1], &Measured::helperCPU) / figure(bundles[0], &Measured::helperCPU);
      const double woke = figure(bundles[1], &Measured::helperWakeups) / figure(bundles[0], &Measured::helperWakeups);
      std::printf("%s: helper wake-ups %.3fx, system calls %.3fx, CPU %.3fx of the baseline (medians)\n",
                  onBus ? "on the bus " : "without bus", woke, calls, cpu);
    }
  return 0;
}
