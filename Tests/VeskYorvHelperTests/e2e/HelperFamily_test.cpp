// The helper fixture's family: a pid the machine gave to another process
// after a counted one ended never makes that process family, so the end of a
// test neither kills nor removes what is not its own.
//
// Shown in a private pid namespace, where the next pid can be chosen
// (ns_last_pid), with a /proc and a /dev/shm of its own; everything started
// there ends with the namespace's first process.
#include "HelperFamily.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

using FamilyFacts = std::map<std::string, std::string>;

constexpr const char* familyOwnFile = "/dev/shm/yorv-family-own";
constexpr const char* familyOtherUsersFile = "/dev/shm/yorv-family-other-user";
constexpr const char* strangersFile = "/dev/shm/yorv-family-stranger";
constexpr uid_t otherUser = 65534;

// Gives the next process started in this pid namespace the number `pid`
// (when it is free).
bool chooseNextPid(pid_t pid) {
  const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string last = std::to_string(pid - 1);
  const bool wrote = ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
  ::close(fd);
  return wrote;
}

// Forks a process that runs `body` and never returns from it; with `pid`
// > 0 it asks for that number first.
pid_t forkRunning(pid_t pid, const std::function<void()>& body) {
  if (pid > 0 && !chooseNextPid(pid)) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(0);
  }
  return child;
}

[[noreturn]] void waitToBeKilled() {
  for (;;) ::pause();
}

// "<word> <pid>" on the namespace's line of news, one write, so lines from
// several processes never mix.
void tellReady(int fd, const std::string& word) {
  const std::string line = word + " " + std::to_string(::getpid()) + "\n";
  (void)!::write(fd, line.data(), line.size());
}

// Reads the news until every word of `words` has come; their pids, or none
// when the guard passes first.
std::optional<std::map<std::string, pid_t>> awaitReady(int fd, std::initializer_list<const char*> words) {
  std::map<std::string, pid_t> heard;
  std::string line;
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (heard.size() < words.size()) {
    pollfd p{fd, POLLIN, 0};
    if (std::chrono::steady_clock::now() > guard || ::poll(&p, 1, 100) < 0) return std::nullopt;
    char c = 0;
    if (!(p.revents & POLLIN) || ::read(fd, &c, 1) != 1) continue;
    if (c != '\n') {
      line += c;
      continue;
    }
    const auto blank = line.find(' ');
    if (blank != std::string::npos)
      heard[line.substr(0, blank)] = static_cast<pid_t>(std::atol(line.c_str() + blank + 1));
    line.clear();
  }
  for (const char* word : words)
    if (!heard.contains(word)) return std::nullopt;
  return heard;
}

// A shared-memory file this process makes, gives to `owner` and keeps mapped.
bool mapSharedFile(const char* path, uid_t owner) {
  const int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, 4096) != 0) return false;
  if (owner != ::geteuid() && ::fchown(fd, owner, owner) != 0) return false;
  void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  return mapped != MAP_FAILED;
}

// Whether the process a pidfd holds still runs (not ended, not waiting to be
// collected).
bool stillRunsHeld(int pidfd, pid_t pid) {
  const auto e = procEntry(pid);
  return e && detail::stillHoldsPid(pidfd) && !e->gone();
}

std::string joinedWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Ends the processes `held` by pidfd (and closes those), then collects every
// child of this first process of a namespace; what is still there besides
// it, for a fact.
std::string endHeldAndCollect(std::map<std::string, int>& held) {
  for (auto& [word, pidfd] : held) {
    if (pidfd >= 0) detail::signalPidfd(pidfd, SIGKILL);
    ::close(pidfd);
  }
  while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  std::vector<std::string> left;
  for (const auto& e : allProcesses())
    if (e.pid != ::getpid()) left.push_back(std::to_string(e.pid) + " " + commandLine(e.pid));
  return joinedWords(left);
}

// Runs as the first process of a fresh pid namespace: a helper and its
// member end, a stranger gets the member's pid and another session leader
// the helper's, while another helper's family still runs; then the family
// looks and ends what is left. What it saw, as facts.
// A /proc and a /dev/shm of the namespace's own; why not, when they cannot
// be mounted.
std::optional<std::string> mountPrivateProcAndShm() {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 ||
      ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
    return std::string("a private /proc and /dev/shm cannot be mounted: ") + std::strerror(errno);
  return std::nullopt;
}

FamilyFacts pidReuseInANamespace() {
  FamilyFacts facts;
  if (auto refused = mountPrivateProcAndShm()) {
    facts["skip"] = *refused;
    return facts;
  }
  // Its files live in this namespace's /dev/shm, not the run's.
  ::unsetenv("YORV_TEST_RUN_LEDGER");
  int news[2];
  if (::pipe2(news, O_CLOEXEC) != 0) return {{"error", "no pipe"}};
  HelperFamily family;

  // A helper whose family still runs at the end: its child leads a session
  // and group of its own, as PostgreSQL's server does, and a grandchild left
  // in that group has lost its parent before the family first looks.
  const pid_t runningHelper = forkRunning(500, [&] {
    ::setsid();
    forkRunning(0, [&] {
      ::setsid();
      const pid_t middle = forkRunning(0, [&] {
        forkRunning(0, [&] {
          tellReady(news[1], "orphan");
          waitToBeKilled();
        });
      });
      ::waitpid(middle, nullptr, 0);
      tellReady(news[1], "server");
      waitToBeKilled();
    });
    waitToBeKilled();
  });
  auto running = awaitReady(news[0], {"orphan", "server"});
  if (runningHelper != 500 || !running) return {{"error", "the running family did not start"}};
  // Adopted only now, so that the family first meets the grandchild through
  // its group alone.
  family.adopt(runningHelper);

  // A helper and its member, which maps a file of this user's and one of
  // another user's; both end, the helper collecting its member and this
  // process the helper.
  const pid_t endedHelper = forkRunning(100, [&] {
    ::setsid();
    const pid_t member = forkRunning(200, [&] {
      if (!mapSharedFile(familyOwnFile, ::geteuid()) || !mapSharedFile(familyOtherUsersFile, otherUser)) ::_exit(1);
      tellReady(news[1], "member");
      waitToBeKilled();
    });
    ::waitpid(member, nullptr, 0);
  });
  family.adopt(endedHelper);
  const auto member = awaitReady(news[0], {"member"});
  if (endedHelper != 100 || !member || member->at("member") != 200) return {{"error", "pids 100 and 200 not given"}};
  family.look();
  const auto countedWhileRunning = family.living();
  facts["the ended member was counted while it ran"] =
      std::ranges::count(countedWhileRunning, 200) == 1 && std::ranges::count(countedWhileRunning, 100) == 1 ? "yes"
                                                                                                             : "no";
  ::kill(200, SIGKILL);  // the member, not yet collected by its helper
  ::waitpid(endedHelper, nullptr, 0);
  family.look();

  // Strangers on the numbers: the helper's goes to another session's
  // leader, the member's to a process this process starts, whose child maps
  // a shared-memory file.
  const pid_t sessionLeader = forkRunning(100, [&] {
    ::setsid();
    forkRunning(0, [&] {
      tellReady(news[1], "session-child");
      waitToBeKilled();
    });
    tellReady(news[1], "session-leader");
    waitToBeKilled();
  });
  auto strangers = awaitReady(news[0], {"session-leader", "session-child"});
  const pid_t stranger = forkRunning(200, [&] {
    forkRunning(0, [&] {
      if (!mapSharedFile(strangersFile, ::geteuid())) ::_exit(1);
      tellReady(news[1], "stranger-child");
      waitToBeKilled();
    });
    tellReady(news[1], "stranger");
    waitToBeKilled();
  });
  auto more = awaitReady(news[0], {"stranger", "stranger-child"});
  if (sessionLeader != 100 || stranger != 200 || !strangers || !more)
    return {{"error", "the strangers did not get pids 100 and 200"}};
  strangers->merge(*more);
  running->emplace("helper", runningHelper);

  // Held here, to tell afterwards whether each still runs.
  std::map<std::string, int> held;
  for (const auto* side : {&*strangers, &*running})
    for (const auto& [word, pid] : *side) held[word] = detail::openPidfd(pid);

  family.look();
  const auto counted = family.living();
  std::vector<std::string> countedStrangers, uncountedFamily;
  for (const auto& [word, pid] : *strangers)
    if (std::ranges::count(counted, pid) != 0) countedStrangers.push_back(word);
  for (const auto& [word, pid] : *running)
    if (std::ranges::count(counted, pid) == 0) uncountedFamily.push_back(word);
  facts["strangers counted"] = joinedWords(countedStrangers);
  facts["family not counted"] = joinedWords(uncountedFamily);

  const auto said = family.endWhatIsLeft(0);
  std::string end;
  for (const auto& line : said) end += line + "\n";
  facts["the end said"] = end;
  std::vector<std::string> strangersEnded, familyRunning;
  for (const auto& [word, pid] : *strangers)
    if (!stillRunsHeld(held[word], pid)) strangersEnded.push_back(word);
  for (const auto& [word, pid] : *running)
    if (stillRunsHeld(held[word], pid)) familyRunning.push_back(word);
  facts["strangers ended"] = joinedWords(strangersEnded);
  facts["family still running"] = joinedWords(familyRunning);
  for (const auto& [word, path] : {std::pair{"own", familyOwnFile}, std::pair{"other user's", familyOtherUsersFile},
                                   std::pair{"stranger's", strangersFile}})
    facts[std::string("the ") + word + " file"] = ::access(path, F_OK) == 0 ? "kept" : "removed";
  for (const auto* side : {&*strangers, &*running})
    for (const auto& [word, pid] : *side) facts["pid " + word] = std::to_string(pid);

  // Everything ends: the strangers through their pidfds, then every child
  // this first process has is collected; nothing else may be left.
  facts["left in the namespace"] = endHeldAndCollect(held);
  return facts;
}

void sendFacts(int fd, const FamilyFacts& facts) {
  std::string text;
  for (const auto& [key, value] : facts) {
    std::string flat = value;
    std::replace(flat.begin(), flat.end(), '\n', '|');
    text += key + "\t" + flat + "\n";
  }
  for (std::size_t at = 0; at < text.size();) {
    const auto wrote = ::write(fd, text.data() + at, text.size() - at);
    if (wrote <= 0) return;
    at += static_cast<std::size_t>(wrote);
  }
}

// Runs `body` as the first process of a new pid namespace and returns its
// facts; the processes it starts form one group here, killed whole if the
// guard passes.
FamilyFacts factsFromANamespace(FamilyFacts (*body)()) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {{"error", "no pipe"}};
  const pid_t outer = ::fork();
  if (outer == 0) {
    ::setpgid(0, 0);
    ::close(report[0]);
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
      sendFacts(report[1], {{"skip", std::string("no private pid namespace: ") + std::strerror(errno)}});
      ::_exit(0);
    }
    const pid_t first = ::fork();
    if (first == 0) {
      sendFacts(report[1], body());
      ::_exit(0);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  ::close(report[1]);
  ::setpgid(outer, outer);  // either side may set it first
  std::string text;
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  bool guardPassed = false;
  for (;;) {
    pollfd p{report[0], POLLIN, 0};
    if (std::chrono::steady_clock::now() > guard) {
      guardPassed = true;
      break;
    }
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const auto got = ::read(report[0], buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(report[0]);
  if (guardPassed) ::kill(-outer, SIGKILL);
  int status = 0;
  while (::waitpid(outer, &status, 0) < 0 && errno == EINTR) {
  }
  FamilyFacts facts;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) facts[line.substr(0, tab)] = line.substr(tab + 1);
  }
  if (guardPassed) facts["error"] = "the namespace's run did not end within its guard";
  else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) facts["error"] += " the namespace's run failed";
  return facts;
}

// The facts of `body` run as the first process of a pid namespace, or why
// it cannot run here.
std::expected<FamilyFacts, std::string> namespaceFacts(FamilyFacts (*body)()) {
  if (::geteuid() != 0) return std::unexpected("choosing the next pid in a private pid namespace needs root");
  auto facts = factsFromANamespace(body);
  if (facts.contains("skip")) return std::unexpected(facts["skip"]);
  return facts;
}

TEST(HelperFamily, APidGivenToAStrangerIsNeitherCountedNorSignalledAndItsFilesAreKept) {
  auto ran = namespaceFacts(pidReuseInANamespace);
  if (!ran) GTEST_SKIP() << ran.error();
  auto& facts = *ran;
  ASSERT_FALSE(facts.contains("error")) << facts["error"];

  EXPECT_EQ(facts["the ended member was counted while it ran"], "yes");
  EXPECT_EQ(facts["strangers counted"], "");
  EXPECT_EQ(facts["strangers ended"], "");
  const std::string end = facts["the end said"];
  for (const char* word : {"session-leader", "session-child", "stranger", "stranger-child"})
    EXPECT_EQ(end.find("left running: " + facts[std::string("pid ") + word] + " "), std::string::npos)
        << word << ": " << end;
  EXPECT_EQ(facts["the stranger's file"], "kept");
  EXPECT_EQ(facts["the other user's file"], "kept");
  EXPECT_EQ(end.find(strangersFile), std::string::npos) << end;
  EXPECT_EQ(end.find(familyOtherUsersFile), std::string::npos) << end;

  // The family's own is still found, reported and ended, its file removed.
  EXPECT_EQ(facts["family not counted"], "");
  EXPECT_EQ(facts["family still running"], "");
  for (const char* word : {"helper", "server", "orphan"})
    EXPECT_NE(end.find("left running: " + facts[std::string("pid ") + word] + " "), std::string::npos)
        << word << ": " << end;
  EXPECT_NE(end.find(std::string("left ") + familyOwnFile + "|"), std::string::npos) << end;
  EXPECT_EQ(facts["the own file"], "removed");
  EXPECT_EQ(end.find("still running after SIGKILL"), std::string::npos) << end;

  EXPECT_EQ(facts["left in the namespace"], "");
}

// The program a named helper runs here: what the family is told to expect
// under the number it reads.
constexpr const char* namedProgram = "/bin/sleep";

// Whether the process that holds `pid` runs `program`.
bool runsProgram(pid_t pid, const char* program) {
  struct stat running {}, expected {};
  return ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) == 0 &&
         ::stat(program, &expected) == 0 && running.st_dev == expected.st_dev && running.st_ino == expected.st_ino;
}

// Starts the named program as pid `pid` and waits until it runs it; its pid,
// or -1.
pid_t startNamedHelper(pid_t pid) {
  const pid_t child = forkRunning(pid, [] { ::execl(namedProgram, namedProgram, "1000", nullptr); });
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (child > 0 && !runsProgram(child, namedProgram)) {
    if (std::chrono::steady_clock::now() > guard) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return child;
}

// Ends this process's child and collects it, freeing its number.
void endAndCollect(pid_t child) {
  ::kill(child, SIGKILL);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Runs as the first process of a fresh pid namespace: helpers named by
// number, as a shell's log names the helper it started, one of them gone
// before the number was read and one after, each number then given to a
// stranger; and one still running. What the family made of each, as facts.
FamilyFacts namedHelpersInANamespace() {
  if (auto refused = mountPrivateProcAndShm()) return {{"skip", *refused}};
  ::unsetenv("YORV_TEST_RUN_LEDGER");
  HelperFamily family;
  FamilyFacts facts;

  // Gone before its number was read: a stranger holds it by then.
  if (startNamedHelper(300) != 300) return {{"error", "pid 300 not given"}};
  endAndCollect(300);
  const pid_t early = forkRunning(300, waitToBeKilled);
  // Read while it ran, gone afterwards, and a stranger takes the number.
  if (startNamedHelper(400) != 400) return {{"error", "pid 400 not given"}};
  facts["counted while it ran"] = family.adoptNamed(400, namedProgram) ? "yes" : "no";
  endAndCollect(400);
  const pid_t late = forkRunning(400, waitToBeKilled);
  // Read while it runs, and still running.
  if (startNamedHelper(500) != 500) return {{"error", "pid 500 not given"}};
  if (early != 300 || late != 400) return {{"error", "the strangers did not get pids 300 and 400"}};
  std::map<std::string, int> held{{"early", detail::openPidfd(early)}, {"late", detail::openPidfd(late)},
                                  {"own", detail::openPidfd(500)}};

  facts["counted in a stranger's place"] = family.adoptNamed(300, namedProgram) ? "yes" : "no";
  facts["the running one counted"] = family.adoptNamed(500, namedProgram) ? "yes" : "no";
  std::vector<std::string> stopped;
  for (const auto& [word, pid] : {std::pair{"early", early}, std::pair{"late", late}, std::pair{"own", pid_t{500}}})
    if (family.signal(pid, SIGSTOP)) stopped.push_back(word);
  facts["signalled"] = joinedWords(stopped);

  std::string end;
  for (const auto& line : family.endWhatIsLeft(0)) end += line + "\n";
  facts["the end said"] = end;
  std::vector<std::string> running;
  for (const auto& [word, pid] : {std::pair{"early", early}, std::pair{"late", late}, std::pair{"own", pid_t{500}}})
    if (const auto e = procEntry(pid); e && stillRunsHeld(held[word], pid) && e->state != 'T')
      running.push_back(word);
  facts["running, not stopped"] = joinedWords(running);

  facts["left in the namespace"] = endHeldAndCollect(held);
  return facts;
}

// A helper named by its number (the shell's log names the one it started)
// is counted only while the process holding that number is the program the
// test expects, and a number given to a stranger before or after it was
// read is neither counted, signalled nor ended.
TEST(HelperFamily, ANamedHelpersNumberGivenToAStrangerIsLeftAlone) {
  auto ran = namespaceFacts(namedHelpersInANamespace);
  if (!ran) GTEST_SKIP() << ran.error();
  auto& facts = *ran;
  ASSERT_FALSE(facts.contains("error")) << facts["error"];

  EXPECT_EQ(facts["counted while it ran"], "yes");
  EXPECT_EQ(facts["counted in a stranger's place"], "no");
  EXPECT_EQ(facts["the running one counted"], "yes");
  EXPECT_EQ(facts["signalled"], "own");
  EXPECT_EQ(facts["the end said"], "left running: 500 /bin/sleep 1000|");
  EXPECT_EQ(facts["running, not stopped"], "early late");
  EXPECT_EQ(facts["left in the namespace"], "");
}

}  // namespace
