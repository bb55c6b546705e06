/*
 * Builds the SQL that looks up one server process, reads the printed row back, and rules on
 * whether its statement may be ended. The columns activityQuery selects stand in the order parse
 * takes them by position, so neither can change alone. The parsed row then goes to decide, which
 * weighs it against the request, and to previewText, which words it for the reader. Nothing here
 * reaches a database or signals a process: the functions share no changing state, and acting on a
 * Decision is left to the caller.
 */
#include "YorvEndQuery.hpp"

#include "TextFields.hpp"

#include <charconv>
#include <cmath>
#include <vector>

namespace yorv {

namespace {

// Text that starts with an optional "+" or "-" followed by what from_chars
// reads; the whole text must be consumed.
template <class T>
std::optional<T> readWhole(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // from_chars takes a leading minus but not a plus, so the plus is dropped first. A second sign
  // is refused because "+-5" would otherwise read as -5.
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  }
  T value{};
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value out of range fails through ec. Text with a tail, such as "12a", reads as 12 but leaves
  // ptr short of the end, so it fails too.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first `count` characters of UTF-8 text (never cutting one in half).
std::string_view leadingCharacters(std::string_view s, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // continuation byte
    // The cut waits for the first byte of the next character, which keeps the continuation bytes
    // of the last wanted one. With count 2, "aéb" gives "aé", three bytes.
    if (seen == count) return s.substr(0, i);
    ++seen;
  }
  return s;
}

}  // namespace

std::optional<YorvBackendRow> YorvBackendRow::parse(std::string_view line) {
  std::vector<std::string_view> f;
  std::size_t start = 0;
  for (;;) {
    auto at = line.find(separator, start);
    if (at == std::string_view::npos) {
      f.push_back(line.substr(start));
      break;
    }
    f.push_back(line.substr(start, at - start));
    start = at + 1;
  }
  // Further separators can only come from the query text, the last field, so more than eight
  // pieces are accepted.
  if (f.size() < 8) return std::nullopt;
  auto pid = readWhole<std::int32_t>(f[0]);
  if (!pid) return std::nullopt;
  auto started = readWhole<double>(f[1]);
  if (!started) return std::nullopt;
  YorvBackendRow row;
  row.pid = *pid;
  row.backendStart = *started;
  // An empty age is normal and stays absent. An age that does not read as a whole number is also
  // left absent instead of failing the row, and decide then treats the statement as no longer
  // running.
  if (!f[2].empty()) row.ageSeconds = readWhole<std::int64_t>(f[2]);
  row.role = std::string(f[3]);
  row.state = std::string(f[4]);
  row.backendType = std::string(f[5]);
  row.database = std::string(f[6]);
  // A query that held the separator itself keeps it.
  row.query = std::string(line.substr(static_cast<std::size_t>(f[7].data() - line.data())));
  return row;
}

YorvEndQueryPolicy::Decision YorvEndQueryPolicy::decide(const YorvEndQueryRequest& request,
                                                        const std::optional<YorvBackendRow>& row,
                                                        const std::string& database,
                                                        const std::set<std::int32_t>& ownPIDs,
                                                        std::int64_t afterSeconds) {
  // Written as a negated "greater than" so that a NaN start time is refused as well.
  if (request.pid < 1 || !(request.backendStart > 0))
    return Decision::refuse("The page named no statement to end. Reload the Library page.");
  if (!row) return Decision::gone("That statement has already ended.");
  // The system reuses process ids, so the start time is what ties the row to the session the user
  // saw. Starts 0.0004 s apart match, while a gap of a whole millisecond or a NaN does not.
  if (!(std::fabs(row->backendStart - request.backendStart) < startTolerance))
    return Decision::gone(
        "That statement has already ended; its process number now belongs to another session, which is left alone.");
  if (row->backendType != "client backend")
    return Decision::refuse("That process is part of PostgreSQL itself (" + row->backendType +
                            "), not a statement, and is left alone.");
  if (row->database != database)
    return Decision::refuse("That statement is in another database (" + row->database +
                            "), not this library, and is left alone.");
  if (ownPIDs.count(row->pid))
    return Decision::refuse("That is the app's own check of the database, not a stuck statement.");
  // The age counts from the start of the latest statement, so an idle session can show a large
  // one; that is why the state is tested too. With afterSeconds at 600, an age of 599 is left
  // alone and 600 may be ended.
  if (row->state != "active" || !row->ageSeconds || *row->ageSeconds < afterSeconds)
    return Decision::gone("That statement is no longer running past " + std::to_string(afterSeconds / 60) +
                          " minutes, so it was left alone. Reload the Library page.");
  return Decision::end(*row);
}

std::string YorvEndQueryPolicy::previewText(const YorvBackendRow& row) {
  std::string span = row.ageSeconds ? spanWords(*row.ageSeconds) : "a long time";
  const std::string q(platform::trimmed(row.query, platform::UnicodeTrim::whitespaceAndNewlines));
  std::string text = "End process " + std::to_string(row.pid) + ", which has been running for " + span;
  // Trimming comes before the cut, so leading blank lines do not use up the 160 characters.
  text += q.empty() ? std::string(".") : ": " + std::string(leadingCharacters(q, 160));
  return text + " " + restartWords;
}

std::string YorvEndQueryPolicy::spanWords(std::int64_t seconds) {
  // Units are cut, not rounded: 3725 s reads "1 h 2 min" and 90000 s "1 d 1 h". Anything under two
  // minutes, zero included, reads "1 min".
  if (seconds < 3600) return std::to_string(seconds < 120 ? 1 : seconds / 60) + " min";
  if (seconds < 86400) return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
  return std::to_string(seconds / 86400) + " d " + std::to_string(seconds % 86400 / 3600) + " h";
}

std::optional<std::string> YorvEndQueryPolicy::activityQuery(std::int32_t pid) {
  if (pid < 1) return std::nullopt;
  // The age is the one column that can be null without a COALESCE, matching the empty age parse
  // accepts. Line feeds and U+001F in the query become spaces, so its text can neither break the
  // row nor add a field.
  return "SELECT pid, EXTRACT(EPOCH FROM backend_start)::float8,\n"
         "       EXTRACT(EPOCH FROM now() - query_start)::bigint,\n"
         "       COALESCE(usename::text, ''), COALESCE(state, ''),\n"
         "       COALESCE(backend_type, ''), COALESCE(datname::text, ''),\n"
         "       replace(replace(LEFT(COALESCE(query, ''), 200), chr(10), ' '), chr(31), ' ')\n"
         "  FROM pg_stat_activity WHERE pid = " +
         std::to_string(pid);
}

}  // namespace yorv
