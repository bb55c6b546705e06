/*
 * Carries out the library page's backup requests by combining settings on disk, the stored key,
 * the backup script and the job runner. Short script calls run to their end within the request,
 * while backup, finish and restore check their conditions in a block on the runtime queue and hand
 * a job to `jobs_`. A refusal comes back as a sentence to show, and success mostly as a fresh
 * `backupStatus()`. Raw and hex key material is wiped once a step is done with it, on refusals
 * too, so a new early return has to keep that up.
 */
#include "backup/BackupRuntime.hpp"
#include "Crypto.hpp"
#include "YorvJSON.hpp"

#include "backup/BackupKeychain.hpp"
#include "backup/LibraryBackup.hpp"
#include "backup/RestoreChoice.hpp"
#include "core/AppHome.hpp"
#include "core/Log.hpp"

#include "YorvCoder.hpp"
#include "YorvNames.hpp"
#include "System.hpp"
#include "TextFields.hpp"

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <iterator>
#include <thread>

namespace helper {

using yorv::Json;
using yorv::YorvBackupCopy;
using yorv::YorvBackupStatus;

namespace {

constexpr double kShortCommand = 60;

// Takes one text field from the script's last summary line; a missing summary, a missing field and
// a value of another type all give none.
std::optional<std::string> summaryText(const std::string& stdoutText, const char* key) {
  auto s = LibraryBackup::summary(stdoutText);
  if (!s) return std::nullopt;
  auto it = s->find(key);
  if (it == s->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The prepare-dest options naming the app's own folders, none of which may
// hold the backup folder: what goes with the app is no place for the copies
// meant to outlive it. The script judges them on resolved paths.
std::vector<std::string> appFolderOptions(const std::string& appHome, const std::string& resources) {
  const std::string id = yorv::YorvNames::bundleID();
  constexpr std::string_view contents = "/Contents/Resources";
  // Naming the whole bundle also covers its files beside the resources:
  // "/Apps/V.app/Contents/Resources" becomes "/Apps/V.app". A path without that ending is used as
  // it is.
  const std::string bundle =
      resources.ends_with(contents) ? resources.substr(0, resources.size() - contents.size()) : resources;
  std::vector<std::pair<std::string, std::string>> folders = {
      {"home", appHome},
      {"config", platform::configDirectory() + "/" + id},
      {"cache", platform::cacheDirectory() + "/" + id},
      {"engine", platform::applicationSupportDirectory() + "/" + id + ".web"},
      {"bundle", bundle},
  };
  std::vector<std::string> options;
  for (const auto& [kind, path] : folders)
    if (!path.empty()) options.insert(options.end(), {"--app-folder", kind + "=" + path});
  return options;
}

}  // namespace

// Members are built in the order the class declares them, whatever this list says. `host_` has to
// stay first and `jobs_` last, because the later members are built from the earlier ones.
BackupRuntime::BackupRuntime(BackupHost host, const AmcheckScheduleState& amcheck)
    : host_(std::move(host)), records_(host_), command_(host_), jobs_(host_, state_, amcheck, records_, command_) {}

std::optional<std::string> BackupRuntime::existingRefusal() {
  if (host_.modeForStatus() != yorv::YorvLibraryMode::managed) return std::string(YorvBackupCopy::existingRefusal);
  return std::nullopt;
}

// A folder setting or identity that cannot be read counts as no failed attempt, so callers that
// need the error must read the setting themselves.
std::optional<yorv::YorvFailedBackup> BackupRuntime::currentFailedAttempt() {
  auto dest = LibraryBackup::readDest(host_.appHome);
  if (!dest || !*dest) return std::nullopt;
  auto identity = LibraryBackup::readIdentity(host_.appHome);
  if (!identity) return std::nullopt;
  return LibraryBackup::newestFailed(**dest, identity->id);
}

// ---------------------------------------------------------------- status

YorvBackupStatus BackupRuntime::backupStatus() {
  // One reading of the clock serves both the due time and the age of the lock, so the two agree
  // within a status.
  const double now = host_.now();
  auto ledger = LibraryBackup::readLedger(host_.appHome);
  auto stateSkip = state_.skip();
  auto dest = LibraryBackup::readDest(host_.appHome);

  // For `skip`, an unreadable folder setting comes first, then the schedule's own reason, and the
  // plain "no folder" sentence only when no folder is set and the schedule gave none.
  YorvBackupStatus s;
  s.mode = host_.modeForStatus();
  if (!dest)
    s.skip = dest.error();
  else if (!*dest)
    s.skip = stateSkip ? *stateSkip : std::string(YorvBackupCopy::noFolder);
  else
    s.skip = stateSkip;
  if (dest && *dest) s.dest = **dest;

  const std::int32_t pid = state_.pid();
  auto schedule = state_.schedule();
  // A next run is reported only with a folder chosen, the schedule armed and no job running; pid 0
  // means no job.
  if (dest && *dest && schedule.armedAt && pid == 0) {
    auto lastSuccess = ledger.lastSuccessAt ? yorv::parseISO8601(*ledger.lastSuccessAt) : std::nullopt;
    if (auto due = yorv::YorvBackupPolicy::nextDue(now, lastSuccess, schedule.lastAttemptEnded, schedule.lastFailed,
                                                   *schedule.armedAt, calendar))
      s.nextDue = yorv::iso8601(*due);
  }

  auto key = BackupKeychain::read();
  // A key that cannot be read is reported as a state of its own, so the status still answers when
  // the keyring does not.
  s.keyState = !key ? "unreadable" : *key ? "present" : "absent";
  s.recoveryKeyOffered = ledger.recoveryKeyOffered.value_or(false);
  if (pid >= 1) {
    s.running = state_.kind();
    // Progress is asked for by the running job's pid, which ties it to this job.
    s.progress = LibraryBackup::readProgress(host_.appHome, pid);
  }
  s.lastBackup = ledger.lastBackup;
  // A switch or a new computer starts a ledger afresh; the folder still
  // holds this library's backups, and the newest of them is the latest.
  if (!s.lastBackup && dest && *dest)
    if (auto identity = LibraryBackup::readIdentity(host_.appHome))
      if (auto newest = RestoreChoice::newestOf(**dest, identity->id))
        s.lastBackup = yorv::YorvBackupRun{"backup", "ok", newest->createdUTC, "", newest->backupID, newest->folder,
                                           newest->bytes, newest->createdUTC};
  s.lastSuccessAt = ledger.lastSuccessAt;
  s.lastRestore = ledger.lastRestore;
  s.pendingSwitch = ledger.pendingSwitch;
  s.lastSwitch = ledger.lastSwitch;
  s.failedAttempt = currentFailedAttempt();
  if (dest && *dest) s.lock = LibraryBackup::lockInfo(**dest, now);
  return s;
}

// ---------------------------------------------------------------- folder and key

BackupRuntime::Answer BackupRuntime::chooseBackupFolder(const std::string& path) {
  // The order matters: the script checks the folder, its access is checked, the key is made sure
  // of, and only then is the folder saved. A failure at one of these steps leaves the previous
  // choice in place.
  if (auto refused = existingRefusal()) return std::unexpected(*refused);
  std::vector<std::string> arguments = {"prepare-dest", "--dest", path, "--app-home", host_.appHome};
  std::ranges::copy(appFolderOptions(host_.appHome, host_.resources()), std::back_inserter(arguments));
  auto ran = command_.backupCommand(arguments, std::nullopt, kShortCommand);
  auto chosen = ran.status == 0 ? summaryText(ran.stdoutText, "dest") : std::nullopt;
  // The folder the script settled on is saved only when it is a full path.
  if (chosen && !chosen->empty() && chosen->front() == '/') {
    // Backups are read back from here: nobody but the person may change it.
    if (auto refused = RestoreChoice::folderRefusal(*chosen, "choose it again")) return std::unexpected(*refused);
    // The key has to exist before the folder is saved, or a backup could come due with nothing to
    // encrypt it. Only its existence matters here, so the copy is wiped at once.
    auto key = BackupKeychain::ensure();
    if (!key) return std::unexpected(key.error());
    platform::wipeSecret(*key);
    if (auto saved = LibraryBackup::writeDest(*chosen, host_.appHome, host_.now()); !saved)
      return std::unexpected("The backup folder could not be saved: " + saved.error().description());
    host_.log("backup folder chosen: " + logValue(*chosen));
    return backupStatus();
  }
  // Also reached when the script exits with 0 but names no full path; without a reason the
  // sentence then says "exit 0".
  if (auto reason = summaryText(ran.stdoutText, "reason")) return std::unexpected(*reason);
  return std::unexpected("The folder could not be checked: exit " + std::to_string(ran.status) + ".");
}

std::expected<std::string, std::string> BackupRuntime::backupRecoveryKey() {
  if (auto refused = existingRefusal()) return std::unexpected(*refused);
  auto key = BackupKeychain::read();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected("There is no backup key yet. Choose a backup folder first.");
  Json config = Json::object();
  // The key travels in the config and not in the arguments, since a command line can be seen by
  // other processes.
  config["key_hex"] = BackupKeychain::hex(**key);
  // From here the config holds the only copy this function needs; it is wiped as soon as the
  // script returns.
  platform::wipeSecret(key->value());
  auto ran = command_.backupCommand({"recovery-key"}, config, kShortCommand);
  BackupCommand::wipeKeys(config);
  // The trimmed text is a copy of its own, so the script's output can be wiped before the result
  // is judged.
  std::string text(platform::trimmed(ran.stdoutText, platform::UnicodeTrim::whitespaceAndNewlines));
  platform::wipeSecret(ran.stdoutText);
  if (ran.status == 0 && text.starts_with("VESK1 ")) {
    // The lock spans the read, the change and the write; without it, another writer's ledger
    // update in between would be lost.
    std::lock_guard guard(LibraryBackup::ledgerLock());
    auto ledger = LibraryBackup::readLedger(host_.appHome);
    ledger.recoveryKeyOffered = true;
    LibraryBackup::writeLedger(ledger, host_.appHome);
    return text;
  }
  // Output without the expected prefix may still hold part of a key, so it is wiped and left out
  // of the error.
  platform::wipeSecret(text);
  return std::unexpected("The recovery key could not be written out: exit " + std::to_string(ran.status) + ".");
}

// ---------------------------------------------------------------- jobs on demand

BackupRuntime::Answer BackupRuntime::backupNow() {
  if (auto refused = existingRefusal()) return std::unexpected(*refused);
  // Read here, on the person's own request, so a locked keyring asks to be
  // unlocked; the job reads the key again without asking.
  if (auto key = BackupKeychain::read(); !key)
    return std::unexpected(key.error());
  else if (*key)
    platform::wipeSecret(**key);
  std::optional<std::string> refusal;
  // The block writes `refusal` through a reference and it is read right afterwards, so `onQueue`
  // must return only once the block has run. The same holds for finish and restore.
  host_.onQueue([&] {
    if (!host_.deriveActive() || host_.stopPending() || !host_.ready()) {
      refusal = "The library is not running. Wait for it to start, then click Back up now.";
      return;
    }
    refusal = jobs_.startBackupLocked();
    // A start that is refused counts as a failed attempt ending now, which feeds the next due
    // time. The refusal above, for a library that is not running, leaves the schedule untouched.
    if (refusal) state_.attemptEnded(host_.now(), true);
  });
  if (refusal) return std::unexpected(*refusal);
  return backupStatus();
}

BackupRuntime::Answer BackupRuntime::finishBackup() {
  if (auto refused = existingRefusal()) return std::unexpected(*refused);
  std::optional<std::string> refusal;
  host_.onQueue([&] {
    if (!host_.ready()) {
      refusal = "The library is not running. Wait for it to start, then try again.";
      return;
    }
    // Looked up inside the queue block, so the attempt being judged is the one handed to the job.
    auto failed = currentFailedAttempt();
    if (!failed) {
      refusal = "There is no failed backup to finish.";
      return;
    }
    if (!failed->finishable) {
      refusal = "That attempt cannot be finished: " + failed->reason.value_or("it is incomplete") + ". " +
                "Click Back up now.";
      return;
    }
    // Noted before the start, so the attempt counts as tried even when the job is refused.
    state_.finishTried.insert(failed->backupID);
    refusal = jobs_.startFinishLocked(*failed);
  });
  if (refusal) return std::unexpected(*refusal);
  return backupStatus();
}

BackupRuntime::Answer BackupRuntime::restoreLibrary(const std::string& backup,
                                                    const std::optional<std::string>& recoveryKey,
                                                    bool unsealedConfirmed) {
  if (auto refused = existingRefusal()) return std::unexpected(*refused);
  // Checked before the key is read, so an app that cannot restore at all does not make the person
  // unlock a keyring first.
  auto schema = LibraryBackup::maxSupportedSchema(host_.resources() + "/payload/migrations");
  if (!schema)
    return std::unexpected(
        "This app could not read which schema it supports, so it will not restore. Reinstall the latest Ombrel "
        "Viraro, then try again.");
  // Text of nothing but spaces or line breaks counts as not typed, and the stored key is used
  // instead.
  const bool typed =
      recoveryKey && !platform::trimmed(*recoveryKey, platform::UnicodeTrim::whitespaceAndNewlines).empty();
  std::optional<std::string> key;
  if (!typed) {
    auto read = BackupKeychain::read();
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::unexpected("This computer has no backup key. Type the printed recovery key.");
    key = std::move(**read);
  }
  // Which backup is meant, and whether the person alone could have written it.
  const auto refuse = [&key](std::string sentence) {
    if (key) platform::wipeSecret(*key);
    return Answer(std::unexpected(std::move(sentence)));
  };
  constexpr const char* again = "click Restore\u2026 again";
  // Two checks, because the named folder may only contain the backup: first the folder as given,
  // then the backup `RestoreChoice` settled on.
  if (auto refused = RestoreChoice::folderRefusal(backup, again)) return refuse(*refused);
  auto identity = LibraryBackup::readIdentity(host_.appHome);
  // An unreadable identity does not stop a restore; the choice is then made without knowing which
  // library is meant.
  auto choice = RestoreChoice::of(backup, identity ? std::optional(identity->id) : std::nullopt);
  if (!choice) return refuse(choice.error());
  if (auto refused = RestoreChoice::backupRefusal(choice->folder, again)) return refuse(*refused);
  // This refusal is a question: the caller repeats the request with `unsealedConfirmed` set once
  // the person agrees.
  if (!choice->sealed && !unsealedConfirmed) return refuse(YorvBackupCopy::unsealedQuestion(choice->madeAt()));

  std::optional<std::string> refusal;
  host_.onQueue([&] {
    auto connection = jobs_.backupConnection();
    if (!host_.ready() || !connection) {
      refusal = "The library is not running. Wait for it to start, then try again.";
      return;
    }
    // Checked in the same queue block that spawns the job, so no gap between two blocks lets
    // another job in.
    if (state_.pid() != 0) {
      refusal = "A backup or restore is already running.";
      return;
    }
    const std::string stamp = LibraryBackup::stamp(host_.now());
    std::string lower = stamp;
    // PostgreSQL folds unquoted names to lower case, so a lower-case database name means the same
    // quoted or not. The folder keeps the stamp as it is. The cast is needed because `tolower` is
    // undefined for negative values.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string home = host_.appHome;
    Json config = Json::object();
    config["backup"] = choice->folder;
    // Reached only after the person confirmed, and left out for an encrypted backup.
    if (!choice->sealed) config["unsealed_confirmed"] = true;
    config["max_schema_version"] = *schema;
    // The restore goes into a new folder and a new database beside the live ones, which stay in
    // use until a switch.
    config["into"] = home + "/libraries/restore-" + stamp;
    config["new_database"] = std::string(yorv::YorvNames::managedDatabase) + "_restore_" + lower;
    config["owner_role"] = yorv::YorvNames::managedRole;
    config["live_database"] = yorv::YorvNames::managedDatabase;
    config["live_home"] = home;
    config["pg_host"] = connection->first;
    config["pg_port"] = connection->second;
    config["pg_user"] = yorv::YorvNames::managedSuperuser;
    config["pg_bin"] = host_.resources() + "/pgsql/bin";
    config["work_dir"] = home + "/run";
    if (typed)
      config["recovery_key"] = *recoveryKey;
    else
      config["key_hex"] = BackupKeychain::hex(*key);
    // The config carries either the typed recovery key or the stored key in hex, never both, and
    // is moved into the job.
    refusal = jobs_.spawnBackupJobLocked("restore", "restore", std::move(config));
  });
  // Wiped only after the block has returned, since the block reads it to fill the config. With a
  // typed key there is nothing to wipe.
  if (key) platform::wipeSecret(*key);
  if (refusal) return std::unexpected(*refusal);
  return backupStatus();
}

// ---------------------------------------------------------------- switch and lock

BackupRuntime::Answer BackupRuntime::switchLibrary() {
  // Records the wish to switch and asks for a restart; the live library is not touched here. The
  // ledger's pending switch, left by a restore, is the record that gets written out.
  if (auto refused = existingRefusal()) return std::unexpected(*refused);
  auto ledger = LibraryBackup::readLedger(host_.appHome);
  if (!ledger.pendingSwitch)
    return std::unexpected("There is no restored library to switch to. Restore a backup first.");
  if (state_.pid() != 0) return std::unexpected("A backup or restore is running. Wait for it to finish.");
  auto encoded = yorv::toJson(*ledger.pendingSwitch);
  auto text = encoded ? yorv::dumpJson(*encoded) : std::nullopt;
  if (!text) return std::unexpected(std::string("The switch could not be recorded: the record could not be encoded"));
  // Must be in place before the restart is asked for. If it cannot be written, the restart does
  // not happen and the library runs on.
  if (auto published = AppHome::publish(*text, host_.appHome + "/run/library-switch.json", true); !published)
    return std::unexpected("The switch could not be recorded: " + published.error().description());
  host_.log("library.switch: restarting to switch to " + logValue(ledger.pendingSwitch->staged));
  // Run on its own detached thread so that this request can still return its status instead of
  // waiting for the restart.
  if (host_.restart) std::thread(host_.restart).detach();
  return backupStatus();
}

BackupRuntime::Answer BackupRuntime::clearBackupLock(const std::string& confirm) {
  if (auto refused = existingRefusal()) return std::unexpected(*refused);
  auto dest = LibraryBackup::readDest(host_.appHome);
  // A setting that cannot be read says so; it is not the same as no folder.
  if (!dest) return std::unexpected(dest.error());
  if (!*dest) return std::unexpected(std::string(YorvBackupCopy::noFolder));
  auto lock = LibraryBackup::lockInfo(**dest, host_.now());
  // No lock is the result the person wanted, so this is a success and asking twice does no harm.
  if (!lock) return backupStatus();
  if (!lock->stale)
    return std::unexpected("Another computer (" + lock->host.value_or("unknown") + ") is backing up to this " +
                           "folder. Its lock can be cleared two hours after it was taken.");
  // Age is tested before the typed text, so a fresh lock cannot be cleared even with the right
  // confirmation.
  if (!lock->accepts(confirm)) return std::unexpected(lock->mismatch());
  // An old lock may belong to a long backup that this computer is still making; clearing it would
  // let a second one into the folder.
  if (lock->thisHost && state_.pid() >= 1)
    return std::unexpected(std::string("This computer's backup is still running. Wait for it to finish."));
  auto ran = command_.backupCommand({"clear-lock", "--dest", **dest, "--confirm", confirm}, std::nullopt,
                                    kShortCommand);
  // Logged before the status is looked at, so a failed attempt leaves its output too.
  records_.appendBackupLog(ran.stdoutText + ran.stderrText);
  if (ran.status == 0) {
    host_.log("backup lock cleared on confirmation (" + logValue(lock->host.value_or("no owner")) + ")");
    return backupStatus();
  }
  if (auto reason = summaryText(ran.stdoutText, "reason")) return std::unexpected(*reason);
  return std::unexpected("The lock could not be cleared: exit " + std::to_string(ran.status) + ".");
}

// Looks for leftover work folders first and starts the script only when one is found, so a start
// with nothing to sweep costs one directory listing. A run folder that cannot be opened counts as
// having none.
void BackupRuntime::sweepDeadWorkFolders(const std::string& appHome) {
  const std::string run = appHome + "/run";
  bool any = false;
  if (DIR* d = ::opendir(run.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name.starts_with("vesk-restore-") || name.starts_with("vesk-backup-")) any = true;
    }
    ::closedir(d);
  }
  if (!any) return;
  auto ran = command_.backupCommand({"sweep-work", "--work-dir", run}, std::nullopt, kShortCommand);
  // The exit status is not acted on: a failed sweep shows only in the backup log and does not hold
  // up the caller.
  records_.appendBackupLog(ran.stdoutText + ran.stderrText);
}

}  // namespace helper
