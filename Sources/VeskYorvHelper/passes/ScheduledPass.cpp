/*
 * Runs one scheduled child process at a time and keeps its schedule, log and records. Each tick
 * either looks after the child that pid_ names, through finish or stopRunning, or starts a new one
 * once due_ is reached. A bounded pass runs to its end or its deadline and comes back after an
 * interval; a long-lived one is expected to stay, so its exit counts as a failure and goes through
 * the back-off in spend. The pid file lets reconcileOrphan stop a child left by an earlier run, so
 * that call belongs before the first start, which uses the same file.
 */
#include "passes/ScheduledPass.hpp"
#include "YorvJSON.hpp"

#include "YorvFormat.hpp"
#include "passes/PassFiles.hpp"
#include "passes/SidePassContracts.hpp"

#include "core/AppHome.hpp"
#include "core/Clock.hpp"
#include "core/Log.hpp"
#include "core/Spawn.hpp"
#include "ProcessIdentity.hpp"

#include "Files.hpp"
#include "YorvNames.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using procid::DeriveOrphan;
using procid::DerivePIDRecord;
using procid::ProcessProbe;
using procid::ProcessState;

namespace helper {

namespace {

// How long a stop waits for the child at each step, in seconds.
constexpr double kTermWait = 5;
constexpr double kKillWait = 5;
constexpr double kReconcileTermWait = 10;
constexpr double kReconcileKillWait = 5;

}  // namespace

ScheduledPass::ScheduledPass(ScheduledPassSpec spec, Folder runDir, Folder logsDir,
                             std::function<std::string()> bundleID)
    : spec_(std::move(spec)), runDir_(std::move(runDir)), logsDir_(std::move(logsDir)), bundleID_(std::move(bundleID)) {}

// No signal is sent here: a child still running keeps its pid file, from which a later
// reconcileOrphan can find it.
ScheduledPass::~ScheduledPass() { closeLifeline(); }

bool ScheduledPass::isHarness(const std::string& bundleID) {
  return bundleID.starts_with(yorv::YorvNames::harnessBundleID);
}

std::string ScheduledPass::runDir() const { return runDir_ ? runDir_() : AppHome::root() + "/run"; }
std::string ScheduledPass::logsDir() const { return logsDir_ ? logsDir_() : AppHome::root() + "/logs"; }
std::string ScheduledPass::pidFile() const { return runDir() + "/" + spec_.stem + ".pid"; }
std::string ScheduledPass::stateFile() const { return runDir() + "/" + spec_.stem + ".state.json"; }
std::string ScheduledPass::logPath() const { return logsDir() + "/" + spec_.stem + ".log"; }
std::string ScheduledPass::outPath() const { return runDir() + "/" + spec_.stem + ".out"; }
std::string ScheduledPass::errPath() const { return runDir() + "/" + spec_.stem + ".stderr"; }

void ScheduledPass::report(const std::string& line) {
  if (lastLine_ == line) return;
  lastLine_ = line;
  Log::write(line);
}

void ScheduledPass::closeLifeline() {
  if (lifelineFD_ >= 0) ::close(lifelineFD_);
  lifelineFD_ = -1;
}

void ScheduledPass::clearRecord() { ::unlink(pidFile().c_str()); }

std::string ScheduledPass::drain(const std::string& path, bool truncate) {
  return PassFiles::drain(path, logPath(), truncate);
}

bool ScheduledPass::record(std::int32_t pid) {
  if (auto line = PassFiles::record(pid, pidFile(), spec_.name)) {
    Log::write(*line);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- tick

void ScheduledPass::tick(bool mayStart, const std::optional<std::string>& why, const std::string& python,
                         const std::string& script, const EnvironmentMaker& environment, double now) {
  // An existing child is dealt with first, so no tick starts a second one beside it. When
  // permission is lost, a long-lived child is stopped, while a bounded pass may finish, still held
  // to its deadline.
  if (pid_ > 0) {
    if (!mayStart && isLongLived()) {
      stopRunning(now, spec_.name + ": stopped; " + why.value_or("it may not run now"));
      publishState(false, why, now);
    } else {
      finish(now);
      publishState(mayStart, why, now);
    }
    return;
  }
  if (!mayStart || exhausted_) {
    publishState(mayStart, why, now);
    return;
  }
  // The first delay applies only when nothing is scheduled, as at the first permitted tick or
  // after cancel; a finished pass has already set its next time.
  if (!due_) due_ = now + spec_.firstDelay();
  if (now >= *due_) start(python, script, environment ? environment() : ChildEnvironment{}, now);
  publishState(true, why, now);
}

// Takes the sooner of the next state refresh and the next start: 12 seconds to a refresh and 30 to
// a start give 12. An overdue item gives a negative number; with neither to wait for, there is no
// value.
std::optional<double> ScheduledPass::nextWork(bool mayStart, double now, double running) const {
  if (pid_ > 0) return running;
  std::optional<double> soonest;
  if (spec_.publishesState) soonest = publishedAt_ + statePublishEvery - now;
  if (mayStart && !exhausted_) {
    const double wait = due_ ? *due_ - now : 0.0;
    if (!soonest || wait < *soonest) soonest = wait;
  }
  return soonest;
}

void ScheduledPass::start(const std::string& python, const std::string& script, const ChildEnvironment& environment,
                          double now) {
  // Set before the early returns below, so a refused pass or a missing script is tried again after
  // an interval and not at every tick.
  due_ = now + spec_.interval();
  const auto arguments = spec_.arguments(script);
  const std::string bundle = bundleID_ ? bundleID_() : yorv::YorvNames::bundleID();
  if (spec_.external && isHarness(bundle)) {
    if (!refusalSaid_) Log::write(spec_.name + ": not run \u2014 " + SidePassRules::harnessRefusal);
    refusalSaid_ = true;
    return;
  }
  if (!PassFiles::readableFile(script)) {
    if (!missingScriptSaid_) Log::write(spec_.name + ": " + script + " is not in this payload; " + spec_.missingScript);
    missingScriptSaid_ = true;
    return;
  }
  if (auto rotated = LogRotation::rotateIfNeeded(logPath()); rotated.kind == LogRotation::Outcome::Kind::failed)
    Log::write(spec_.name + ": cannot rotate " + logPath() + ": " + rotated.text);
  ::unlink(outPath().c_str());
  ::unlink(errPath().c_str());

  int lifeline[2] = {-1, -1};
  std::map<int, int> descriptors;
  if (spec_.lifeline) {
    // Close-on-exec keeps the write end out of other children; a copy there would hold the pipe
    // open after closeLifeline, and the reader would not see it end.
    if (::pipe2(lifeline, O_CLOEXEC) != 0) {
      failedStart("pipe() failed: " + platform::errnoText(errno), now);
      return;
    }
    lifelineFD_ = lifeline[1];
    descriptors[4] = lifeline[0];
  }
  auto spawned = Spawn::run(python, arguments, environment, std::nullopt, descriptors, outPath(), errPath());
  if (!spawned) {
    if (lifeline[0] >= 0) ::close(lifeline[0]);
    closeLifeline();
    failedStart(spawned.error().description(), now);
    return;
  }
  if (lifeline[0] >= 0) ::close(lifeline[0]);
  pid_ = spawned->pid;
  started_ = now;
  due_.reset();
  const bool recorded = record(pid_);
  // A bounded pass goes on even without a pid record, since its deadline ends it. A long-lived one
  // is stopped when it is unrecorded, because a later helper could not find it.
  if (!isLongLived()) return;
  if (!recorded) {
    terminate();
    failedStart("its identity could not be recorded in run/" + spec_.stem + ".pid", now);
    return;
  }
  report(spec_.name + ": started, pid " + std::to_string(pid_));
}

// A bounded pass needs no new time here: start has already moved due_ one interval on.
void ScheduledPass::failedStart(const std::string& reason, double now) {
  const std::string line = spec_.name + ": did not start: " + reason;
  if (isLongLived())
    spend(now, line);
  else
    report(line);
}

// A last start at least freshStreakAfter ago begins the count anew at 1; sooner failures add up.
// Each further failure doubles the wait, so an interval of 10 seconds gives 10, 20 and 40, up to
// longestBackOff, for as long as the count stays below exhaustedAfter.
void ScheduledPass::spend(double now, const std::string& line) {
  if (started_ <= distantPast)
    ++failures_;
  else if (now - started_ >= freshStreakAfter)
    failures_ = 1;
  else
    ++failures_;
  lastDetail_ = line;
  if (failures_ < exhaustedAfter) {
    const double delay = std::min(spec_.interval() * std::pow(2.0, failures_ - 1), longestBackOff);
    due_ = now + delay;
    report(line + "; it starts again in " + yorv::wholeSeconds(delay) + "s");
    return;
  }
  // From here on tick publishes the state but starts nothing more; cancel does not clear this
  // flag.
  exhausted_ = true;
  due_.reset();
  report(spec_.name + ": stopped after " + std::to_string(failures_) + " failed starts in a row. Read " + logPath() +
         ", fix what it says, then quit and reopen the app.");
}

void ScheduledPass::finish(double now) {
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // Kept at once, as the calls below may overwrite errno before the line is built.
  const int waitError = errno;
  // An error from waitpid is treated as an end too: with no child to collect, a pid_ left set
  // would hold back every later start.
  if (r == pid_ || r < 0) {
    pid_ = 0;
    closeLifeline();
    clearRecord();
    due_ = now + spec_.interval();
    drain(outPath(), false);
    const auto tail = PassFiles::tail(drain(errPath(), false));
    const std::string line = r < 0 ? spec_.name + ": a pass could not be collected: " + platform::errnoText(waitError)
                                   : spec_.line(PassFiles::exitStatus(status), tail);
    if (isLongLived())
      spend(now, line);
    else
      report(line);
    return;
  }
  if (isLongLived()) {
    drain(outPath(), true);
    drain(errPath(), true);
    return;
  }
  const double deadline = *spec_.deadline();
  // The deadline itself is still in time: a pass started at 100 with a deadline of 60 is left
  // alone at 160 and killed at the first tick after that.
  if (now - started_ <= deadline) return;
  ::kill(-pid_, SIGKILL);
  Spawn::reap(pid_, kKillWait);
  pid_ = 0;
  closeLifeline();
  clearRecord();
  due_ = now + spec_.interval();
  drain(outPath(), false);
  drain(errPath(), false);
  report(spec_.name + ": a pass did not finish within " + yorv::wholeSeconds(deadline) + "s and was stopped; read " +
         logPath());
}

// Needs pid_ above 0, since a kill to group 0 would signal the helper's own group. The lifeline
// closes first, then SIGTERM and, if the wait runs out, SIGKILL go to the group the child must
// lead. The two waits can hold the caller for about 10 seconds.
bool ScheduledPass::terminate() {
  closeLifeline();
  ::kill(-pid_, SIGTERM);
  bool reaped = Spawn::reap(pid_, kTermWait);
  if (!reaped) {
    ::kill(-pid_, SIGKILL);
    reaped = Spawn::reap(pid_, kKillWait);
  }
  drain(outPath(), false);
  drain(errPath(), false);
  // pid_ and its file are dropped only once the child is collected; otherwise both stay, and tick
  // goes on treating it as running.
  if (reaped) {
    pid_ = 0;
    clearRecord();
    return true;
  }
  Log::write(spec_.name + ": pid " + std::to_string(pid_) + " is still there after SIGKILL \u2014 kept in run/" +
             spec_.stem + ".pid so it is not forgotten");
  return false;
}

void ScheduledPass::stopRunning(double now, const std::string& line) {
  terminate();
  due_ = now + spec_.interval();
  report(line);
}

bool ScheduledPass::cancel() {
  // With due_ cleared, a later permitted tick begins again with the first delay; the failure count
  // is kept.
  due_.reset();
  bool stopped = true;
  if (pid_ > 0) {
    const std::int32_t pid = pid_;
    stopped = terminate();
    report(stopped ? spec_.name + ": pass stopped with the runtime"
                   : spec_.name + ": pid " + std::to_string(pid) + " did not stop with the runtime; it stays recorded in run/" +
                         spec_.stem + ".pid");
  }
  publishState(false, std::string("the app's services stopped"), Clock::now());
  return stopped;
}

bool ScheduledPass::reconcileOrphan() {
  auto text = platform::readFileBounded(pidFile(), 4096);
  std::optional<DerivePIDRecord> record;
  if (text) record = DerivePIDRecord::parse(*text);
  if (!record) return true;  // a record that does not parse stays where it is
  const auto probe = ProcessProbe::system();
  const std::string what = spec_.name + " pass", file = "run/" + spec_.stem + ".pid";
  // Probes afresh at each call, so that the second call, after the wait, can notice that the pid
  // has passed to another process.
  auto decide = [&] {
    return DeriveOrphan::decide(record, probe.startTime(record->pid), probe.executable(record->pid), what, file);
  };
  auto action = decide();
  if (action.kind == DeriveOrphan::Action::Kind::none) return true;
  Log::write(spec_.name + " reconcile: " + action.sentence);
  if (action.kind == DeriveOrphan::Action::Kind::forget) {
    clearRecord();
    return true;
  }
  const pid_t pid = action.pid;
  // The whole group is signalled only if the orphan leads it: pid 812 in group 812 gives -812, but
  // in group 700 only 812 itself is signalled, sparing the group's other members.
  const pid_t target = ::getpgid(pid) == pid ? -pid : pid;
  ::kill(target, SIGTERM);
  if (ProcessState::waitUntilGone(pid, kReconcileTermWait, probe)) {
    clearRecord();
    return true;
  }
  if (decide().kind == DeriveOrphan::Action::Kind::stop) {
    ::kill(target, SIGKILL);
    if (ProcessState::waitUntilGone(pid, kReconcileKillWait, probe)) {
      clearRecord();
      return true;
    }
    Log::write(spec_.name + " reconcile: pid " + std::to_string(pid) + " is still there after SIGKILL; run/" +
               spec_.stem + ".pid is kept for the next start");
    return false;
  }
  Log::write(spec_.name + " reconcile: pid " + std::to_string(pid) +
             " is no longer the pass recorded \u2014 not signalling it again");
  clearRecord();
  return true;
}

// ---------------------------------------------------------------- state

yorv::Json ScheduledPass::stateRecord(bool mayStart, const std::optional<std::string>& why, double now) const {
  // The first match wins: a running child is reported as running even when it may no longer start,
  // and an exhausted pass stays exhausted whatever mayStart says.
  std::string state;
  std::optional<std::string> detail, action;
  if (pid_ > 0) {
    state = "running";
  } else if (exhausted_) {
    state = "exhausted";
    detail = lastDetail_;
    action = "Read " + logPath() + ", fix what it says, then quit and reopen the app.";
  } else if (!mayStart) {
    state = "stopped";
    detail = why.value_or("it may not run now");
  } else if (failures_ < 1) {
    state = "stopped";
    detail = due_ ? "starting" : "not started yet";
  } else {
    state = "waiting";
    if (!due_)
      detail = lastDetail_;
    else
      detail = lastDetail_.value_or("it exited") + "; it starts again in " +
               yorv::wholeSeconds(std::max(0.0, *due_ - now)) + "s";
  }
  yorv::Json j = yorv::Json::object();
  j["version"] = 1;
  j["state"] = state;
  j["failures"] = failures_;
  j["at"] = now;
  j["pid"] = pid_;
  j["detail"] = detail ? yorv::Json(PassFiles::prefixCharacters(*detail, 400)) : yorv::Json(nullptr);
  j["action"] = action ? yorv::Json(*action) : yorv::Json(nullptr);
  return j;
}

void ScheduledPass::publishState(bool mayStart, const std::optional<std::string>& why, double now) {
  if (!spec_.publishesState) return;
  yorv::Json record = stateRecord(mayStart, why, now);
  // The time is left out of the key; with it, every tick would look like a change and write the
  // file.
  const std::string key = record["state"].get<std::string>() + "|" + std::to_string(failures_) + "|" +
                          std::to_string(pid_) + "|" + record["detail"].dump();
  if (publishedKey_ == key && now - publishedAt_ < statePublishEvery) return;
  record["at"] = now;
  auto text = yorv::dumpJson(record);
  if (!text) return;
  // A change of state is forced to the disk; the refresh that only renews
  // "at" is not (the next one comes within a minute, and a crash loses
  // nothing the next start does not write again).
  const bool refresh = publishedKey_ == key;
  if (auto published = AppHome::publish(*text, stateFile(), true, !refresh); !published) {
    report(spec_.name + ": cannot write run/" + spec_.stem + ".state.json: " + published.error().description());
    return;
  }
  // Set only after a successful write, so a failed one is tried again at the next tick.
  publishedKey_ = key;
  publishedAt_ = now;
}

BoardDrainSchedule::BoardDrainSchedule(Folder runDir, Folder logsDir)
    : ScheduledPass(BoardDrainContract::spec(), std::move(runDir), std::move(logsDir)) {}

}  // namespace helper
