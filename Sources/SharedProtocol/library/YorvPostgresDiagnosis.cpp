/*
 * Works out why PostgreSQL did not start and words the result for the user. readTail fetches the
 * end of the log, and classify first tries the given reason, then narrows the log to the last
 * start and searches its lines with an ordered rule table. The cause it finds selects the texts of
 * headline and step. Matching is done on lowercased copies, while the evidence shown keeps the
 * original spelling.
 */
#include "YorvPostgresDiagnosis.hpp"

#include "Text.hpp"

#include "Files.hpp"
#include "TextFields.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace yorv {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale and UTF-8 bytes pass
// through. Needles must be written in lower case to match.
std::string diagnosisLowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// A needle matches when every "&&"-separated part is in the line.
bool needleMatches(std::string_view lowerLine, std::string_view needle) {
  std::size_t i = 0;
  for (;;) {
    std::size_t j = needle.find("&&", i);
    // For ".s.pgsql.&&already exists" the first part ends at 9 and the next begins at 11. The
    // parts may stand in the line in either order.
    auto part = needle.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!contains(lowerLine, part)) return false;
    if (j == std::string_view::npos) return true;
    i = j + 2;
  }
}

// Trimmed, and cut to its first 300 characters followed by "…".
std::string evidenceOf(std::string_view text) {
  std::string t(platform::trimmed(text, platform::UnicodeTrim::whitespaceAndNewlines));
  std::size_t chars = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;  // continuation byte
    // Reached only at the first byte of a character, so the cut never splits one. A text of
    // exactly evidenceLimit characters is returned whole, without the ellipsis.
    if (chars == YorvPostgresLog::evidenceLimit) return t.substr(0, i) + "\u2026";
    ++chars;
  }
  return t;
}

// The views point into text, which must outlive the result.
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}


// Lines with these labels are left out of the search, since they concern single statements:
// "ERROR:  permission denied for table x" says nothing about file permissions. They are compared
// with lowered lines, and the two spaces are part of the match.
const char* const droppedLabels[] = {"error:  ", "statement:  ", "detail:  ", "context:  ", "query:  ", "hint:  "};

}  // namespace

std::string headline(YorvPGStartCause cause) {
  switch (cause) {
    case YorvPGStartCause::diskFull: return "PostgreSQL stopped because the disk is full.";
    case YorvPGStartCause::port: return "Another program is using PostgreSQL's port.";
    case YorvPGStartCause::pidRefused: return "Another PostgreSQL still holds this library.";
    case YorvPGStartCause::permission: return "PostgreSQL may not read its own files.";
    case YorvPGStartCause::dataDirMissing: return "This library's database files are missing.";
    case YorvPGStartCause::dataDirDamaged: return "This library's database files are damaged.";
    case YorvPGStartCause::unknown: return "PostgreSQL did not start.";
  }
  return "PostgreSQL did not start.";
}

std::string step(YorvPGStartCause cause, std::string_view productName, std::string_view appHome) {
  // The views are copied into strings so that they can be joined with +.
  const std::string P(productName), H(appHome);
  switch (cause) {
    case YorvPGStartCause::diskFull:
      return "Free up at least 5 GB on this computer (empty the Trash, or delete large files "
             "you no longer need), then quit and reopen " +
             P + ".";
    case YorvPGStartCause::port:
      return "Quit the other program that runs a database on this computer, then quit and reopen " + P + ".";
    case YorvPGStartCause::pidRefused:
      return "Restart this computer, then open " + P +
             ". A restart stops the other PostgreSQL; the app will not stop a process it cannot prove is its own.";
    case YorvPGStartCause::permission:
      return "In the file manager, open " + H +
             ", and give your account read and write permission on it (for example chmod -R u+rwX in a terminal). Then "
             "quit and reopen " +
             P + ".";
    case YorvPGStartCause::dataDirMissing:
    case YorvPGStartCause::dataDirDamaged:
      return "Restore your library from a backup. Quit " + P + ". In the file manager, open " +
             H + ", go up one level, and rename that folder by adding \u201C old\u201D to its name. Open " + P +
             ": it sets up a new, empty library. Then choose Library, click Restore\u2026, pick your latest backup, "
             "and click Switch to the restored library when it is done.";
    case YorvPGStartCause::unknown: return "Quit and reopen " + P + ".";
  }
  return "Quit and reopen " + P + ".";
}

// Order is precedence: classify tries a cause on all candidate lines before it moves to the next.
// A line with both "PANIC:" and "No space left on device" is therefore diskFull, and the broad
// "panic:" needle has to stay in the last rule.
const std::vector<YorvPostgresLog::Rule>& YorvPostgresLog::rules() {
  static const std::vector<Rule> table = {
      {YorvPGStartCause::diskFull, {"no space left on device", "could not extend file", "disk quota exceeded"}},
      {YorvPGStartCause::pidRefused,
       {"lock file \"postmaster.pid\" already exists", "pre-existing shared memory block"}},
      {YorvPGStartCause::port,
       {"address already in use", "could not create any tcp/ip sockets", ".s.pgsql.&&already exists"}},
      {YorvPGStartCause::permission,
       {"permission denied", "has invalid permissions", "has wrong ownership", "operation not permitted"}},
      {YorvPGStartCause::dataDirMissing,
       {"\"pg_version\" is missing", "is not a valid data directory", "could not find the database system",
        "data directory&&does not exist"}},
      {YorvPGStartCause::dataDirDamaged,
       {"could not locate a valid checkpoint record", "invalid checkpoint record", "incorrect checksum in control file",
        "database files are incompatible with server", "global/pg_control", "invalid data in file", "panic:"}},
  };
  return table;
}

// These needles are searched for as plain substrings, so "&&" has no special meaning in this
// table.
const std::vector<YorvPostgresLog::Rule>& YorvPostgresLog::reasonRules() {
  static const std::vector<Rule> table = {
      {YorvPGStartCause::pidRefused,
       {"postmaster.pid", "is already running on", "refusing to start a database", "still holds"}},
      {YorvPGStartCause::diskFull, {"no space left on device"}},
      {YorvPGStartCause::permission, {"permission denied"}},
      {YorvPGStartCause::dataDirMissing, {"postgresql data directory is missing"}},
  };
  return table;
}

std::expected<std::string, std::string> YorvPostgresLog::readTail(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved before lstat can overwrite errno. A symbolic link whose target is gone also gives
    // ENOENT, but lstat finds the link, so it is reported as not openable rather than as not
    // existing yet.
    int err = errno;
    struct stat st{};
    if (err == ENOENT && ::lstat(path.c_str(), &st) != 0) return std::unexpected(path + " does not exist yet");
    return std::unexpected(path + " could not be opened");
  }
  // Callers pass errno by value, so the close cannot change the error that gets reported.
  auto fail = [&](int err) {
    ::close(fd);
    return std::unexpected(path + " could not be read: " + platform::errnoText(err));
  };
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) return fail(errno);
  // A file no larger than tailBytes is read from the start. Otherwise the window may begin in the
  // middle of a line or of a UTF-8 character.
  off_t start = size > static_cast<off_t>(tailBytes) ? size - static_cast<off_t>(tailBytes) : 0;
  if (::lseek(fd, start, SEEK_SET) < 0) return fail(errno);
  std::string bytes;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // A file that grows while it is read keeps to the window that was asked for.
    if (bytes.size() >= tailBytes) break;
  }
  ::close(fd);
  // The last read can overshoot the window by less than one buffer.
  if (bytes.size() > tailBytes) bytes.resize(tailBytes);
  return platform::decodeUTF8Lossy(bytes);
}

// Without a marker the whole text counts, as the marker may lie before the tail that was read. A
// marker whose line has not ended yet gives an empty string, because nothing has followed it.
std::string YorvPostgresLog::lastStart(std::string_view text) {
  auto at = text.rfind(marker);
  if (at == std::string_view::npos) return std::string(text);
  auto lf = text.find('\n', at + marker.size());
  if (lf == std::string_view::npos) return "";
  return std::string(text.substr(lf + 1));
}

std::optional<YorvPGStartFailure> YorvPostgresLog::classify(std::string_view tail,
                                                            const std::optional<std::string>& laneReason,
                                                            const std::string& log) {
  // A reason that matches no rule falls through to the log.
  if (laneReason) {
    const std::string reason = diagnosisLowered(*laneReason);
    for (const auto& [cause, needles] : reasonRules())
      for (const auto& needle : needles)
        if (contains(reason, needle)) return YorvPGStartFailure{cause, evidenceOf(*laneReason), log};
  }

  // kept holds views into this string, so it must live until the function returns. kept and
  // keptLower share their indexes.
  const std::string start = lastStart(tail);
  std::vector<std::string_view> kept;
  std::vector<std::string> keptLower;
  for (auto line : nonEmptyLines(start)) {
    std::string low = diagnosisLowered(line);
    bool dropped = false;
    for (const char* label : droppedLabels)
      if (contains(low, label)) {
        dropped = true;
        break;
      }
    if (dropped) continue;
    kept.push_back(line);
    keptLower.push_back(std::move(low));
  }

  std::size_t firstCandidate = 0;
  std::optional<std::size_t> lastReady;
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (contains(keptLower[i], "ready to accept connections")) lastReady = i;
  if (lastReady) {
    bool troubleAfter = false;
    for (std::size_t i = *lastReady + 1; i < kept.size(); ++i)
      if (contains(keptLower[i], "panic:") || contains(keptLower[i], "no space left")) troubleAfter = true;
    // The server came up and nothing serious followed, so there is no failure to report, whatever
    // the earlier lines say.
    if (!troubleAfter) return std::nullopt;
    // Trouble from before the server was ready is ignored: with the ready line at index 4, the
    // rules start at 5.
    firstCandidate = *lastReady + 1;
  }

  for (const auto& [cause, needles] : rules())
    for (std::size_t i = firstCandidate; i < kept.size(); ++i)
      for (const auto& needle : needles)
        if (needleMatches(keptLower[i], needle)) return YorvPGStartFailure{cause, evidenceOf(kept[i]), log};

  // No rule matched, so the cause stays unknown and the last "fatal:" line, if there is one,
  // serves as evidence.
  YorvPGStartFailure failure{YorvPGStartCause::unknown, std::nullopt, log};
  for (std::size_t i = kept.size(); i-- > 0;)
    if (contains(keptLower[i], "fatal:")) {
      failure.evidence = evidenceOf(kept[i]);
      break;
    }
  return failure;
}

}  // namespace yorv
