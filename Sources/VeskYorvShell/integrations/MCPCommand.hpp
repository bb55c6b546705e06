// Runs an agent client's own command-line tool (`claude mcp add` and the
// like) so that it can neither hang the shell, flood it nor outlive the call:
// standard input the null device, both streams captured apart, a time-out
// followed by SIGTERM and, after a grace, SIGKILL.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct MCPCommandResult {
  std::int32_t status = 0;  // the tool's own, 128 + signal, or 124, 125, 127, -1 (its end not read)
  std::string stdout;       // UTF-8, invalid sequences replaced
  // begins with the time-out sentence, or the one for an end not read; the
  // start error or the not-started sentence for 127
  std::string stderr;
  std::vector<std::string> argv;
  bool timedOut = false;
  bool overflowed = false;  // both texts are then empty
  bool launchFailed = false;
  bool operator==(const MCPCommandResult&) const = default;

  bool ok() const { return status == 0; }
  // Standard output and standard error, each trimmed, the non-empty ones
  // joined by a line feed.
  std::string output() const;
};

struct MCPCommand {
  static constexpr std::int32_t timedOutStatus = 124;
  static constexpr std::int32_t overflowStatus = 125;
  static constexpr std::int32_t notStartedStatus = 127;
  static constexpr double lastDrain = 0.5;

  struct Caps {
    std::size_t stdoutBytes;
    std::size_t stderrBytes;
  };

  // `argv` starts with the program's path. Without `environment` the child
  // gets toolEnvironment(); without `cwd` it starts in
  // MCPClientPaths::toolStartFolder(), and is not started (127, the
  // not-started sentence) when there is none.
  // Blocks for at most about the time-out plus the grace plus half a second;
  // the child has been reaped when it returns.
  static MCPCommandResult run(const std::vector<std::string>& argv, double timeout,
                              const std::optional<std::map<std::string, std::string>>& environment = std::nullopt,
                              const std::optional<std::string>& cwd = std::nullopt, double grace = 3,
                              const std::optional<Caps>& caps = std::nullopt);

  // The shell's environment with PATH = MCPClientPaths::toolPath(); the
  // folders left out (those that exist) are logged. The rest (NODE_OPTIONS,
  // NODE_PATH, PYTHONPATH among it) is carried as it is, and
  // MCPClientPaths::toolRefusal judges what it asks of a tool.
  static std::map<std::string, std::string> toolEnvironment();
  // "<path> did not finish within <whole seconds> seconds and was stopped. "
  static std::string timeOutSentence(const std::string& path, double timeout);
  // "<path> was not started: <reason>."
  static std::string notStartedSentence(const std::string& path, const std::string& reason);
  // "<path> ended, but how it ended could not be read (<error>). "
  static std::string waitFailedSentence(const std::string& path, int error);
};

}  // namespace shell
