/*
 * Stops the process group of a backup or restore job and appends to the jobs' log. A child of this
 * helper is reaped by pid, while an adopted job is matched against its record before each of the
 * two main signals. Both paths end in a timed sweep of what is left of the group.
 */
#include "runtime/JobRecords.hpp"

#include "core/Spawn.hpp"

#include "Files.hpp"
#include "System.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace helper {

namespace {

void sleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Signal 0 only tests for existence, and EPERM means that the group exists but may not be
// signalled.
bool groupExists(std::int32_t pid) { return ::kill(-pid, 0) == 0 || errno == EPERM; }

}  // namespace

DeriveOrphan::Action JobRecords::jobDecision(const LibraryBackup::JobRecord& record) const {
  DerivePIDRecord pidRecord{record.pid, record.startTime, record.executable};
  auto started = host_.probe.startTime(record.pid);
  auto executable = started ? host_.probe.executable(record.pid) : std::nullopt;
  return DeriveOrphan::decide(pidRecord, started, executable, "backup or restore", "run/backup-job.json");
}

void JobRecords::stopJobGroup(std::int32_t pid, bool adopted) const {
  if (pid <= 0) return;
  const auto& t = host_.stopTiming;
  if (!adopted) {
    ::kill(-pid, SIGTERM);
    if (!Spawn::reap(pid, t.term)) {
      ::kill(-pid, SIGKILL);
      Spawn::reap(pid, t.kill);
    }
  } else {
    auto record = LibraryBackup::readJob(host_.appHome);
    if (!record || record->pid != pid || jobDecision(*record).kind != DeriveOrphan::Action::Kind::stop) return;
    ::kill(-pid, SIGTERM);
    if (!ProcessState::waitUntilGone(pid, t.term, host_.probe)) {
      // Asked again because the pid may have passed to another process during the wait.
      if (jobDecision(*record).kind == DeriveOrphan::Action::Kind::stop) {
        ::kill(-pid, SIGKILL);
        ProcessState::waitUntilGone(pid, t.kill, host_.probe);
      }
    }
  }
  // The leader can be gone while its children live on, so the group is tested, not the pid.
  const double until = platform::uptimeSeconds() + t.sweep;
  while (groupExists(pid) && platform::uptimeSeconds() < until) {
    ::kill(-pid, SIGKILL);
    sleepSeconds(0.1);
  }
}

void JobRecords::appendBackupLog(const std::string& text) const {
  int fd = ::open(backupLogPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  platform::writeAll(fd, text);
  ::close(fd);
}

}  // namespace helper
