/*
 * Answers status requests and keeps the update hold without running any service, so every start
 * ends in a refusal. State changes take runtimeQueue_ first and stateLock_ inside it, the latter
 * only for moments when the phase is touched. Status takes stateLock_ alone and can therefore
 * answer while a state change is under way. Both are plain mutexes that a thread must not lock
 * twice, which decides where the inner blocks end. The hold lives in a file and is read again each
 * time, so it also binds a helper started later.
 */
#include "MinimalRuntime.hpp"

#include "YorvCoder.hpp"
#include "YorvLibraryConfig.hpp"
#include "core/AppHome.hpp"
#include "core/Log.hpp"
#include "passes/ProviderRegionChange.hpp"

#include <cerrno>
#include <unistd.h>

namespace helper {

using namespace yorv;

namespace {

constexpr const char* existingStateReason = "this app did not create this library";
constexpr const char* existingSourcesReason =
    "this app did not create this library, so it does not decide what it reads";

}  // namespace

std::vector<YorvService> MinimalRuntime::plannedServices(YorvLibraryMode mode) {
  std::vector<YorvService> out;
  for (auto role : allCases<YorvRole>()) {
    // The database and web roles are planned in every mode, the others in managed mode only. A
    // role that is not planned stays in the list with its reason, so the list has one entry for
    // each role.
    bool planned = role == YorvRole::postgres || role == YorvRole::web || mode == YorvLibraryMode::managed;
    YorvService s;
    s.role = role;
    s.planned = planned;
    if (!planned) s.lane.reason = "not run in " + std::string(rawValue(mode)) + "-installation mode";
    out.push_back(std::move(s));
  }
  return out;
}

std::string MinimalRuntime::holdPath() const { return env_.appHome + "/run/" + YorvUpdateHold::fileName; }

std::optional<YorvUpdateHold> MinimalRuntime::recordedHold() const {
  auto data = AppHome::boundedRead(holdPath(), AppHome::boundedReadCeiling);
  if (!data) return std::nullopt;
  return YorvCoder::decode<YorvUpdateHold>(*data);
}

YorvPhase MinimalRuntime::phase() {
  std::lock_guard g(stateLock_);
  return phase_;
}

YorvStatus MinimalRuntime::status(std::string_view transport) {
  // The recorded library choice; a missing or unreadable record is the
  // default managed library under the app home.
  std::optional<YorvLibraryConfig> config;
  if (auto data = AppHome::boundedRead(env_.appHome + "/library.json", AppHome::boundedReadCeiling))
    config = YorvCoder::decode<YorvLibraryConfig>(*data);
  const YorvLibraryMode mode = config ? config->mode : YorvLibraryMode::managed;

  YorvStatus s;
  s.helperPID = env_.pid;
  s.helperBuild = env_.helperBuild;
  s.appHome = env_.appHome;
  s.transport = std::string(transport);
  s.phase = phase();
  s.libraryMode = mode;
  if (mode == YorvLibraryMode::existing) {
    // config cannot be empty here, because without it the mode is managed.
    s.libraryRoot = config->existingRoot.value_or(env_.appHome);
    s.libraryState = YorvLibraryState::unknown(existingStateReason);
    s.sourcesApproval = "unknown";
    s.sourcesApprovalReason = existingSourcesReason;
  } else {
    s.libraryRoot = env_.appHome;
    // A config without a recorded state reads the same as no config: uninitialized.
    s.libraryState = config && config->state ? *config->state : YorvLibraryState::uninitialized();
  }
  s.services = plannedServices(mode);
  s.postgres.reason = "no lane";
  s.web.reason = "no lane";
  // Nothing here resolves the library, so the mode is not known for certain.
  s.libraryModeResolved = false;
  s.updateHold = recordedHold();
  s.helperBundlePath = env_.helperBundlePath;
  return s;
}

std::expected<void, std::string> MinimalRuntime::start() {
  std::lock_guard q(runtimeQueue_);
  // The phase is set as well as the refusal returned, since the hold may come from an earlier
  // process while this one still has its first phase, idle.
  if (auto hold = recordedHold(); hold && hold->kind() == YorvHoldPurpose::update) {
    std::string text = "held for " + std::string(rawValue(hold->kind())) + " by build " + hold->helperBuild;
    log("not starting: " + text);
    std::lock_guard g(stateLock_);
    phase_ = YorvPhase::heldForUpdate;
    return std::unexpected(text);
  }
  {
    std::lock_guard g(stateLock_);
    // No update hold is recorded at this point, so a held phase is out of date and becomes
    // stopped. Other phases are left as they are.
    if (phase_ == YorvPhase::heldForUpdate) phase_ = YorvPhase::stopped;
  }
  log(std::string("not starting: ") + noServices);
  return std::unexpected(noServices);
}

void MinimalRuntime::stop() {
  std::lock_guard q(runtimeQueue_);
  {
    // The block gives stateLock_ back before it is taken again below; without it the second guard
    // would lock a mutex this thread already holds. A status call in between can report stopping.
    std::lock_guard g(stateLock_);
    phase_ = YorvPhase::stopping;
  }
  // No service runs, so there is nothing to stop.
  std::lock_guard g(stateLock_);
  phase_ = YorvPhase::stopped;
}

std::expected<void, std::string> MinimalRuntime::prepareUpdate(const std::optional<YorvHoldRequest>& hold) {
  const YorvHoldPurpose purpose = hold ? hold->purpose : YorvHoldPurpose::update;
  const std::string name(rawValue(purpose));
  YorvUpdateHold record;
  record.helperBuild = env_.helperBuild;
  // Without a clock the record carries time 0.
  record.at = env_.now ? env_.now() : 0;
  record.helperPID = env_.pid;
  record.purpose = purpose;
  if (hold) record.shellPID = hold->shellPID;

  std::lock_guard q(runtimeQueue_);
  // The record comes before the phase: if it cannot be written, the phase stays as it was and the
  // caller gets the reason.
  auto written = AppHome::publish(YorvCoder::encode(record), holdPath(), true);
  if (!written) {
    log("not stopping for " + name + ": the hold could not be recorded: " + written.error().message);
    return std::unexpected("the hold could not be recorded, so nothing was stopped: " + written.error().message);
  }
  {
    std::lock_guard g(stateLock_);
    phase_ = YorvPhase::heldForUpdate;
  }
  log("runtime stopped and held for " + name + " (hold recorded)");
  return {};
}

void MinimalRuntime::releaseOperationHold() {
  std::lock_guard q(runtimeQueue_);
  auto hold = recordedHold();
  if (!hold || hold->kind() == YorvHoldPurpose::update) return;
  // A file already gone counts as released; after another error the hold still stands, so nothing
  // is logged.
  if (::unlink(holdPath().c_str()) != 0 && errno != ENOENT) return;
  log(std::string(rawValue(hold->kind())) + " hold released by a start from the shell");
}

std::expected<void, std::string> MinimalRuntime::releaseUpdateHold(const std::optional<std::string>& shellBuild) {
  {
    // This guard must end with its block, because start() takes the same mutex and would otherwise
    // wait on its own thread. Another caller may get in between the release and the start.
    std::lock_guard q(runtimeQueue_);
    auto hold = recordedHold();
    // Without a record the purpose counts as update, so mayRelease still judges the asking shell.
    const YorvHoldPurpose purpose = hold ? hold->kind() : YorvHoldPurpose::update;
    if (!YorvUpdateHold::mayRelease(purpose, shellBuild, env_.helperBuild))
      return std::unexpected("only the app of this helper's build (" + env_.helperBuild +
                             ") may end the update hold; this one is " + shellBuild.value_or("unnamed"));
    ::unlink(holdPath().c_str());
    log(std::string(rawValue(purpose)) + " hold released by the shell (build " + logValue(shellBuild.value_or("?")) + ")");
  }
  return start();
}

std::expected<void, std::string> MinimalRuntime::republishRegistry(const std::string&) {
  return std::unexpected(nothingToPublishTo);
}

std::expected<YorvProviderStatus, std::string> MinimalRuntime::changeRegion(YorvProviderRegion to,
                                                                           const RegionSetter& set) {
  // This build runs no embedding pass, so no pass can be running and no
  // batch of records was sent with the old region.
  std::lock_guard q(runtimeQueue_);
  return ProviderRegionChange::run(to, set, {});
}

}  // namespace helper
