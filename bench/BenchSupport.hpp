// What the benchmark programs share: whole writes and reads on a socket, the
// percentiles of a sample, a process's CPU time and the libraries it has
// mapped, and a scratch world for the built helper.
#pragma once
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

inline bool readAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

struct Stats {
  double p50, p90, p99, max, mean;
};

inline Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * (us.size() - 1) + 0.5))]; };
  double sum = 0;
  for (double v : us) sum += v;
  return {at(0.50), at(0.90), at(0.99), us.back(), sum / static_cast<double>(us.size())};
}

// The machine's load average over 1, 5 and 15 minutes, as /proc/loadavg gives it.
inline std::string loadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "unknown";
  char one[16] = "", five[16] = "", fifteen[16] = "";
  const int n = std::fscanf(f, "%15s %15s %15s", one, five, fifteen);
  std::fclose(f);
  return n == 3 ? std::string(one) + " " + five + " " + fifteen : "unknown";
}

// The CPU time `pid` has used, user and system, in nanoseconds: all its
// threads, ended ones too, from the process's CPU clock (/proc/<pid>/stat
// counts whole 10 ms clock ticks, too coarse for a process at rest).
// Nothing once the process is gone.
inline std::optional<long long> cpuNanoseconds(pid_t pid) {
  clockid_t clock{};
  timespec used{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0) return std::nullopt;
  return static_cast<long long>(used.tv_sec) * 1'000'000'000 + used.tv_nsec;
}

// The shared libraries `pid` has mapped, by name without the version; and
// of those, the ones the programs load only for some roads (libsecret with
// GLib, libcurl with its TLS and authentication libraries), or "none".
inline std::set<std::string> mappedLibraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> names;
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.rfind('/');
    if (slash == std::string::npos || line.find(".so", slash) == std::string::npos) continue;
    const std::string name = line.substr(slash + 1);
    names.insert(name.substr(0, name.find(".so")));
  }
  return names;
}
inline std::string mappedOnDemandLibraries(pid_t pid) {
  std::string out;
  for (const auto& name : mappedLibraries(pid))
    for (const char* prefix : {"libcurl", "libsecret", "libglib", "libgio", "libgobject", "libssl", "libgnutls",
                               "libnghttp2", "libssh", "libldap", "libgssapi", "libkrb5", "libpsl", "librtmp"})
      if (name.starts_with(prefix)) {
        out += (out.empty() ? "" : ", ") + name;
        break;
      }
  return out.empty() ? "none" : out;
}

inline double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// In a child after fork: runs argv[0] with these arguments and exactly this
// environment; never returns (127 when it cannot run).
[[noreturn]] inline void execChild(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ::execve(args[0], args.data(), envp.data());
  ::_exit(127);
}

// A bare Unix-socket echo at `path` on one connection, served by a thread:
// bytes back as they come. `client` is the connected end (-1 on failure).
class Echo {
 public:
  explicit Echo(const std::string& path) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0) return;
    server_ = std::thread([fd = listen_] {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0 || !writeAll(c, buf, static_cast<std::size_t>(n))) break;
      }
      ::close(c);
    });
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) client = fd;
    else ::close(fd);
  }
  ~Echo() {
    if (client >= 0) {
      ::shutdown(client, SHUT_RDWR);
      ::close(client);
    }
    if (server_.joinable()) server_.join();
    if (listen_ >= 0) ::close(listen_);
  }
  Echo(const Echo&) = delete;
  Echo& operator=(const Echo&) = delete;

  int client = -1;

 private:
  int listen_ = -1;
  std::thread server_;
};

// A bare Unix-socket echo in a process of its own (a child), for a peer that
// is another process: each round trip then crosses between two address
// spaces, as one to the helper does, which an echo thread of the measuring
// process never does. `client` is the connected end (-1 on failure).
class ProcessEcho {
 public:
  ProcessEcho() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(pair[0]);
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(pair[1], buf, sizeof buf, 0);
        if (n <= 0 || !writeAll(pair[1], buf, static_cast<std::size_t>(n))) ::_exit(0);
      }
    }
    ::close(pair[1]);
    if (child_ < 0) {
      ::close(pair[0]);
      return;
    }
    client = pair[0];
  }
  ~ProcessEcho() {
    if (client >= 0) ::close(client);  // the child sees the end and exits
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  ProcessEcho(const ProcessEcho&) = delete;
  ProcessEcho& operator=(const ProcessEcho&) = delete;

  int client = -1;

 private:
  pid_t child_ = -1;
};

// A scratch world for the built helper under one temporary folder, removed
// at the end: a bundle holding the built bundle's Info.plist and a copy of
// its helper, a home and a private runtime folder.
class World {
 public:
  World(const std::string& name, const std::string& builtBundle, const std::string& builtHelper) {
    std::string tmpl = "/tmp/yorv-bench-" + name + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root = tmpl;
    bundle = root + "/Ombrel Viraro.app";
    home = root + "/home";
    runtimeDir = root + "/rt";
    namespace fs = std::filesystem;
    fs::create_directories(bundle + "/Contents/MacOS");
    fs::create_directories(home);
    fs::create_directories(runtimeDir);
    fs::permissions(runtimeDir, fs::perms::owner_all);
    fs::copy_file(builtBundle + "/Contents/Info.plist", bundle + "/Contents/Info.plist");
    copyExecutable(builtHelper, helper());
  }
  // YORV_BENCH_KEEP=1 leaves the scratch folder (logs included) for a look afterwards.
  ~World() {
    if (const char* keep = std::getenv("YORV_BENCH_KEEP"); keep && std::string(keep) == "1") {
      std::fprintf(stderr, "kept %s\n", root.c_str());
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  static void copyExecutable(const std::string& from, const std::string& to) {
    namespace fs = std::filesystem;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all);
  }
  std::string helper() const { return bundle + "/Contents/MacOS/vesk-yorv-helper"; }
  // The environment a user service gets.
  std::vector<std::string> environment() const {
    return {"HOME=" + home, "XDG_RUNTIME_DIR=" + runtimeDir, "PATH=/usr/bin:/bin"};
  }

  std::string root, bundle, home, runtimeDir;
};

// A whole file's bytes; empty when it cannot be read.
inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts argv in a session of its own with exactly this environment, its
// standard output and error appended to `out`.
inline pid_t spawnLogged(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& out) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    execChild(argv, env);
  }
  return pid;
}

// Every process of the machine by pid: its parent and its name (the
// kernel keeps the first 15 bytes).
struct Proc {
  pid_t parent = 0;
  std::string name;
};

inline std::map<pid_t, Proc> processes() {
  std::map<pid_t, Proc> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string n = entry.path().filename();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readText("/proc/" + n + "/stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    Proc p;
    p.name = stat.substr(open + 1, close - open - 1);
    rest >> state >> p.parent;
    out[static_cast<pid_t>(std::stoi(n))] = p;
  }
  return out;
}

// A scratch world for the built shell: a bundle with the built shell,
// helper and launcher and links to the built bundle's resources (its
// PostgreSQL, Python and payload), a home and a private runtime folder, and
// an app home (as the helper prints it) with an empty sources approval, so
// that the shell goes straight to the library's page. The shell starts the
// helper itself, as it does where no user service manager answers.
class ShellWorld : public World {
 public:
  ShellWorld(const std::string& name, const std::string& builtBundle)
      : World(name, builtBundle, builtBundle + "/Contents/MacOS/vesk-yorv-helper") {
    namespace fs = std::filesystem;
    for (const char* program : {"VeskYorvShell", "vesk-mcp"})
      copyExecutable(builtBundle + "/Contents/MacOS/" + program, bundle + "/Contents/MacOS/" + program);
    fs::create_directories(bundle + "/Contents/Resources");
    for (const auto& part : fs::directory_iterator(builtBundle + "/Contents/Resources"))
      fs::create_symlink(part.path(), bundle + "/Contents/Resources/" + part.path().filename().string());
    pid_t printer = spawnLogged({helper(), "--print-app-home"}, shellEnvironment(), root + "/app-home.txt");
    ::waitpid(printer, nullptr, 0);
    appHome = readText(root + "/app-home.txt");
    appHome = appHome.substr(0, appHome.find('\n'));
    if (appHome.empty()) return;
    fs::create_directories(appHome);
    std::ofstream(appHome + "/approved_sources.json") << "{\"version\": 1, \"roots\": []}\n";
  }

  // A user service's environment with the page engine offscreen.
  std::vector<std::string> shellEnvironment() const {
    auto env = environment();
    for (const char* extra : {"LANG=C.UTF-8", "QT_QPA_PLATFORM=offscreen", "QTWEBENGINE_DISABLE_SANDBOX=1"})
      env.emplace_back(extra);
    return env;
  }
  std::string shell() const { return bundle + "/Contents/MacOS/VeskYorvShell"; }

  // The address the shell's log says the window loaded, within five minutes;
  // empty when it loaded none or the shell ended.
  std::string waitForPage(pid_t shell) const {
    for (const auto end = Clock::now() + std::chrono::minutes(5); Clock::now() < end;) {
      std::istringstream in(readText(appHome + "/logs/shell.log"));
      for (std::string line; std::getline(in, line);)
        if (auto at = line.find("webview loaded http"); at != std::string::npos) {
          std::string url = line.substr(at + 15);
          return url.substr(0, url.find(' '));
        }
      if (::waitpid(shell, nullptr, WNOHANG) == shell) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
  }

  std::string appHome;  // empty when the helper did not print it
};

}  // namespace bench
