/*
 * Decides whether this build may open a library by running checks in a fixed order: missing stamp,
 * build order, schema version, then PostgreSQL major version. The first check that fails sets the
 * refusal with its reason and recovery text, and the later ones do not run. Build numbers and
 * engine versions that cannot be compared are refused too. A separate check looks for migration
 * markers under the library root through a callback of the caller. Nothing here keeps state
 * between calls.
 */
#include "YorvStampPolicy.hpp"

#include "YorvCopy.hpp"
#include "TextFields.hpp"

#include <charconv>
#include <vector>

namespace yorv {

namespace {

// A whole decimal number within the signed 64-bit range: an optional "+" or
// "-", then digits only.
std::optional<std::int64_t> wholeNumber(std::string_view s) {
  // One optional sign, then digits only. from_chars takes a "-" but not a "+".
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  // `digits` leaves out the minus while `s` keeps it for from_chars. After a plus was removed a
  // minus stays in `digits`, so "+-5" fails the loop below.
  const std::string_view digits = !plus && !s.empty() && s.front() == '-' ? s.substr(1) : s;
  // A lone "+" or "-" and an empty text end here.
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Digits alone can still be too large: 9223372036854775808 is one past the signed 64-bit maximum
  // and gives no value.
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// Empty pieces are dropped, so "1..2" splits like "1.2" and a text of separators gives an empty
// list. The pieces are views into `s`, whose text must outlive them.
std::vector<std::string_view> split(std::string_view s, auto isSeparator) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && !isSeparator(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

// Tells how `a` relates to `b`: `older` means that `a` is the older one. Parts compare as numbers,
// so "1.10" is newer than "1.9".
YorvBuildOrder YorvStampPolicy::order(std::string_view a, std::string_view b) {
  // Equal texts match before any parsing, so a build whose version is not numeric can still reopen
  // a library it stamped itself.
  if (a == b) return YorvBuildOrder::same;
  auto dot = [](char c) { return c == '.'; };
  auto pa = split(a, dot), pb = split(b, dot);
  // Without this, an empty text would be padded with zeros below and count as the same as "0".
  if (pa.empty() || pb.empty()) return YorvBuildOrder::unordered;
  std::vector<std::int64_t> na, nb;
  for (auto p : pa) {
    auto n = wholeNumber(p);
    if (!n) return YorvBuildOrder::unordered;
    na.push_back(*n);
  }
  for (auto p : pb) {
    auto n = wholeNumber(p);
    if (!n) return YorvBuildOrder::unordered;
    nb.push_back(*n);
  }
  // The shorter list is padded with zeros, so "1.2" and "1.2.0" are the same, and the first
  // differing part decides.
  for (std::size_t i = 0; i < std::max(na.size(), nb.size()); ++i) {
    std::int64_t x = i < na.size() ? na[i] : 0;
    std::int64_t y = i < nb.size() ? nb[i] : 0;
    if (x < y) return YorvBuildOrder::older;
    if (x > y) return YorvBuildOrder::newer;
  }
  return YorvBuildOrder::same;
}

// Takes the first word that starts with a digit and has a whole number before its first dot:
// "postgres (PostgreSQL) 16.4" gives "16". A word such as "17beta1" is passed over, because its
// text is not a whole number.
std::string YorvStampPolicy::major(std::string_view text) {
  for (auto word : split(text, [](char c) { return c == ' ' || c == '\t' || c == '\n'; })) {
    // `front()` needs a non-empty word, which `split` guarantees.
    if (word.front() < '0' || word.front() > '9') continue;
    auto part = word.substr(0, word.find('.'));
    if (wholeNumber(part)) return std::string(part);
  }
  return "";
}

YorvStampVerdict YorvStampPolicy::decide(const std::optional<YorvStamp>& existing, std::string_view build,
                                         std::int64_t schemaVersion, const std::optional<std::string>& postgresMajor) {
  if (!existing) return YorvStampVerdict::unstamped();
  const YorvStamp& stamp = *existing;
  const std::string b(build);

  // This build goes first, so `older` means that a newer build stamped the library.
  switch (order(build, stamp.appBuild)) {
    case YorvBuildOrder::unordered:
      return YorvStampVerdict::refuse(
          "cannot compare this build (" + b + ") with the build that stamped the library (" + stamp.appBuild + ")",
          "One of these version strings is not a dotted number, so which is newer cannot be decided. Reinstall the "
          "app from a build whose version can be compared, or choose a different library.");
    case YorvBuildOrder::older:
      return YorvStampVerdict::refuse(
          "this library was last opened by " + std::string(YorvCopy::product) + " build " + stamp.appBuild +
              "; this is build " + b,
          "A newer version of the app has already used this library. Open that version instead, or point this one "
          "at a different library. Downgrading in place is not supported \u2014 an older build cannot read a newer "
          "schema safely.");
    // A build that is not older has passed only the first test; schema and engine are still to be
    // checked.
    case YorvBuildOrder::same:
    case YorvBuildOrder::newer: break;
  }

  // A library at a lower or equal schema goes on. With the library at 5 and this build at 4, it is
  // refused.
  if (schemaVersion < stamp.schemaVersion)
    return YorvStampVerdict::refuse("this library is at schema " + std::to_string(stamp.schemaVersion) +
                                        "; this build understands " + std::to_string(schemaVersion),
                                    "The library was migrated by a newer version of the app. Install that version "
                                    "and open it there.");

  // An absent version skips the engine check and opens, while a version that is present but blank
  // is refused below.
  if (!postgresMajor) return YorvStampVerdict::open();
  if (platform::trimmed(*postgresMajor, platform::UnicodeTrim::whitespaceAndNewlines).empty())
    return YorvStampVerdict::refuse(
        "this build's PostgreSQL version could not be read, so it cannot be compared with the library's (" +
            stamp.postgresVersion + ")",
        "The bundled `postgres` binary did not answer `--version`. The payload is incomplete or unreadable; "
        "reinstall the app. Opening the library on an engine whose major version is unknown is how a data "
        "directory gets written by the wrong one.");

  const std::string libraryMajor = major(stamp.postgresVersion);
  const std::string buildMajor = major(*postgresMajor);
  // Majors are compared as text, and minor versions play no part: 16.2 and 16.4 both give "16" and
  // open.
  if (!libraryMajor.empty() && !buildMajor.empty()) {
    if (libraryMajor == buildMajor) return YorvStampVerdict::open();
    return YorvStampVerdict::refuse("this library was created by PostgreSQL " + stamp.postgresVersion +
                                        "; this build carries " + *postgresMajor,
                                    "A PostgreSQL major upgrade needs pg_upgrade and a verified backup first. This "
                                    "build will not open a data directory from another major version.");
  }
  // Reached when at least one of the two texts gave no major number.
  return YorvStampVerdict::refuse(
      "cannot compare PostgreSQL versions \u2014 the library says \"" + stamp.postgresVersion +
          "\" and this build says \"" + *postgresMajor + "\"",
      "One of those is not a version this build can parse a major number out of, so whether they match cannot be "
      "decided. Reinstall the app, or point it at a different library.");
}

// Tests the markers in their array order and reports the first one present, even if several are. A
// result means that the services must not start; no result means that `exists` denied each marker.
std::optional<YorvMigrationLock::Verdict> YorvMigrationLock::inFlight(
    std::string_view root, const std::function<bool(const std::string&)>& exists) {
  const std::string r(root);
  for (auto marker : markers) {
    const std::string m(marker);
    if (!exists(r + "/" + m)) continue;
    return Verdict{m, "a migration is in flight on this library \u2014 " + m + " is present at " + r,
                   "Do not start the app against this library while the migration tool is running. If no migration "
                   "is running, the last one did not finish: follow " +
                       std::string(runbook) + " to accept or roll it back, which is what removes " + m +
                       ". Starting a database on a half-migrated library can put the restored cluster inside the "
                       "directory it was restoring."};
  }
  return std::nullopt;
}

}  // namespace yorv
