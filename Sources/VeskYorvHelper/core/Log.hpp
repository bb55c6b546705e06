// The helper's one log, logs/helper.log under the app home, and the
// copy-and-truncate rotation of the logs that child processes append to.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace helper {

struct Log {
  // Appends "<ISO 8601 time> helper[<pid>] <message>" and a line feed to
  // logs/helper.log and to standard error. Lines never interleave; callers on
  // any thread wait until theirs is written. Never fails towards the caller.
  static void write(std::string_view message);

  // The line as written, for a given time and process id.
  static std::string line(double unixSeconds, pid_t pid, std::string_view message);

  // <app home>/logs/helper.log, or empty when no app home can be used.
  static std::string path();
};

// A value that came from a request or another program, made safe to copy
// into a log line: control characters (C0, DEL, C1) are written as escapes,
// so the value can never end the line or start a forged one.
std::string logValue(std::string_view value);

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
};

}  // namespace helper
