// Every process a started helper brought into being, found from /proc while
// it runs and after it has ended, and what of theirs outlives them.
//
// The helper is started as the leader of a session of its own, so whatever
// it starts shares that session, its own process groups notwithstanding;
// PostgreSQL's server processes lead sessions of their own too, and are
// found as descendants of the postmaster instead. A process counts once it
// has been seen: one whose parent ended before it was seen, in a session of
// its own, is the one thing this cannot find.
#pragma once
#include <algorithm>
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

// The shared-memory files (/dev/shm/...) a process has mapped.
inline std::set<std::string> sharedMemoryMapped(pid_t pid) {
  std::set<std::string> out;
  std::istringstream maps(detail::readProcFile("/proc/" + std::to_string(pid) + "/maps"));
  for (std::string line; std::getline(maps, line);) {
    const auto at = line.find(" /dev/shm/");
    if (at == std::string::npos) continue;
    std::string path = line.substr(at + 1);
    const std::string deleted = " (deleted)";
    if (path.ends_with(deleted)) continue;  // already removed
    out.insert(path);
  }
  return out;
}

class HelperFamily {
 public:
  // A helper just started as the leader of a new session.
  void adopt(pid_t leader) {
    if (auto e = procEntry(leader)) {
      members_[leader] = e->startTicks;
      sessions_.insert(leader);
    }
    look();
  }

  // One look at /proc: every process in a session a helper leads, or whose
  // parent is one already counted, is counted; so is every shared-memory
  // file a living one has mapped.
  void look() {
    const auto all = allProcesses();
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& e : all) {
        if (isMember(e)) continue;
        const auto parent = members_.find(e.parent);
        const bool child = parent != members_.end() && e.startTicks >= parent->second;
        if (sessions_.contains(e.session) || child) {
          members_[e.pid] = e.startTicks;
          grew = true;
        }
      }
    }
    for (const auto& e : all) {
      if (!isMember(e) || e.gone()) continue;
      for (const auto& path : sharedMemoryMapped(e.pid))
        if (segments_.insert(path).second) noteInRunLedger("shm\t" + path);
    }
  }

  // The counted processes still running (an ended one waiting to be
  // collected is not).
  std::vector<pid_t> living() const {
    std::vector<pid_t> out;
    for (const auto& [pid, ticks] : members_)
      if (auto e = procEntry(pid); e && e->startTicks == ticks && !e->gone()) out.push_back(pid);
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
      lines.push_back("left running: " + std::to_string(pid) + " " + commandLine(pid));
      if (auto e = procEntry(pid); e && e->group == pid) ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    if (!left.empty() && !awaitEnd(30).empty()) lines.push_back("still running after SIGKILL");
    for (const auto& path : segments_) {
      if (::access(path.c_str(), F_OK) != 0) continue;
      lines.push_back("left " + path);
      ::unlink(path.c_str());
    }
    segments_.clear();
    return lines;
  }

  std::size_t counted() const { return members_.size(); }

 private:
  bool isMember(const ProcEntry& e) const {
    const auto it = members_.find(e.pid);
    return it != members_.end() && it->second == e.startTicks;
  }

  std::map<pid_t, std::uint64_t> members_;  // pid → start time, so a reused id is not mistaken
  std::set<pid_t> sessions_;
  std::set<std::string> segments_;
};

}  // namespace e2e
