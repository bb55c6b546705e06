/*
 * Serves the maintenance jobs with a lock file that admits one library job at a time, a log of
 * JSON lines, and the SQL and answer parsing for ending a stuck PostgreSQL query.
 * LibraryJobLock::take() hands its caller a descriptor that carries the lock, while
 * MaintenanceLog::append() locks the log for a single record. The StuckQuery functions run
 * nothing: they build text, or read the exit status and output of a psql run they are given.
 */
#include "runtime/maintenance/MaintenanceLog.hpp"
#include "YorvSafeWrite.hpp"
#include "YorvJSON.hpp"

#include "Files.hpp"
#include "Text.hpp"
#include "TextFields.hpp"
#include "YorvFormat.hpp"
#include "core/AppHome.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace helper {

namespace {

// The trimmed output's last 300 characters (code points, not bytes).
std::string tail300(std::string_view output) {
  std::string text(platform::trimmed(output, platform::asciiWhitespace));
  std::vector<std::size_t> starts;
  // UTF-8 continuation bytes have the form 10xxxxxx, so any other byte starts a character: the two
  // bytes C3 A9 count once.
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() <= 300) return text;
  // With 305 characters the cut is at starts[5], which leaves 300 and never splits a character.
  return text.substr(starts[starts.size() - 300]);
}

std::vector<std::string> lines(std::string_view text, bool trim) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Setting start to end + 1 takes it past size() after the last line, which ends the loop with or
  // without a final newline. Empty lines are dropped: "a\r\n\nb" gives "a" and "b".
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (trim) line = std::string(platform::trimmed(line, platform::asciiWhitespace));
    if (!line.empty()) out.push_back(line);
    start = end + 1;
  }
  return out;
}

std::string errorText(int error) { return std::strerror(error); }

}  // namespace

std::optional<std::string> LibraryJobHolder::record(const std::string& holder, std::int32_t pid) {
  yorv::Json object = {{"holder", holder}, {"pid", pid}};
  auto text = yorv::dumpJson(object);
  if (!text) return std::nullopt;
  return *text + "\n";
}

// Accepts any bytes and gives nothing unless they are a JSON object with a non-empty string
// holder. A holder "backup" with pid 42 becomes "backup (pid 42)"; without an integer pid the name
// stands alone.
std::optional<std::string> LibraryJobHolder::describe(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  auto parsed = yorv::parseJson(platform::trimmed(*bytes, platform::asciiWhitespace));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto holder = parsed->find("holder");
  if (holder == parsed->end() || !holder->is_string()) return std::nullopt;
  std::string text = holder->get<std::string>();
  if (text.empty()) return std::nullopt;
  // Shortened before the pid is added, so a long name cannot push the pid out.
  text = platform::prefixCharacters(text, 80);
  auto pid = parsed->find("pid");
  if (pid != parsed->end() && pid->is_number_integer()) return text + " (pid " + std::to_string(pid->get<long long>()) + ")";
  return text;
}

std::optional<int> LibraryJobLock::take(const std::string& appHome, const std::string& holder) {
  // A flock belongs to the open file, so a child that inherited the descriptor across exec would
  // keep the lock alive; O_CLOEXEC prevents that. O_TRUNC is absent because opening must not wipe
  // the record of a job that holds the lock.
  int fd = ::open(path(appHome).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  // LOCK_NB makes a busy lock fail at once instead of waiting; the caller gets the same empty
  // result as for a failed open.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // Written only once the lock is held, so it replaces no running holder's record. The record just
  // names the holder, and failing to write it does not give up the lock.
  if (auto record = LibraryJobHolder::record(holder, static_cast<std::int32_t>(::getpid()))) {
    (void)::ftruncate(fd, 0);
    (void)::pwrite(fd, record->data(), record->size(), 0);
  }
  // The caller now owns the descriptor and must keep it open for as long as the job runs, since
  // closing it releases the lock.
  return fd;
}

std::optional<std::string> MaintenanceLog::line(const yorv::Json& record) {
  auto text = yorv::dumpJson(record);  // objects keep their keys sorted
  if (!text) return std::nullopt;
  std::string out;
  out.reserve(text->size() + 8);
  for (char c : *text) {
    // JSON allows "/" to be written as "\/", and in dumped text a slash occurs only inside
    // strings, so a/b becomes a\/b with the same meaning.
    if (c == '/') out += '\\';
    out += c;
  }
  return out + "\n";
}

std::expected<void, std::string> MaintenanceLog::append(const std::string& appHome,
                                                        std::map<std::string, yorv::Json> record, double now) {
  // Both keys are set here and replace values the caller may have put under them.
  record["ts"] = yorv::iso8601(now);
  record["caller"] = yorv::Json{{"name", "helper"}, {"via", "xpc"}};
  yorv::Json object = yorv::Json::object();
  for (auto& [key, value] : record) object[key] = std::move(value);
  auto text = line(object);
  if (!text) return std::unexpected(std::string("the record could not be encoded"));

  const std::string file = path(appHome);
  struct stat st{};
  // Must be asked before the open, which creates the file; the answer decides about the directory
  // sync at the end.
  const bool existed = ::stat(file.c_str(), &st) == 0;
  int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errorText(errno));
  auto fail = [fd](int error) {
    ::close(fd);
    return std::unexpected(errorText(error));
  };
  int locked;
  // Waits for other writers, and starts over when a signal interrupts the wait.
  do locked = ::flock(fd, LOCK_EX);
  while (locked != 0 && errno == EINTR);
  if (locked != 0) return fail(errno);
  // Measured again under the lock, because another writer may have added to the file during the
  // wait.
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (st.st_size >= 1) {
    char last = '\n';
    // If the file ends in the middle of a line, a newline goes in front, so the new record still
    // gets a line of its own.
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') text->insert(text->begin(), '\n');
  }
  std::size_t written = 0;
  // write() may take only part of the text, so the loop goes on from where it stopped. The lock
  // covers the whole loop, which keeps the records of writers using it from mixing.
  while (written < text->size()) {
    const ssize_t n = ::write(fd, text->data() + written, text->size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) {
      ::close(fd);
      return std::unexpected(std::string("the write made no progress"));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  // A new file's directory entry needs its own sync to survive a crash. Its result is ignored, as
  // the record itself is already synced.
  if (!existed) (void)yorv::YorvDurable::sync(appHome);
  ::close(fd);
  return {};
}

std::expected<std::optional<yorv::YorvBackendRow>, std::string> StuckQuery::parseActivity(int status,
                                                                                            std::string_view output) {
  if (status != 0) return std::unexpected(tail300(output));
  // Lines of blanks alone are empty too.
  std::vector<std::string> rows;
  for (auto& line : lines(output, false))
    if (!platform::trimmed(line, platform::asciiWhitespace).empty()) rows.push_back(line);
  // No row is a successful answer meaning that no backend was found, distinct from the error
  // results.
  if (rows.empty()) return std::optional<yorv::YorvBackendRow>{};
  auto row = yorv::YorvBackendRow::parse(rows.front());
  if (!row) return std::unexpected(std::string("psql answered something this build cannot read"));
  return row;
}

std::string StuckQuery::terminateSQL(std::int32_t pid, double backendStart, std::int64_t afterSeconds) {
  char start[64];
  // to_chars writes the shortest text that reads back as the same double, independent of the
  // locale.
  auto [end, ec] = std::to_chars(start, start + sizeof start, backendStart);
  const std::string startText = ec == std::errc() ? std::string(start, end) : std::to_string(backendStart);
  // A pid can be reused, so the backend must also have started within a millisecond of the
  // recorded time. The other conditions check again, at the moment of ending it, that it is a
  // client backend of this database still busy with an overlong query.
  return "SELECT pg_terminate_backend(pid) FROM pg_stat_activity\n"
         " WHERE pid = " + std::to_string(pid) + "\n"
         "   AND abs(EXTRACT(EPOCH FROM backend_start)::float8 - " + startText + ") < 0.001\n"
         "   AND datname = current_database()\n"
         "   AND backend_type = 'client backend'\n"
         "   AND state = 'active'\n"
         "   AND now() - query_start > make_interval(secs => " + std::to_string(afterSeconds) + ")";
}

std::expected<bool, std::string> StuckQuery::parseTerminate(int status, std::string_view output) {
  if (status != 0) return std::unexpected(tail300(output));
  auto rows = lines(output, true);
  // No row means that nothing matched any more, so false is not an error. A single "t" is success;
  // anything else, "f" included, becomes an error that quotes at most three rows.
  if (rows.empty()) return false;
  if (rows.size() == 1 && rows.front() == "t") return true;
  yorv::Json shown = yorv::Json::array();
  for (std::size_t i = 0; i < rows.size() && i < 3; ++i) shown.push_back(rows[i]);
  auto text = yorv::dumpJson(shown);
  return std::unexpected("psql answered " + text.value_or("[]"));
}

}  // namespace helper
