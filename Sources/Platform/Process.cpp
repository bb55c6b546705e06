#include "Process.hpp"

#include "Files.hpp"
#include "System.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

SpawnAction SpawnAction::openFile(int fd, std::string path, int flags, mode_t mode) {
  SpawnAction a;
  a.kind = Kind::open;
  a.fd = fd;
  a.path = std::move(path);
  a.flags = flags;
  a.mode = mode;
  return a;
}

SpawnAction SpawnAction::duplicate(int source, int fd) {
  SpawnAction a;
  a.kind = Kind::duplicate;
  a.fd = fd;
  a.source = source;
  return a;
}

namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

struct Attributes {
  posix_spawnattr_t attr;
  bool ready = false;
  ~Attributes() {
    if (ready) posix_spawnattr_destroy(&attr);
  }
};

struct Actions {
  posix_spawn_file_actions_t actions;
  bool ready = false;
  ~Actions() {
    if (ready) posix_spawn_file_actions_destroy(&actions);
  }
};

}  // namespace

std::expected<pid_t, int> spawnProcess(const SpawnRequest& request) {
  // A NUL would cut a text short where it becomes a C string: the child
  // would run with another argument, path or variable than the one asked for.
  auto holdsNul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  bool cut = holdsNul(request.executable) || (request.workingDirectory && holdsNul(*request.workingDirectory));
  for (const auto& a : request.arguments) cut = cut || holdsNul(a);
  if (request.environment)
    for (const auto& e : *request.environment) cut = cut || holdsNul(e);
  for (const auto& a : request.actions) cut = cut || holdsNul(a.path);
  if (cut) return std::unexpected(EINVAL);

  Attributes attrs;
  if (int rc = posix_spawnattr_init(&attrs.attr); rc != 0) return std::unexpected(rc);
  attrs.ready = true;

  sigset_t all, none;
  // Every signal back to its default, the C library's own (which
  // sigfillset leaves out, and which it would otherwise hand on as ignored)
  // included.
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  int rc = posix_spawnattr_setsigdefault(&attrs.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attrs.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attrs.attr, 0);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&attrs.attr, static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                                  POSIX_SPAWN_SETSIGMASK));
  if (rc != 0) return std::unexpected(rc);

  Actions acts;
  if (rc = posix_spawn_file_actions_init(&acts.actions); rc != 0) return std::unexpected(rc);
  acts.ready = true;

  int highest = 2;
  std::vector<bool> given(3, false);
  for (const auto& a : request.actions) {
    if (a.fd < 0) return std::unexpected(EBADF);
    highest = std::max(highest, a.fd);
    if (given.size() <= static_cast<std::size_t>(a.fd)) given.resize(static_cast<std::size_t>(a.fd) + 1, false);
    given[static_cast<std::size_t>(a.fd)] = true;
    if (a.kind == SpawnAction::Kind::open)
      rc = posix_spawn_file_actions_addopen(&acts.actions, a.fd, a.path.c_str(), a.flags, a.mode);
    else
      rc = posix_spawn_file_actions_adddup2(&acts.actions, a.source, a.fd);
    if (rc != 0) return std::unexpected(rc);
  }
  // glibc has no close-by-default flag: close every number below the highest
  // given one that the child was not given (closing a number that is not open
  // is harmless), then everything above it.
  for (int fd = 0; fd < highest; ++fd) {
    if (given[static_cast<std::size_t>(fd)]) continue;
    if (rc = posix_spawn_file_actions_addclose(&acts.actions, fd); rc != 0) return std::unexpected(rc);
  }
  if (rc = posix_spawn_file_actions_addclosefrom_np(&acts.actions, highest + 1); rc != 0)
    return std::unexpected(rc);
  if (request.workingDirectory) {
    if (rc = posix_spawn_file_actions_addchdir_np(&acts.actions, request.workingDirectory->c_str()); rc != 0)
      return std::unexpected(rc);
  }

  std::vector<std::string> args = request.arguments;
  if (args.empty()) args.push_back(request.executable);
  auto argv = pointers(args);
  std::vector<std::string> envTexts;
  std::vector<char*> envp;
  char** envBlock = environ;
  if (request.environment) {
    envTexts = *request.environment;
    envp = pointers(envTexts);
    envBlock = envp.data();
  }

  pid_t pid = 0;
  rc = posix_spawn(&pid, request.executable.c_str(), &acts.actions, &attrs.attr, argv.data(), envBlock);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

// ------------------------------------------------------------ deadline runs

ExitPause::ExitPause(pid_t pid) : fd_(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1) {}

ExitPause::~ExitPause() {
  if (fd_ >= 0) ::close(fd_);
}

void ExitPause::pause(double seconds) const {
  if (seconds <= 0) return;
  if (fd_ < 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return;
  }
  const double until = uptimeSeconds() + seconds;
  for (;;) {
    const double left = until - uptimeSeconds();
    if (left <= 0) return;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::ceil(left * 1000)));
    if (r > 0 || (r < 0 && errno != EINTR)) return;
  }
}

namespace {

enum class ChildLook { running, exited, failed };

// Whether the child has exited, without collecting it.
ChildLook lookAtChild(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid == pid ? ChildLook::exited : ChildLook::running;
    if (errno != EINTR) return ChildLook::failed;
  }
}

// Collects the child within `within` seconds (negative: however long it
// takes); its wait status.
std::optional<int> collectChild(pid_t pid, double within, const ExitPause& pause) {
  const double until = uptimeSeconds() + within;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, within < 0 ? 0 : WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (r == 0) {
      if (uptimeSeconds() >= until) return std::nullopt;
      pause.pause(0.02);
    }
  }
}

}  // namespace

GroupRun runToDeadline(pid_t pid, const GroupDeadline& how) {
  GroupRun out;
  const ExitPause pause(pid);
  ChildLook look = ChildLook::running;
  for (;;) {
    look = lookAtChild(pid);
    if (look == ChildLook::failed) {
      out.ending = GroupRun::Ending::waitFailed;
      out.waitError = errno;
      return out;
    }
    if (look == ChildLook::exited) {
      if (!how.endGroupAfterExit) {
        out.waitStatus = collectChild(pid, -1, pause);
        if (!out.waitStatus) out.waitError = errno;
        return out;
      }
      break;
    }
    if (uptimeSeconds() >= how.deadline) {
      out.ending = GroupRun::Ending::deadline;
      break;
    }
    if (how.cancel && how.cancel()) {
      out.ending = GroupRun::Ending::cancelled;
      break;
    }
    // With nothing to ask between looks, the exit itself (or the deadline)
    // ends the pause; a cancel is asked every 20 ms.
    const double left = how.cancel || !pause.watching() || how.meanwhile ? std::min(0.02, how.deadline - uptimeSeconds())
                                                                         : how.deadline - uptimeSeconds();
    if (how.meanwhile)
      how.meanwhile(std::max(left, 0.0));
    else
      pause.pause(left);
  }

  if (look != ChildLook::exited && lookAtChild(pid) == ChildLook::running) {
    ::kill(-pid, SIGTERM);
    const double killAt = uptimeSeconds() + how.grace;
    while (lookAtChild(pid) == ChildLook::running && uptimeSeconds() < killAt)
      pause.pause(std::min(0.05, killAt - uptimeSeconds()));
  }
  // Only while the child is uncollected does its id name its group alone.
  if (lookAtChild(pid) != ChildLook::failed) ::kill(-pid, SIGKILL);
  out.waitStatus = collectChild(pid, how.collectWithin, pause);
  if (!out.waitStatus) out.waitError = errno;
  return out;
}

std::optional<ProcessFacts> parseProcStat(const std::string& text, double boot, long ticksPerSecond) {
  // "<pid> (<comm>) <state> <ppid> <pgrp> ..." — the command name may hold
  // anything, so read after the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos || ticksPerSecond <= 0) return std::nullopt;
  std::vector<std::string> fields;  // fields[0] is field 3 (state)
  std::size_t i = close + 1;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    if (i >= text.size()) break;
    auto j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\n') ++j;
    fields.push_back(text.substr(i, j - i));
    i = j;
  }
  // Field 22 (starttime) is fields[19].
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  ProcessFacts f;
  f.state = fields[0][0];
  char* end = nullptr;
  errno = 0;
  f.parent = static_cast<pid_t>(std::strtol(fields[1].c_str(), &end, 10));
  if (*end) return std::nullopt;
  f.processGroup = static_cast<pid_t>(std::strtol(fields[2].c_str(), &end, 10));
  if (*end) return std::nullopt;
  f.startTicks = std::strtoull(fields[19].c_str(), &end, 10);
  if (*end || errno) return std::nullopt;
  f.startTime = boot + static_cast<double>(f.startTicks) / static_cast<double>(ticksPerSecond);
  return f;
}

namespace {

std::optional<double> readBootTime() {
  auto text = readFileBounded("/proc/stat", 1 << 20);
  if (!text) return std::nullopt;
  auto at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  auto v = std::strtoull(text->c_str() + at + 7, &end, 10);
  if (end == text->c_str() + at + 7) return std::nullopt;
  return static_cast<double>(v);
}

std::optional<std::string> procStat(pid_t pid) {
  return readFileBounded("/proc/" + std::to_string(pid) + "/stat", 65536);
}

}  // namespace

// The boot time does not move while the system runs: read once.
std::optional<double> bootTime() {
  static const std::optional<double> once = readBootTime();
  return once;
}

std::optional<ProcessFacts> processFacts(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = procStat(pid);
  if (!text) return std::nullopt;
  auto boot = bootTime();
  return parseProcStat(*text, boot.value_or(0), ::sysconf(_SC_CLK_TCK));
}

bool processGoneOrZombie(pid_t pid) {
  if (pid <= 0) return true;
  // A child of this process answers in one call, without being reaped: an
  // exited one is waiting to be collected, a running one has nothing to say.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
  // Anyone else's process: its state in /proc (only the state; no boot time needed).
  auto text = procStat(pid);
  auto f = text ? parseProcStat(*text, 0, ::sysconf(_SC_CLK_TCK)) : std::nullopt;
  return !f || f->state == 'Z' || f->state == 'X' || f->state == 'x';
}

std::optional<std::string> processExecutablePath(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto p = readLink("/proc/" + std::to_string(pid) + "/exe");
  if (!p) return std::nullopt;
  const std::string deleted = " (deleted)";
  if (p->size() > deleted.size() && p->compare(p->size() - deleted.size(), deleted.size(), deleted) == 0)
    p->resize(p->size() - deleted.size());
  return p;
}

std::optional<ProcessKey> processKey(pid_t pid) {
  auto facts = processFacts(pid);
  if (!facts) return std::nullopt;
  return ProcessKey{pid, facts->startTicks};
}

std::uint64_t startTickNow() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const long perSecond = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
  const auto nanoseconds = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
  return nanoseconds / (1'000'000'000ULL / static_cast<std::uint64_t>(perSecond));
}

}  // namespace platform
