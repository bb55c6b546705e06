/*
 * Keeps the small JSON files in the app's home that say where backups go, which library this is,
 * how the last runs ended and which job is running. Reads are bounded in size, parsed and then
 * checked field by field. Writes are encoded first and published afterwards, so a failed encoding
 * leaves the earlier file as it was. The ledger is bound to the library's identity: readLedger
 * combines the two and discards backup results of another library. record changes a ledger only in
 * memory, so its caller must pass it to writeLedger for the change to last.
 */
#include "backup/LibraryBackup.hpp"
#include "YorvJSON.hpp"

#include "core/AppHome.hpp"
#include "core/Log.hpp"

#include "YorvCoder.hpp"
#include "YorvNames.hpp"

#include <cctype>
#include <sys/stat.h>

namespace helper {

using yorv::Json;
using yorv::YorvBackupRun;

namespace {

constexpr std::size_t kBackupReadLimit = 1048576;

// lstat looks at the entry itself, so a symbolic link whose target is gone still counts as
// something.
bool somethingAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// One mutex for the whole process. readLedger and writeLedger do not take it, so a caller that
// reads, changes and writes back must hold it across all three steps.
std::mutex& LibraryBackup::ledgerLock() {
  static std::mutex lock;
  return lock;
}

std::string LibraryBackup::jobFile(const std::string& appHome) { return appHome + "/run/backup-job.json"; }
std::string LibraryBackup::ledgerFile(const std::string& appHome) { return appHome + "/run/backup-state.json"; }
std::string LibraryBackup::progressFile(const std::string& appHome) {
  return appHome + "/run/backup-progress.json";
}

// ---------------------------------------------------------------- backup.json

std::expected<std::optional<std::string>, std::string> LibraryBackup::readDest(const std::string& appHome) {
  const std::string path = appHome + "/" + yorv::YorvBackupPolicy::configName;
  auto bytes = AppHome::boundedRead(path, kBackupReadLimit);
  if (!bytes) {
    // A missing file means that no folder has been chosen and gives an empty optional. A file that
    // exists but cannot be read is an error, so it is not mistaken for an unset choice.
    if (somethingAt(path)) return std::unexpected("the backup setting " + path + " cannot be read");
    return std::optional<std::string>();
  }
  auto j = yorv::parseJson(*bytes);
  if (!j || !j->is_object()) return std::unexpected("the backup setting " + path + " does not parse");
  auto dest = j->find("dest");
  if (dest == j->end() || !dest->is_string()) return std::unexpected("the backup setting " + path + " does not parse");
  std::string text = dest->get<std::string>();
  // Only an absolute path is accepted. The test for empty has to come first, because front() on an
  // empty string is undefined.
  if (text.empty() || text.front() != '/') return std::unexpected("the backup setting " + path + " does not parse");
  return std::optional<std::string>(text);
}

YorvResult<> LibraryBackup::writeDest(const std::string& dest, const std::string& appHome, double now) {
  Json j = Json::object();  // keys sorted by the object itself
  j["dest"] = dest;
  j["chosen_at"] = yorv::iso8601(now);
  auto text = yorv::dumpJson(j);
  if (!text) return yorvFail("the backup setting could not be encoded");
  return AppHome::publish(*text, appHome + "/" + yorv::YorvBackupPolicy::configName, true);
}

// ---------------------------------------------------------------- init.json

bool LibraryBackup::isLibraryUUID(std::string_view s) {
  // The accepted form is groups of 8, 4, 4, 4 and 12 digits joined by hyphens, which fall at
  // positions 8, 13, 18 and 23. Only lowercase hex passes, so ids can be compared as plain text.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::expected<LibraryBackup::LibraryIdentity, std::string> LibraryBackup::readIdentity(const std::string& appHome) {
  const std::string path = appHome + "/init.json";
  auto bytes = AppHome::boundedRead(path, kBackupReadLimit);
  if (!bytes)
    return std::unexpected(path + " cannot be read, so this library cannot say which " + "library it is");
  auto j = yorv::parseJson(*bytes);
  if (!j || !j->is_object()) return std::unexpected(path + " does not parse");
  auto lib = j->find("library");
  // A file that parses but has no library object gets its own message, since choosing a backup
  // folder resolves that case.
  if (lib == j->end() || !lib->is_object())
    return std::unexpected("this library has no identity yet; choose its backup folder to give it one");
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = lib->find(key);
    if (it == lib->end() || !it->is_string()) return std::nullopt;
    std::string v = it->get<std::string>();
    if (!isLibraryUUID(v)) return std::nullopt;
    return v;
  };
  auto id = text("id");
  auto generation = text("generation");
  if (!id || !generation) return std::unexpected("the library identity in " + path + " does not parse");
  return LibraryIdentity{*id, *generation};
}

// ---------------------------------------------------------------- the ledger

BackupLedger LibraryBackup::readLedger(const std::string& appHome) {
  // A ledger that cannot be read or decoded starts out empty instead of failing. If the identity
  // is unreadable, the ledger is returned as stored, without the check against the library.
  BackupLedger ledger;
  if (auto bytes = AppHome::boundedRead(ledgerFile(appHome), kBackupReadLimit))
    if (auto decoded = yorv::YorvCoder::decode<BackupLedger>(*bytes)) ledger = std::move(*decoded);
  auto identity = readIdentity(appHome);
  if (!identity) return ledger;
  return rebound(std::move(ledger), *identity);
}

// On a changed id or generation the last backup and last success are cleared, because they
// describe another library. The restore, switch and pending switch entries are kept.
BackupLedger LibraryBackup::rebound(BackupLedger ledger, const LibraryIdentity& identity) {
  if (ledger.libraryID == identity.id && ledger.generation == identity.generation) return ledger;
  ledger.libraryID = identity.id;
  ledger.generation = identity.generation;
  ledger.lastSuccessAt.reset();
  ledger.lastBackup.reset();
  return ledger;
}

// A run that is neither a backup, a finish nor a restore is stored as a switch, so a new kind
// needs its own branch before the end.
void LibraryBackup::record(const YorvBackupRun& run, BackupLedger& ledger) {
  const bool ok = run.state == "ok";
  if (run.kind == "backup" || run.kind == "finish") {
    ledger.lastBackup = run;
    // A success is dated by when the backup was created, not when the run ended: finishing
    // yesterday's backup today counts as yesterday. Taking the later time keeps such a run from
    // moving the value back.
    if (ok) ledger.lastSuccessAt = later(ledger.lastSuccessAt, run.backupCreatedUTC ? *run.backupCreatedUTC : run.at);
    return;
  }
  if (run.kind == "restore") {
    ledger.lastRestore = run;
    // A successful restore becomes a pending switch only if it has a path and a backup id and the
    // path yields a database name. Otherwise an earlier pending switch stays.
    if (ok && run.path && run.backupID)
      if (auto database = restoreDatabase(*run.path))
        ledger.pendingSwitch = yorv::YorvRestoredLibrary{*run.path, *database, *run.backupID, run.at};
    return;
  }
  ledger.lastSwitch = run;
  if (ok) ledger.pendingSwitch.reset();
}

std::optional<std::string> LibraryBackup::later(const std::optional<std::string>& a,
                                                const std::optional<std::string>& b) {
  // A time that parses beats one that does not, and equal times keep a. If neither parses, b is
  // returned when present, else a.
  auto ta = a ? yorv::parseISO8601(*a) : std::nullopt;
  auto tb = b ? yorv::parseISO8601(*b) : std::nullopt;
  if (ta && tb) return *ta >= *tb ? a : b;
  if (ta) return a;
  if (tb) return b;
  return b ? b : a;
}

// Failures are only logged and nothing is returned, so the caller cannot tell whether the ledger
// was stored.
void LibraryBackup::writeLedger(const BackupLedger& ledger, const std::string& appHome) {
  auto j = yorv::toJson(ledger);
  auto text = j ? yorv::dumpJson(*j) : std::nullopt;
  if (!text) {
    Log::write("backup: could not record the ledger: the ledger could not be encoded");
    return;
  }
  if (auto done = AppHome::publish(*text, ledgerFile(appHome), true); !done)
    Log::write("backup: could not record the ledger: " + done.error().description());
}

// ---------------------------------------------------------------- names

std::optional<std::string> LibraryBackup::restoreDatabase(std::string_view staged) {
  while (!staged.empty() && staged.back() == '/') staged.remove_suffix(1);
  // Trailing slashes are gone by now, so "/x/restore-ID/" and "/x/restore-ID" yield the same last
  // component.
  auto slash = staged.rfind('/');
  std::string_view last = slash == std::string_view::npos ? staged : staged.substr(slash + 1);
  constexpr std::string_view prefix = "restore-";
  if (!last.starts_with(prefix)) return std::nullopt;
  std::string id(last.substr(prefix.size()));
  if (!yorv::YorvBackupPolicy::isBackupID(id)) return std::nullopt;
  // The id is checked before it is lowercased, so the T and Z of a stamp end up as t and z in the
  // database name.
  for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::string(yorv::YorvNames::managedDatabase) + "_restore_" + id;
}

// The result, 20250304T050607Z for the example, has 16 characters and sorts by time when compared
// as text.
std::string LibraryBackup::stamp(double unixSeconds) {
  // "2025-03-04T05:06:07Z" without its separators.
  std::string iso = yorv::iso8601(unixSeconds);
  std::string out;
  for (char c : iso)
    if (c != '-' && c != ':') out += c;
  return out;
}

// ---------------------------------------------------------------- the job record

std::optional<LibraryBackup::JobRecord> LibraryBackup::readJob(const std::string& appHome) {
  auto bytes = AppHome::boundedRead(jobFile(appHome), kBackupReadLimit);
  if (!bytes) return std::nullopt;
  return yorv::YorvCoder::decode<JobRecord>(*bytes);
}

std::optional<yorv::YorvBackupProgress> LibraryBackup::readProgress(const std::string& appHome, std::int32_t pid) {
  auto bytes = AppHome::boundedRead(progressFile(appHome), kBackupReadLimit);
  auto document = bytes ? yorv::parseJson(*bytes) : std::nullopt;
  if (!document || !document->is_object()) return std::nullopt;
  auto owner = document->find("pid");
  // The pid in the file must be that of the job asked about, so progress left behind by an earlier
  // job is not shown for the current one.
  if (owner == document->end() || !owner->is_number_integer() || owner->get<std::int64_t>() != pid) return std::nullopt;
  auto progress = yorv::fromJson<yorv::YorvBackupProgress>(*document);
  if (!progress || progress->done < 0 || progress->total < 0) return std::nullopt;
  return progress;
}

YorvResult<> LibraryBackup::writeJob(const JobRecord& record, const std::string& appHome) {
  auto j = yorv::toJson(record);
  auto text = j ? yorv::dumpJson(*j) : std::nullopt;
  if (!text) return yorvFail("the job record could not be encoded");
  return AppHome::publish(*text, jobFile(appHome), true);
}

}  // namespace helper
