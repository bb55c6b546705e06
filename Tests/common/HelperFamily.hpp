// Every process a started helper brought into being, found from /proc while
// it runs and after it has ended, and what of theirs outlives them.
//
// The helper is started as the leader of a session of its own, so whatever
// it starts shares that session, its own process groups notwithstanding;
// PostgreSQL's server processes lead sessions of their own too, and are
// found as descendants of the postmaster instead, or as members of a group
// one of them leads. A process counts once it has been seen: one whose
// parent ended before it was seen, in a session of its own, is the one thing
// this cannot find.
//
// A pid is only a number, and the machine gives an ended process's number to
// the next process that asks for it, someone else's as readily as ours. So
// each counted process is held by a pidfd, taken while it was provably the
// process counted: a pidfd names one process and never the next one to get
// its number. What /proc says under a number is believed only when the
// counted process's pidfd shows, after the reading, that the number is still
// its own (a reaped process's pidfd answers ESRCH); a relation to the family
// (a parent, a group, a session) is one to a counted process that still
// holds its number; a signal goes through the pidfd, and to a group only
// while its leader, counted, still holds the group's number.
#pragma once
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace e2e {

// What /proc/<pid>/stat says of one process.
struct ProcEntry {
  pid_t pid = 0;
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  std::uint64_t startTicks = 0;
  bool gone() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

namespace detail {

inline std::string readProcFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A pidfd of the process that holds `pid` now (close-on-exec), or -1.
inline int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

inline int signalPidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

// Whether the pidfd's process has not been reaped, so that its pid still
// names it (an ended one waiting to be collected still holds it).
inline bool stillHoldsPid(int pidfd) { return pidfd >= 0 && (signalPidfd(pidfd, 0) == 0 || errno == EPERM); }

}  // namespace detail

// Notes a line in the run's ledger (YORV_TEST_RUN_LEDGER, which scripts/test
// names), where the end of the run looks for what this run's tests left:
// "world <root> <app home>" for a scratch world, "shm <path>" for a
// shared-memory file a helper's process mapped.
inline void noteInRunLedger(const std::string& line) {
  const char* ledger = std::getenv("YORV_TEST_RUN_LEDGER");
  if (ledger == nullptr || *ledger == '\0') return;
  std::ofstream(ledger, std::ios::app) << line << '\n';
}

inline std::optional<ProcEntry> procEntry(pid_t pid) {
  const std::string text = detail::readProcFile("/proc/" + std::to_string(pid) + "/stat");
  // "<pid> (<comm>) <state> <ppid> <pgrp> <session> ..."; the name may hold
  // anything, so the fields are read after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::vector<std::string> f;
  for (std::string word; fields >> word;) f.push_back(word);
  if (f.size() < 20) return std::nullopt;  // f[0] is the state, f[19] the start time
  ProcEntry e;
  e.pid = pid;
  e.state = f[0].empty() ? '?' : f[0][0];
  e.parent = static_cast<pid_t>(std::atol(f[1].c_str()));
  e.group = static_cast<pid_t>(std::atol(f[2].c_str()));
  e.session = static_cast<pid_t>(std::atol(f[3].c_str()));
  e.startTicks = std::strtoull(f[19].c_str(), nullptr, 10);
  return e;
}

inline std::vector<ProcEntry> allProcesses() {
  std::vector<ProcEntry> out;
  std::error_code ec;
  for (const auto& d : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = d.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto e = procEntry(static_cast<pid_t>(std::atol(name.c_str())))) out.push_back(*e);
  }
  return out;
}

// Its command line, words joined by blanks.
inline std::string commandLine(pid_t pid) {
  std::string text = detail::readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// One file as the kernel names it: a path may be given to another file, the
// device and inode are that file's alone while it exists.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The shared-memory files (/dev/shm/...) a process has mapped, each with the
// file it was when mapped.
inline std::map<std::string, FileIdentity> sharedMemoryMapped(pid_t pid) {
  std::map<std::string, FileIdentity> out;
  std::istringstream maps(detail::readProcFile("/proc/" + std::to_string(pid) + "/maps"));
  // "<range> <perms> <offset> <major>:<minor> <inode>   <path>", numbers of
  // the device in hexadecimal.
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, path;
    unsigned long long inode = 0;
    if (!(fields >> range >> perms >> offset >> device >> inode)) continue;
    std::getline(fields >> std::ws, path);
    if (!path.starts_with("/dev/shm/") || path.ends_with(" (deleted)")) continue;  // not one, or already removed
    const auto colon = device.find(':');
    if (colon == std::string::npos) continue;
    const auto major = std::strtoul(device.substr(0, colon).c_str(), nullptr, 16);
    const auto minor = std::strtoul(device.substr(colon + 1).c_str(), nullptr, 16);
    out[path] = {makedev(major, minor), static_cast<ino_t>(inode)};
  }
  return out;
}

// Whether the file at `path` is still `file` and belongs to this process's
// user: only such a one is the family's to remove.
inline bool isOwnSharedMemory(const std::string& path, const FileIdentity& file) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return st.st_uid == ::geteuid() && FileIdentity{st.st_dev, st.st_ino} == file;
}

class HelperFamily {
 public:
  HelperFamily() = default;
  HelperFamily(const HelperFamily&) = delete;
  HelperFamily& operator=(const HelperFamily&) = delete;
  ~HelperFamily() {
    for (auto& [pid, member] : members_) letGo(member);
  }

  // A helper just started as the leader of a new session; the caller has
  // not collected it, so its pid is still its own.
  void adopt(pid_t leader) {
    const int pidfd = detail::openPidfd(leader);
    const auto e = procEntry(leader);
    if (e && detail::stillHoldsPid(pidfd)) {
      letGo(members_[leader]);
      members_[leader] = {pidfd, e->startTicks, e->session};
      ++counted_;
      sessions_.insert(leader);
    } else if (pidfd >= 0) {
      ::close(pidfd);
    }
    look();
  }

  // A helper another program started and named (the shell, in its log):
  // counted only when the process that holds `pid` now runs `program`, the
  // file the test put in its own world, so that a number the machine has
  // since given to someone else is never taken for it. Whether it was.
  bool adoptNamed(pid_t pid, const std::string& program) {
    if (pid <= 0) return false;
    if (holder(pid) != nullptr) return true;
    const int pidfd = detail::openPidfd(pid);
    if (pidfd < 0) return false;
    struct stat running {}, expected {};
    const bool same = ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) == 0 &&
                      ::stat(program.c_str(), &expected) == 0 &&
                      FileIdentity{running.st_dev, running.st_ino} == FileIdentity{expected.st_dev, expected.st_ino};
    const auto e = procEntry(pid);
    // What was read is the pidfd's process's only while it still holds the
    // number afterwards.
    if (!same || !e || e->gone() || !detail::stillHoldsPid(pidfd)) {
      ::close(pidfd);
      return false;
    }
    letGo(members_[pid]);
    members_[pid] = {pidfd, e->startTicks, e->session};
    ++counted_;
    if (e->session == pid) sessions_.insert(pid);
    look();
    return true;
  }

  // Sends `signal` to a counted process through its pidfd, while it still
  // runs; whether it was sent.
  bool signal(pid_t pid, int number) {
    const Member* member = holder(pid);
    if (member == nullptr) return false;
    const auto e = member->now(pid);
    return e && !e->gone() && detail::signalPidfd(member->pidfd, number) == 0;
  }

  // SIGKILL at once to every counted process still running at one look,
  // each through its pidfd (and to the group it leads): the whole family
  // dies as it does when the machine kills it, with no chance to tidy up.
  void killAll() {
    look();
    for (pid_t pid : living()) killWithGroup(pid);
  }

  // One look at /proc: every process in a session a helper leads, or whose
  // parent or group leader is one already counted, is counted; so is every
  // shared-memory file of this user's that a living one has mapped.
  void look() {
    for (auto& [pid, member] : members_)
      if (member.pidfd >= 0 && !detail::stillHoldsPid(member.pidfd)) letGo(member);
    keepSessionsStillHeld();
    const auto all = allProcesses();
    std::set<pid_t> refused;
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& e : all) {
        if (holder(e.pid) != nullptr || refused.contains(e.pid)) continue;
        if (holder(e.parent) == nullptr && holder(e.group) == nullptr && !sessions_.contains(e.session)) continue;
        if (countIfFamily(e.pid)) {
          grew = true;
        } else {
          refused.insert(e.pid);
        }
      }
      if (grew) refused.clear();  // a new member may be the parent of one refused
    }
    for (const auto& [pid, member] : members_) {
      if (member.pidfd < 0) continue;
      const auto mapped = sharedMemoryMapped(pid);
      if (!detail::stillHoldsPid(member.pidfd)) continue;  // what was read may be another's
      for (const auto& [path, file] : mapped) {
        const auto known = segments_.find(path);
        if (known != segments_.end() && known->second == file) continue;
        if (!isOwnSharedMemory(path, file)) continue;
        if (known == segments_.end()) noteInRunLedger("shm\t" + path);
        segments_[path] = file;
      }
    }
  }

  // The counted processes still running (an ended one waiting to be
  // collected is not).
  std::vector<pid_t> living() const {
    std::vector<pid_t> out;
    for (const auto& [pid, member] : members_)
      if (auto e = member.now(pid); e && !e->gone()) out.push_back(pid);
    return out;
  }

  // Waits up to `seconds` for every counted process to end, looking again
  // as it waits; what still runs.
  std::vector<pid_t> awaitEnd(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      look();
      auto left = living();
      if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Ends every counted process still running, with its group when it leads
  // one, and removes the shared-memory files they mapped; one line for each
  // thing that was left.
  std::vector<std::string> endWhatIsLeft(double seconds) {
    std::vector<std::string> lines;
    auto left = awaitEnd(seconds);
    for (pid_t pid : left) {
      const std::string command = commandLine(pid);
      if (const Member* member = holder(pid); member && detail::stillHoldsPid(member->pidfd))
        lines.push_back("left running: " + std::to_string(pid) + " " + command);
    }
    if (!left.empty()) {
      // What they start while they are being ended is counted at the next
      // look and ended in turn.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!left.empty()) {
        for (pid_t pid : left) killWithGroup(pid);
        if (std::chrono::steady_clock::now() >= deadline) {
          lines.push_back("still running after SIGKILL");
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        look();
        left = living();
      }
    }
    for (const auto& [path, file] : segments_) {
      if (!isOwnSharedMemory(path, file)) continue;  // removed, or another file under its name
      lines.push_back("left " + path);
      ::unlink(path.c_str());
    }
    segments_.clear();
    return lines;
  }

  std::size_t counted() const { return counted_; }

 private:
  struct Member {
    int pidfd = -1;  // -1 once it has been reaped: its pid may be another's
    std::uint64_t startTicks = 0;
    pid_t session = 0;  // as last seen

    // What /proc says of it now, when the pid is still its own.
    std::optional<ProcEntry> now(pid_t pid) const {
      if (pidfd < 0) return std::nullopt;
      auto e = procEntry(pid);
      if (!e || !detail::stillHoldsPid(pidfd) || e->startTicks != startTicks) return std::nullopt;
      return e;
    }
  };

  static void letGo(Member& member) {
    if (member.pidfd >= 0) ::close(member.pidfd);
    member.pidfd = -1;
  }

  // The counted process that holds `pid` (not reaped), else none.
  const Member* holder(pid_t pid) const {
    const auto it = members_.find(pid);
    return it != members_.end() && it->second.pidfd >= 0 ? &it->second : nullptr;
  }

  // A helper's session stays the family's while its leader holds its pid, or
  // while a counted process that was in it at the last look still is: a
  // process never joins a session it left, so the session was never empty
  // meanwhile and its number never free for another to lead. Once neither
  // holds, the number may lead a stranger's session.
  void keepSessionsStillHeld() {
    std::set<pid_t> held;
    for (auto& [pid, member] : members_) {
      const auto e = member.now(pid);
      if (!e) continue;
      if (sessions_.contains(pid)) held.insert(pid);
      if (e->session == member.session && sessions_.contains(e->session)) held.insert(e->session);
      member.session = e->session;
    }
    sessions_ = std::move(held);
  }

  // Whether the process that holds `pid` now joins the family, through a
  // parent or group leader that is counted and still holds its pid, or a
  // session still the family's; it is then counted, held by a pidfd taken
  // before it was looked at.
  bool countIfFamily(pid_t pid) {
    const int pidfd = detail::openPidfd(pid);
    if (pidfd < 0) return false;
    const auto e = procEntry(pid);
    if (!e || e->gone() || !detail::stillHoldsPid(pidfd)) {
      ::close(pidfd);
      return false;
    }
    // The relations were read before each is confirmed still held, so what
    // was read named the counted process.
    bool family = false;
    if (const Member* parent = holder(e->parent)) {
      const auto p = parent->now(e->parent);
      family = p && e->startTicks >= p->startTicks;
    }
    if (!family && e->group != pid) {
      if (const Member* leader = holder(e->group)) family = leader->now(e->group).has_value();
    }
    if (!family && sessions_.contains(e->session)) {
      keepSessionsStillHeld();
      family = sessions_.contains(e->session);
    }
    if (!family) {
      ::close(pidfd);
      return false;
    }
    letGo(members_[pid]);
    members_[pid] = {pidfd, e->startTicks, e->session};
    ++counted_;
    return true;
  }

  // SIGKILL through its pidfd, and to the group it leads first, only while
  // it still holds its pid (so the group's number is its own).
  void killWithGroup(pid_t pid) {
    const Member* member = holder(pid);
    if (member == nullptr) return;
    if (auto e = member->now(pid); e && e->group == pid) ::kill(-pid, SIGKILL);
    detail::signalPidfd(member->pidfd, SIGKILL);
  }

  std::map<pid_t, Member> members_;
  std::size_t counted_ = 0;
  std::set<pid_t> sessions_;  // led by a helper, still the family's at the last look
  std::map<std::string, FileIdentity> segments_;
};

}  // namespace e2e
