// What a recovery page says for a helper status, and the predicates the
// window, the status item and the splash hold decide with.
#include "recovery/RecoveryPage.hpp"
#include "recovery/RecoveryStatus.hpp"

#include "product/ProductName.hpp"

#include "YorvCopy.hpp"
#include "YorvUpdateHold.hpp"
#include "YorvUpgradeCopy.hpp"

#include <gtest/gtest.h>

using namespace shell;
using namespace recoverytest;
using yorv::YorvHealth;
using yorv::YorvLibraryMode;
using yorv::YorvPhase;
using yorv::YorvRole;
using Tone = RecoveryPage::Tone;

namespace {

// Has to stay above the next two: they are built from it, and globals in one file are initialised
// from top to bottom.
const std::string kProduct = ProductName::visible();
const std::string reopen = "Quit and reopen " + kProduct + ".";
// Expected at the end of the reason on pages about an attached library, after a blank line.
const std::string context = "\n\n" + kProduct + " is reading the library at /srv/library. It does not start or stop it.";

// Lets brokenService choose the service, so these pages test that choice together with the
// wording. Tests that need a particular service call content directly.
RecoveryPage::Content pageFor(const yorv::YorvStatus& s, double untouchedFor = 0,
                              std::optional<std::string> step = std::nullopt,
                              std::optional<std::string> detail = std::nullopt) {
  return RecoveryPage::content(s, RecoveryPage::brokenService(s), step, detail, untouchedFor);
}

TEST(RecoveryDecisions, PageCanShowNeedsExactlyOnePlannedReadyPostgresAndWeb) {
  // The failed ingest service is there to show that it does not keep the page from being shown.
  auto ready = status(YorvPhase::ready, YorvLibraryMode::managed,
                      {service(YorvRole::postgres, YorvHealth::ready), service(YorvRole::web, YorvHealth::ready),
                       service(YorvRole::ingest, YorvHealth::failed)});
  EXPECT_TRUE(RecoveryPage::pageCanShow(ready));
  auto unplannedWeb = ready;
  // Leaves no planned web service, although the one listed is ready.
  unplannedWeb.services[1].planned = false;
  EXPECT_FALSE(RecoveryPage::pageCanShow(unplannedWeb));
  auto thirdWeb = ready;
  // Makes two ready web services, and two are refused just as none is.
  thirdWeb.services.push_back(service(YorvRole::web, YorvHealth::ready));
  EXPECT_FALSE(RecoveryPage::pageCanShow(thirdWeb));
  auto starting = ready;
  starting.phase = YorvPhase::starting;
  EXPECT_FALSE(RecoveryPage::pageCanShow(starting));
  auto unknownMode = ready;
  unknownMode.libraryModeResolved = false;
  EXPECT_FALSE(RecoveryPage::pageCanShow(unknownMode));
}

TEST(RecoveryDecisions, BrokenServicePrefersPostgresThenWebAmongPlannedServicesOnly) {
  // Derive comes first in the list and has failed outright, yet postgres and then web are chosen
  // while they are merely starting: the role outranks both list order and severity.
  auto s = status(YorvPhase::starting, YorvLibraryMode::managed,
                  {service(YorvRole::derive, YorvHealth::failed), service(YorvRole::web, YorvHealth::starting),
                   service(YorvRole::postgres, YorvHealth::starting)});
  EXPECT_EQ(RecoveryPage::brokenService(s)->role, YorvRole::postgres);
  // From here services are made ready one by one, so the choice moves from postgres to web and
  // then to derive.
  s.services[2].lane.health = YorvHealth::ready;
  EXPECT_EQ(RecoveryPage::brokenService(s)->role, YorvRole::web);
  s.services[1].lane.health = YorvHealth::ready;
  EXPECT_EQ(RecoveryPage::brokenService(s)->role, YorvRole::derive);
  // Derive is now not ready and ingest has failed. Derive stands earlier in the list, so picking
  // ingest shows that failure is looked for first.
  s.services[0].lane.health = YorvHealth::unknown;
  s.services.push_back(service(YorvRole::ingest, YorvHealth::failed));
  EXPECT_EQ(RecoveryPage::brokenService(s)->role, YorvRole::ingest);  // failed before merely not ready
  s.services[0].lane.health = YorvHealth::ready;
  // The failed service is no longer planned and the others are ready, which leaves nothing broken.
  s.services[3].planned = false;
  EXPECT_EQ(RecoveryPage::brokenService(s), std::nullopt);
}

// The reason decides: an unknown health with a real reason, such as "no answer", means that the
// lane was tried.
TEST(RecoveryDecisions, UntouchedMeansUnknownWithNoReasonOrNotStarted) {
  EXPECT_TRUE(RecoveryPage::isUntouched(service(YorvRole::web, YorvHealth::unknown, "not started").lane));
  EXPECT_TRUE(RecoveryPage::isUntouched(service(YorvRole::web, YorvHealth::unknown).lane));
  EXPECT_FALSE(RecoveryPage::isUntouched(service(YorvRole::web, YorvHealth::unknown, "no answer").lane));
  EXPECT_FALSE(RecoveryPage::isUntouched(service(YorvRole::web, YorvHealth::starting).lane));
}

TEST(RecoveryDecisions, NeutralWaitAndUnmeasured) {
  // The phase is ready and just the web probe has no result yet, which is a wait without blame.
  auto s = status(YorvPhase::ready, YorvLibraryMode::managed,
                  {service(YorvRole::postgres, YorvHealth::ready), service(YorvRole::web, YorvHealth::unknown, "probe")});
  auto broken = RecoveryPage::brokenService(s);
  EXPECT_TRUE(RecoveryPage::isUnmeasured(s, broken));
  EXPECT_TRUE(RecoveryPage::isNeutralWait(s, broken));
  // An attached library's own database not answering is not a neutral wait.
  auto attached = status(YorvPhase::starting, YorvLibraryMode::existing,
                         {service(YorvRole::postgres, YorvHealth::unknown, "refused")});
  EXPECT_FALSE(RecoveryPage::isUnmeasured(attached, RecoveryPage::brokenService(attached)));
  EXPECT_FALSE(RecoveryPage::isNeutralWait(attached, RecoveryPage::brokenService(attached)));
  // With the mode not known there is no service to judge by, so the phase decides: starting is a
  // neutral wait, ready is not.
  auto unknownMode = status(YorvPhase::starting, YorvLibraryMode::managed, {});
  unknownMode.libraryModeResolved = false;
  EXPECT_TRUE(RecoveryPage::isNeutralWait(unknownMode, std::nullopt));
  unknownMode.phase = YorvPhase::ready;
  EXPECT_FALSE(RecoveryPage::isNeutralWait(unknownMode, std::nullopt));
}

TEST(RecoveryDecisions, ShowsTroubleFollowsItsRulesInOrder) {
  // The same lane appears in four rows below. Stopping, stopped and held hide its failure; ready
  // shows it.
  auto failedForGood = service(YorvRole::ingest, YorvHealth::failed);
  struct Row {
    const char* name;
    yorv::YorvStatus status;
    bool trouble;
  };
  // Without a known mode the phase alone counts: failed is trouble, and starting is not, even with
  // an attach wait set. Once the mode is known, the same wait is trouble in a ready phase.
  auto unknownMode = status(YorvPhase::failed, YorvLibraryMode::managed, {});
  unknownMode.libraryModeResolved = false;
  auto unknownModeWaiting = unknownMode;
  unknownModeWaiting.phase = YorvPhase::starting;
  unknownModeWaiting.attachWait = yorv::YorvAttachWait{};
  auto waiting = status(YorvPhase::ready, YorvLibraryMode::existing, {});
  waiting.attachWait = yorv::YorvAttachWait{};
  // The last three rows differ in one thing at a time: an attached postgres with a real reason is
  // trouble, the same lane "not started" is not, and neither is a managed postgres with that real
  // reason.
  const std::vector<Row> rows{
      {"mode not known, failed", unknownMode, true},
      {"mode not known, attach wait ignored", unknownModeWaiting, false},
      {"attach wait", waiting, true},
      {"failed", status(YorvPhase::failed, YorvLibraryMode::managed, {}), true},
      {"stopping with a lane failed for good", status(YorvPhase::stopping, YorvLibraryMode::managed, {failedForGood}), false},
      {"stopped", status(YorvPhase::stopped, YorvLibraryMode::managed, {failedForGood}), false},
      {"held", status(YorvPhase::heldForUpdate, YorvLibraryMode::managed, {failedForGood}), false},
      {"failed for good", status(YorvPhase::ready, YorvLibraryMode::managed, {failedForGood}), true},
      {"existing postgres with a reason",
       status(YorvPhase::starting, YorvLibraryMode::existing, {service(YorvRole::postgres, YorvHealth::unknown, "refused")}),
       true},
      {"existing postgres not started",
       status(YorvPhase::starting, YorvLibraryMode::existing,
              {service(YorvRole::postgres, YorvHealth::unknown, "not started")}),
       false},
      {"managed postgres with a reason",
       status(YorvPhase::starting, YorvLibraryMode::managed, {service(YorvRole::postgres, YorvHealth::unknown, "refused")}),
       false},
  };
  for (const auto& row : rows) EXPECT_EQ(RecoveryPage::showsTrouble(row.status), row.trouble) << row.name;
}

TEST(RecoveryDecisions, SentenceTidiesALaneReason) {
  // Trimmed, capitalised and given a full stop.
  EXPECT_EQ(RecoveryPage::sentence("  connection refused \n"), "Connection refused.");
  // An ellipsis already ends the sentence, so no stop is added.
  EXPECT_EQ(RecoveryPage::sentence("retrying\u2026"), "Retrying\u2026");
  EXPECT_EQ(RecoveryPage::sentence("Done."), "Done.");
  // Blank input gives an empty text and not a lone full stop.
  EXPECT_EQ(RecoveryPage::sentence(" \n\t"), "");
}

TEST(RecoveryDecisions, HeldStoppedAndStoppingPages) {
  // Held, but with no hold record, so the page can say no more than that it is paused.
  auto held = status(YorvPhase::heldForUpdate, YorvLibraryMode::managed, {});
  auto page = pageFor(held);
  EXPECT_EQ(page.headline, kProduct + " is paused\u2026");
  EXPECT_EQ(page.steps, std::vector<std::string>{RecoveryPage::idleStep});
  EXPECT_EQ(page.tone, Tone::waiting);
  held.updateHold = yorv::YorvUpdateHold{};  // no purpose: an update
  // At 61 seconds the tone turns to stuck and the step tells the user to reopen; the headline
  // still names the work.
  page = pageFor(held, 61);
  EXPECT_EQ(page.headline, "Installing an update\u2026");
  EXPECT_EQ(page.reason, yorv::detail(yorv::YorvHoldPurpose::update, kProduct));
  EXPECT_EQ(page.steps, std::vector<std::string>{"If it does not start again, quit and reopen " + kProduct + "."});
  EXPECT_EQ(page.tone, Tone::stuck);
  for (auto [purpose, headline] : {std::pair{yorv::YorvHoldPurpose::exportLibrary, "Exporting your library\u2026"},
                                   std::pair{yorv::YorvHoldPurpose::uninstall, "Removing Ombrel Viraro\u2026"},
                                   std::pair{yorv::YorvHoldPurpose::removeLibrary, "Removing the library\u2026"}}) {
    // The purpose alone changes the headline; the time is back at 0 here.
    held.updateHold->purpose = purpose;
    EXPECT_EQ(pageFor(held).headline, headline);
  }
  // The values are the headline, the reason, the steps, the tone, the detail and whether the page
  // checks again.
  EXPECT_EQ(pageFor(status(YorvPhase::stopped, YorvLibraryMode::managed, {})),
            (RecoveryPage::Content{kProduct + " is stopped.", "Nothing is running.",
                                   {"Quit and reopen " + kProduct + " to start it again."}, Tone::stuck, std::nullopt, false}));
  EXPECT_EQ(pageFor(status(YorvPhase::stopping, YorvLibraryMode::managed, {})),
            (RecoveryPage::Content{"Stopping\u2026", kProduct + " is shutting down.", {RecoveryPage::stoppingStep},
                                   Tone::waiting, std::nullopt, false}));
}

// The limit includes 60 itself: 59.9 still says "Starting" and waits, 60 says that it takes too
// long.
TEST(RecoveryDecisions, AnUntouchedStartTurnsStuckAtSixtySeconds) {
  auto s = status(YorvPhase::starting, YorvLibraryMode::managed, {});
  EXPECT_EQ(pageFor(s, 59.9),
            (RecoveryPage::Content{"Starting\u2026", kProduct + " is opening your library.", {RecoveryPage::idleStep},
                                   Tone::waiting, std::nullopt, false}));
  EXPECT_EQ(pageFor(s, 60),
            (RecoveryPage::Content{kProduct + " is taking too long to start.", "Nothing has started after more than a minute.",
                                   {reopen}, Tone::stuck, std::nullopt, false}));
  // A lane that is "not started" still counts as untouched, and its role supplies the detail.
  s.services = {service(YorvRole::web, YorvHealth::unknown, "not started")};
  EXPECT_EQ(pageFor(s).detail, "Starting search.");
  // An attached library has its own opening page, with the database step in place of the idle one
  // and the context after the reason.
  auto attached = status(YorvPhase::idle, YorvLibraryMode::existing, {});
  EXPECT_EQ(pageFor(attached),
            (RecoveryPage::Content{"Opening your library\u2026", kProduct + " is checking it." + context,
                                   {yorv::YorvRecovery::existingDatabaseStep}, Tone::waiting, std::nullopt, false}));
}

// The twelve rows for a broken service, in order.
TEST(RecoveryDecisions, BrokenServiceRows) {
  using M = YorvLibraryMode;
  // One row's input and the page expected from it. The plain reason is what the lane reports;
  // reason_ is the page's text without the attached library's context, which the loop adds.
  struct Row {
    // Shown when a check fails, to name the row. Number 4 is missing from the table because it
    // needs two services that are not ready, and follows the loop.
    int number;
    YorvPhase phase;
    M mode;
    YorvRole role;
    YorvHealth health;
    std::optional<std::string> reason;
    double untouchedFor;
    std::string headline;
    std::string reason_;
    Tone tone;
  };
  // Neighbouring rows mostly differ in one input. Rows 5 and 6 have the same failed lane: attached
  // says that it is restarting, managed says that it stopped and is stuck. Rows 9 and 10 differ in
  // the time alone, 0 against 60. Rows 11 and 12 have a ready service in a failed phase, and again
  // the mode decides between waiting and stuck.
  const std::vector<Row> rows{
      {1, YorvPhase::failed, M::existing, YorvRole::postgres, YorvHealth::failed, "refused", 0,
       "Could not open your library.", "Refused.", Tone::stuck},
      {2, YorvPhase::starting, M::existing, YorvRole::postgres, YorvHealth::starting, "connecting", 0,
       "Opening your library\u2026", kProduct + " is checking it.", Tone::waiting},
      {3, YorvPhase::starting, M::managed, YorvRole::web, YorvHealth::starting, std::nullopt, 0, "Starting\u2026",
       kProduct + " is opening your library.", Tone::waiting},
      {5, YorvPhase::ready, M::existing, YorvRole::ingest, YorvHealth::failed, "crashed", 0, "Restarting\u2026",
       "This takes a few seconds.", Tone::waiting},
      {6, YorvPhase::ready, M::managed, YorvRole::ingest, YorvHealth::failed, "crashed", 0,
       "Reading new sessions stopped.", "Reopening it starts it fresh.", Tone::stuck},
      {7, YorvPhase::failed, M::managed, YorvRole::web, YorvHealth::unknown, "not started", 0, kProduct + " could not start.",
       "Reopening it starts it fresh.", Tone::stuck},
      {8, YorvPhase::ready, M::existing, YorvRole::postgres, YorvHealth::unknown, "no answer", 0,
       "Your library is not answering.", kProduct + " keeps checking.", Tone::waiting},
      {9, YorvPhase::ready, M::managed, YorvRole::web, YorvHealth::unknown, "probe pending", 0, "Starting\u2026",
       kProduct + " is checking search.", Tone::waiting},
      {10, YorvPhase::ready, M::managed, YorvRole::web, YorvHealth::unknown, "probe pending", 60,
       "Still checking search.", "Reopening it starts it fresh.", Tone::stuck},
      {11, YorvPhase::failed, M::existing, YorvRole::web, YorvHealth::ready, std::nullopt, 0, kProduct + " is not ready.",
       kProduct + " keeps checking.", Tone::waiting},
      {12, YorvPhase::failed, M::managed, YorvRole::web, YorvHealth::ready, std::nullopt, 0, kProduct + " is not ready.",
       "Reopening it starts it fresh.", Tone::stuck},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.number);
    std::vector<yorv::YorvService> services{service(row.role, row.health, row.reason)};
    // The postgres lane is ready unless the row's service is postgres.
    if (row.role != YorvRole::postgres) services.insert(services.begin(), service(YorvRole::postgres, YorvHealth::ready));
    auto s = status(row.phase, row.mode, services);
    // Passed by hand instead of asking brokenService, which finds nothing when all services are
    // ready, as they are in rows 11 and 12.
    auto broken = std::optional(services.back());
    auto page = RecoveryPage::content(s, broken, std::nullopt, std::nullopt, row.untouchedFor);
    EXPECT_EQ(page.headline, row.headline);
    EXPECT_EQ(page.reason, row.reason_ + (row.mode == M::existing ? context : ""));
    EXPECT_EQ(page.tone, row.tone);
    EXPECT_FALSE(page.rechecks);
  }
  // Row 4: another service failed while an attached library's database is down.
  auto s = status(YorvPhase::starting, M::existing,
                  {service(YorvRole::postgres, YorvHealth::unknown, "refused"), service(YorvRole::web, YorvHealth::failed)});
  // The web service is passed although brokenService would pick postgres here. The headline is
  // still about the library, because the attached database is what is down.
  auto page = RecoveryPage::content(s, s.services[1], std::nullopt, std::nullopt, 0);
  EXPECT_EQ(page.headline, "Could not open your library.");
  EXPECT_EQ(page.tone, Tone::stuck);
  // Row 6 names every role.
  for (auto [role, headline] : {std::pair{YorvRole::postgres, "Your library stopped."},
                                std::pair{YorvRole::web, "Search stopped."},
                                std::pair{YorvRole::derive, "Background updates stopped."}}) {
    // The failed service stands alone in the list, so the headline can come from its role and
    // nothing else.
    auto one = status(YorvPhase::ready, M::managed, {service(role, YorvHealth::failed)});
    EXPECT_EQ(RecoveryPage::content(one, one.services[0], std::nullopt, std::nullopt, 0).headline, headline);
  }
}

TEST(RecoveryDecisions, LaneDetailJoinsTheReasonAndRecoveryButNotTheExistingDatabaseStep) {
  auto s = status(YorvPhase::ready, YorvLibraryMode::managed,
                  {service(YorvRole::postgres, YorvHealth::ready), service(YorvRole::ingest, YorvHealth::failed, " crashed ")});
  // The reason " crashed " is tidied into a sentence, and the recovery text follows on a line of
  // its own.
  s.services[1].lane.recovery = "Free some space.";
  auto page = pageFor(s);
  EXPECT_EQ(page.detail, "Crashed.\nFree some space.");
  auto attached = status(YorvPhase::ready, YorvLibraryMode::existing,
                         {service(YorvRole::postgres, YorvHealth::unknown, "no answer")});
  page = pageFor(attached);
  // For an attached library the database step is already among the steps, so the detail holds the
  // reason alone and does not say it twice.
  EXPECT_EQ(page.steps, std::vector<std::string>{yorv::YorvRecovery::existingDatabaseStep});
  EXPECT_EQ(page.detail, "No answer.");
}

TEST(RecoveryDecisions, TheBackgroundStepComesFirstAndItsDetailLast) {
  auto s = status(YorvPhase::ready, YorvLibraryMode::managed,
                  {service(YorvRole::postgres, YorvHealth::ready), service(YorvRole::ingest, YorvHealth::failed, "crashed")});
  // The step given by the caller goes before the page's own, since it is what the user should try
  // first.
  auto page = pageFor(s, 0, "Switch the item on.", "Item detail.");
  EXPECT_EQ(page.steps, (std::vector<std::string>{"Switch the item on.", reopen}));
  // The lane's recovery (the shared default, here) is part of its detail.
  EXPECT_EQ(page.detail, "Crashed.\n" + *yorv::YorvRecovery::text(YorvRole::ingest, YorvHealth::failed,
                                                                   YorvLibraryMode::managed) +
                             "\nItem detail.");
  // A stopped page has no lane to describe, so the caller's detail stands alone, without a line
  // break before it.
  auto noDetail = pageFor(status(YorvPhase::stopped, YorvLibraryMode::managed, {}), 0, std::nullopt, "Item detail.");
  EXPECT_EQ(noDetail.detail, "Item detail.");
}

TEST(RecoveryDecisions, NoBrokenServiceAndModeNotKnown) {
  // Ready, yet with no services at all: the page admits that it has nothing to report and says why
  // in the detail.
  EXPECT_EQ(pageFor(status(YorvPhase::ready, YorvLibraryMode::managed, {})),
            (RecoveryPage::Content{kProduct + " has nothing to report.", "Reopening it starts it fresh.", {reopen}, Tone::stuck,
                                   "The helper reported no services.", false}));
  EXPECT_EQ(pageFor(status(YorvPhase::failed, YorvLibraryMode::existing, {})).headline, kProduct + " could not start.");
  auto unknown = status(YorvPhase::failed, YorvLibraryMode::existing, {});
  // The mode still reads existing, but it is not resolved, so the page must not use it.
  unknown.libraryModeResolved = false;
  auto page = pageFor(unknown);
  EXPECT_EQ(page.headline, kProduct + " cannot read its settings.");
  EXPECT_EQ(page.reason, "The settings file looks damaged.");  // no context without a known mode
  EXPECT_EQ(page.tone, Tone::stuck);
  // While starting, an unknown mode is treated as an ordinary start, with the same limit of 60
  // seconds, and not as damaged settings.
  unknown.phase = YorvPhase::starting;
  EXPECT_EQ(pageFor(unknown, 10).headline, "Starting\u2026");
  EXPECT_EQ(pageFor(unknown, 60).headline, kProduct + " is taking too long to start.");
}

TEST(RecoveryDecisions, TheUpdatePageIsGivenUnchanged) {
  auto s = status(YorvPhase::starting, YorvLibraryMode::managed, {});
  // An upgrade under way in a managed library, the case where the update page replaces the normal
  // one.
  yorv::YorvLibraryUpgrade upgrade;
  upgrade.state = yorv::YorvUpgradeState::applying;
  upgrade.total = 3;
  s.libraryUpgrade = upgrade;
  auto expected = yorv::YorvUpgradeCopy::page(upgrade);
  ASSERT_TRUE(expected);
  // A background step and detail are handed in to show that neither gets onto the update page.
  auto page = pageFor(s, 0, "Background step.", "Background detail.");
  EXPECT_EQ(page.headline, expected->headline);
  EXPECT_EQ(page.reason, expected->reason);
  EXPECT_EQ(page.steps.size(), 1u);  // no background step
  // Compared whole, so content must return the update page with nothing added.
  EXPECT_EQ(RecoveryPage::upgradePage(s), page);
  s.phase = YorvPhase::failed;  // not failed itself: no update page in a failed phase
  EXPECT_EQ(RecoveryPage::upgradePage(s), std::nullopt);
  // The phase goes back to starting, so the attached mode is the one reason left for there being
  // no update page.
  s.libraryMode = YorvLibraryMode::existing;
  s.phase = YorvPhase::starting;
  EXPECT_EQ(RecoveryPage::upgradePage(s), std::nullopt);
}

}  // namespace
