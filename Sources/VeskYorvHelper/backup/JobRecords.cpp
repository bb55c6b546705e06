/*
 * Records the helper's long-running processes, recognises them again after a restart and stops
 * them. A record is published when a job starts; a later reconcile parses it, compares it with the
 * live process and signals only if both still agree. Processes that are not the helper's children
 * are checked again before SIGKILL, since their pid may have passed to another process during the
 * wait. Own children are reaped instead, as an unreaped child keeps its pid. The text helpers turn
 * a derive pass's output into a summary line and append job output to logs.
 */
#include "backup/JobRecords.hpp"

#include "core/AppHome.hpp"
#include "core/Spawn.hpp"
#include "postgres/PgText.hpp"

#include "Files.hpp"
#include "System.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

using procid::DeriveOrphan;
using procid::DerivePIDRecord;
using procid::ProcessState;

namespace helper {

namespace {

void sleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Signal 0 delivers nothing and only tests for existence; the negative pid addresses the process
// group. EPERM means that the group exists but may not be signalled, so it counts as present.
bool groupExists(std::int32_t pid) { return ::kill(-pid, 0) == 0 || errno == EPERM; }

// Each character of separators splits on its own, and runs of them yield no empty pieces: "a,,b"
// split at "," gives a and b.
std::vector<std::string> splitDropEmpty(std::string_view text, std::string_view separators) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------------ summary

DeriveSummary DeriveSummary::find(std::string_view output) {
  DeriveSummary summary;
  const auto lines = splitDropEmpty(output, "\n\r\v\f");
  // Searching from the end makes the last summary win when the output holds several.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->find(prefix) == std::string::npos) continue;
    summary.found = true;
    for (const auto& piece : splitDropEmpty(*it, " ")) {
      const auto eq = piece.find('=');
      // The prefix word has no "=" and is dropped here, as are pieces with an empty key or value.
      if (eq == std::string::npos || eq == 0 || eq + 1 == piece.size()) continue;
      const std::string key = piece.substr(0, eq), value = piece.substr(eq + 1);
      // A lone "-" stands for an empty list, so "completed=a,b skipped=-" gives two derived names
      // and no skipped ones.
      auto list = value == "-" ? std::vector<std::string>{} : splitDropEmpty(value, ",");
      if (key == "completed") summary.derived = list;
      if (key == "skipped") summary.skipped = list;
    }
    break;
  }
  return summary;
}

// With a and b derived, c skipped and the lock hit, the text is "derived a, b, then another pass
// took the lock; skipped c". Without a summary the lists are unknown and are not mentioned.
std::string DeriveSummary::reason(bool lockHit) const {
  if (!found)
    return lockHit ? "another pass holds the lock; this one reported no summary, so what it derived first is unknown"
                   : "last pass finished cleanly; it reported no summary";
  const std::string tail = skipped.empty() ? "" : "; skipped " + pgtext::join(skipped, ", ");
  if (!derived.empty()) return "derived " + pgtext::join(derived, ", ") + (lockHit ? ", then another pass took the lock" : "") + tail;
  return (lockHit ? "another pass holds the lock, nothing changed" : "nothing to derive, nothing changed") + tail;
}

// ------------------------------------------------------------------ decisions

DeriveOrphan::Action JobRecords::decide(const std::optional<DerivePIDRecord>& record, std::string_view what,
                                        std::string_view file) const {
  if (!record) return DeriveOrphan::decide(record, std::nullopt, std::nullopt, what, file);
  // One reading of the start time, the same one recording takes.
  auto started = host_.probe.startTime(record->pid);
  // The executable is looked up only if the start time could be read; otherwise both reach the
  // decision empty.
  auto executable = started ? host_.probe.executable(record->pid) : std::nullopt;
  return DeriveOrphan::decide(record, started, executable, what, file);
}

DeriveOrphan::Action JobRecords::jobDecision(const LibraryBackup::JobRecord& record) const {
  return decide(DerivePIDRecord{record.pid, record.startTime, record.executable}, "backup or restore",
                "run/backup-job.json");
}

JobRecords::Recorded JobRecords::writePIDRecord(std::int32_t pid, const std::string& executable,
                                                const std::string& path, std::string& failure) const {
  // The start time is read through the same probe the reconcile decides
  // with, so a later start recognises its own job.
  auto started = host_.probe.startTime(pid);
  // Without a start time a reused pid could not be told from the job, so nothing is published.
  if (!started) return Recorded::noStartTime;
  std::string resolved = executable;
  // The path is stored with symbolic links resolved, or as given if that fails. realpath allocates
  // the result, which has to be freed here.
  if (char* real = ::realpath(executable.c_str(), nullptr)) {
    resolved = real;
    std::free(real);
  }
  auto written = AppHome::publish(DerivePIDRecord{pid, *started, resolved}.serialized(), path, true);
  if (written) return Recorded::written;
  failure = written.error().message;
  return Recorded::notWritten;
}

void JobRecords::recordDerivePID(std::int32_t pid, const std::string& executable) const {
  std::string failure;
  switch (writePIDRecord(pid, executable, derivePIDPath(), failure)) {
    case Recorded::written: return;
    case Recorded::noStartTime:
      host_.log("could not read the start time of derive pid " + std::to_string(pid) + " \u2014 not recording it");
      return;
    case Recorded::notWritten: host_.log("could not record the derive pass's pid: " + failure); return;
  }
}

void JobRecords::recordAmcheckPID(std::int32_t pid, const std::string& executable) const {
  std::string failure;
  (void)writePIDRecord(pid, executable, amcheckPIDPath(), failure);
}

void JobRecords::clearDerivePIDRecord() const { (void)::unlink(derivePIDPath().c_str()); }

void JobRecords::reconcileRecorded(const std::string& path, std::string_view what, std::string_view file,
                                   const std::string& prefix, const std::string& notAgain, bool group) const {
  // A pid record is one short line; anything far larger is not one.
  auto text = platform::readFileBounded(path, 65536);
  auto record = text ? DerivePIDRecord::parse(*text) : std::nullopt;
  auto action = decide(record, what, file);
  // This return leaves the file in place; the other outcomes, stop and forget, go on to remove it
  // at the end.
  if (action.kind == DeriveOrphan::Action::Kind::none) return;
  host_.log(prefix + action.sentence);
  if (action.kind == DeriveOrphan::Action::Kind::stop) {
    const std::int32_t pid = action.pid;
    const auto& t = host_.stopTiming;
    ::kill(group ? -pid : pid, SIGTERM);
    // After a wait that ran out, the same record is judged again, and SIGKILL is sent only if the
    // pid still belongs to the recorded process.
    if (!ProcessState::waitUntilGone(pid, t.term, host_.probe)) {
      if (decide(record, what, file).kind == DeriveOrphan::Action::Kind::stop) {
        ::kill(group ? -pid : pid, SIGKILL);
        ProcessState::waitUntilGone(pid, t.reconcileKill, host_.probe);
      } else {
        host_.log(prefix + "pid " + std::to_string(pid) + notAgain);
      }
    }
  }
  (void)::unlink(path.c_str());
}

void JobRecords::reconcileOrphanedDeriveLocked() const {
  reconcileRecorded(derivePIDPath(), "derivation pass", "run/derive.pid", "derive reconcile: ",
                    " is no longer the pass this helper recorded \u2014 not signalling it again", false);
}

// Passes true for group, so the signals go to the check's whole process group, whereas the derive
// reconcile signals a single process.
void JobRecords::reconcileOrphanedAmcheckLocked() const {
  reconcileRecorded(amcheckPIDPath(), "index check", "run/amcheck.pid", "index check reconcile: ",
                    " is no longer the check this helper recorded \u2014 not signalling it again", true);
}

// ------------------------------------------------------------------ stopping

void JobRecords::sweepGroup(std::int32_t pid) const {
  // The deadline uses uptime, so a change of the wall clock neither shortens nor extends the
  // sweep.
  const double until = platform::uptimeSeconds() + host_.stopTiming.sweep;
  while (groupExists(pid) && platform::uptimeSeconds() < until) {
    ::kill(-pid, SIGKILL);
    sleepSeconds(0.1);
  }
}

void JobRecords::stopJobGroup(std::int32_t pid, bool adopted) const {
  // A pid of 0 would make kill address the helper's own process group, and a negative one would
  // turn into a positive pid.
  if (pid <= 0) return;
  const auto& t = host_.stopTiming;
  if (!adopted) {
    ::kill(-pid, SIGTERM);
    // Waiting by reaping works only for a child of this process; an adopted job is watched through
    // the probe instead.
    if (!Spawn::reap(pid, t.term)) {
      ::kill(-pid, SIGKILL);
      Spawn::reap(pid, t.kill);
    }
  } else {
    auto record = LibraryBackup::readJob(host_.appHome);
    // Nothing is signalled, and the sweep is skipped too, unless the job file names this pid and
    // the live process still matches it.
    if (!record || record->pid != pid || jobDecision(*record).kind != DeriveOrphan::Action::Kind::stop) return;
    ::kill(-pid, SIGTERM);
    if (!ProcessState::waitUntilGone(pid, t.term, host_.probe)) {
      if (jobDecision(*record).kind == DeriveOrphan::Action::Kind::stop) {
        ::kill(-pid, SIGKILL);
        ProcessState::waitUntilGone(pid, t.kill, host_.probe);
      }
    }
  }
  sweepGroup(pid);
}

void JobRecords::stopAmcheckGroup(std::int32_t pid) const {
  if (pid <= 0) return;
  const auto& t = host_.stopTiming;
  ::kill(-pid, SIGTERM);
  if (!Spawn::reap(pid, t.term)) {
    ::kill(-pid, SIGKILL);
    Spawn::reap(pid, t.kill);
  }
  sweepGroup(pid);
}

// ------------------------------------------------------------------ output

void JobRecords::appendBackupLog(const std::string& text) const { appendLog(backupLogPath(), text); }

void JobRecords::appendLog(const std::string& log, const std::string& text) {
  // O_APPEND puts each write at the current end of the log. O_NOFOLLOW refuses a symbolic link as
  // the log itself, and the mode applies only when the file is created.
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  platform::writeAll(fd, text);
  ::close(fd);
}

}  // namespace helper
