/*
 * Remembers when a phase, a service wait or an unresolved library choice was first seen, and hands
 * each report back with the seconds since then. The report is first checked against the remembered
 * identity and phase, which drops start times that no longer apply; then at most one kind of wait
 * is picked. Durations are plain subtractions, so `now` must come from one clock that doesn't run
 * backwards.
 */
#include "status/StatusPresentationClock.hpp"

#include "recovery/RecoveryPage.hpp"

#include <algorithm>

namespace shell {

using yorv::YorvPhase;

std::string StatusPresentationClock::identityOf(const yorv::YorvStatus& status) {
  return std::to_string(status.helperPID) + "/" +
         (status.libraryMode == yorv::YorvLibraryMode::existing ? "existing" : "managed") + "/" +
         (status.libraryModeKnown() ? "true" : "false");
}

YorvStatusOutcome::Reported StatusPresentationClock::outcome(const yorv::YorvStatus& status, double now,
                                                             std::optional<yorv::YorvDiskSpace::Reading> disk) {
  const auto id = identityOf(status);
  if (identity != id) {
    *this = StatusPresentationClock{};
    identity = id;
  }
  if (phase != status.phase) {
    since.clear();
    unresolvedSince.reset();
    phaseSince = now;
    phase = status.phase;
  }
  const auto broken = RecoveryPage::brokenService(status);
  std::optional<yorv::YorvRole> tracked;
  bool phaseZero = false;
  if (RecoveryPage::managedFlowApplies(status) && !status.libraryState.isReady()) {
    phaseSince.reset();
    unresolvedSince.reset();
    phaseZero = true;
  } else {
    // The branch above clears the phase's start without a phase change, so leaving it within the
    // same phase starts counting from here.
    if (!phaseSince) phaseSince = now;
    if (status.attachWait || !RecoveryPage::isNeutralWait(status, broken)) {
      unresolvedSince.reset();
    } else if (!status.libraryModeKnown()) {
      if (!unresolvedSince) unresolvedSince = now;
    } else {
      unresolvedSince.reset();
      if (broken) tracked = broken->role;
    }
  }
  // With nothing tracked, every entry goes. A role that stays tracked keeps its first time: seen
  // at 10 and again at 25, it reports 15.
  std::erase_if(since, [&](const auto& entry) { return entry.first != tracked; });
  if (tracked && !since.contains(*tracked)) since[*tracked] = now;

  YorvStatusOutcome::Reported reported;
  reported.status = status;
  for (const auto& [role, at] : since) reported.waitingFor[role] = now - at;
  reported.unresolvedFor = unresolvedSince ? now - *unresolvedSince : 0;
  const bool timedPhase = status.phase == YorvPhase::idle || status.phase == YorvPhase::heldForUpdate;
  reported.phaseFor = (timedPhase && !phaseZero && phaseSince) ? now - *phaseSince : 0;
  reported.disk = std::move(disk);
  return reported;
}

}  // namespace shell
