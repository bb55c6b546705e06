// The copy-and-truncate rotation of the programs' logs: the helper's own log
// and the services' logs it collects, and the shell's log.
#pragma once
#include <cstdint>
#include <string>
#include <utility>

namespace platform {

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

}  // namespace platform
