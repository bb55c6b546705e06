/*
 * Reads what a child process left in its output files, copies it into a log, and boils it down to
 * what a status line needs: the last line, an exit number, a record of who the child is. The
 * functions keep no state between calls, so they can be used in any order. A file that gives
 * nothing comes back as empty text, not as an error.
 */
#include "passes/PassFiles.hpp"

#include "core/AppHome.hpp"
#include "ProcessIdentity.hpp"

#include "Files.hpp"
#include "Text.hpp"
#include "TextFields.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using procid::DerivePIDRecord;
using procid::PostmasterIdentity;
using procid::ProcessProbe;

namespace helper {

namespace {
// What one run of a pass may leave in an output file before it is drained.
constexpr std::size_t kOutputLimit = 256 * 1048576;
}  // namespace

std::string PassFiles::drain(const std::string& outputPath, const std::string& logPath, bool truncate) {
  auto bytes = platform::readFileBounded(outputPath, kOutputLimit);
  if (!bytes || bytes->empty()) return {};
  int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    platform::writeAll(fd, *bytes);
    ::close(fd);
  }
  // Truncating keeps the same file, so a child that still has it open goes on writing there;
  // unlinking takes away its name.
  if (truncate)
    (void)::truncate(outputPath.c_str(), 0);
  else
    ::unlink(outputPath.c_str());
  return platform::decodeUTF8Lossy(*bytes);
}

std::string PassFiles::utf8Text(const std::string& path) {
  auto bytes = platform::readFileBounded(path, kOutputLimit, false);
  // Repair changes only bytes that are not valid UTF-8, so a difference here means the file was
  // not text.
  if (!bytes || platform::decodeUTF8Lossy(*bytes) != *bytes) return {};
  return *bytes;
}

std::optional<std::string> PassFiles::tail(std::string_view text) {
  std::optional<std::string> last;
  std::size_t start = 0;
  // The `<=` gives one more, empty round after a final line break: "a\r\nb \n" is seen as "a", "",
  // "b ", "" and gives "b".
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\n\r", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (const auto trimmed = platform::trimmed(line, platform::spacesAndTabs); !trimmed.empty())
      last = std::string(trimmed);
    start = end + 1;
  }
  return last;
}

std::int32_t PassFiles::exitStatus(int waitStatus) {
  // The exit status has meaning only for a child that exited, so the signal is looked at first;
  // signal 9 gives 137.
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return WEXITSTATUS(waitStatus);
}

std::optional<std::string> PassFiles::record(pid_t pid, const std::string& pidFile, const std::string& name) {
  const auto probe = ProcessProbe::system();
  auto started = probe.startTime(pid);
  auto executable = PostmasterIdentity::executablePath(pid);
  if (!started || !executable)
    return name + ": could not read the identity of pid " + std::to_string(pid) + " \u2014 not recording it";
  DerivePIDRecord record{static_cast<std::int32_t>(pid), *started, *executable};
  // Not synced: the process it names cannot outlive a restart of the
  // machine, and every reader takes a missing, empty or torn record as none.
  if (auto published = AppHome::publish(record.serialized(), pidFile, true, false); !published)
    return name + ": could not record pid " + std::to_string(pid) + ": " + published.error().description();
  return std::nullopt;
}

std::string PassFiles::prefixCharacters(const std::string& text, std::size_t count) {
  std::size_t i = 0, seen = 0;
  while (i < text.size() && seen < count) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte tells the width: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A stray
    // continuation byte counts as one character.
    std::size_t width = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i += width;
    ++seen;
  }
  // A character cut off at the end can carry `i` past the text, hence the bound.
  return text.substr(0, std::min(i, text.size()));
}

bool PassFiles::readableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

}  // namespace helper
