// What a finished run of the backup script left behind, as one run record.
#include "backup/LibraryBackup.hpp"
#include "YorvJSON.hpp"

#include <vector>

namespace helper {

using yorv::Json;

namespace {

// Splits at every line break a person's text may hold (LF, CR, CR LF, VT,
// FF, U+0085, U+2028, U+2029), dropping empty lines.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  // Emits the text from `start` up to `end` and resumes after a break of `width` bytes. For
  // "a\r\nb" the CR emits "a", the LF then finds `end == start` and emits nothing, and "b"
  // follows.
  auto cut = [&](std::size_t end, std::size_t width) {
    if (end > start) out.push_back(text.substr(start, end - start));
    i = end + width;
    start = i;
  };
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C) {
      cut(i, 1);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      cut(i, 2);
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      cut(i, 3);
    } else {
      ++i;
    }
  }
  // Text after the last break has no terminator to trigger a cut, so it is added here.
  if (text.size() > start) out.push_back(text.substr(start));
  return out;
}

std::optional<std::string> outcomeText(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> integerOf(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    // Beyond INT64_MAX the cast below would turn the value negative, so such a number counts as
    // missing, as do fractions and strings.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return it->get<std::int64_t>();
}

}  // namespace

// The last summary line wins: after `backup-summary: {"state":"a"}` and a later `backup-summary:
// {"state":"b"}`, the second is parsed. If the last one is not a JSON object the result is none;
// an earlier line is not tried instead.
std::optional<Json> LibraryBackup::summary(std::string_view stdoutText) {
  constexpr std::string_view prefix = "backup-summary: ";
  std::optional<std::string_view> last;
  for (auto line : lines(stdoutText))
    if (line.starts_with(prefix)) last = line.substr(prefix.size());
  if (!last) return std::nullopt;
  auto j = yorv::parseJson(*last);
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

// Builds the record from the summary's state and the exit status together, since neither alone
// proves success. A missing or non-text state gives "failed" with the last non-empty line of
// stderr, such as "no summary line; exit 2 disk full".
yorv::YorvBackupRun LibraryBackup::outcome(std::string_view kind, std::int32_t status, std::string_view stdoutText,
                                           std::string_view stderrText, double now) {
  yorv::YorvBackupRun run;
  run.kind = std::string(kind);
  run.at = yorv::iso8601(now);

  auto s = summary(stdoutText);
  auto state = s ? outcomeText(*s, "state") : std::nullopt;
  if (!state) {
    auto errLines = lines(stderrText);
    std::string lastError = errLines.empty() ? std::string() : std::string(errLines.back());
    run.state = "failed";
    run.detail = "no summary line; exit " + std::to_string(status) + " " + lastError;
    return run;
  }

  const Json& o = *s;
  // These fields are filled before success is judged, so a failed run still records what the
  // script reported.
  run.bytes = integerOf(o, "bytes");
  run.backupID = outcomeText(o, "backup_id");
  run.path = outcomeText(o, "path");
  // A summary that names no "path" may name its target folder as "into".
  if (!run.path) run.path = outcomeText(o, "into");
  run.backupCreatedUTC = outcomeText(o, "created_utc");

  if (*state == "ok" && status == 0) {
    run.state = "ok";
    const std::string path = outcomeText(o, "path").value_or("?");
    if (kind == "backup") {
      run.detail = "Backed up to " + path + ".";
    } else if (kind == "finish") {
      run.detail = "Finished the failed attempt, checked every artifact again, " + std::string("and published it at ") +
                   path + ".";
    } else if (kind == "restore") {
      run.detail = "Restored " + run.backupID.value_or("?") + " and checked " +
                   std::to_string(integerOf(o, "rows_checked").value_or(0)) + " rows against its manifest.";
    } else {
      run.detail = "Switched to the restored library.";
    }
    return run;
  }
  // A script that says "ok" but exits with an error did not finish: counting
  // it as a success would, for a restore, offer a half-made library for the switch.
  run.state = *state == "ok" ? "failed" : *state;
  // A state other than "ok" was kept as the script gave it, and the detail is its reason, or empty
  // when it gave none. With "ok" and exit 1, the state becomes "failed".
  run.detail = outcomeText(o, "reason").value_or("");
  return run;
}

}  // namespace helper
