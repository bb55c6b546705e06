// Starting, watching, stopping and capturing child processes, and the
// loopback listening sockets handed to them.
#pragma once
#include "core/YorvError.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace helper {

// How long the capture operations wait at their fixed points; tests shorten
// them.
struct SpawnTiming {
  double readerGrace = 5;     // capture: wait for the pipe's end after the exit
  double terminateGrace = 2;  // SIGTERM before SIGKILL when a time-out ends a command
  double groupReapGrace = 5;  // captureInOwnGroup: reaping after the group's SIGKILL
};

struct Spawn {
  static constexpr const char* errorDomain = "VeskYorvSpawn";

  using Environment = std::map<std::string, std::string>;

  struct Result {
    std::int32_t pid = 0;
  };

  // (status, output). Non-negative statuses are the child's; the negative
  // ones are below. `errors` holds standard error when it was asked for
  // apart from the output.
  struct Capture {
    std::int32_t status = 0;
    std::string output;
    std::string errors;
    bool operator==(const Capture&) const = default;
  };
  // Where a capture puts the command's standard error.
  enum class ErrorStream { withOutput, apart };
  static constexpr std::int32_t startFailed = -1;  // also: waiting failed
  static constexpr std::int32_t timedOut = -2;
  static constexpr std::int32_t killedBySignal = -4;
  static constexpr std::int32_t cancelled = -5;

  using Timing = SpawnTiming;

  // Starts a long-running child: its own process group, default signal
  // handling, nothing blocked, standard input from /dev/null, standard output
  // appended to `stdoutPath` (else /dev/null) and standard error to
  // `stderrPath` (else wherever standard output goes), `extraFDs` mapping the
  // child's descriptor numbers onto the helper's descriptors, and no other
  // descriptor of the helper. The environment is exactly `environment`.
  // The error carries the spawn error number in `code`.
  static YorvResult<Result> run(const std::string& executable, const std::vector<std::string>& arguments,
                                const Environment& environment,
                                const std::optional<std::string>& workingDirectory = std::nullopt,
                                const std::map<int, int>& extraFDs = {},
                                const std::optional<std::string>& stdoutPath = std::nullopt,
                                const std::optional<std::string>& stderrPath = std::nullopt);

  // True when the child has been reaped (or is not the helper's child) within
  // `within` seconds; checks at least every 20 ms, and at once when it exits.
  // With `collect` false an ended child is left uncollected (see poll).
  static bool reap(pid_t pid, double within, bool collect = true);

  // Whether a child has ended, asked once without waiting: still running,
  // ended (reaped) with its exit status, 128 plus the signal when a signal
  // ended it, or the system's error in place of an answer. With `collect`
  // false an ended child is not reaped: until it is, its id (and the id of the
  // group it leads) names no other process, so its group may still be signalled.
  struct Poll {
    enum class Kind { running, ended, failed };
    Kind kind = Kind::running;
    std::int32_t status = 0;
    std::string error;
  };
  static Poll poll(pid_t pid, bool collect = true);

  // SIGTERM, up to `grace` seconds for the process to end, then SIGKILL; the
  // result of reap(pid, 2).
  static bool stop(pid_t pid, double grace);

  // Runs a short command with standard output and standard error on one pipe.
  // Without an environment the helper's own is passed on.
  static Capture capture(const std::string& executable, const std::vector<std::string>& arguments,
                         const std::optional<Environment>& environment, double timeout,
                         const Timing& timing = Timing());

  // Runs a command that may hang or leave grandchildren in a process group of
  // its own, its output collected in a private file (its standard error in
  // a second one with ErrorStream::apart); a time-out or a cancel ends the
  // whole group. The sentences of a time-out, a cancel or a signal go with
  // the output.
  static Capture captureInOwnGroup(const std::string& executable, const std::vector<std::string>& arguments,
                                   const Environment& environment, double timeout,
                                   const std::function<bool()>& cancel = {}, const Timing& timing = Timing(),
                                   ErrorStream errorStream = ErrorStream::withOutput);
};

struct Net {
  struct Listener {
    int fd = -1;
    int port = 0;
  };
  // A listening IPv4 socket on 127.0.0.1 (port 0: any free port) whose
  // descriptor survives exec, for handing to a child.
  static YorvResult<Listener> boundLoopbackListener(int backlog, long port);
};

}  // namespace helper
