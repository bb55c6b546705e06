// The helper's one log, logs/helper.log under the app home, and the
// copy-and-truncate rotation of the logs that child processes append to.
#pragma once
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

struct LogRotation {
  static constexpr std::uint64_t bound = 10485760;  // 10 MiB

  struct Outcome {
    enum class Kind { notNeeded, rotated, failed };
    Kind kind = Kind::notNeeded;
    std::string text;  // for failed: what failed, for a log line

    static Outcome notNeeded() { return {Kind::notNeeded, {}}; }
    static Outcome rotated() { return {Kind::rotated, {}}; }
    static Outcome failed(std::string text) { return {Kind::failed, std::move(text)}; }
    bool operator==(const Outcome&) const = default;
  };

  // Once the log has reached the bound: drops "<path>.2", moves "<path>.1"
  // to "<path>.2", copies the log to "<path>.1" (0600) and truncates the log
  // in place, so a child that holds it open for appending keeps writing into
  // the same file.
  static Outcome rotateIfNeeded(const std::string& path);

  // The same rotation once appending `adding` bytes would take the log past
  // the bound (helper.log rotates before the write that would pass it).
  static Outcome rotateBefore(const std::string& path, std::uint64_t adding);
};

}  // namespace helper
