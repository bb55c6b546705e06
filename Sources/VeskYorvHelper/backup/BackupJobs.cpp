/*
 * Runs one long backup script job at a time and turns its end into a ledger entry. A start method
 * builds the configuration and spawnBackupJobLocked launches the child and writes its job record;
 * finishBackupJobLocked then has to be called repeatedly, since it only polls. After a helper
 * restart, reconcileBackupJobLocked picks up the record, either watching a job that still lives or
 * passing a dead one to settleDeadJob. The shared state_ holds the pid, kind, start and output
 * paths, and a pid of 0 means no job.
 */
#include "backup/BackupJobs.hpp"
#include "YorvJSON.hpp"

#include "backup/BackupKeychain.hpp"
#include "core/AppHome.hpp"
#include "core/Log.hpp"
#include "core/Spawn.hpp"

#include "Crypto.hpp"
#include "Files.hpp"
#include "Text.hpp"
#include "YorvNames.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <sys/wait.h>
#include <unistd.h>

using procid::DeriveOrphan;

namespace helper {

using yorv::Json;
using yorv::YorvBackupRun;

namespace {

constexpr const char* kRunning = "A backup or restore is already running.";

std::optional<std::string> textMember(const Json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string BackupJobs::readText(const std::string& path) const {
  // Links are not followed and there is no size limit. A file that cannot be read gives the same
  // empty text as an empty one, which settleDeadJob then treats as a job without a summary.
  auto bytes = platform::readFileBounded(path, std::numeric_limits<std::size_t>::max(), /*followLinks=*/false);
  return bytes ? platform::decodeUTF8Lossy(*bytes) : std::string();
}

YorvBackupRun BackupJobs::plainRun(const std::string& kind, const std::string& state,
                                   const std::string& detail) const {
  return YorvBackupRun{kind, state, yorv::iso8601(host_.now()), detail};
}

// ---------------------------------------------------------------- starting

std::optional<std::string> BackupJobs::spawnBackupJobLocked(const std::string& kind, const std::string& command,
                                                            Json config) {
  // The destructor runs on every return below, so the keys in this function's own `config` are
  // overwritten on refusals as well as after a successful start.
  struct Wipe {
    Json& c;
    ~Wipe() { BackupCommand::wipeKeys(c); }
  } wipeConfig{config};

  if (amcheck_.pid() > 0) return "An index check of this library is running. Try again when it finishes.";
  auto encoded = yorv::dumpSecretJson(config, "\n");
  if (!encoded) return "the " + kind + " configuration could not be encoded";
  std::string bytes = std::move(*encoded);
  const platform::ScopedWipe wipeBytes(bytes);

  int fds[2];
  // Both ends close on exec, so the child keeps only the read end placed at descriptor 4. A write
  // end leaking into it would keep the script from ever seeing end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe() failed: " + platform::errnoText(errno);
  const std::string home = host_.appHome;
  // Output of the previous job of this kind is deleted before the start, because settleDeadJob
  // judges a job by these files and an old summary would pass for a new success.
  const std::string outPath = home + "/run/" + kind + ".out";
  const std::string errPath = home + "/run/" + kind + ".stderr";
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());

  const std::string resources = host_.resources();
  const std::string python = resources + "/runtime/bin/python3";
  auto started = Spawn::run(python, {resources + "/payload/library_backup.py", "--config-fd", "4", command},
                            host_.childEnvironment(), std::nullopt, {{4, fds[0]}}, outPath, errPath);
  if (!started) {
    ::close(fds[0]);
    ::close(fds[1]);
    host_.log(kind + " did not start: " + started.error().description());
    return "the " + kind + " did not start: " + started.error().description();
  }
  ::close(fds[0]);
  // The parent's read end is already closed, so if the child has died the write ends instead of
  // blocking on a full pipe. Closing the write end afterwards marks the end of the configuration.
  platform::writeAll(fds[1], bytes);
  ::close(fds[1]);

  const std::int32_t pid = started->pid;
  state_.setJob(pid, kind);
  // Not adopted means this process is the parent, so the job can be collected with waitpid.
  state_.adopted = false;
  state_.started = host_.uptime();
  state_.stdoutPath = outPath;
  state_.stderrPath = errPath;
  state_.setSkip(std::nullopt);

  // A pid can be reused, so the record pairs it with the process's start time. Without a record
  // the job still runs and is collected here, but a later helper process would not know of it.
  if (auto startTime = host_.probe.startTime(pid)) {
    LibraryBackup::JobRecord record{pid, *startTime, platform::realPath(python).value_or(python), kind, textMember(config, "into"),
                                    textMember(config, "new_database")};
    if (auto written = LibraryBackup::writeJob(record, home); !written)
      host_.log("could not record the " + kind + " job: " + written.error().description());
  } else {
    host_.log("could not read the start time of " + kind + " pid " + std::to_string(pid) + " \u2014 not recording it");
  }
  host_.log(kind + " started: pid " + std::to_string(pid));
  return std::nullopt;
}

std::optional<std::string> BackupJobs::startBackupLocked() {
  if (state_.pid() != 0) return kRunning;
  // Two failures are kept apart: a destination that cannot be read returns its own error, while
  // one that was never chosen returns the no-folder text.
  auto dest = LibraryBackup::readDest(host_.appHome);
  if (!dest) return dest.error();
  if (!*dest) return yorv::YorvBackupCopy::noFolder;
  auto key = BackupKeychain::read();
  if (!key) return key.error();
  if (!*key)
    return "The backup key is missing from the keyring. Choose the backup folder again to make one; older backups "
           "need their printed recovery key.";
  auto connection = backupConnection();
  if (!connection) return "The library's database is not running, so there is nothing to back up yet.";

  const std::string home = host_.appHome;
  const std::string resources = host_.resources();
  Json config = Json::object();
  config["dest"] = **dest;
  config["app_home"] = home;
  config["pg_host"] = connection->first;
  config["pg_port"] = connection->second;
  config["pg_user"] = yorv::YorvNames::managedSuperuser;
  config["pg_database"] = yorv::YorvNames::managedDatabase;
  config["pg_bin"] = resources + "/pgsql/bin";
  config["work_dir"] = home + "/run";
  config["key_hex"] = BackupKeychain::hex(**key);
  // The raw key is finished with once its hex form is in `config`; that copy is wiped by
  // spawnBackupJobLocked, which takes the configuration over.
  platform::wipeSecret(key->value());
  if (host_.appBuild)
    if (auto build = host_.appBuild()) config["app_build"] = *build;
  return spawnBackupJobLocked("backup", "backup", std::move(config));
}

std::optional<std::string> BackupJobs::startFinishLocked(const yorv::YorvFailedBackup& failed) {
  if (state_.pid() != 0) return kRunning;
  auto key = BackupKeychain::read();
  if (!key || !*key) return "The keyring would not return the backup key, so the attempt cannot be checked.";
  Json config = Json::object();
  config["dir"] = failed.path;
  config["app_home"] = host_.appHome;
  config["key_hex"] = BackupKeychain::hex(**key);
  platform::wipeSecret(key->value());
  return spawnBackupJobLocked("finish", "finish", std::move(config));
}

// ---------------------------------------------------------------- collecting

void BackupJobs::finishBackupJobLocked() {
  const std::int32_t pid = state_.pid();
  if (pid <= 0) return;
  const std::string kind = state_.kind().value_or("backup");
  // The six hours run on the boot clock: a wall clock stepped forwards must
  // not end a job early.
  const double now = host_.uptime();

  if (!state_.adopted) {
    int status = 0;
    // WNOHANG makes this a poll: 0 means the child still runs, a negative result that it cannot be
    // collected, and the pid that it has ended.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0) {
      if (now - state_.started > deadline) {
        records_.stopJobGroup(pid, false);
        // The run is recorded before its job record goes, so a crash in
        // between still leaves the record for the next start to settle.
        recordBackupRun(plainRun(kind, "deadline", "did not finish within " + std::to_string(6) + " hours"));
        clearJob();
      }
      return;
    }
    if (r < 0) {
      recordBackupRun(plainRun(kind, "uncollected", platform::errnoText(errno)));
      clearJob();
      return;
    }
    // A death by signal follows the shell's convention, so SIGKILL (9) gives 137; an exit status
    // is taken as it is.
    std::int32_t code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    const std::string out = readText(state_.stdoutPath);
    const std::string err = readText(state_.stderrPath);
    records_.appendBackupLog(out + err);
    recordBackupRun(LibraryBackup::outcome(kind, code, out, err, host_.now()));
    clearJob();
    return;
  }

  // An adopted job is not this process's child, so waitpid cannot collect it and its exit status
  // stays unknown. The record is compared with the live process instead; if the record is gone,
  // the job is forgotten without a ledger entry.
  auto record = LibraryBackup::readJob(host_.appHome);
  if (!record) {
    state_.setJob(0, std::nullopt);
    state_.adopted = false;
    return;
  }
  auto decision = records_.jobDecision(*record);
  // Here `stop` means that the recorded process is still running. It is left alone until the
  // deadline passes.
  if (decision.kind == DeriveOrphan::Action::Kind::stop) {
    if (now - state_.started > deadline) {
      host_.log(kind + " from a previous helper passed its deadline; stopping its group");
      records_.stopJobGroup(pid, true);
      state_.setJob(0, std::nullopt);
      state_.adopted = false;
      settleDeadJob(*record);
    }
    return;
  }
  // The record is read afresh, and a job whose record has gone meanwhile is not settled.
  auto again = LibraryBackup::readJob(host_.appHome);
  state_.setJob(0, std::nullopt);
  state_.adopted = false;
  if (again) settleDeadJob(*again);
}

void BackupJobs::reconcileBackupJobLocked() {
  auto record = LibraryBackup::readJob(host_.appHome);
  if (!record) return;
  // The paths are rebuilt from the kind exactly as spawnBackupJobLocked names them, because
  // settleDeadJob reads them from state_.
  state_.stdoutPath = host_.appHome + "/run/" + record->kind + ".out";
  state_.stderrPath = host_.appHome + "/run/" + record->kind + ".stderr";
  auto decision = records_.jobDecision(*record);
  if (decision.kind == DeriveOrphan::Action::Kind::stop) {
    host_.log(record->kind + " from a previous helper is still running (pid " + std::to_string(record->pid) + "); " +
              "watching it, and starting nothing beside it");
    // The job keeps the time it has already used: started at wall time 1000 and found at 4600 with
    // uptime 5000, it gets a start of 1400 and has 18000 of its 21600 seconds left. A wall clock
    // set back counts as no time used, not as a start in the future.
    state_.setJob(record->pid, record->kind);
    state_.adopted = true;
    // The record's start is wall time; the deadline counts on the boot clock.
    state_.started = host_.uptime() - std::max(0.0, host_.now() - static_cast<double>(record->startTime));
    return;
  }
  host_.log(logValue(record->kind) + " reconcile: " + logValue(decision.sentence));
  settleDeadJob(*record);
}

void BackupJobs::settleDeadJob(const LibraryBackup::JobRecord& record) {
  const std::string out = readText(state_.stdoutPath);
  const std::string err = readText(state_.stderrPath);
  // Each return leaves only the lambda, so the record is deleted on all paths and only after the
  // outcome is in the ledger. A crash before that lets the next start settle the job again.
  [&] {
    // A summary in the output stands in for the exit status nobody could collect, hence the 0
    // passed on.
    if (LibraryBackup::summary(out)) {
      records_.appendBackupLog(out + err);
      recordBackupRun(LibraryBackup::outcome(record.kind, 0, out, err, host_.now()));
      return;
    }
    if (record.kind == "restore" && record.into && record.database) {
      auto bytes = AppHome::boundedRead(*record.into + "/.restore-report.json", AppHome::boundedReadCeiling);
      auto report = bytes ? yorv::parseJson(*bytes) : std::nullopt;
      if (report && report->is_object()) {
        auto id = report->find("backup_id");
        auto database = report->find("database");
        // The report must name the same database as the job record; one left in the folder by
        // another restore proves nothing about this job.
        if (id != report->end() && id->is_string() && database != report->end() && database->is_string() &&
            database->get<std::string>() == *record.database) {
          auto run = plainRun("restore", "ok", "Restored, and checked against its manifest, before the app stopped.");
          run.backupID = id->get<std::string>();
          run.path = *record.into;
          recordBackupRun(run);
          return;
        }
      }
      // Without proof of completion the half-made restore is abandoned, which needs the database
      // server. This call blocks for as long as the script runs, with a timeout of 60 seconds.
      if (auto connection = backupConnection()) {
        Json config = Json::object();
        config["into"] = *record.into;
        config["new_database"] = *record.database;
        config["live_home"] = host_.appHome;
        config["work_dir"] = host_.appHome + "/run";
        config["live_database"] = yorv::YorvNames::managedDatabase;
        config["pg_host"] = connection->first;
        config["pg_port"] = connection->second;
        config["pg_user"] = yorv::YorvNames::managedSuperuser;
        auto abandoned = command_.backupCommand({"abandon-restore"}, config, 60);
        records_.appendBackupLog(abandoned.stdoutText + abandoned.stderrText);
      }
    }
    recordBackupRun(plainRun(record.kind, "failed", "the app stopped while it ran; nothing it made is in use"));
  }();
  ::unlink(LibraryBackup::jobFile(host_.appHome).c_str());
}

void BackupJobs::recordBackupRun(const YorvBackupRun& run) {
  host_.log(run.kind + ": " + run.state + " \u2014 " + logValue(run.detail));
  // A restore does not count as a backup attempt, so its outcome leaves the schedule's attempt
  // state alone.
  if (run.kind == "backup" || run.kind == "finish") state_.attemptEnded(host_.now(), run.state != "ok");
  // The lock covers reading, changing and writing, so a run recorded by another thread in between
  // is not lost.
  std::lock_guard guard(LibraryBackup::ledgerLock());
  auto ledger = LibraryBackup::readLedger(host_.appHome);
  LibraryBackup::record(run, ledger);
  LibraryBackup::writeLedger(ledger, host_.appHome);
}

std::optional<std::pair<std::string, std::int64_t>> BackupJobs::backupConnection() const {
  auto directory = host_.socketDirectory();
  if (!directory) return std::nullopt;
  const std::int64_t port = host_.postgresPort();
  if (port <= 0) return std::nullopt;
  return std::make_pair(*directory, port);
}

void BackupJobs::clearJob() {
  ::unlink(LibraryBackup::jobFile(host_.appHome).c_str());
  state_.setJob(0, std::nullopt);
  state_.adopted = false;
}

}  // namespace helper
