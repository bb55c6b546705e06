/*
 * Turns pid files into records and checks them against a ProcessProbe, because a pid alone may
 * have passed to another process. A job record goes through DeriveOrphan::decide, which answers
 * stop, forget or none. A postmaster file goes through PostmasterIdentity, whose Outcome is a
 * verdict or the reason no verdict could be reached, and PostmasterPolicy turns that Outcome into
 * what the caller should do. The checks keep no state between calls, so an answer holds only for
 * the moment the probe was asked.
 */
#include "ProcessIdentity.hpp"

#include "Files.hpp"
#include "System.hpp"
#include "TextFields.hpp"

#include <chrono>
#include <thread>

namespace procid {

namespace {

std::vector<std::string> trimmedLines(std::string_view text) {
  auto lines = platform::split(text, '\n');
  for (auto& l : lines) l = std::string(platform::trimmed(l, platform::spacesAndTabs));
  return lines;
}

std::int64_t absDiff(std::int64_t a, std::int64_t b) { return a > b ? a - b : b - a; }

// A path that cannot be resolved is compared as written, so a missing folder or program still
// yields a readable mismatch.
std::string resolved(const std::string& path) { return platform::realPath(path).value_or(path); }

}  // namespace

// ------------------------------------------------------------------ jobs

std::string DerivePIDRecord::serialized() const {
  return std::to_string(pid) + "\n" + std::to_string(startTime) + "\n" + executable + "\n";
}

// Reads back what serialized() writes and ignores further lines. Zero and negative pids are
// rejected because kill gives them another meaning, such as a whole process group.
std::optional<DerivePIDRecord> DerivePIDRecord::parse(std::string_view text) {
  auto lines = trimmedLines(text);
  if (lines.size() < 3) return std::nullopt;
  auto pid = platform::parseDecimal<std::int32_t>(lines[0]);
  auto start = platform::parseDecimal<std::int64_t>(lines[1]);
  if (!pid || *pid <= 0 || !start || lines[2].empty()) return std::nullopt;
  return DerivePIDRecord{*pid, *start, lines[2]};
}

// Only stop carries a pid; forget leaves it 0, so the caller gets no process to signal. The
// executables are compared as plain text, so the record must hold the path in the same resolved
// form the probe reports.
DeriveOrphan::Action DeriveOrphan::decide(const std::optional<DerivePIDRecord>& record,
                                          std::optional<std::int64_t> liveStartTime,
                                          const std::optional<std::string>& liveExecutable, std::string_view what,
                                          std::string_view file) {
  if (!record) return {};
  const std::string pid = std::to_string(record->pid);
  // Either fact missing counts as gone here, whereas verifyText treats an unreadable fact of a
  // running postmaster as a refusal.
  if (!liveStartTime || !liveExecutable)
    return {Action::Kind::forget, 0, "the " + std::string(what) + " recorded as pid " + pid + " is gone"};
  if (*liveExecutable == record->executable) {
    // The distance counts in both directions and the limit is inclusive: with a recorded start of
    // 1000 and a tolerance of 5, a live start of 995 or 1005 is stopped, while 1006 is taken for a
    // reused pid.
    auto d = absDiff(*liveStartTime, record->startTime);
    if (d <= tolerance)
      return {Action::Kind::stop, record->pid,
              "a " + std::string(what) + " from a previous run (pid " + pid +
                  ") is still going; stopping it before this one starts"};
    return {Action::Kind::forget, 0,
            "pid " + pid + " started " + std::to_string(d) + "s away from what " + std::string(file) +
                " records — the pid was reused; refusing to signal it"};
  }
  return {Action::Kind::forget, 0,
          "pid " + pid + " runs " + *liveExecutable + ", not " + record->executable +
              " — the pid was reused; refusing to signal it"};
}

bool ProcessState::waitUntilGone(pid_t pid, double within, const ProcessProbe& probe) {
  if (pid <= 0) return true;
  // The deadline is set on the uptime clock, so changing the wall clock neither shortens nor
  // stretches the wait.
  const double end = platform::uptimeSeconds() + within;
  while (platform::uptimeSeconds() < end) {
    if (!probe.running(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Catches a process that ended during the last sleep. With `within` at 0 or below the loop is
  // skipped and this is the only check.
  return !probe.running(pid);
}

// ------------------------------------------------------------------ postmaster

std::expected<PostmasterPIDFile, std::string> PostmasterPIDFile::parse(std::string_view text) {
  // Only the first three lines are used, and later ones are ignored. Each failure names the line
  // at fault, and that text travels through Outcome into the policy's sentence.
  auto lines = trimmedLines(text);
  if (lines.size() < 3)
    return std::unexpected("postmaster.pid has " + std::to_string(lines.size()) + " lines, expected at least 3");
  auto pid = platform::parseDecimal<std::int32_t>(lines[0]);
  if (!pid || *pid < 1) return std::unexpected("postmaster.pid line 1 is not a pid: " + lines[0]);
  if (!lines[1].starts_with('/'))
    return std::unexpected("postmaster.pid line 2 is not an absolute data directory: " + lines[1]);
  auto start = platform::parseDecimal<std::int64_t>(lines[2]);
  if (!start) return std::unexpected("postmaster.pid line 3 is not a start time: " + lines[2]);
  return PostmasterPIDFile{*pid, lines[1], *start};
}

PostmasterIdentity::Outcome PostmasterIdentity::verify(const std::string& pidFile, const std::string& dataDirectory,
                                                       const std::string& executable, std::int64_t tolerance,
                                                       const ProcessProbe& probe) {
  // postmaster.pid is a few hundred bytes; anything past 64 KiB is not one.
  return verifyText(platform::readFileBounded(pidFile, 65536), dataDirectory, executable, tolerance, probe);
}

// The checks run in a fixed order: file present, readable as a record, same data directory,
// process running, same executable, matching start time. Only a process that passes them all is
// `ours`; a mismatch is an error and not `gone`, so the policy does not treat the file as stale.
PostmasterIdentity::Outcome PostmasterIdentity::verifyText(const std::optional<std::string>& text,
                                                           const std::string& dataDirectory,
                                                           const std::string& executable, std::int64_t tolerance,
                                                           const ProcessProbe& probe) {
  if (!text) return Verdict::absent();
  auto file = PostmasterPIDFile::parse(*text);
  if (!file) return std::unexpected(file.error());
  const std::string pid = std::to_string(file->pid);

  std::string recordedDir = resolved(file->dataDirectory);
  std::string givenDir = resolved(dataDirectory);
  // Compared before asking whether the pid runs, because `gone` leads to removing the lock, and
  // that must not happen on the strength of a file naming another cluster's directory. Both sides
  // are resolved, so a linked path to the same folder matches.
  if (recordedDir != givenDir)
    return std::unexpected("postmaster.pid names data directory " + recordedDir + ", not " + givenDir +
                           " — refusing to touch pid " + pid);

  if (!probe.running(file->pid)) return Verdict::gone(file->pid);

  auto live = probe.executable(file->pid);
  if (!live) return std::unexpected("cannot read the executable of pid " + pid + " — refusing to signal it");
  // The probe reports a path with links resolved, so the expected one needs the same treatment or
  // a linked install would look foreign.
  std::string expected = resolved(executable);
  if (*live != expected)
    return std::unexpected("pid " + pid + " runs " + *live + ", not " + expected + " — refusing to signal it");

  auto started = probe.startTime(file->pid);
  if (!started) return std::unexpected("cannot read the start time of pid " + pid + " — refusing to signal it");
  auto d = absDiff(*started, file->startTime);
  // Inclusive: with a tolerance of 10 and a recorded start of 1000, a live start of 1010 is ours
  // and 1011 is refused.
  if (d <= tolerance) return Verdict::ours(file->pid);
  return std::unexpected("pid " + pid + " started " + std::to_string(d) + "s away from what postmaster.pid records (" +
                         std::to_string(*started) + " vs " + std::to_string(file->startTime) +
                         ") — the pid was reused; refusing to signal it");
}

// Both `gone` and `absent` fall through to the default, which is start. This answer does not
// mention a stale file; action() reports that for the same outcome.
PostmasterPolicy::StartAction PostmasterPolicy::decideStart(const PostmasterIdentity::Outcome& outcome,
                                                            const std::string& dataDirectory) {
  if (!outcome)
    return {StartAction::Kind::refuse, "refusing to start a database on " + dataDirectory + ": " + outcome.error()};
  if (outcome->kind == PostmasterIdentity::Verdict::Kind::ours)
    return {StartAction::Kind::refuse,
            "a postmaster (pid " + std::to_string(outcome->pid) + ") is already running on " + dataDirectory +
                ". Refusing to start a second managed database on the same data directory — two postmasters on one "
                "data directory cannot see each other and neither one is safe."};
  return {};
}

// Differs from decideStart on `ours`: there a running postmaster forbids the start, here it is
// reported as an orphan to stop. An outcome without a verdict is refused by both, with its reason
// passed on.
PostmasterPolicy::Action PostmasterPolicy::action(const PostmasterIdentity::Outcome& outcome) {
  if (!outcome) return {Action::Kind::refuse, 0, outcome.error()};
  switch (outcome->kind) {
    case PostmasterIdentity::Verdict::Kind::gone:
      return {Action::Kind::removeStaleLock, outcome->pid, {}};
    case PostmasterIdentity::Verdict::Kind::ours:
      return {Action::Kind::stopOrphan, outcome->pid, {}};
    case PostmasterIdentity::Verdict::Kind::absent:
      break;
  }
  return {};
}

}  // namespace procid
