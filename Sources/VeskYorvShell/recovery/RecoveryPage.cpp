/*
 * Decides whether the library page can show and, when it cannot, words the page shown in its
 * place. Small tests on the status tell a start nobody has measured yet from real trouble, and
 * brokenService picks the one service worth naming. content takes the status with such a service
 * and walks its rules from the phase, through the library mode and a running upgrade, down to the
 * lane's health; the first match wins. Most results are drafts that assemble completes with the
 * library's context and the background item's texts. Nothing is kept between calls except constant
 * sets.
 */
#include "recovery/RecoveryPage.hpp"

#include "product/ProductName.hpp"
#include "product/ShownWords.hpp"
#include "recovery/RecoveryWords.hpp"

#include "Text.hpp"
#include "TextFields.hpp"
#include "YorvCopy.hpp"
#include "YorvStatus.hpp"
#include "YorvUpgradeCopy.hpp"

namespace shell {

using yorv::YorvHealth;
using yorv::YorvLibraryMode;
using yorv::YorvPhase;
using yorv::YorvRole;
using yorv::YorvService;
using yorv::YorvStatus;

namespace {

// Idle counts as starting: before the first start and during it, a silent service is expected.
bool startingPhase(YorvPhase phase) { return phase == YorvPhase::idle || phase == YorvPhase::starting; }

// The page as the rules word it, before the context, the background step and
// the background detail are added.
struct Draft {
  std::string headline, reason;
  std::vector<std::string> steps;
  RecoveryPage::Tone tone;
  std::optional<std::string> detail;
};

// Turns a draft into the page. The background item's step goes ahead of the draft's own steps,
// while its detail goes after the draft's detail. For an attached library the reason also gains
// the paragraph that says the app does not start or stop it.
RecoveryPage::Content assemble(const Draft& d, const YorvStatus& status, const std::optional<std::string>& step,
                               const std::optional<std::string>& detail) {
  RecoveryPage::Content c;
  c.headline = d.headline;
  c.reason = d.reason + (existingMode(status) ? RecoveryPage::existingContext(status.libraryRoot) : "");
  if (step) c.steps.push_back(*step);
  c.steps.insert(c.steps.end(), d.steps.begin(), d.steps.end());
  c.tone = d.tone;
  if (d.detail && detail) c.detail = *d.detail + "\n" + *detail;
  else if (d.detail) c.detail = d.detail;
  else if (detail) c.detail = detail;
  c.rechecks = false;
  return c;
}

std::string joinedLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    // Empty lines are skipped, so a missing reason leaves no blank first line: an empty line
    // followed by "Try again." gives just "Try again."
    if (line.empty()) continue;
    if (!out.empty()) out += "\n";
    out += line;
  }
  return out;
}

}  // namespace

std::string RecoveryPage::quitAndReopenStep() { return ShownWords::fill("Quit and reopen {}.", {ProductName::visible()}); }

// Gives words for three phases and nothing for the rest. content dereferences the result for
// stopped, stopping and starting without a check, so those three cases must stay.
std::optional<RecoveryPage::PhaseWords> RecoveryPage::phaseWords(YorvPhase phase) {
  const std::string p = ProductName::visible();
  switch (phase) {
    case YorvPhase::stopped: return PhaseWords{ShownWords::fill("{} is stopped.", {p}), "Nothing is running."};
    case YorvPhase::stopping: return PhaseWords{"Stopping\u2026", ShownWords::fill("{} is shutting down.", {p})};
    case YorvPhase::starting: return PhaseWords{"Starting\u2026", ShownWords::fill("{} is opening your library.", {p})};
    default: return std::nullopt;
  }
}

const std::set<std::string>& RecoveryPage::idleSteps() {
  static const std::set<std::string> steps{idleStep, stoppingStep, closingStep};
  return steps;
}

// The roles the library page cannot do without. pageCanShow requires them and serviceSummary tells
// a refused attach on them, so a change here alters both.
const std::set<YorvRole>& RecoveryPage::pageRoles() {
  static const std::set<YorvRole> roles{YorvRole::postgres, YorvRole::web};
  return roles;
}

std::string RecoveryPage::existingContext(const std::string& libraryRoot) {
  return ShownWords::fill("\n\n{} is reading the library at {}. It does not start or stop it.",
                          {ProductName::visible(), libraryRoot});
}

// Makes a lane's raw reason fit to show: " port is taken " becomes "Port is taken." A text that
// already ends in a full stop or an ellipsis keeps its ending, and blank text stays empty, so
// callers can test for it.
std::string RecoveryPage::sentence(const std::string& text) {
  std::string s(platform::trimmed(text, platform::UnicodeTrim::whitespaceAndNewlines));
  if (s.empty()) return s;
  s = upperFirst(s);
  if (!s.ends_with(".") && !s.ends_with("\u2026")) s += ".";
  return s;
}

// The mode is read only once it is known; before that libraryMode says nothing about the library.
bool RecoveryPage::managedFlowApplies(const YorvStatus& s) {
  return s.libraryModeKnown() && s.libraryMode == YorvLibraryMode::managed;
}

// Unknown health alone does not mean untouched. A reason other than notStartedReason shows that
// something has already looked at the lane.
bool RecoveryPage::isUntouched(const yorv::YorvLane& lane) {
  return lane.health == YorvHealth::unknown && (!lane.reason || *lane.reason == yorv::YorvLane::notStartedReason);
}

// Having no broken service also counts as untouched while the app is starting, because nothing has
// been reported against it.
bool RecoveryPage::isUntouchedStart(const YorvStatus& s, const std::optional<YorvService>& broken) {
  return startingPhase(s.phase) && (!broken || isUntouched(broken->lane));
}

// A lane that has a reason but no verdict yet, during a start or after the app became ready.
// PostgreSQL of an attached library is left out, since content has its own "not answering" page
// for it.
bool RecoveryPage::isUnmeasured(const YorvStatus& s, const std::optional<YorvService>& broken) {
  if (!startingPhase(s.phase) && s.phase != YorvPhase::ready) return false;
  if (!broken || broken->lane.health != YorvHealth::unknown || isUntouched(broken->lane)) return false;
  return !(existingMode(s) && broken->role == YorvRole::postgres);
}

// Before the mode is known no lane is judged; the phase alone tells whether this is an ordinary
// wait.
bool RecoveryPage::isNeutralWait(const YorvStatus& s, const std::optional<YorvService>& broken) {
  if (!s.libraryModeKnown()) return startingPhase(s.phase);
  return isUntouchedStart(s, broken) || isUnmeasured(s, broken);
}

// The order sets the blame. PostgreSQL comes first, then web, even if they are only unknown while
// another service has failed; for example, an unknown web lane is chosen over a failed ingest
// lane. After those a failed service wins over one that is merely not ready. Unplanned services
// are passed over.
std::optional<YorvService> RecoveryPage::brokenService(const YorvStatus& s) {
  auto first = [&](auto&& test) -> std::optional<YorvService> {
    for (const auto& service : s.services)
      if (service.planned && test(service)) return service;
    return std::nullopt;
  };
  auto notReady = [](const YorvService& v) { return v.lane.health != YorvHealth::ready; };
  if (auto v = first([&](const YorvService& v) { return v.role == YorvRole::postgres && notReady(v); })) return v;
  if (auto v = first([&](const YorvService& v) { return v.role == YorvRole::web && notReady(v); })) return v;
  if (auto v = first([](const YorvService& v) { return v.lane.health == YorvHealth::failed; })) return v;
  return first(notReady);
}

bool RecoveryPage::pageCanShow(const YorvStatus& s) {
  if (!s.libraryModeKnown() || s.phase != YorvPhase::ready) return false;
  std::size_t count = 0;
  for (const auto& service : s.services) {
    if (!service.planned || !pageRoles().contains(service.role)) continue;
    if (service.lane.health != YorvHealth::ready) return false;
    ++count;
  }
  // Checks that the needed services were there at all. A status that lists only a ready postgres
  // gives 1 against 2 and is turned down, and an empty list gives 0.
  return count == pageRoles().size();
}

// Tells real trouble from a normal pause or start. An attach wait and a failed phase are tested
// before the quiet phases, so a wait counts as trouble even while the app is stopping.
bool RecoveryPage::showsTrouble(const YorvStatus& s) {
  if (!s.libraryModeKnown()) return s.phase == YorvPhase::failed;
  if (s.attachWait) return true;
  if (s.phase == YorvPhase::failed) return true;
  if (s.phase == YorvPhase::stopping || s.phase == YorvPhase::heldForUpdate || s.phase == YorvPhase::stopped)
    return false;
  for (const auto& service : s.services)
    if (service.planned && service.lane.failedForGood()) return true;
  // An attached PostgreSQL of unknown health counts as trouble once its lane gives a reason other
  // than not having started; for a managed library the same lane is still an ordinary wait.
  if (existingMode(s))
    for (const auto& service : s.services)
      if (service.planned && service.role == YorvRole::postgres && service.lane.health == YorvHealth::unknown &&
          service.lane.reason && *service.lane.reason != yorv::YorvLane::notStartedReason)
        return true;
  return false;
}

// The page for a library upgrade of a managed library. content returns it as it is, so it gets
// neither the background item's step nor its detail.
std::optional<RecoveryPage::Content> RecoveryPage::upgradePage(const YorvStatus& s) {
  if (!managedFlowApplies(s) || !s.libraryUpgrade) return std::nullopt;
  auto page = yorv::YorvUpgradeCopy::page(*s.libraryUpgrade);
  if (!page) return std::nullopt;
  const bool failed = s.libraryUpgrade->state == yorv::YorvUpgradeState::failed;
  // A failed upgrade is shown only while the phase is failed, and any other state only during a
  // start, so an upgrade record still present later does not cover the working app.
  const bool applies = failed ? s.phase == YorvPhase::failed : startingPhase(s.phase);
  if (!applies) return std::nullopt;
  // The catalogue's sentences already hold the kept copy's path and the
  // product's name.
  Content c;
  c.headline = page->headline;
  c.reason = page->reason;
  c.steps = {page->stuck ? page->step : std::string(idleStep)};
  c.tone = page->stuck ? Tone::stuck : Tone::waiting;
  if (page->detail && !page->detail->empty()) c.detail = *page->detail;
  c.rechecks = false;
  return c;
}

// Picks the page by rules in a fixed order, and later rules rely on the earlier ones having
// returned. `untouchedFor` is in seconds and only turns waiting pages into stuck ones; it does not
// change which fault is named.
RecoveryPage::Content RecoveryPage::content(const YorvStatus& s, const std::optional<YorvService>& broken,
                                            const std::optional<std::string>& backgroundStep,
                                            const std::optional<std::string>& backgroundDetail,
                                            double untouchedFor) {
  const std::string p = ProductName::visible();
  const std::string reopen = quitAndReopenStep();
  // Exactly 60 seconds already counts as stuck, and the waiting pages below then ask for a reopen.
  const bool stuck = untouchedFor >= 60.0;
  auto page = [&](Draft d) { return assemble(d, s, backgroundStep, backgroundDetail); };

  // Rule 1: services held for an update, an export, an uninstall or a removal.
  if (s.phase == YorvPhase::heldForUpdate) {
    Draft d;
    // A hold that names its purpose gets words for that purpose; one without details still gets a
    // page that says the app is paused.
    if (s.updateHold) {
      const auto purpose = s.updateHold->kind();
      switch (purpose) {
        case yorv::YorvHoldPurpose::update: d.headline = "Installing an update\u2026"; break;
        case yorv::YorvHoldPurpose::exportLibrary: d.headline = "Exporting your library\u2026"; break;
        case yorv::YorvHoldPurpose::uninstall: d.headline = ShownWords::fill("Removing {}\u2026", {p}); break;
        case yorv::YorvHoldPurpose::removeLibrary: d.headline = "Removing the library\u2026"; break;
      }
      d.reason = yorv::detail(purpose, p);
    } else {
      d.headline = ShownWords::fill("{} is paused\u2026", {p});
      d.reason = ShownWords::fill("{} starts again when what paused it ends.", {p});
    }
    d.steps = {stuck ? ShownWords::fill("If it does not start again, quit and reopen {}.", {p}) : std::string(idleStep)};
    d.tone = stuck ? Tone::stuck : Tone::waiting;
    return page(d);
  }
  if (s.phase == YorvPhase::stopped) {
    const auto words = *phaseWords(s.phase);
    return page({words.headline, words.reason, {ShownWords::fill("Quit and reopen {} to start it again.", {p})},
                 Tone::stuck, std::nullopt});
  }
  if (s.phase == YorvPhase::stopping) {
    const auto words = *phaseWords(s.phase);
    return page({words.headline, words.reason, {stoppingStep}, Tone::waiting, std::nullopt});
  }

  const Draft tooLong{ShownWords::fill("{} is taking too long to start.", {p}),
                      "Nothing has started after more than a minute.", {reopen}, Tone::stuck,
                      std::nullopt};
  const auto startingWords = *phaseWords(YorvPhase::starting);
  const Draft starting{startingWords.headline, startingWords.reason, {idleStep}, Tone::waiting, std::nullopt};
  const std::string freshStart = "Reopening it starts it fresh.";

  // Rule 5: the helper does not know which library it runs yet.
  if (!s.libraryModeKnown()) {
    // With the settings unreadable, reopening alone would meet the same file again, so the step
    // asks for the old copy first.
    if (s.phase == YorvPhase::failed)
      return page({ShownWords::fill("{} cannot read its settings.", {p}),
                   "The settings file looks damaged.",
                   {ShownWords::fill("If you edited it by hand, put the old copy back. Then quit and reopen {}.", {p})},
                   Tone::stuck,
                   "library.json, in the library folder below, says which library to open. The last "
                                    "lines of the log say what is wrong with it."});
    return page(stuck ? tooLong : starting);
  }

  // Rule 4: a known library mode.
  if (auto upgrade = upgradePage(s)) return *upgrade;
  const bool isExisting = existingMode(s);
  // Comes before any lane is judged, so a start in which nothing has been measured is not reported
  // as a fault until a minute has passed.
  if (isUntouchedStart(s, broken)) {
    if (stuck) return page(tooLong);
    if (isExisting && (!broken || broken->role == YorvRole::postgres))
      return page({"Opening your library\u2026", ShownWords::fill("{} is checking it.", {p}),
                   {yorv::YorvRecovery::existingDatabaseStep}, Tone::waiting, std::nullopt});
    Draft d = starting;
    if (broken) d.detail = ShownWords::fill("Starting {}.", {roleName(broken->role)});
    return page(d);
  }
  // The untouched start above has taken the case of no broken service during idle and starting, so
  // this is a later phase with no service to blame.
  if (!broken) {
    if (s.phase == YorvPhase::failed)
      return page({ShownWords::fill("{} could not start.", {p}), freshStart, {reopen}, Tone::stuck, std::nullopt});
    return page({ShownWords::fill("{} has nothing to report.", {p}), freshStart, {reopen}, Tone::stuck,
                 "The helper reported no services."});
  }

  // Works on a copy, because a lane without its own recovery gets the catalogue's text for its
  // role, health and mode.
  yorv::YorvLane lane = broken->lane;
  if (!lane.recovery) lane.recovery = yorv::YorvRecovery::text(broken->role, lane.health, s.libraryMode);
  std::vector<std::string> recoverySteps;
  if (lane.recovery) recoverySteps.push_back(*lane.recovery);
  const std::string reasonSentence = lane.reason ? sentence(*lane.reason) : "";
  std::vector<std::string> detailLines{reasonSentence};
  // The existing-database step is left out of the detail, though recoverySteps still offers it as
  // a step.
  if (lane.recovery && *lane.recovery != yorv::YorvRecovery::existingDatabaseStep) detailLines.push_back(*lane.recovery);
  std::optional<std::string> laneDetail;
  if (auto joined = joinedLines(detailLines); !joined.empty()) laneDetail = joined;

  const std::string r = roleName(broken->role);
  const bool postgresNotReady = s.postgres.health != YorvHealth::ready;
  const bool isPostgres = broken->role == YorvRole::postgres;
  const Draft couldNotOpen{"Could not open your library.", reasonSentence, recoverySteps, Tone::stuck,
                           std::nullopt};

  // Goes before the lane rules: when an attached library's database is not ready and the app has
  // failed, the library is named, whichever service was picked as broken.
  if (s.phase == YorvPhase::failed && isExisting && postgresNotReady) return page(couldNotOpen);
  if (lane.health == YorvHealth::starting) {
    if (isExisting && isPostgres)
      return page({"Opening your library\u2026", ShownWords::fill("{} is checking it.", {p}),
                   {yorv::YorvRecovery::existingDatabaseStep}, Tone::waiting, laneDetail});
    return page({starting.headline, starting.reason, {idleStep}, Tone::waiting, ShownWords::fill("Starting {}.", {r})});
  }
  if (lane.health == YorvHealth::failed) {
    // Another service failing while the attached database is not ready is put down to the
    // database, so the page speaks of the library and not of that service.
    if (isExisting && !isPostgres && postgresNotReady) return page(couldNotOpen);
    // With an attached library and a phase that has not failed, a failed lane is worded as a
    // restart in progress. A managed library, or a failed phase, goes on to the page that says the
    // service stopped.
    if (isExisting && s.phase != YorvPhase::failed)
      return page({"Restarting\u2026", "This takes a few seconds.", {idleStep},
                   Tone::waiting, laneDetail});
    return page({ShownWords::fill("{} stopped.", {upperFirst(r)}), freshStart, {reopen}, Tone::stuck, laneDetail});
  }
  // The lane is ready or unknown.
  if (s.phase == YorvPhase::failed && isUntouched(lane))
    return page({ShownWords::fill("{} could not start.", {p}), freshStart, {reopen}, Tone::stuck, std::nullopt});
  const std::string keepsChecking = ShownWords::fill("{} keeps checking.", {p});
  if (isExisting && isPostgres)
    return page({"Your library is not answering.", keepsChecking, recoverySteps, Tone::waiting,
                 laneDetail});
  // Asks about the untouched `broken`, not the copy whose recovery was filled in. A check without
  // a result is only a wait until the minute is up, and the lane's detail is kept on both pages.
  if (isUnmeasured(s, broken)) {
    if (!stuck)
      return page({starting.headline, ShownWords::fill("{} is checking {}.", {p, r}), {idleStep}, Tone::waiting,
                   laneDetail});
    return page({ShownWords::fill("Still checking {}.", {r}), freshStart, {reopen}, Tone::stuck, laneDetail});
  }
  const std::string notReady = ShownWords::fill("{} is not ready.", {p});
  // The last rule. An attached library gets a waiting page, since the app can only keep checking
  // it; a managed one is told to reopen, which starts its services afresh.
  if (isExisting) return page({notReady, keepsChecking, recoverySteps, Tone::waiting, laneDetail});
  return page({notReady, freshStart, {reopen}, Tone::stuck, laneDetail});
}

}  // namespace shell
