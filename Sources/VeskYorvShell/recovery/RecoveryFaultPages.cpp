// The pages of particular faults, the background item's texts, the waiting
// texts of an attached library and the one-line service summaries.
#include "recovery/HelperRefusalAdvice.hpp"
#include "recovery/RecoveryPage.hpp"
#include "recovery/RecoveryWords.hpp"

#include "product/ProductName.hpp"
#include "product/ShownWords.hpp"

#include "Text.hpp"
#include "YorvCopy.hpp"
#include "YorvPostgresDiagnosis.hpp"
#include "YorvStatus.hpp"

#include <cmath>

namespace shell {

using yorv::YorvBackgroundItem;
using yorv::YorvHealth;
using yorv::YorvLibraryMode;
using yorv::YorvPhase;
using yorv::YorvRole;

// The amount asked for is the shortfall against wantedBytes, not the space already free. It is
// held at 0 when more than that is free, so the sentence cannot ask for a negative amount.
std::string RecoveryPage::diskStep(std::int64_t free, bool theirDatabase) {
  const std::int64_t needed = free <= yorv::YorvDiskSpace::wantedBytes ? yorv::YorvDiskSpace::wantedBytes - free : 0;
  const std::string amount = yorv::YorvDiskSpace::gigabytes(needed);
  // The two texts differ in what must be restarted. A database the user runs has to be started by
  // them, and the window then opens by itself; otherwise the app is the thing to reopen.
  if (theirDatabase)
    return ShownWords::fill("Free up at least {} on this computer: empty the Trash, or delete large files you no "
                            "longer need. Then start the PostgreSQL that holds your library again. This window opens "
                            "by itself when it answers.",
                            {amount});
  return ShownWords::fill("Free up at least {} on this computer: empty the Trash, or delete large files you no longer "
                          "need. Then quit and reopen {}.",
                          {amount, ProductName::visible()});
}

// Builds a disk page out of `over`, the page that would otherwise be shown, and keeps that page's
// words. It answers only when showsTrouble holds and the reading is a real measurement below
// lowBytes, so low space alone does not raise a page while the app is working.
std::optional<RecoveryPage::Content> RecoveryPage::diskFull(const Content& over, const yorv::YorvStatus& status,
                                                            const std::optional<yorv::YorvDiskSpace::Reading>& reading) {
  if (!showsTrouble(status) || !reading) return std::nullopt;
  // A reading can hold something other than a measurement; get_if then gives null and there is no
  // disk page.
  const auto* measured = std::get_if<yorv::YorvDiskSpace::Measured>(&*reading);
  if (!measured || measured->free >= yorv::YorvDiskSpace::lowBytes) return std::nullopt;
  const std::string p = ProductName::visible();
  const std::string gb = yorv::YorvDiskSpace::gigabytes(measured->free);
  const std::string machineLine = ShownWords::fill("This computer has {} free.", {gb});
  const std::string diskLine = ShownWords::fill("The disk that holds {} has {} free.", {measured->path, gb});
  const bool postgresNotReady = status.postgres.health != YorvHealth::ready;

  Content c;
  c.tone = Tone::stuck;
  // An attached library whose PostgreSQL is not ready and that has no attachWait keeps its own
  // headline and steps, because low space may not be the cause. The disk is only put in front of
  // the reason and the detail.
  if (existingMode(status) && postgresNotReady && !status.attachWait) {
    // Keep the page the user already sees and put the disk first.
    c.headline = over.headline;
    c.reason = machineLine + " Free up space on this computer before anything else." + "\n\n" + over.reason;
    c.steps = over.steps;
    c.detail = over.detail ? diskLine + "\n" + *over.detail : diskLine;
    c.rechecks = false;
    return c;
  }
  std::string closing;
  bool theirDatabase = false;
  // Since the branch above has returned, an attached library with PostgreSQL not ready gets here
  // only while attachWait is set. The next test asks libraryModeKnown before it reads libraryMode,
  // so a mode not known yet is not taken for a managed library.
  if (existingMode(status) && postgresNotReady) {
    closing = "Your library stops when its disk fills.";
    theirDatabase = true;
  } else if (status.libraryModeKnown() && status.libraryMode == YorvLibraryMode::managed) {
    closing = ShownWords::fill("{} needs room to save your sessions.", {p});
  } else {
    closing = ShownWords::fill("{} cannot start until there is room.", {p});
  }
  // The replaced page's headline, reason and detail move into this page's detail, so what the app
  // first reported can still be read or copied.
  std::string seen = ShownWords::fill("What the app saw: {} {}", {over.headline, over.reason});
  if (over.detail) seen += "\n" + *over.detail;
  // The limit is strict: 99,999,999 free bytes is called full, 100,000,000 almost full.
  c.headline = measured->free < 100'000'000 ? "This computer's disk is full."
                                            : "This computer's disk is almost full.";
  c.reason = machineLine + " " + closing;
  c.steps = {diskStep(measured->free, theirDatabase)};
  c.detail = diskLine + "\n" + seen;
  // This has to agree with the step above. Only the text for the user's own database promises that
  // the window opens by itself, so only that page goes on checking.
  c.rechecks = theirDatabase;
  return c;
}

// Replaces the general page with the cause read from the PostgreSQL log. It applies only to a
// managed library, since the app does not start an attached one, and only once the postgres lane
// has failed for a cause that is known.
std::optional<RecoveryPage::Content> RecoveryPage::startFailure(const Content& over, const yorv::YorvStatus& status,
                                                                const std::optional<yorv::YorvPGStartFailure>& failure) {
  using yorv::YorvPGStartCause;
  if (!managedFlowApplies(status) || status.postgres.health != YorvHealth::failed || !failure ||
      failure->cause == YorvPGStartCause::unknown)
    return std::nullopt;
  const std::string p = ProductName::visible();
  Content c;
  switch (failure->cause) {
    case YorvPGStartCause::diskFull: c.headline = "Your library stopped because the disk is full."; break;
    case YorvPGStartCause::port: c.headline = "Another program is in your library's way."; break;
    case YorvPGStartCause::pidRefused: c.headline = "Another program still has your library open."; break;
    case YorvPGStartCause::permission: c.headline = "Your library cannot read its own files."; break;
    case YorvPGStartCause::dataDirMissing: c.headline = "Your library's files are missing."; break;
    case YorvPGStartCause::dataDirDamaged: c.headline = "Your library's files are damaged."; break;
    // The guard above has already returned for this cause, so control does not get here with it.
    case YorvPGStartCause::unknown: return std::nullopt;
  }
  c.reason = ShownWords::fill("{} found the reason in its log.", {p});
  // The catalogue's step names the app home: it is kept as it is.
  c.steps = {yorv::step(failure->cause, p, status.appHome)};
  c.tone = Tone::stuck;
  c.rechecks = false;
  // The detail runs from the most exact source to the most general: the log's path, the line
  // quoted from it if there is one, then the headline, reason and detail of the page being
  // replaced.
  std::string detail = ShownWords::fill("The app read why in {}.", {failure->log});
  if (failure->evidence) detail += ShownWords::fill(" It says: {}", {*failure->evidence});
  detail += ShownWords::fill("\n\nWhat the app saw: {} {}", {over.headline, over.reason});
  if (over.detail) detail += "\n" + *over.detail;
  c.detail = detail;
  return c;
}

// The caller's steps follow the standard reopen step, and `why` goes to the detail only, so the
// page itself stays in plain words.
RecoveryPage::Content RecoveryPage::notResponding(const std::string& why, const std::vector<std::string>& steps) {
  Content c;
  c.headline = ShownWords::fill("{} isn't responding.", {ProductName::visible()});
  c.reason = "Reopening it usually fixes this.";
  c.steps = {quitAndReopenStep()};
  // A step that already says to quit and reopen, in any letter case, is dropped whole so the
  // advice is not given twice. Anything else that step says is lost with it.
  for (const auto& step : steps)
    if (lowerCased(step).find("quit and reopen") == std::string::npos) c.steps.push_back(step);
  c.tone = Tone::stuck;
  c.detail = why;
  c.rechecks = true;
  return c;
}

// Words a helper and an app of different builds. A refusal is looked at first, so it hides a
// repairFailure given with it; with neither, the mismatch counts as a normal moment of an update
// and the page only waits. The two build numbers are in the detail in all three cases.
RecoveryPage::Content RecoveryPage::buildMismatch(const std::string& helperBuild, const std::string& appBuild,
                                                  const std::optional<std::string>& refusal,
                                                  const std::optional<std::string>& repairFailure) {
  const std::string p = ProductName::visible();
  const std::string base = ShownWords::fill("The helper answering is build {}; this app is build {}. That happens for a "
                                            "few seconds after an update, while the helper the old bundle started is "
                                            "still running.",
                                            {helperBuild, appBuild});
  Content c;
  c.rechecks = false;
  // Reopening would not help here: another copy is the one opened at login, so the step asks the
  // user to choose this copy instead.
  if (refusal) {
    c.headline = ShownWords::fill("Another copy of {} opens at login.", {p});
    c.reason = "This copy cannot finish its update until it is the one that opens at login.";
    c.steps = {"If this is the copy you use, click Make this copy open at login."};
    c.tone = Tone::stuck;
    c.detail = *refusal + "\n\n" + base +
               "\n\nIf it persists, switch the background item off and on in the app's Diagnostics "
                                "window.";
  } else if (repairFailure) {
    c.headline = ShownWords::fill("{} could not finish updating.", {p});
    c.reason = "Reopening it usually finishes the update.";
    c.steps = {ShownWords::fill("Open Diagnostics\u2026 in the {} menu and switch Background item off and on. Then "
                                "quit and reopen {}.",
                                {p, p})};
    c.tone = Tone::stuck;
    c.detail = base + ShownWords::fill("\n\nThe automatic repair did not work: {}", {*repairFailure});
  } else {
    // The only outcome with the waiting tone. The step still names quitting and reopening, so a
    // user whose update does not finish is not left without anything to do.
    c.headline = "Finishing the update\u2026";
    c.reason = ShownWords::fill("{} is restarting to finish the update.", {p});
    c.steps = {ShownWords::fill("Nothing to do yet. If this stays, quit and reopen {}.", {p})};
    c.tone = Tone::waiting;
    c.detail = base;
  }
  return c;
}

std::vector<std::string> RecoveryPage::pageNotOpenedSteps() {
  return {ShownWords::fill("This usually clears on the next check. If it stays, quit and reopen {}.",
                           {ProductName::visible()})};
}

RecoveryPage::Content RecoveryPage::pageNotOpened(const std::string& detail) {
  return {ShownWords::fill("Opening {}\u2026", {ProductName::visible()}),
          "This usually takes a few seconds.", pageNotOpenedSteps(), Tone::waiting, detail, false};
}

// The refusal's words are used twice: HelperRefusalAdvice picks the step from them, and the detail
// shows them unchanged. When there are none, the detail says so.
RecoveryPage::Content RecoveryPage::cannotReport(const std::optional<std::string>& why) {
  std::vector<std::string> steps;
  for (const auto& step : HelperRefusalAdvice::steps(why.value_or(""))) steps.push_back(step);
  return {ShownWords::fill("{} cannot report its state.", {ProductName::visible()}),
          "Reopening it usually fixes this.", steps, Tone::stuck, why.value_or("no reason given"),
          false};
}

// Names both folders so the user can tell the two libraries apart. There are two steps because the
// helper may have been started by systemd or by another copy with different environment settings,
// and each needs its own cure.
RecoveryPage::Content RecoveryPage::otherAppHome(const std::string& shellHome, const std::string& helperHome) {
  const std::string p = ProductName::visible();
  return {p + "'s helper uses another app home.",
          "This window keeps its library in " + shellHome + ", but the helper that answers runs the library in " +
              helperHome + ". Nothing of that library is shown here.",
          {"If the helper runs as a systemd user service, turn the background item off and on again in Diagnostics: "
           "it starts again with this session's folders.",
           "Otherwise quit the copy of " + p + " that started the helper (it runs with other XDG_DATA_HOME or "
           "VESK_YORV_APP_HOME settings), then open this one again."},
          Tone::stuck,
          std::nullopt,
          true};
}

// Explains why the library is held back instead of being shown without the guard. The steps go
// from the cheaper to the dearer: reopen the app first, restart the computer only if the page
// returns.
RecoveryPage::Content RecoveryPage::engineUnguarded(const std::string& why) {
  const std::string p = ProductName::visible();
  return {ShownWords::fill("{} cannot show your library in this window.", {p}),
          ShownWords::fill("This window keeps the pages it shows from reaching other programs on this computer, and "
                           "{} could not set that guard up when it started. Your library is not shown without it.",
                           {p}),
          {quitAndReopenStep(),
           ShownWords::fill("If this page comes back, restart the computer, then open {} again.", {p})},
          Tone::stuck,
          why,
          false};
}

// The step for the state of the background item, or none when it is on and there is nothing to do.
// The other states all lead to Diagnostics, where the item is switched.
std::optional<std::string> RecoveryPage::itemStep(YorvBackgroundItem state) {
  const std::string p = ProductName::visible();
  switch (state) {
    case YorvBackgroundItem::on: return std::nullopt;
    case YorvBackgroundItem::off:
      return "Turn the background item back on in the app's Diagnostics window.";
    case YorvBackgroundItem::needsApproval:
      return "The background item is waiting for approval. Turn it on in the app's Diagnostics window.";
    case YorvBackgroundItem::missing:
      // Missing here means no systemd user unit starts the helper: moving
      // the app would not change that, turning the item on does.
      return ShownWords::fill("To have {} start its helper at login, turn the background item on in the app's "
                              "Diagnostics window.",
                              {p});
    case YorvBackgroundItem::unknown:
      return ShownWords::fill("Check that {} has its background item on in the app's Diagnostics window.",
                              {p});
  }
  // Reached only by a value that is none of the cases above; it gets no step.
  return std::nullopt;
}

// Gives the catalogue's text for the detail unless it is the same sentence itemStep returns, which
// would put it on the page twice. For `on` itemStep returns nothing, and nothing is unequal to any
// text, so a catalogue text for that state would be kept.
std::optional<std::string> RecoveryPage::itemDetail(YorvBackgroundItem state) {
  auto recovery = yorv::YorvBackgroundItems::recovery(state);
  if (!recovery) return std::nullopt;
  auto shown = *recovery;
  if (shown == itemStep(state)) return std::nullopt;
  return shown;
}

// The day and month are added only when the two times fall on different calendar days, so a wait
// that began before midnight is not read as one from today.
std::string RecoveryPage::clock(const yorv::YorvDate& date, const yorv::YorvDate& now) {
  const bool sameDay = platform::sameCalendarDay(date.unix(), now.unix());
  return platform::formatDate(date.unix(), sameDay ? "HH:mm:ss" : "d MMM HH:mm:ss");
}

// existingContext starts with its own blank line, so it is appended here without a separator.
std::string RecoveryPage::waitingReason(const yorv::YorvAttachWait& wait, const std::string& libraryRoot,
                                        const yorv::YorvDate& now) {
  return ShownWords::fill("Nothing has answered at {} since {}. {} keeps checking and opens your library by itself "
                          "when it answers.",
                          {wait.address, clock(wait.since, now), ProductName::visible()}) +
         existingContext(libraryRoot);
}

std::string RecoveryPage::waitingLine(const yorv::YorvAttachWait& wait, const yorv::YorvDate& now) {
  // Rounding up keeps the countdown from reaching zero early: 4.2 seconds left shows 5s and 0.3
  // shows 1s. At zero or below, when the check is due or overdue, the line says it is checking
  // instead.
  const double seconds = std::ceil(wait.nextCheck.sinceReference - now.sinceReference);
  std::string line = "Waiting since " + clock(wait.since, now);
  if (seconds >= 1) return line + " \u00b7 checking again in " + std::to_string(static_cast<long long>(seconds)) + "s";
  return line + " \u00b7 checking\u2026";
}

// One line for one service, found by rules where the first match returns. The order is what makes
// it right: whether the mode is known, whether the service is planned, the phase of the whole app,
// the attach flags, the lane's own health, and last how long the wait has lasted. Moving a rule up
// lets it hide the ones after it.
RecoveryPage::ServiceSummary RecoveryPage::serviceSummary(const yorv::YorvService& service, YorvLibraryMode mode,
                                                          YorvPhase phase, bool modeKnown, double waitingFor,
                                                          bool attachWaiting, bool attachRefused) {
  const std::string p = ProductName::visible();
  const std::string openToSee = "Open " + p + " to see what to do.";
  const std::string reopen = quitAndReopenStep();
  // From 60 seconds on, a neutral wait is worded as one that needs the user; 59.9 still counts as
  // short.
  const bool longWait = waitingFor >= 60;
  const YorvRole role = service.role;
  const bool existingPostgres = mode == YorvLibraryMode::existing && role == YorvRole::postgres;
  const auto& lane = service.lane;
  const std::optional<std::string> none;

  // Has to come first, because the rules below read `mode`, which means nothing until the settings
  // have been read.
  if (!modeKnown) {
    if (phase == YorvPhase::failed) return {"Could not read settings", "", openToSee};
    return {"Checking status\u2026", "", longWait ? std::optional(reopen) : none};
  }
  if (!service.planned) {
    // An attached library is only read, so its ingest and derive lanes are off by design and get
    // an explanation. Other unplanned services get the general text.
    if (mode == YorvLibraryMode::existing && (role == YorvRole::ingest || role == YorvRole::derive))
      return {"Off for this library", p + " reads this library. It does not change it.",
              "Open Settings > Library to choose a library the app runs."};
    return {"Not used by this app", "", "Open Settings > Library to check the library choice."};
  }
  // These three phases are settled before the lane is looked at, so a lane still marked ready is
  // not shown as Ready while the app is paused, stopped or stopping.
  if (phase == YorvPhase::heldForUpdate) return {existingPostgres ? "Not connected while paused" : "Paused", "", none};
  if (phase == YorvPhase::stopped) return {existingPostgres ? "Not connected" : "Stopped", "", reopen};
  if (phase == YorvPhase::stopping) return {existingPostgres ? "Disconnecting\u2026" : "Stopping\u2026", "", none};
  // A refusal is told only on the roles the library page needs, and it wins over a wait when both
  // flags are set. The wait in turn skips postgres, the service being waited for, whose own lane
  // says more.
  if (attachRefused && pageRoles().contains(role)) return {"Could not open your library", "", openToSee};
  if (attachWaiting && role != YorvRole::postgres) return {"Waiting for your library", "", none};
  // Starting, ready and failed all return inside the switch; only a lane of unknown health goes on
  // to the rules below it.
  switch (lane.health) {
    case YorvHealth::starting:
      if (role == YorvRole::derive) return {"Working\u2026", "Background updates are running.", none};
      return {existingPostgres ? "Connecting\u2026" : "Starting\u2026", "", none};
    case YorvHealth::ready: return {role == YorvRole::ingest ? "Running" : "Ready", "", none};
    case YorvHealth::failed:
      // An attached database is not the app's to restart, so this comes before the retry rules,
      // which speak of lanes that stop and try again.
      if (existingPostgres) return {"Could not connect", "Your library runs outside " + p + ".", openToSee};
      // Without a next try nothing will bring the lane back by itself, so the user is told to
      // reopen. With one, the lane's own reason and recovery are shown.
      if (!lane.nextTry) return {"Stopped", "", reopen};
      return {"Stopped, tries again by itself", lane.reason.value_or(""), lane.recovery};
    case YorvHealth::unknown: break;
  }
  if (phase == YorvPhase::failed) return {"Could not start", "", openToSee};
  const bool untouched = isUntouched(lane);
  if (role == YorvRole::ingest) {
    // The approval case is known only by this phrase inside the lane's reason. If the wording
    // changes where the reason is made, the lane falls to "Cannot tell" below and the user is told
    // to reopen instead of to choose sources.
    if (lane.reason && lane.reason->find("waiting for source approval") != std::string::npos)
      return {"Choose sources", p + " needs your OK to read sessions.",
              RecoveryPage::chooseSourcesStep};
    // An ingest lane that nothing has touched yet is not a fault; it goes on to the waiting texts
    // at the end.
    if (!untouched) return {"Cannot tell", "", reopen};
  }
  if (existingPostgres) {
    // Only an untouched lane turns into "Still opening" after a minute. A lane with a real reason
    // already says that the library cannot be reached, however long it has lasted.
    if (untouched && longWait) return {"Still opening your library", "", reopen};
    return {untouched ? "Connecting\u2026" : "Cannot reach your library", "Your library runs outside " + p + ".",
            std::string(yorv::YorvRecovery::existingDatabaseStep)};
  }
  // What is left has unknown health and no better words, such as a managed postgres or a web lane
  // not measured yet. Time alone decides whether the user is asked to act.
  if (longWait) return {"Still checking", "", reopen};
  return {"Checking status\u2026", "", none};
}

}  // namespace shell
