// The file conventions shared by the side passes and the topics pass: the pid
// record, moving a child's output files into the pass log, the tail of its
// error output and its exit status as the status lines read it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace helper {

struct PassFiles {
  // Appends the file's bytes to `logPath` (created 0600 when missing), then
  // truncates the file (`truncate`) or removes it; the text read, invalid
  // UTF-8 repaired. A missing or empty file gives "" and is left alone.
  static std::string drain(const std::string& outputPath, const std::string& logPath, bool truncate);

  // A job's output file as text when it reads as UTF-8; a file that cannot
  // be read, or is not UTF-8, counts as empty.
  static std::string utf8Text(const std::string& path);

  // The last line that holds more than blanks and tabs, trimmed.
  static std::optional<std::string> tail(std::string_view errorText);

  // 128 plus the signal for a child ended by a signal, else its exit status.
  static std::int32_t exitStatus(int waitStatus);

  // Publishes the pid record of a live child (pid, start seconds, resolved
  // executable). Nothing, or the line to log (prefixed by `name` + ": ").
  static std::optional<std::string> record(pid_t pid, const std::string& pidFile, const std::string& name);

  // The first `count` characters of UTF-8 text.
  static std::string prefixCharacters(const std::string& text, std::size_t count);

  // Whether the path is a readable regular file.
  static bool readableFile(const std::string& path);
};

}  // namespace helper
