// How long the built helper takes from exec to "runtime ready:" on a library
// set up by an untimed first run, against, in the same run, what that start
// cannot avoid: `pg_ctl start -w` on the same data directory with the
// postmaster's own command-line settings and environment, then the web
// stand-in started the way the helper starts it (listener on descriptor 3,
// the configuration on descriptor 4) until /healthz answers 200. The two are
// timed alternately; medians are compared. Then the helper's cost at ready
// over a quiet interval: its CPU time, and its memory from
// /proc/<pid>/smaps_rollup (Pss and Private; Rss would count the shared
// libraries every process maps). Where strace is installed, one more warm
// start runs under it for a table of the programs the start runs, when each
// began and how long it took.
//
//   yorv-bench-start [runs] [seconds at ready]     (default 5 and 60)
//
// The cold start (a new app home) is timed once, against initdb as the helper
// runs it, `pg_ctl start -w`, the setup stand-in (library_init.py) run as the
// helper runs it and the web stand-in, on a scratch library of their own.
//
// PostgreSQL refuses to run as root: run it as an unprivileged user that can
// read the build folder. It needs the vector extension the library proves
// (the real pgvector, or the tests' stand-in).
#include "BenchSupport.hpp"
#include "YorvJSON.hpp"
#include "Http.hpp"
#include "YorvCoder.hpp"
#include "YorvSources.hpp"
#include "YorvNames.hpp"
#include "core/Spawn.hpp"
#include "library/LibraryInit.hpp"
#include "service/WebLaunch.hpp"

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using bench::Clock;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The NUL-separated list of /proc/<pid>/cmdline or environ.
std::vector<std::string> procList(pid_t pid, const char* what) {
  std::vector<std::string> out;
  std::string text = readFile("/proc/" + std::to_string(pid) + "/" + what), part;
  for (char c : text) {
    if (c != '\0') {
      part += c;
    } else {
      out.push_back(part);
      part.clear();
    }
  }
  return out;
}

helper::Spawn::Environment environmentOf(pid_t pid) {
  helper::Spawn::Environment env;
  for (const auto& entry : procList(pid, "environ"))
    if (auto eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  return env;
}

std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "yorv-bench-start: %s\n", why.c_str());
  std::exit(1);
}

// The pids and ports of a "runtime ready:" line.
struct Ready {
  pid_t postgres = 0, ingest = 0, web = 0;
  long postgresPort = 0, webPort = 0;
};

class Helper {
 public:
  explicit Helper(bench::World& world) : world_(world) {
    std::vector<std::string> env = world.environment();
    for (const auto& e : env) env_[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    auto printed = helper::Spawn::capture(world.helper(), {"--print-app-home"}, env_, 30);
    if (printed.status != 0) fail("the helper did not print its app home: " + printed.output);
    appHome = printed.output.substr(0, printed.output.find('\n'));
  }

  // Starts the helper (under `tracer`, a program and its arguments before the
  // helper's path, when given); returns once its log says "runtime ready:".
  Ready start(const std::vector<std::string>& tracer = {}) {
    const std::size_t from = fs::exists(log()) ? fs::file_size(log()) : 0;
    std::string program = world_.helper();
    std::vector<std::string> arguments;
    if (!tracer.empty()) {
      program = tracer[0];
      arguments.assign(tracer.begin() + 1, tracer.end());
      arguments.push_back(world_.helper());
    }
    auto spawned = helper::Spawn::run(program, arguments, env_, std::nullopt, {}, world_.root + "/helper.out",
                                      world_.root + "/helper.err");
    if (!spawned) fail("the helper did not start: " + spawned.error().description());
    pid = spawned->pid;
    const auto deadline = Clock::now() + std::chrono::minutes(5);
    std::ifstream in;
    std::string seen;
    while (Clock::now() < deadline) {
      if (!in.is_open()) {
        in.open(log(), std::ios::binary);
        if (in.is_open()) in.seekg(static_cast<std::streamoff>(from));
      }
      if (in.is_open()) {
        in.clear();
        char buffer[65536];
        while (in.read(buffer, sizeof buffer) || in.gcount() > 0) seen.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (auto at = seen.find("runtime ready:"); at != std::string::npos && seen.find('\n', at) != std::string::npos)
          return parse(seen.substr(at, seen.find('\n', at) - at));
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) fail("the helper ended before ready:\n" + seen);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    fail("no \"runtime ready:\" within five minutes:\n" + seen);
  }

  // SIGTERM, and its exit. Under a tracer the helper is the tracer's child.
  void stop(bool traced = false) {
    if (traced) {
      std::istringstream children(readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
      long child = 0;
      if (children >> child && child > 1) ::kill(static_cast<pid_t>(child), SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
      pid = -1;
      return;
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the helper did not stop cleanly");
    pid = -1;
  }
  ~Helper() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  std::string log() const { return appHome + "/logs/helper.log"; }

  std::string appHome;
  pid_t pid = -1;

 private:
  static Ready parse(const std::string& line) {
    Ready r;
    long pg = 0, pgPort = 0, ingest = 0, web = 0, webPort = 0;
    if (std::sscanf(line.c_str(), "runtime ready: pg pid %ld port %ld, ingest pid %ld, web pid %ld port %ld", &pg,
                    &pgPort, &ingest, &web, &webPort) != 5)
      fail("unexpected ready line: " + line);
    r.postgres = static_cast<pid_t>(pg);
    r.postgresPort = pgPort;
    r.ingest = static_cast<pid_t>(ingest);
    r.web = static_cast<pid_t>(web);
    r.webPort = webPort;
    return r;
  }

  bench::World& world_;
  helper::Spawn::Environment env_;
};

// What the baselines repeat: the postmaster's and the web process's command
// lines and environments, read from the helper's own children.
struct Baseline {
  std::string pgCtl, dataDirectory, postgresOptions, socketDirectory, appHome, logs;
  helper::Spawn::Environment postgresEnv, webEnv;
  std::vector<std::string> webCommand;
  long postgresPort = 0;

  static Baseline of(const Ready& ready, const std::string& appHome, const std::string& logs) {
    Baseline b;
    b.appHome = appHome;
    b.logs = logs;
    b.postgresPort = ready.postgresPort;
    const auto postmaster = procList(ready.postgres, "cmdline");
    if (postmaster.empty()) fail("the postmaster's command line could not be read");
    b.pgCtl = fs::path(postmaster[0]).parent_path().string() + "/pg_ctl";
    for (std::size_t i = 1; i < postmaster.size(); ++i) {
      if (postmaster[i] == "-D" && i + 1 < postmaster.size()) {
        b.dataDirectory = postmaster[++i];
        continue;
      }
      if (postmaster[i].starts_with("unix_socket_directories="))
        b.socketDirectory = postmaster[i].substr(postmaster[i].find('=') + 1);
      if (!b.postgresOptions.empty()) b.postgresOptions += ' ';
      b.postgresOptions += shellQuoted(postmaster[i]);
    }
    if (b.dataDirectory.empty()) fail("the postmaster was started without -D");
    b.postgresEnv = environmentOf(ready.postgres);
    b.webEnv = environmentOf(ready.web);
    b.webCommand = procList(ready.web, "cmdline");
    if (b.webCommand.size() < 2) fail("the web process's command line could not be read");
    return b;
  }

  // Seconds from `pg_ctl start` to the web stand-in's 200.
  double run() const {
    const auto t0 = Clock::now();
    startCluster(dataDirectory);
    const pid_t web = startWeb(appHome, appHome + "/run/role.pw");
    const double took = seconds(Clock::now() - t0);
    stopWebAndCluster(web, dataDirectory);
    return took;
  }

  // Seconds from initdb to the web stand-in's 200 for a new library in
  // `scratch`: the cluster made as the helper makes it, `pg_ctl start -w`,
  // the setup stand-in run as the helper runs it, then the web stand-in.
  double runCold(const std::string& scratch) const {
    const std::string data = scratch + "/db", home = scratch + "/home";
    const std::string superuserPassword = scratch + "/pg.pw", rolePassword = scratch + "/role.pw";
    fs::create_directories(home + "/run");
    for (const auto& [path, text] : {std::pair{superuserPassword, std::string("bench-superuser-secret")},
                                     std::pair{rolePassword, std::string("bench-role-secret")}}) {
      std::ofstream(path) << text;
      fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    }
    const std::string bin = fs::path(pgCtl).parent_path().string();
    const auto t0 = Clock::now();
    auto made = helper::Spawn::capture(bin + "/initdb",
                                       {"-D", data, "-U", yorv::YorvNames::managedSuperuser, "-E", "UTF8",
                                        "--locale=C", "--auth-local=trust", "--auth-host=scram-sha-256",
                                        "--pwfile=" + superuserPassword},
                                       postgresEnv, 300);
    if (made.status != 0) fail("initdb failed: " + made.output);
    startCluster(data);
    std::ifstream pidFile(data + "/postmaster.pid");
    long postmaster = 0;
    pidFile >> postmaster;
    helper::LibraryInit::Request setup;
    setup.script = fs::path(webCommand[1]).parent_path().string() + "/library_init.py";
    setup.migrations = fs::path(webCommand[1]).parent_path().string() + "/migrations";
    setup.appHome = home;
    setup.host = "127.0.0.1";
    setup.port = postgresPort;
    setup.superuser = yorv::YorvNames::managedSuperuser;
    setup.superuserPasswordFile = superuserPassword;
    setup.rolePasswordFile = rolePassword;
    setup.database = yorv::YorvNames::managedDatabase;
    setup.role = yorv::YorvNames::managedRole;
    setup.socketDirectory = socketDirectory;
    setup.postmasterPID = static_cast<std::int32_t>(postmaster);
    auto set = helper::Spawn::capture(webCommand[0], helper::LibraryInit::arguments(setup), postgresEnv, 600);
    if (set.status != 0) fail("the setup stand-in failed: " + set.output);
    const pid_t web = startWeb(home, rolePassword);
    const double took = seconds(Clock::now() - t0);
    stopWebAndCluster(web, data);
    return took;
  }

 private:
  void startCluster(const std::string& data) const {
    auto started = helper::Spawn::capture(
        pgCtl, {"start", "-w", "-t", "300", "-D", data, "-l", logs + "/baseline-postgres.log", "-o", postgresOptions},
        postgresEnv, 310);
    if (started.status != 0) fail("pg_ctl start failed: " + started.output);
  }

  // The web stand-in started as the helper starts it, once /healthz answered
  // 200; its lifeline is kept open in `lifeline_`.
  pid_t startWeb(const std::string& home, const std::string& passwordFile) const {
    auto listener = helper::Net::boundLoopbackListener(64, 0);
    if (!listener) fail("no loopback listener: " + listener.error().description());
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe failed");
    helper::WebConfigInputs in;
    in.sessionToken = "baseline-session-token";
    in.appHome = home;
    in.postgresPort = postgresPort;
    in.passwordFile = passwordFile;
    in.browserUnavailable = "off";
    auto record = helper::WebLaunch::configRecord(in);
    if (!record) fail(record.error().description());
    const std::string line = yorv::dumpJson(*record).value_or("{}") + "\n";
    const std::string web = logs + "/baseline-web.log";
    auto spawned = helper::Spawn::run(webCommand[0], {webCommand[1], "--listen-fd", "3", "--config-fd", "4"}, webEnv,
                                      std::nullopt, {{3, listener->fd}, {4, ends[0]}}, web, web);
    if (!spawned) fail("the web stand-in did not start: " + spawned.error().description());
    ::close(ends[0]);
    ::close(listener->fd);
    if (::write(ends[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) fail("config write failed");
    lifeline_ = ends[1];
    platform::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(listener->port) + "/healthz";
    request.headers = {{"X-Vesk-Yorv-Token", in.sessionToken}};
    request.timeoutSeconds = 3;
    const auto t0 = Clock::now();
    for (;;) {
      auto answer = platform::httpSend(request);
      if (answer && answer->status == 200) break;
      if (seconds(Clock::now() - t0) > 300) fail("the web stand-in never answered 200");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return spawned->pid;
  }

  // Untimed: the lifeline's end stops the stand-in, then the cluster.
  void stopWebAndCluster(pid_t web, const std::string& data) const {
    ::close(lifeline_);
    helper::Spawn::stop(web, 5);
    auto stopped = helper::Spawn::capture(pgCtl, {"stop", "-m", "fast", "-w", "-D", data}, postgresEnv, 120);
    if (stopped.status != 0) fail("pg_ctl stop failed: " + stopped.output);
  }

  mutable int lifeline_ = -1;
};

// The programs a start ran, from `strace -f -ttt -e trace=execve` output:
// when each began after the helper's exec, how long it ran, and what it was
// (its program's name; a Python run's script). Those still running at ready
// (the services themselves) show no time.
void printSteps(const std::string& trace, double readyAt) {
  struct Run {
    double began = 0, ended = -1;
    std::string what;
  };
  std::map<long, Run> runs;
  std::vector<long> order;
  std::ifstream in(trace);
  double first = -1;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    long pid = 0;
    double at = 0;
    if (!(fields >> pid >> at)) continue;
    if (first < 0) first = at;
    // A run's execve line ends in ") = 0", or, when another process wrote in
    // between, in "<unfinished ...>" (its result follows on a later line).
    if (line.find(" execve(\"") != std::string::npos &&
        (line.find(") = 0") != std::string::npos || line.find("<unfinished ...>") != std::string::npos)) {
      const auto open = line.find("[");
      const auto close = line.find("]", open);
      std::string what = line.substr(line.find("execve(\"") + 8);
      what = fs::path(what.substr(0, what.find('"'))).filename().string();
      if (what.starts_with("python") && open != std::string::npos && close != std::string::npos) {
        // A Python run is named by its script, the first argument that is no option.
        std::istringstream list(line.substr(open + 1, close - open - 1));
        std::string arg;
        std::getline(list, arg, ',');  // the program's own name
        while (std::getline(list, arg, ',')) {
          const auto a = arg.find('"'), b = arg.rfind('"');
          if (a == std::string::npos || b <= a) continue;
          arg = arg.substr(a + 1, b - a - 1);
          if (arg.starts_with("-")) continue;
          what += " " + fs::path(arg).filename().string();
          break;
        }
      }
      if (!runs.contains(pid)) order.push_back(pid);
      runs[pid] = Run{at, -1, what};
    } else if (line.find("+++ exited with") != std::string::npos || line.find("+++ killed by") != std::string::npos) {
      if (auto it = runs.find(pid); it != runs.end() && it->second.ended < 0) it->second.ended = at;
    }
  }
  std::printf("warm start under strace: the programs it ran (seconds after the helper's exec)\n");
  std::printf("  %8s %8s  %s\n", "began", "took", "program");
  for (long pid : order) {
    if (pid == order.front()) continue;  // the helper itself
    const Run& r = runs[pid];
    if (r.began - first > readyAt) continue;
    if (r.ended < 0 || r.ended - first > readyAt)
      std::printf("  %8.3f %8s  %s\n", r.began - first, "running", r.what.c_str());
    else
      std::printf("  %8.3f %8.3f  %s\n", r.began - first, r.ended - r.began, r.what.c_str());
  }
  std::printf("  ready at %.3f s (strace slows every program run)\n", readyAt);
}

struct Usage {
  double cpuPercent = 0;
  long pssKiB = 0, privateKiB = 0, rssKiB = 0;
  // Pss were no other process mapping the helper's libraries: each mapping's
  // Rss whole, but for the C runtime every process maps (libc, libm, the
  // loader, libgcc_s, libstdc++), whose Pss is kept.
  long aloneKiB = 0;
};

long pssAlone(pid_t pid) {
  std::istringstream smaps(readFile("/proc/" + std::to_string(pid) + "/smaps"));
  long total = 0, rss = 0;
  bool common = false;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key.find('-') != std::string::npos && key.back() != ':') {
      const auto slash = line.rfind('/');
      const std::string name = slash == std::string::npos ? "" : line.substr(slash + 1);
      common = false;
      for (const char* prefix : {"libc.so", "libm.so", "ld-linux", "libgcc_s", "libstdc++"})
        common = common || name.starts_with(prefix);
      continue;
    }
    long value = 0;
    if (key == "Rss:" && fields >> value) rss = value;
    if (key == "Pss:" && fields >> value) total += common ? value : rss;
  }
  return total;
}

double cpuSeconds(pid_t pid) { return static_cast<double>(bench::cpuNanoseconds(pid).value_or(0)) / 1e9; }

Usage usageOver(pid_t pid, double interval) {
  Usage u;
  const double before = cpuSeconds(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(interval));
  const double wall = seconds(Clock::now() - t0);
  const double used = cpuSeconds(pid) - before;
  u.cpuPercent = 100 * used / wall;
  std::istringstream rollup(readFile("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string key;
  long value = 0;
  std::string unit;
  while (rollup >> key) {
    if (key.back() != ':') {
      std::getline(rollup, unit);
      continue;
    }
    rollup >> value >> unit;
    if (key == "Pss:") u.pssKiB = value;
    if (key == "Rss:") u.rssKiB = value;
    if (key == "Private_Clean:" || key == "Private_Dirty:") u.privateKiB += value;
  }
  u.aloneKiB = pssAlone(pid);
  return u;
}


}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const double quiet = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 60;
  // Each line as it is printed: the benches run for minutes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::signal(SIGPIPE, SIG_IGN);
  if (::geteuid() == 0) fail("PostgreSQL refuses to run as root; run this as an unprivileged user");

  bench::World world("start", YORV_BENCH_BUNDLE_DIR, YORV_BENCH_HELPER);
  fs::create_directories(world.bundle + "/Contents/Resources");
  for (const char* part : {"pgsql", "runtime", "payload"})
    fs::create_directory_symlink(std::string(YORV_BENCH_BUNDLE_DIR) + "/Contents/Resources/" + part,
                                 world.bundle + "/Contents/Resources/" + part);
  Helper helper(world);
  // One approved source, so that the ingest worker starts as well.
  const std::string sessions = world.home + "/.codex/sessions";
  fs::create_directories(sessions);
  fs::create_directories(helper.appHome);
  std::ofstream(helper.appHome + "/approved_sources.json")
      << yorv::YorvCoder::encode(yorv::YorvSourcesDocument::make(
             {yorv::YorvSourceRoot::make(yorv::YorvSourceKind::codex, sessions, true)}, {}));

  // The first run sets the library up: the cold start, timed once.
  const auto cold0 = Clock::now();
  const Ready first = helper.start();
  const double cold = seconds(Clock::now() - cold0);
  const Baseline baseline = Baseline::of(first, helper.appHome, world.root);
  helper.stop();
  std::vector<double> helperRuns, baselineRuns;
  for (int i = 0; i < runs; ++i) {
    baselineRuns.push_back(baseline.run());
    const auto t0 = Clock::now();
    (void)helper.start();
    helperRuns.push_back(seconds(Clock::now() - t0));
    helper.stop();
  }
  auto b = bench::stats(baselineRuns), h = bench::stats(helperRuns);
  std::printf("start to ready, %d runs each, seconds         median    min    max\n", runs);
  std::printf("  pg_ctl start -w + web stand-in 200        %6.3f %6.3f %6.3f\n", b.p50, *std::min_element(baselineRuns.begin(), baselineRuns.end()), b.max);
  std::printf("  helper exec -> \"runtime ready:\"          %6.3f %6.3f %6.3f\n", h.p50, *std::min_element(helperRuns.begin(), helperRuns.end()), h.max);
  std::printf("  ratio helper / baseline (medians): %.2f\n", h.p50 / b.p50);
  // What a cold start cannot avoid, once: a new cluster, the setup stand-in, the web stand-in.
  const double coldBaseline = baseline.runCold(world.root + "/cold-baseline");
  std::printf("cold start (a new app home), once: helper %.3f s; initdb + pg_ctl start -w + the setup stand-in + the "
              "web stand-in's 200 %.3f s; ratio %.2f\n",
              cold, coldBaseline, cold / coldBaseline);

  // One more warm start, traced, for the table of what it runs.
  if (fs::exists("/usr/bin/strace")) {
    const std::string trace = world.root + "/start.trace";
    const auto t0 = Clock::now();
    (void)helper.start({"/usr/bin/strace", "-f", "-ttt", "-q", "-s", "256", "-e", "trace=execve", "-e", "signal=none", "-o", trace});
    const double readyAt = seconds(Clock::now() - t0);
    helper.stop(true);
    printSteps(trace, readyAt);
  }

  (void)helper.start();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Usage u = usageOver(helper.pid, quiet);
  const std::string mapped = bench::mappedOnDemandLibraries(helper.pid);
  helper.stop();
  std::printf("helper at ready for %.0f s: CPU %.3f %%, Pss %.2f MiB (%.2f MiB were nothing else mapping its "
              "libraries but the C runtime), Private %.2f MiB (Rss %.2f MiB); libraries loaded on demand that are "
              "mapped: %s; load average %s\n",
              quiet, u.cpuPercent, u.pssKiB / 1024.0, u.aloneKiB / 1024.0, u.privateKiB / 1024.0, u.rssKiB / 1024.0,
              mapped.c_str(),
              bench::loadAverage().c_str());
  return 0;
}
