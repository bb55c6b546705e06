// What the helper trusts in a backup folder. It never changes a folder: the
// payload's backup script writes it, possibly while these scans read it, so
// anything half written simply fails a check and is skipped.
#include "backup/LibraryBackup.hpp"
#include "YorvJSON.hpp"

#include "core/AppHome.hpp"

#include "Files.hpp"
#include "Process.hpp"
#include "Text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace helper {

using yorv::Json;
using yorv::YorvBackupPolicy;

namespace {

// One mebibyte in bytes, the cap handed to AppHome::boundedRead for the manifests, run states and
// lock owner files read below.
constexpr std::size_t kScanReadLimit = 1048576;

// Dot names other than "." and ".." are kept, because newestFailed looks for folders that start
// with a dot. The order is whatever readdir yields, so callers sort the names or search them for
// the greatest.
std::expected<std::vector<std::string>, std::string> listNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(std::string(std::strerror(errno)));
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

// A file that cannot be read, does not parse or holds something other than an object gives the
// same nullopt. newestFailed needs to tell the first case from the others and therefore reads the
// file a second time.
std::optional<Json> readObject(const std::string& path) {
  auto bytes = AppHome::boundedRead(path, kScanReadLimit);
  if (!bytes) return std::nullopt;
  auto j = yorv::parseJson(*bytes);
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

// A missing key or a value of another type counts as unequal, so callers need no type check before
// comparing.
bool textEquals(const Json& object, const char* key, std::string_view expected) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

std::optional<std::string> scanText(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The artifact names a plain file inside the folder whose size is the one recorded.
bool artifactPasses(const Json& artifact, const std::string& folder) {
  if (!artifact.is_object() || artifact.empty()) return false;
  auto name = scanText(artifact, "name");
  // A slash would let the name reach outside the folder. The names "." and ".." have none, but
  // they lead to directories and fail the regular file test below.
  if (!name || name->find('/') != std::string::npos) return false;
  auto bytes = artifact.find("bytes");
  if (bytes == artifact.end() || !bytes->is_number()) return false;
  // A size written as 1024.0 is accepted and compared as 1024; a fraction is cut off by the cast.
  std::int64_t expected = bytes->is_number_float() ? static_cast<std::int64_t>(bytes->get<double>())
                                                   : bytes->get<std::int64_t>();
  struct stat st {};
  // lstat does not follow a symbolic link, so a link fails the regular file test even if its
  // target has the recorded size.
  if (::lstat((folder + "/" + *name).c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return static_cast<std::int64_t>(st.st_size) == expected;
}

// Entries that are not objects are dropped here, while completedBackupToday refuses the whole
// backup for one. A missing or mistyped list gives an empty vector, which newestFailed then
// reports as an unfinished run.
std::vector<Json> artifactObjects(const Json& state) {
  std::vector<Json> out;
  auto it = state.find("artifacts");
  if (it == state.end() || !it->is_array()) return out;
  for (const auto& a : *it)
    if (a.is_object()) out.push_back(a);
  return out;
}

// Compares calendar dates, not elapsed time: 23:59 and 00:01 are two minutes apart but fall on
// different days, as the given calendar divides them.
bool sameDay(double a, double b, const yorv::YorvCalendar& calendar) {
  auto ca = calendar.civil(a);
  auto cb = calendar.civil(b);
  return ca.year == cb.year && ca.month == cb.month && ca.day == cb.day;
}

std::string joined(const std::set<std::string>& kinds) {
  std::string out;
  for (const auto& k : kinds) {
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

}  // namespace

// Built on the first call and kept until the program ends, so holding the returned reference is
// fine. Both scans compare whole sets with it; adding a kind makes existing three-artifact backups
// fail them.
const std::set<std::string>& LibraryBackup::requiredKinds() {
  static const std::set<std::string> kinds{"pg", "context", "files"};
  return kinds;
}

// There are three outcomes: an error when the folder, its marker or its listing is missing, an
// empty optional when the folder is usable but no backup qualifies, and otherwise the record of
// the first backup that passes each check.
std::expected<std::optional<yorv::YorvBackupRecord>, std::string> LibraryBackup::completedBackupToday(
    const std::string& dest, const std::string& source, const LibraryIdentity& identity, double now,
    const yorv::YorvCalendar& calendar) {
  struct stat st {};
  if (::stat(dest.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected("the backup folder " + dest + " is not there");
  if (::stat((dest + "/" + YorvBackupPolicy::markerName).c_str(), &st) != 0)
    return std::unexpected(dest + " has no " + YorvBackupPolicy::markerName + " marker");
  auto names = listNames(dest);
  if (!names) return std::unexpected("cannot list " + dest + ": " + names.error());

  std::vector<std::string> ids;
  for (auto& n : *names)
    if (YorvBackupPolicy::isBackupID(n)) ids.push_back(n);
  // Descending text order lets the loop return at the first backup that passes, which is the one
  // with the greatest id.
  std::sort(ids.begin(), ids.end(), std::greater<>());

  // Both this path and the one in the manifest are resolved before they are compared, so a library
  // reached through a symbolic link still matches. If resolving fails, the path is compared as
  // written.
  const std::string here = platform::realPath(source).value_or(source);
  const auto& required = requiredKinds();
  for (const auto& name : ids) {
    const std::string folder = dest + "/" + name;
    auto manifest = readObject(folder + "/manifest.json");
    if (!manifest) continue;
    const Json& m = *manifest;
    auto complete = m.find("complete");
    // Only the JSON boolean true counts; the number 1 or the text "true" leaves the backup out.
    if (complete == m.end() || !complete->is_boolean() || !complete->get<bool>()) continue;
    // The recorded id has to equal the folder's name, so a renamed folder does not pass under its
    // new id. The library id and generation must both match, which keeps out backups of another
    // library in the same folder.
    if (!textEquals(m, "backup_id", name) || !textEquals(m, "format", YorvBackupPolicy::format) ||
        !textEquals(m, "pg_profile", "full") || !textEquals(m, "library_id", identity.id) ||
        !textEquals(m, "library_generation", identity.generation))
      continue;
    auto made = scanText(m, "source");
    if (!made || platform::realPath(*made).value_or(*made) != here) continue;
    auto createdText = scanText(m, "created_utc");
    auto created = createdText ? yorv::parseISO8601(*createdText) : std::nullopt;
    if (!created || !sameDay(*created, now, calendar)) continue;
    auto artifacts = m.find("artifacts");
    // The count and the set comparison below work together: three entries that yield three
    // different kinds means each kind occurs once. The kinds pg, pg and files pass the count, but
    // give a set of two and fail later.
    if (artifacts == m.end() || !artifacts->is_array() || artifacts->size() != required.size()) continue;
    std::set<std::string> kinds;
    bool objects = true;
    for (const auto& a : *artifacts) {
      if (!a.is_object()) {
        objects = false;
        break;
      }
      if (auto k = scanText(a, "kind")) kinds.insert(*k);
    }
    if (!objects || kinds != required) continue;
    // The disk is consulted for the artifacts only after the manifest has passed all its own
    // checks.
    bool filesPass = std::all_of(artifacts->begin(), artifacts->end(),
                                 [&](const Json& a) { return artifactPasses(a, folder); });
    if (!filesPass) continue;
    return std::optional<yorv::YorvBackupRecord>(yorv::YorvBackupRecord{name, folder, *createdText});
  }
  return std::optional<yorv::YorvBackupRecord>();
}

// Picks the newest failed folder that belongs to this library, then judges whether its run could
// still be finished. The verdict covers that one folder; an older failed run is not considered
// when the newest turns out unfinishable.
std::optional<yorv::YorvFailedBackup> LibraryBackup::newestFailed(const std::string& dest,
                                                                  const std::string& libraryID) {
  auto names = listNames(dest);
  if (!names) return std::nullopt;
  constexpr std::string_view prefix = ".failed-";

  std::optional<std::string> chosenID;
  Json chosenState;
  for (const auto& name : *names) {
    if (!name.starts_with(prefix) || name.ends_with(".owner")) continue;
    std::string id = name.substr(prefix.size());
    if (!YorvBackupPolicy::isBackupID(id)) continue;
    const std::string folder = dest + "/" + name;
    auto state = readObject(folder + "/run-state.json");
    if (!state) {
      // An unreadable run state falls back to the manifest, whatever that holds.
      if (AppHome::boundedRead(folder + "/run-state.json", kScanReadLimit)) continue;
      state = readObject(folder + "/manifest.json");
    }
    if (!state || !textEquals(*state, "library_id", libraryID)) continue;
    // Only the first 16 characters are compared, the length of a stamp such as 20250304T050607Z.
    // When two ids agree in those, the one listed first stays chosen.
    if (!chosenID || id.substr(0, 16) > chosenID->substr(0, 16)) {
      chosenID = id;
      chosenState = std::move(*state);
    }
  }
  if (!chosenID) return std::nullopt;

  const std::string folder = dest + "/" + std::string(prefix) + *chosenID;
  auto artifacts = artifactObjects(chosenState);
  std::set<std::string> kinds;
  for (const auto& a : artifacts)
    if (auto k = scanText(a, "kind")) kinds.insert(*k);

  // Stays empty only if the format matches, each required kind is there once and each artifact has
  // its recorded size. That emptiness is what makes the failed run finishable further down.
  std::optional<std::string> reason;
  if (!textEquals(chosenState, "format", YorvBackupPolicy::format)) {
    reason = "its record is not this app's";
  } else if (kinds == requiredKinds() && artifacts.size() == requiredKinds().size()) {
    for (const auto& a : artifacts) {
      if (artifactPasses(a, folder)) continue;
      reason = scanText(a, "name").value_or("an artifact") + " is missing or short";
      break;
    }
  } else {
    reason = "the run finished only " + joined(kinds) + " of " + joined(requiredKinds());
  }

  // The latest time that parses among the artifacts wins. If none does, lastWrittenUTC stays unset
  // and autoFinishes answers false.
  std::optional<double> newest;
  for (const auto& a : artifacts)
    if (auto w = scanText(a, "written_utc"))
      if (auto t = yorv::parseISO8601(*w))
        if (!newest || *t > *newest) newest = *t;

  yorv::YorvFailedBackup failed;
  failed.backupID = *chosenID;
  failed.path = folder;
  failed.finishable = !reason;
  failed.reason = reason;
  if (newest) failed.lastWrittenUTC = yorv::iso8601(*newest);
  return failed;
}

// A run without a readable last write time is never finished automatically, since its age is
// unknown. An age exactly equal to autoFinishAge is already too old.
bool LibraryBackup::autoFinishes(const yorv::YorvFailedBackup& failed, double now) {
  if (!failed.finishable || !failed.lastWrittenUTC) return false;
  auto written = yorv::parseISO8601(*failed.lastWrittenUTC);
  if (!written) return false;
  return now - *written < YorvBackupPolicy::autoFinishAge;
}

std::string LibraryBackup::hostName() {
  char buffer[256] = {};
  // Passing one byte less than the zeroed buffer's size keeps a terminator at the end even if the
  // name is cut off. On failure the result is empty, which no host in a lock can equal, because
  // lockInfo drops empty values.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return std::string(buffer);
}

namespace {

// The whole text must be an optional sign followed by digits, so "12x", "+" or a trailing space
// gives nullopt.
std::optional<std::int32_t> parsePid(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    // Stopping here keeps the multiplication from overflowing on long input. The bound is one
    // above the largest pid because -2147483648 is still in range; the check after the sign is
    // applied refuses the positive 2147483648.
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > 2147483647LL || value < -2147483648LL) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// Whether the process a lock of this host names is still the one that took
// it: alive, and started no later than the lock (a minute of slack for the
// whole seconds the lock records and a wall clock stepped meanwhile). A job
// killed before it could release the lock leaves it to a dead pid, or to one
// a later process reused.
bool ownerRuns(std::int32_t pid, double started) {
  if (pid < 1 || platform::processGoneOrZombie(pid)) return false;
  auto facts = platform::processFacts(pid);
  // With a lock started at 1000, a process started at 1060 still counts as its owner and one
  // started at 1061 does not. Unavailable process facts count as not running.
  return facts && facts->startTime <= started + 60;
}

}  // namespace

// Returns nullopt only when the lock cannot be examined. A lock whose owner file is missing or
// incomplete is still reported, with staleness judged from its modification time.
std::optional<yorv::YorvBackupLock> LibraryBackup::lockInfo(const std::string& dest, double now) {
  const std::string lock = dest + "/.vesk-backup.lock";
  struct stat st {};
  if (::lstat(lock.c_str(), &st) != 0) return std::nullopt;
  const double modified = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;

  yorv::YorvBackupLock fallback;
  fallback.stale = now - modified > YorvBackupPolicy::lockStaleAfter;

  auto bytes = AppHome::boundedRead(lock + "/owner", kScanReadLimit);
  if (!bytes) return fallback;
  std::string text = platform::decodeUTF8Lossy(*bytes);

  std::map<std::string, std::string> pairs;
  std::size_t start = 0;
  // The bound includes the end of the text so that a last line without a newline is read too. The
  // start is advanced before any continue, which keeps skipped lines from looping forever.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // The key ends at the first "=" after a non-empty piece (leading "=" are
    // dropped); the value is the rest of the line, further "=" included.
    std::size_t k = 0;
    while (k < line.size() && line[k] == '=') ++k;
    std::size_t eq = line.find('=', k);
    if (k == line.size() || eq == std::string::npos) continue;
    std::string key = line.substr(k, eq - k);
    std::string value = line.substr(eq + 1);
    // A line with an empty value is ignored and does not erase an earlier value of the same key.
    // Of several non-empty ones the last wins.
    if (value.empty()) continue;
    pairs[key] = value;
  }

  auto get = [&](const char* key) -> std::optional<std::string> {
    auto it = pairs.find(key);
    if (it == pairs.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  auto host = get("host");
  auto pidText = get("pid");
  auto pid = pidText ? parsePid(*pidText) : std::nullopt;
  auto token = get("token");
  auto startedText = get("started");
  auto started = yorv::parseISO8601(startedText.value_or(""));
  // All four fields are required, although the token itself is not handed on in the result.
  if (!host || !pid || !token || !started) return fallback;

  yorv::YorvBackupLock info;
  info.readable = true;
  info.host = host;
  info.pid = pid;
  info.startedUTC = startedText;
  info.thisHost = *host == hostName();
  // Age alone makes any lock stale. A dead owner counts only for a lock of this host, because a
  // pid from another machine says nothing about the processes here.
  info.stale = now - *started > YorvBackupPolicy::lockStaleAfter || (info.thisHost && !ownerRuns(*pid, *started));
  return info;
}

// Finds the greatest version among migration file names: "012a_add_index.sql" gives "012a". Names
// must start with three digits, may add one lowercase letter, and then need an underscore, a
// non-empty lowercase body and ".sql"; others are ignored.
std::optional<std::string> LibraryBackup::maxSupportedSchema(const std::string& migrations) {
  auto names = listNames(migrations);
  if (!names) return std::nullopt;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  auto isLower = [](char c) { return c >= 'a' && c <= 'z'; };
  std::optional<std::string> best;
  for (const auto& n : *names) {
    if (n.size() < 3 || !isDigit(n[0]) || !isDigit(n[1]) || !isDigit(n[2])) continue;
    std::size_t i = 3;
    if (i < n.size() && isLower(n[i])) ++i;
    std::string version = n.substr(0, i);
    if (i >= n.size() || n[i] != '_' || !n.ends_with(".sql")) continue;
    // The 1 is the underscore and the 4 is ".sql". The subtraction cannot wrap, because the
    // underscore found at i cannot be part of that suffix.
    std::string_view body(n.data() + i + 1, n.size() - i - 1 - 4);
    if (body.empty() || !std::all_of(body.begin(), body.end(),
                                     [&](char c) { return isDigit(c) || isLower(c) || c == '_'; }))
      continue;
    // Comparing as text is right because the number has a fixed width of three digits: "012" sorts
    // before "012a", and that before "013".
    if (!best || version > *best) best = version;
  }
  return best;
}

}  // namespace helper
