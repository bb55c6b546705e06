// The helper's one log, logs/helper.log under the app home, and the
// copy-and-truncate rotation of the logs that child processes append to.
#pragma once
#include "LogRotation.hpp"
#include "Text.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace helper {

struct Log {
  // Appends "<ISO 8601 time> helper[<pid>] <message>" and a line feed to
  // logs/helper.log and to standard error, rotating the log first when the
  // line would take it past LogRotation::bound. Lines never interleave; callers on
  // any thread wait until theirs is written. Never fails towards the caller.
  static void write(std::string_view message);

  // The line as written, for a given time and process id.
  static std::string line(double unixSeconds, pid_t pid, std::string_view message);

  // <app home>/logs/helper.log, or empty when no app home can be used.
  static std::string path();
};

// The one escape and bound for values that go into a log line, shared with
// the shell.
using platform::echoedValue;
using platform::kEchoedCharacters;
using platform::logValue;

// Counts repeats of one kind of line (a refused connection) so that it is
// written at most once per interval, carrying how many were held back.
class LogRepeats {
 public:
  explicit LogRepeats(double intervalSeconds = 60) : interval_(intervalSeconds) {}
  // The line to write now ("<line>", or "<line> (and <n> more like it)"), or
  // nothing when one of this kind was written less than an interval ago.
  std::optional<std::string> pass(const std::string& kind, const std::string& line, double now);

 private:
  struct Seen {
    double at = 0;
    std::uint64_t held = 0;
  };
  double interval_;
  std::mutex lock_;
  std::map<std::string, Seen> seen_;
};

// The copy-and-truncate rotation at 10 MiB, shared with the shell's log.
using platform::LogRotation;

}  // namespace helper
