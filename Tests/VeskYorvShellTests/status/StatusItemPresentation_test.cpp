/*
 * Checks how a status outcome becomes the tray item's model: its glyph, state line, recovery step,
 * lanes, and whether start and stop are offered. The phase is judged together with the planned
 * lanes, the time spent in the phase, the wait for an attached library and the disk reading. Where
 * the tray and the recovery page describe the same trouble, the expected text is taken from the
 * page, so the two cannot drift apart. The last tests cover which outcomes count as the same model
 * and how the menu is laid out from it.
 */
#include "status/StatusItemPresentation.hpp"
#include "status/StatusMenuPlan.hpp"
#include "status/StatusPresentationClock.hpp"

#include "product/ProductName.hpp"
#include "recovery/RecoveryPage.hpp"

#include "../recovery/RecoveryStatus.hpp"

#include "YorvCopy.hpp"

#include <gtest/gtest.h>

using namespace shell;
using recoverytest::service;
using recoverytest::status;
using yorv::YorvHealth;
using yorv::YorvLibraryMode;
using yorv::YorvPhase;
using yorv::YorvRole;

namespace {

// A status for an existing library with a helper process set. Tests of managed setup call status
// directly, because the rules differ by library mode.
yorv::YorvStatus sipAttached(YorvPhase phase, std::vector<yorv::YorvService> services) {
  auto s = status(phase, YorvLibraryMode::existing, std::move(services));
  s.helperPID = 77;
  return s;
}

// Builds a model from a report with no waiting times. The time in the phase and the disk reading
// are the two inputs a test can vary.
StatusItemModel sipModel(const yorv::YorvStatus& s, double phaseFor = 0,
                         std::optional<yorv::YorvDiskSpace::Reading> disk = std::nullopt) {
  return StatusItemPresentation::model(s, {}, 0, phaseFor, disk);
}

const std::string sipName = ProductName::visible();

}  // namespace

TEST(StatusItemPresentationTest, OutcomesThatAreNoReportGiveTheUnknownGlyphAndFixedSentences) {
  struct Row {
    YorvStatusOutcome outcome;
    std::string line;
    std::optional<std::string> recovery;
  };
  // The texts inside the outcomes, such as "timed out" and "no", must not reach the state line.
  // For a build mismatch the flag decides between two cases: true means the update could not
  // finish and gives a recovery step, false means it is still under way and gives none.
  const Row rows[] = {
      {{YorvStatusOutcome::Unreachable{"timed out"}}, sipName + " isn't responding.", "Quit and reopen " + sipName + "."},
      {{YorvStatusOutcome::Refused{"no"}}, sipName + " cannot report its state.",
       "Open " + sipName + " to see what to do."},
      {{YorvStatusOutcome::BuildMismatch{"2", "3", true}}, "Could not finish the update.",
       "Open " + sipName + " to see what to do."},
      {{YorvStatusOutcome::BuildMismatch{"2", "3", false}}, "Finishing an update\u2026", std::nullopt},
      {{YorvStatusOutcome::Checking{}}, "Checking status\u2026", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto m = StatusItemPresentation::model(row.outcome);
    EXPECT_EQ(m.glyph, YorvGlyph::unknown) << row.line;
    EXPECT_EQ(m.stateLine, row.line);
    EXPECT_EQ(m.recovery, row.recovery) << row.line;
    // With no report there is nothing to list and no phase to act on, so the lanes are empty and
    // neither start nor stop is offered.
    EXPECT_TRUE(m.lanes.empty());
    EXPECT_FALSE(m.canStart || m.canStop) << row.line;
  }
}

TEST(StatusItemPresentationTest, TheGlyphRule) {
  struct Row {
    const char* name;
    yorv::YorvStatus status;
    YorvGlyph glyph;
  };
  // A failed lane with a next try set is still being retried, which makes the glyph degraded. The
  // same lane without a next try counts as failed for good.
  auto retrying = service(YorvRole::web, YorvHealth::failed, "crashed");
  retrying.lane.nextTry = yorv::YorvDate{};
  // These two have a library choice that is not resolved yet. A failed phase still shows as
  // failed, but a ready phase cannot be trusted and shows as unknown.
  auto unresolvedFailed = sipAttached(YorvPhase::failed, {});
  unresolvedFailed.libraryModeResolved = false;
  auto unresolvedReady = sipAttached(YorvPhase::ready, {service(YorvRole::postgres, YorvHealth::ready)});
  unresolvedReady.libraryModeResolved = false;
  // Outside the ready phase the phase alone decides these rows. In the ready phase the planned
  // lanes decide, and a ready lane that is not planned does not count, which is why that row is
  // unknown and not ready.
  const Row rows[] = {
      {"stopped", sipAttached(YorvPhase::stopped, {}), YorvGlyph::off},
      {"failed", sipAttached(YorvPhase::failed, {}), YorvGlyph::failed},
      {"idle", sipAttached(YorvPhase::idle, {}), YorvGlyph::working},
      {"held", sipAttached(YorvPhase::heldForUpdate, {}), YorvGlyph::working},
      {"ready, nothing planned",
       sipAttached(YorvPhase::ready, {service(YorvRole::web, YorvHealth::ready, std::nullopt, false)}),
       YorvGlyph::unknown},
      {"ready, a lane failed for good",
       sipAttached(YorvPhase::ready, {service(YorvRole::postgres, YorvHealth::ready),
                                      service(YorvRole::web, YorvHealth::failed, "gone")}),
       YorvGlyph::failed},
      {"ready, a lane retrying", sipAttached(YorvPhase::ready, {service(YorvRole::postgres, YorvHealth::ready), retrying}),
       YorvGlyph::degraded},
      {"ready, a lane unknown",
       sipAttached(YorvPhase::ready, {service(YorvRole::postgres, YorvHealth::ready),
                                      service(YorvRole::web, YorvHealth::unknown)}),
       YorvGlyph::unknown},
      {"ready, a lane starting",
       sipAttached(YorvPhase::ready, {service(YorvRole::postgres, YorvHealth::ready),
                                      service(YorvRole::web, YorvHealth::starting)}),
       YorvGlyph::working},
      {"ready, all ready", sipAttached(YorvPhase::ready, {service(YorvRole::postgres, YorvHealth::ready)}),
       YorvGlyph::ready},
      {"unresolved and failed", unresolvedFailed, YorvGlyph::failed},
      {"unresolved and ready", unresolvedReady, YorvGlyph::unknown},
  };
  for (const auto& row : rows) EXPECT_EQ(StatusItemPresentation::glyph(row.status), row.glyph) << row.name;

  // Raw names must match exactly, including case; other spellings give no glyph instead of a
  // guess.
  EXPECT_EQ(YorvGlyphs::fromRaw("degraded"), YorvGlyph::degraded);
  EXPECT_EQ(YorvGlyphs::fromRaw("Degraded"), std::nullopt);
  EXPECT_EQ(YorvGlyphs::fromRaw("READY"), std::nullopt);
}

TEST(StatusItemPresentationTest, AReadyLibrarySaysWhetherItSavesNewSessionsOrNamesTheLaneThatIsNot) {
  auto ready = sipAttached(YorvPhase::ready, {service(YorvRole::postgres, YorvHealth::ready),
                                              service(YorvRole::ingest, YorvHealth::ready),
                                              service(YorvRole::web, YorvHealth::ready),
                                              service(YorvRole::derive, YorvHealth::ready)});
  auto m = sipModel(ready);
  EXPECT_EQ(m.glyph, YorvGlyph::ready);
  EXPECT_EQ(m.stateLine, "Ready \u2014 saving new sessions");
  EXPECT_EQ(m.recovery, std::nullopt);
  ASSERT_EQ(m.lanes.size(), 4u);
  // The lanes keep the order of the services in the report, and their names are the words a person
  // reads, not the role names.
  EXPECT_EQ(m.lanes[0].name, "your library");
  EXPECT_EQ(m.lanes[1].name, "reading new sessions");
  EXPECT_EQ(m.lanes[2].name, "search");
  EXPECT_EQ(m.lanes[3].name, "background updates");
  EXPECT_TRUE(m.canStop);
  EXPECT_FALSE(m.canStart);

  // The words about saving new sessions depend on an ingest lane. Without one, the line stops at
  // "Ready".
  auto noIngest = sipAttached(YorvPhase::ready, {service(YorvRole::postgres, YorvHealth::ready)});
  EXPECT_EQ(sipModel(noIngest).stateLine, "Ready");

  // One planned lane failed but retrying: degraded, its summary, no recovery.
  auto retrying = ready;
  // Index 2 is the web service in the list above, which the tray calls "search".
  retrying.services[2].lane.health = YorvHealth::failed;
  retrying.services[2].lane.reason = "crashed";
  retrying.services[2].lane.nextTry = yorv::YorvDate{};
  m = sipModel(retrying);
  EXPECT_EQ(m.glyph, YorvGlyph::degraded);
  EXPECT_EQ(m.stateLine, m.lanes[2].summary());
  EXPECT_TRUE(m.stateLine.starts_with("Search: ")) << m.stateLine;
  // A lane that will be tried again needs nothing from the person, so no recovery step is given.
  EXPECT_EQ(m.recovery, std::nullopt);

  // All unplanned: unknown, and the recovery page's headline.
  auto unplanned = sipAttached(YorvPhase::ready, {service(YorvRole::web, YorvHealth::ready, std::nullopt, false)});
  m = sipModel(unplanned);
  EXPECT_EQ(m.glyph, YorvGlyph::unknown);
  EXPECT_EQ(m.stateLine, RecoveryPage::content(unplanned, RecoveryPage::brokenService(unplanned), std::nullopt,
                                               std::nullopt, 0)
                             .headline);
}

TEST(StatusItemPresentationTest, AnIdlePhaseIsStuckAtSixtySecondsOutsideManagedSetupOnly) {
  const auto idle = sipAttached(YorvPhase::idle, {service(YorvRole::postgres, YorvHealth::unknown)});
  // The page is built with the same 60 seconds as the model, so that both judge the phase as stuck
  // and their texts can be compared.
  const auto page = RecoveryPage::content(idle, RecoveryPage::brokenService(idle), std::nullopt, std::nullopt, 60);
  const auto stuck = sipModel(idle, 60);
  EXPECT_EQ(stuck.glyph, YorvGlyph::failed);
  ASSERT_FALSE(page.steps.empty());
  EXPECT_EQ(stuck.recovery, page.steps.front());
  EXPECT_EQ(stuck.stateLine, page.headline);
  // The limit is inclusive: 59.9 seconds is still working, 60 is failed.
  EXPECT_EQ(sipModel(idle, 59.9).glyph, YorvGlyph::working);

  // In a managed library that is not set up yet, the idle phase can last while the person makes
  // their choices. Even an hour must not show as a failure.
  auto setup = status(YorvPhase::idle, YorvLibraryMode::managed, {service(YorvRole::postgres, YorvHealth::unknown)});
  setup.libraryState = yorv::YorvLibraryState::uninitialized();
  EXPECT_NE(sipModel(setup, 3600).glyph, YorvGlyph::failed);

  // Through the clock: a managed setup never accrues a phase duration.
  StatusPresentationClock clock;
  // The clock remembers when it first saw the phase, so it is called twice and the first result is
  // discarded. From 0 to 7200 seconds would be far past the limit of 60 if the time were counted.
  clock.outcome(setup, 0, std::nullopt);
  EXPECT_NE(StatusItemPresentation::model(YorvStatusOutcome{clock.outcome(setup, 7200, std::nullopt)}).glyph,
            YorvGlyph::failed);
  // Starting is never stuck, however long.
  EXPECT_NE(sipModel(sipAttached(YorvPhase::starting, idle.services), 600).glyph, YorvGlyph::failed);
}

TEST(StatusItemPresentationTest, AnAttachWaitIsLongAtThreeHundredSecondsAndNeverWithoutAMeasure) {
  auto waiting = sipAttached(YorvPhase::starting, {service(YorvRole::postgres, YorvHealth::unknown)});
  waiting.attachWait = yorv::YorvAttachWait{};
  // 300 seconds is the first value that counts as too long, and 299.9 below still reads as
  // waiting.
  waiting.attachWait->waitedSeconds = 300;
  auto m = sipModel(waiting);
  EXPECT_EQ(m.stateLine, "Your library is not answering.");
  EXPECT_EQ(m.glyph, YorvGlyph::failed);
  EXPECT_EQ(m.recovery, std::string(yorv::YorvRecovery::existingDatabaseStep));

  waiting.attachWait->waitedSeconds = 299.9;
  m = sipModel(waiting);
  EXPECT_EQ(m.stateLine, "Waiting for your library.");
  EXPECT_EQ(m.glyph, YorvGlyph::working);

  // With no measured time there is nothing to compare with the limit, so the wait is described but
  // not called a failure.
  waiting.attachWait->waitedSeconds.reset();
  m = sipModel(waiting);
  EXPECT_EQ(m.stateLine, "Waiting for your library.");
  EXPECT_NE(m.glyph, YorvGlyph::failed);

  // A full disk overrides the attach wait.
  const yorv::YorvDiskSpace::Reading full = yorv::YorvDiskSpace::Measured{100'000'000, "/srv"};
  // Five seconds is well below the limit, so the failed glyph that follows can come from the disk
  // reading alone.
  waiting.attachWait->waitedSeconds = 5;
  m = sipModel(waiting, 0, full);
  EXPECT_EQ(m.glyph, YorvGlyph::failed);
  // Builds the page in the same two steps, first the ordinary content and then the version for a
  // full disk. The second is optional, hence the check before its headline is read.
  const auto diskPage = RecoveryPage::diskFull(
      RecoveryPage::content(waiting, RecoveryPage::brokenService(waiting), std::nullopt, std::nullopt, 0), waiting, full);
  ASSERT_TRUE(diskPage);
  EXPECT_EQ(m.stateLine, diskPage->headline);
  EXPECT_NE(m.stateLine, "Waiting for your library.");

  // ...and a ready library whose lane failed for good.
  auto ready = sipAttached(YorvPhase::ready, {service(YorvRole::postgres, YorvHealth::ready),
                                              service(YorvRole::web, YorvHealth::failed, "gone")});
  m = sipModel(ready, 0, full);
  EXPECT_EQ(m.glyph, YorvGlyph::failed);
  // The web lane has failed for good and would otherwise be named in the line. The disk comes
  // first, so "Search" must not appear.
  EXPECT_EQ(m.stateLine.find("Search"), std::string::npos) << m.stateLine;
}

TEST(StatusItemPresentationTest, StartAndStopFollowThePhaseAndNeitherWhileTheChoiceIsUnresolved) {
  struct Row {
    YorvPhase phase;
    bool start, stop;
  };
  // A failed phase offers both actions, since parts may still be running while a fresh start is
  // also possible. A stopping phase offers neither.
  const Row rows[] = {{YorvPhase::idle, true, false},    {YorvPhase::starting, false, true},
                      {YorvPhase::ready, false, true},   {YorvPhase::stopping, false, false},
                      {YorvPhase::stopped, true, false}, {YorvPhase::failed, true, true},
                      {YorvPhase::heldForUpdate, true, false}};
  for (const auto& row : rows) {
    auto s = sipAttached(row.phase, {service(YorvRole::postgres, YorvHealth::ready)});
    auto m = sipModel(s);
    EXPECT_EQ(m.canStart, row.start) << yorv::rawValue(row.phase);
    EXPECT_EQ(m.canStop, row.stop) << yorv::rawValue(row.phase);
    // The same phase is tried again with the library choice open. Start and stop then disappear in
    // every row, and the failed glyph remains for the failed phase alone.
    s.libraryModeResolved = false;
    m = sipModel(s);
    EXPECT_FALSE(m.canStart || m.canStop) << yorv::rawValue(row.phase);
    EXPECT_EQ(m.glyph == YorvGlyph::failed, row.phase == YorvPhase::failed) << yorv::rawValue(row.phase);
  }
}

TEST(StatusItemPresentationTest, TheSpokenStatusAddsTheRecoveryOrTheActionOfTheLaneItNames) {
  StatusItemModel m;
  m.stateLine = "Search: failed";
  // The state line begins with "Search" while the lane is called "search", so the match must allow
  // for the capital. The action of that lane is then added to the sentence.
  m.lanes = {{"your library", "ready", std::nullopt, std::nullopt},
             {"search", "failed", std::nullopt, std::string("Restart it.")}};
  EXPECT_EQ(m.spokenStatus(), "Search: failed Restart it.");
  // A recovery step of the whole model takes the place of the lane's action, so the two are not
  // both read out.
  m.recovery = "Open it.";
  EXPECT_EQ(m.spokenStatus(), "Search: failed Open it.");
  m.recovery.reset();
  // With neither a recovery step nor an action, the spoken text is the state line with nothing
  // added, not even a trailing space.
  m.lanes[1].action.reset();
  EXPECT_EQ(m.spokenStatus(), "Search: failed");
}

// The status item models each poll's outcome only when it could make
// another model: free space that moves on a disk that is not low makes none;
// anything else the model reads does, and where two outcomes count as the
// same their models are indeed the same.
TEST(StatusItemPresentationTest, OutcomesThatDifferOnlyInSpaceOnADiskNotLowMakeTheSameModel) {
  using yorv::YorvDiskSpace;
  // The web lane has failed for good on purpose: such a library gives way to the message about a
  // full disk, so a low reading really changes the model.
  const auto ready = sipAttached(YorvPhase::ready, {service(YorvRole::postgres, YorvHealth::ready),
                                                    service(YorvRole::web, YorvHealth::failed, "gone")});
  auto idle = ready;
  idle.phase = YorvPhase::idle;
  // Wraps a status the way a poll delivers it. The disk reading, time in the phase and waiting
  // times can each be varied while the rest stays equal.
  auto reported = [](const yorv::YorvStatus& s, std::optional<YorvDiskSpace::Reading> disk, double phaseFor = 0,
                     std::map<YorvRole, double> waiting = {}) {
    return YorvStatusOutcome{YorvStatusOutcome::Reported{s, std::move(waiting), 0, phaseFor, std::move(disk)}};
  };
  const YorvDiskSpace::Reading plenty = YorvDiskSpace::Measured{90'000'000'000, "/srv"};
  const YorvDiskSpace::Reading more = YorvDiskSpace::Measured{90'000'004'096, "/srv"};
  const YorvDiskSpace::Reading low = YorvDiskSpace::Measured{100'000'000, "/srv"};
  const YorvDiskSpace::Reading lower = YorvDiskSpace::Measured{99'000'000, "/srv"};
  const YorvDiskSpace::Reading unknown = YorvDiskSpace::Unknown{"statvfs failed"};
  struct Row {
    YorvStatusOutcome a, b;
    bool same;
  };
  // Readings that are not low count as equal, and so do an unknown and a missing one. Once the
  // disk is low, a changed amount makes the outcomes differ. The idle pair at 59 and 61 seconds
  // lies on both sides of the 60 second limit.
  const Row rows[] = {
      {reported(ready, plenty), reported(ready, plenty), true},
      {reported(ready, plenty), reported(ready, more), true},
      {reported(ready, plenty), reported(ready, unknown), true},
      {reported(ready, plenty), reported(ready, std::nullopt), true},
      {reported(ready, plenty), reported(ready, low), false},
      {reported(ready, low), reported(ready, lower), false},
      {reported(ready, low), reported(ready, low), true},
      {reported(ready, plenty), reported(idle, plenty), false},
      {reported(idle, plenty, 59), reported(idle, plenty, 61), false},
      {reported(ready, plenty, 0, {{YorvRole::web, 1}}), reported(ready, plenty, 0, {{YorvRole::web, 3}}), false},
      {{YorvStatusOutcome::Checking{}}, {YorvStatusOutcome::Checking{}}, true},
      {{YorvStatusOutcome::Unreachable{"a"}}, {YorvStatusOutcome::Unreachable{"b"}}, false},
      {{YorvStatusOutcome::Checking{}}, reported(ready, plenty), false},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    EXPECT_EQ(StatusItemPresentation::sameModel(row.a, row.b), row.same) << "row " << i;
    // The comparison must give the same answer in both directions, so the row is also tried with
    // its sides swapped.
    EXPECT_EQ(StatusItemPresentation::sameModel(row.b, row.a), row.same) << "row " << i;
    // This is the direction that matters: if two different models counted as the same, the tray
    // would keep showing the old one. Outcomes that count as different may still give equal
    // models, which costs no more than an extra update.
    if (row.same) {
      EXPECT_EQ(StatusItemPresentation::model(row.a), StatusItemPresentation::model(row.b)) << "row " << i;
    }
  }
  // The rows that differ do differ where the model looks.
  EXPECT_NE(StatusItemPresentation::model(rows[4].a), StatusItemPresentation::model(rows[4].b));
  // Row 8 is the idle pair: at 59 seconds the model is working, at 61 it is stuck.
  EXPECT_NE(StatusItemPresentation::model(rows[8].a), StatusItemPresentation::model(rows[8].b));
}

// While the folders to read are not approved, the window's first-run page is
// where they are chosen: the tray lists the lanes as they stand, with no
// "Needs attention" over them and no advice to go to Settings. Once the
// approval is in, or for a library the first run does not cover, a service
// still waiting for folders sends the person there.
TEST(StatusItemPresentationTest, TheFirstRunsSourcesPageIsWhereTheMenuLeavesTheChoiceOfFolders) {
  // The flag says whether the menu should send the person to Settings. It is false just where a
  // managed library has an approval other than "ok", because there the first-run page asks for the
  // folders.
  struct Row {
    const char* what;
    YorvLibraryMode mode;
    std::optional<std::string> approval;
    bool advised;
  } rows[] = {
      {"first run, nothing approved yet", YorvLibraryMode::managed, "absent", false},
      {"first run asks again", YorvLibraryMode::managed, "moved", false},
      {"approved, the service still waits", YorvLibraryMode::managed, "ok", true},
      {"a library the first run does not cover", YorvLibraryMode::existing, "absent", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto s = status(YorvPhase::ready, row.mode,
                    {service(YorvRole::postgres, YorvHealth::ready),
                     service(YorvRole::ingest, YorvHealth::unknown, "waiting for source approval"),
                     service(YorvRole::web, YorvHealth::ready), service(YorvRole::derive, YorvHealth::ready)});
    s.libraryState = yorv::YorvLibraryState::ready(3);
    s.sourcesApproval = row.approval;
    const auto m = sipModel(s);
    ASSERT_EQ(m.lanes.size(), 4u);
    // The lane reads "Choose sources" in all four cases; what changes is whether it carries an
    // action.
    EXPECT_EQ(m.lanes[1].state, "Choose sources");
    EXPECT_EQ(m.lanes[1].action.has_value(), row.advised);

    // The menu is built from the model as well, because the heading and the advice are decided
    // there and a check of the lanes alone would miss them.
    const auto entries = StatusMenuPlan::entries(sipName, m, HealthReading::checking(), std::nullopt, std::nullopt);
    bool attention = false, advice = false;
    for (const auto& entry : entries) {
      attention = attention || (entry.kind == StatusMenuEntry::Kind::section && entry.title == "Needs attention");
      advice = advice || entry.title.find("Open Settings > Sources") != std::string::npos;
    }
    // Heading and advice must appear together or not at all. A heading without advice would report
    // trouble and offer no way out.
    EXPECT_EQ(attention, row.advised);
    EXPECT_EQ(advice, row.advised);
    if (!row.advised) {
      // The lanes stand under the header, as they are.
      ASSERT_GE(entries.size(), 3u);
      EXPECT_EQ(entries[2].kind, StatusMenuEntry::Kind::text);
      EXPECT_EQ(entries[2].title, "Your library \u2014 Ready");
    }
  }
}
