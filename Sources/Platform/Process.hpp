// Starting programs and reading what the kernel knows about a process.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

// One descriptor step run in the child, in order, before the program starts.
struct SpawnAction {
  enum class Kind { open, duplicate };
  Kind kind = Kind::open;
  int fd = -1;          // the descriptor number the child sees
  std::string path;     // open: the file
  int flags = 0;        // open: open(2) flags
  mode_t mode = 0;      // open: creation mode
  int source = -1;      // duplicate: the parent's descriptor

  static SpawnAction openFile(int fd, std::string path, int flags, mode_t mode = 0);
  static SpawnAction duplicate(int source, int fd);
};

struct SpawnRequest {
  std::string executable;
  std::vector<std::string> arguments;  // the whole vector, the program name first
  // "NAME=value" texts; absent passes the calling process's own environment.
  std::optional<std::vector<std::string>> environment;
  std::optional<std::string> workingDirectory;
  std::vector<SpawnAction> actions;
};

// Starts a program that leads a new process group, with every signal at its
// default disposition and none blocked. After the actions, every descriptor
// they do not name is closed in the child, so nothing else of the caller
// reaches it. A working directory is entered after the actions.
// Returns the child's pid, or the error number of the failed start (EINVAL
// when a text of the request holds a NUL).
std::expected<pid_t, int> spawnProcess(const SpawnRequest& request);

// The pause between two looks at a child: it ends early when the child
// exits, so a finished command is collected at once rather than at the next
// look. Where the kernel offers no process descriptor it is a plain sleep.
class ExitPause {
 public:
  explicit ExitPause(pid_t pid);
  ~ExitPause();
  ExitPause(const ExitPause&) = delete;
  ExitPause& operator=(const ExitPause&) = delete;

  // Whether an exit ends a pause early (a process descriptor is held).
  bool watching() const { return fd_ >= 0; }
  void pause(double seconds) const;

 private:
  int fd_ = -1;
};

// How runToDeadline waits for a child that leads a process group of its own
// (as spawnProcess starts it) and ends that group.
struct GroupDeadline {
  double deadline = 0;  // uptimeSeconds() at which the wait ends
  double grace = 2;     // from the group's SIGTERM to its SIGKILL
  // Asked every 20 ms; true ends the wait as the deadline would.
  std::function<bool()> cancel;
  // End the group after a plain exit too, so that nothing the child left in
  // it goes on (holding its pipes open, say).
  bool endGroupAfterExit = false;
  // How long the child may take to be collected after the SIGKILL;
  // negative: as long as it takes.
  double collectWithin = -1;
  // Work done between two looks in place of the plain pause, given the
  // seconds it may take (reading the child's output, say).
  std::function<void(double seconds)> meanwhile;
};

struct GroupRun {
  enum class Ending { exited, deadline, cancelled, waitFailed };
  Ending ending = Ending::exited;
  // The child's wait status once it was collected.
  std::optional<int> waitStatus;
  // The error number of a wait that failed.
  int waitError = 0;
};

// Waits for the child `pid` until it exits, the deadline comes or the cancel
// says so. Past the deadline or at a cancel, its group is ended: SIGTERM, up
// to the grace for the child to exit, SIGKILL to whatever is left of the
// group. The child is waited for without being collected until then, so that
// its id still names its group alone when the SIGKILL goes out; an exit ends
// the wait at once. Every child that has a time limit is run through this.
GroupRun runToDeadline(pid_t pid, const GroupDeadline& how);

// What /proc/<pid>/stat says about a process.
struct ProcessFacts {
  char state = '?';             // 'R', 'S', 'Z' (zombie), 'X' (dead) ...
  pid_t parent = 0;
  pid_t processGroup = 0;
  std::uint64_t startTicks = 0;  // clock ticks after boot
  double startTime = 0;          // Unix seconds: boot time + ticks / _SC_CLK_TCK
};

// Nothing when the process does not exist (or cannot be read).
std::optional<ProcessFacts> processFacts(pid_t pid);

// True when no such process exists or it is a zombie or dead.
bool processGoneOrZombie(pid_t pid);

// The executable of a process (/proc/<pid>/exe), with a trailing " (deleted)"
// removed so that paths compare; nothing when it cannot be read.
std::optional<std::string> processExecutablePath(pid_t pid);

// Parses the text of /proc/<pid>/stat (the fields after the command name,
// which may itself hold blanks and parentheses) given the boot time in Unix
// seconds and the clock-tick rate.
std::optional<ProcessFacts> parseProcStat(const std::string& text, double bootTime, long ticksPerSecond);

// The system's boot time in Unix seconds ("btime" of /proc/stat).
std::optional<double> bootTime();

// A process told from the others that hold its number before or after it:
// the number, and the clock tick after boot at which it started (1/_SC_CLK_TCK
// s, 10 ms at the usual rate). Two processes under one number are told apart
// when they started in different ticks; a number given again within the tick
// its former holder started in is not. The kernel hands numbers out in turn
// and comes back to one only after going round the whole range (pid_max, at
// least 32768 here), far more starts than fit in one tick; only a process
// allowed to choose its child's number (clone3's set_tid, which takes
// CAP_SYS_ADMIN or CAP_CHECKPOINT_RESTORE) can make such a reuse.
struct ProcessKey {
  pid_t pid = 0;
  std::uint64_t startTicks = 0;
  auto operator<=>(const ProcessKey&) const = default;
};

// The process that holds `pid` now; nothing when none does.
std::optional<ProcessKey> processKey(pid_t pid);

// The tick a process started now is stamped with (CLOCK_BOOTTIME counted in
// 1/_SC_CLK_TCK s, as the kernel counts a start): a process named in a
// message that came at this tick had started by then.
std::uint64_t startTickNow();

}  // namespace platform
