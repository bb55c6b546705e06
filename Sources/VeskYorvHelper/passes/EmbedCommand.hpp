// The runner of the payload's short commands: one child run to its end or to
// its time-out, with bytes on its standard input and its standard output and
// standard error captured apart. Nothing of the child outlives the call.
#pragma once
#include "core/Spawn.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace helper {

struct EmbedCommand {
  struct Outcome {
    // The child's status (the signal number when a signal ended it); -1 when
    // it could not be started, -2 when it was killed at its time-out.
    std::int32_t status = 0;
    std::string stdoutText;  // UTF-8, invalid sequences replaced; empty for -1 and -2
    std::string stderrText;  // "spawn failed: …" for -1, "timed out after <n>s" for -2
    bool operator==(const Outcome&) const = default;
  };
  static constexpr std::int32_t notStarted = -1;
  static constexpr std::int32_t timedOut = -2;

  // Blocks until the child has ended and its output is read. `environment` is
  // the child's whole environment; the input pipe is closed after `stdinBytes`.
  static Outcome run(const std::string& executable, const std::vector<std::string>& arguments,
                     const Spawn::Environment& environment, const std::optional<std::string>& stdinBytes,
                     double timeout, double terminateGrace = 2);
};

}  // namespace helper
