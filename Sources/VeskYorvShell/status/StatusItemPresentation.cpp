/*
 * Reduces a status outcome to what the menu shows. Outcomes without a report get a fixed sentence;
 * a reported one goes to the long `model` overload, which works in passes over one model. It fills
 * the lanes, takes headline, glyph and recovery from the recovery page and `glyph`, then lets
 * later passes overwrite them: a phase that lasts too long, a ready library, a wait for an
 * existing library, a full disk. The last pass that applies wins, so their order is their
 * priority. No state is kept between calls; the elapsed times come in as arguments.
 */
#include "status/StatusItemPresentation.hpp"

#include "product/ProductName.hpp"
#include "recovery/RecoveryPage.hpp"
#include "recovery/RecoveryWords.hpp"

#include "YorvCopy.hpp"
#include "YorvMCPClient.hpp"

#include <algorithm>

namespace shell {

using yorv::YorvHealth;
using yorv::YorvPhase;
using yorv::YorvRole;

namespace {

// Serves both directions of the conversion, so a new glyph needs one row here and nothing in the
// two lookups.
constexpr std::pair<YorvGlyph, std::string_view> kGlyphRaw[] = {
    {YorvGlyph::ready, "ready"},     {YorvGlyph::working, "working"}, {YorvGlyph::degraded, "degraded"},
    {YorvGlyph::failed, "failed"},   {YorvGlyph::unknown, "unknown"}, {YorvGlyph::off, "off"}};

std::string openToSee() { return "Open " + ProductName::visible() + " to see what to do."; }

// For outcomes that carry no report: no lanes, and neither Start nor Stop is offered.
StatusItemModel plain(std::string stateLine, std::optional<std::string> recovery) {
  StatusItemModel model;
  model.stateLine = std::move(stateLine);
  model.recovery = std::move(recovery);
  model.glyph = YorvGlyph::unknown;
  return model;
}

}  // namespace

std::string_view YorvGlyphs::rawValue(YorvGlyph glyph) {
  for (const auto& [g, raw] : kGlyphRaw)
    if (g == glyph) return raw;
  return "unknown";
}

std::optional<YorvGlyph> YorvGlyphs::fromRaw(std::string_view raw) {
  for (const auto& [g, r] : kGlyphRaw)
    if (r == raw) return g;
  return std::nullopt;
}

std::string YorvMenuLane::summary() const { return upperFirst(name) + ": " + state; }

std::string StatusItemModel::spokenStatus() const {
  if (recovery) return stateLine + " " + *recovery;
  for (const auto& lane : lanes) {
    if (lane.summary() != stateLine) continue;
    if (lane.action) return stateLine + " " + *lane.action;
    // The first matching lane settles it even when it has no action; later lanes with the same
    // summary are not asked.
    break;
  }
  return stateLine;
}

std::string StatusItemPresentation::laneName(YorvRole role) { return roleName(role); }

bool StatusItemPresentation::isHealthy(const yorv::YorvStatus& status) {
  if (!status.libraryModeKnown() || status.phase != YorvPhase::ready) return false;
  // Without this flag an empty or wholly unplanned list would pass the loop and count as healthy.
  bool anyPlanned = false;
  for (const auto& service : status.services) {
    if (!service.planned) continue;
    anyPlanned = true;
    if (service.lane.health != YorvHealth::ready) return false;
  }
  return anyPlanned;
}

// The first planned ingest service decides. Saving is promised just when its lane is ready; a
// library that plans no ingest says plain "Ready".
std::string StatusItemPresentation::readyLine(const yorv::YorvStatus& status) {
  for (const auto& service : status.services)
    if (service.planned && service.role == YorvRole::ingest)
      return service.lane.health == YorvHealth::ready ? "Ready \u2014 saving new sessions" : "Ready";
  return "Ready";
}

YorvGlyph StatusItemPresentation::glyph(const yorv::YorvStatus& status) {
  // While the library mode is unknown the lanes are not consulted, and a failed phase is the one
  // thing still reported.
  if (!status.libraryModeKnown()) return status.phase == YorvPhase::failed ? YorvGlyph::failed : YorvGlyph::unknown;
  switch (status.phase) {
    case YorvPhase::stopped: return YorvGlyph::off;
    case YorvPhase::failed: return YorvGlyph::failed;
    case YorvPhase::idle:
    case YorvPhase::starting:
    case YorvPhase::stopping:
    case YorvPhase::heldForUpdate: return YorvGlyph::working;
    // The other phases are settled by the phase alone; a ready one is judged by its planned lanes
    // below.
    case YorvPhase::ready: break;
  }
  std::vector<const yorv::YorvService*> planned;
  for (const auto& service : status.services)
    if (service.planned) planned.push_back(&service);
  if (planned.empty()) return YorvGlyph::unknown;
  auto any = [&](auto test) { return std::ranges::any_of(planned, [&](const auto* s) { return test(s->lane); }); };
  // The tests run from worst to mildest, so their order matters: one lane with failed health
  // beside one of unknown health gives degraded, not unknown. What passes all three is ready when
  // every planned lane is, else working.
  if (any([](const yorv::YorvLane& l) { return l.failedForGood(); })) return YorvGlyph::failed;
  if (any([](const yorv::YorvLane& l) { return l.health == YorvHealth::failed; })) return YorvGlyph::degraded;
  if (any([](const yorv::YorvLane& l) { return l.health == YorvHealth::unknown; })) return YorvGlyph::unknown;
  return isHealthy(status) ? YorvGlyph::ready : YorvGlyph::working;
}

StatusItemModel StatusItemPresentation::model(const YorvStatusOutcome& outcome) {
  const auto name = ProductName::visible();
  return std::visit(
      [&](const auto& value) -> StatusItemModel {
        using T = std::decay_t<decltype(value)>;
        // The branches are chosen at compile time by the type held. An alternative not named here
        // lands in the last one and reads as a status check under way.
        if constexpr (std::is_same_v<T, YorvStatusOutcome::Unreachable>)
          return plain(name + " isn't responding.", "Quit and reopen " + name + ".");
        else if constexpr (std::is_same_v<T, YorvStatusOutcome::Refused>)
          return plain(name + " cannot report its state.", openToSee());
        else if constexpr (std::is_same_v<T, YorvStatusOutcome::BuildMismatch>)
          return value.repairFailed ? plain("Could not finish the update.", openToSee())
                                    : plain("Finishing an update\u2026", std::nullopt);
        else if constexpr (std::is_same_v<T, YorvStatusOutcome::Reported>)
          return model(value.status, value.waitingFor, value.unresolvedFor, value.phaseFor, value.disk);
        else
          return plain("Checking status\u2026", std::nullopt);
      },
      outcome.value);
}

bool StatusItemPresentation::sameModel(const YorvStatusOutcome& a, const YorvStatusOutcome& b) {
  const auto* x = std::get_if<YorvStatusOutcome::Reported>(&a.value);
  const auto* y = std::get_if<YorvStatusOutcome::Reported>(&b.value);
  if (!x || !y) return a == b;
  // Readings that are not low both become empty and compare equal, so free space may drift without
  // a redraw. Crossing the low mark, or moving while below it, still counts as a change. An input
  // newly read by the long overload must be compared here too.
  auto lowDisk = [](const std::optional<yorv::YorvDiskSpace::Reading>& reading) {
    return yorv::YorvDiskSpace::lowFree(reading) ? reading : std::nullopt;
  };
  return x->status == y->status && x->waitingFor == y->waitingFor && x->unresolvedFor == y->unresolvedFor &&
         x->phaseFor == y->phaseFor && lowDisk(x->disk) == lowDisk(y->disk);
}

StatusItemModel StatusItemPresentation::model(const yorv::YorvStatus& status,
                                              const std::map<YorvRole, double>& waitingFor, double unresolvedFor,
                                              double phaseFor,
                                              const std::optional<yorv::YorvDiskSpace::Reading>& disk) {
  const bool resolved = status.libraryModeKnown();
  // While a managed library is still being set up, the waits below are taken as zero, so a long
  // setup is not presented as stuck.
  const bool managedSetup = RecoveryPage::managedFlowApplies(status) && !status.libraryState.isReady();
  auto waited = [&](YorvRole role) {
    auto it = waitingFor.find(role);
    return it == waitingFor.end() ? 0.0 : it->second;
  };

  StatusItemModel model;
  const bool attachRefused = status.libraryMode == yorv::YorvLibraryMode::existing &&
                             status.phase == YorvPhase::failed && resolved &&
                             status.postgres.health != YorvHealth::ready;
  // While the folders to read are not chosen, the window's first-run page
  // asks for them: the menu does not send the person elsewhere to do it.
  const bool windowAsksForSources = RecoveryPage::managedFlowApplies(status) && status.libraryState.isReady() &&
                                    status.sourcesApproval != std::optional<std::string>("ok");
  for (const auto& service : status.services) {
    // Picks the clock for the lane: zero during managed setup, the one shared `unresolvedFor`
    // while the library mode is unknown, else the role's own wait, which is zero when the map has
    // no entry.
    const double wait = managedSetup ? 0 : (!resolved ? unresolvedFor : waited(service.role));
    auto summary = RecoveryPage::serviceSummary(service, status.libraryMode, status.phase, resolved, wait,
                                                status.attachWait.has_value(), attachRefused);
    // Compared with that exact step, so other advice on the lane stays.
    if (windowAsksForSources && summary.action == std::optional<std::string>(RecoveryPage::chooseSourcesStep))
      summary.action.reset();
    // One lane is pushed for each service, planned or not, so `lanes[i]` belongs to `services[i]`.
    // The ready pass below relies on that index.
    model.lanes.push_back({laneName(service.role), summary.state, summary.detail, summary.action});
  }

  const auto broken = RecoveryPage::brokenService(status);
  double untouched = 0;
  if (!managedSetup) {
    const double other = !resolved ? unresolvedFor : (broken ? waited(broken->role) : 0.0);
    // The longer of the two clocks counts: 20 seconds in the phase and 75 seconds of waiting on
    // the broken service give 75, which is past `stuckAfterSeconds`.
    untouched = std::max(phaseFor, other);
  }
  const auto page = RecoveryPage::content(status, broken, std::nullopt, std::nullopt, untouched);
  model.stateLine = page.headline;
  if (page.tone == RecoveryPage::Tone::stuck) model.recovery = openToSee();
  model.glyph = glyph(status);

  const bool timedPhase = status.phase == YorvPhase::idle || status.phase == YorvPhase::heldForUpdate;
  // `glyph` looks at the phase and not at its age, so an idle or held library would show as
  // working for good. From 60 seconds on it becomes failed, and the page's first step, if it has
  // one, replaces the recovery.
  if (untouched >= stuckAfterSeconds && timedPhase && !managedSetup) {
    model.glyph = YorvGlyph::failed;
    model.recovery = page.steps.empty() ? std::nullopt : std::optional(page.steps.front());
  }

  std::vector<const yorv::YorvService*> planned;
  for (const auto& service : status.services)
    if (service.planned) planned.push_back(&service);
  if (status.phase == YorvPhase::ready && resolved && !planned.empty()) {
    // Returns the first match in the helper's order. A failed lane is looked for before an unknown
    // one, so the state line names the more serious trouble.
    auto first = [&](YorvHealth health) -> const yorv::YorvService* {
      for (const auto* s : planned)
        if (s->lane.health == health) return s;
      return nullptr;
    };
    const auto* candidate = first(YorvHealth::failed);
    if (!candidate) candidate = first(YorvHealth::unknown);
    if (candidate) {
      for (std::size_t i = 0; i < status.services.size(); ++i)
        if (status.services[i].role == candidate->role) {
          // The line must be exactly the lane's summary: `spokenStatus` finds the lane by that
          // text and adds its action.
          model.stateLine = model.lanes[i].summary();
          break;
        }
    } else {
      // No lane is failed or unknown here, so the planned lanes are either all ready or some are
      // still on their way.
      model.stateLine = isHealthy(status) ? readyLine(status) : "Working\u2026";
    }
    // `spokenStatus` prefers a recovery to a lane's action, so one left over from the page would
    // hide the advice of the lane just named.
    model.recovery.reset();
  }

  model.lockedCredentials = status.lockedCredentials.value_or(std::vector<std::string>{});

  if (status.attachWait) {
    // A wait without a known length counts as short: the sentence stays mild and the glyph is left
    // as it was. From 300 seconds on it is shown as a failure.
    const bool long_ = status.attachWait->waitedSeconds && *status.attachWait->waitedSeconds >= longAttachWaitSeconds;
    model.stateLine = long_ ? "Your library is not answering." : "Waiting for your library.";
    model.recovery = yorv::YorvRecovery::existingDatabaseStep;
    if (long_) model.glyph = YorvGlyph::failed;
  }

  // Comes last among the overrides, so a full disk replaces the sentence, step and glyph of
  // whatever was found above.
  if (auto full = RecoveryPage::diskFull(page, status, disk)) {
    model.stateLine = full->headline;
    model.recovery = full->steps.empty() ? std::nullopt : std::optional(full->steps.front());
    model.glyph = YorvGlyph::failed;
  }

  // With the library mode unknown neither command is offered. While stopping neither is offered
  // either, and a failed library offers both.
  if (resolved) {
    switch (status.phase) {
      case YorvPhase::idle:
      case YorvPhase::stopped:
      case YorvPhase::heldForUpdate: model.canStart = true; break;
      case YorvPhase::starting:
      case YorvPhase::ready: model.canStop = true; break;
      case YorvPhase::stopping: break;
      case YorvPhase::failed: model.canStart = model.canStop = true; break;
    }
  }
  return model;
}

}  // namespace shell
