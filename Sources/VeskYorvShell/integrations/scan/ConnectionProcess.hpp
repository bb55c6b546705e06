// Runs an agent client's command-line tool the one safe way: by its absolute
// path, leading a process group of its own, with the environment and folder it
// is given and standard input closed; both output streams drained without
// blocking and capped; a deadline with a grace period; the child always reaped.
// The connection scan and the registration model's tool runs share this core.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "integrations/MCPPipeDrain.hpp"

namespace shell {

// What a scan needs of a tool's run: standard error is only drained and capped.
struct ConnectionCLIResult {
  // exit code, 128 + signal, 124 time-out, 125 overflow, 127 not started, -1
  // when how it ended could not be read
  std::int32_t status = 0;
  std::string stdout;       // after an overflow up to one read (16 KiB) over the cap
  bool timedOut = false;
  bool overflowed = false;
  bool launchFailed = false;
  bool waitFailed = false;
};

struct ConnectionProcess {
  using Environment = std::map<std::string, std::string>;

  static constexpr std::int32_t timedOutStatus = 124;
  static constexpr std::int32_t overflowStatus = 125;
  static constexpr std::int32_t notStartedStatus = 127;
  // The wait for the child failed (it was collected elsewhere), so how it
  // ended is not known: never taken for a success.
  static constexpr std::int32_t waitFailedStatus = -1;

  struct Request {
    std::vector<std::string> argv;           // the program's absolute path first
    std::optional<Environment> environment;  // the child's whole environment; absent inherits the shell's
    std::optional<std::string> cwd;
    double timeout = 0;  // seconds; negative counts as 0
    double grace = 0.5;  // SIGTERM to SIGKILL
    std::optional<std::size_t> stdoutCap;
    std::optional<std::size_t> stderrCap;
    // The drain after the exit lasts at most `lastDrain` seconds (negative:
    // the grace) and ends at the latest `drainPastDeadline` after the deadline.
    double lastDrain = -1;
    double drainPastDeadline = 0;
    // The most kept of each stream; the rest is drained and dropped.
    std::size_t keepBytes = MCPPipeDrain::mostKept;
  };

  // Everything a run leaves: both streams, the flags, and why a start failed.
  struct Finished {
    std::int32_t status = 0;
    std::string stdout;
    std::string stderr;
    bool timedOut = false;
    bool overflowed = false;
    bool launchFailed = false;
    int launchError = 0;  // errno of the failed start, 0 when none is known
    bool waitFailed = false;
    int waitError = 0;  // errno of the failed wait
  };

  // Blocks until the child is reaped (at most about the time-out plus the
  // grace); at most one flag is set.
  static Finished execute(const Request& request);

  // The scan's form: the whole environment given, caps in bytes.
  static ConnectionCLIResult run(const std::vector<std::string>& argv, const Environment& environment,
                                 const std::string& cwd, double timeout, double grace, std::size_t stdoutCap,
                                 std::size_t stderrCap);

  // (argv, environment, cwd, timeout) → result, as the scan hands it on.
  using Runner = std::function<ConnectionCLIResult(const std::vector<std::string>&, const Environment&,
                                                   const std::string&, double)>;
  // `run` with this grace and the caps 1 MiB (stdout) and 16 KiB (stderr).
  static Runner runner(double grace);
};

}  // namespace shell
