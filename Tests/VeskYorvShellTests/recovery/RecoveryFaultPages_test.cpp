// The pages of particular faults, the waiting texts of an attached library,
// the one-line service summaries and the helper's refusal advice.
#include "recovery/HelperRefusalAdvice.hpp"
#include "recovery/RecoveryPage.hpp"
#include "recovery/RecoveryStatus.hpp"

#include "product/ProductName.hpp"

#include "Text.hpp"
#include "YorvCopy.hpp"
#include "YorvPostgresDiagnosis.hpp"

#include <gtest/gtest.h>

using namespace shell;
using namespace recoverytest;
using yorv::YorvDiskSpace;
using yorv::YorvHealth;
using yorv::YorvLibraryMode;
using yorv::YorvPhase;
using yorv::YorvRole;
using Tone = RecoveryPage::Tone;

namespace {

// Expected texts below are built from this value, so a changed product name does not break them.
// It stands before `reopenLine` and `over` because constants in one file are initialised in the
// order they are written, and both read it.
const std::string kProductName = ProductName::visible();
const std::string reopenLine = "Quit and reopen " + kProductName + ".";
// The page that a fault page is laid over. The fields are headline, reason, steps, tone, detail
// and whether the page rechecks. Tests look for these texts in the results to see what was kept,
// moved into the detail or dropped.
const RecoveryPage::Content over{"Search stopped.", "Reopening it starts it fresh.", {reopenLine}, Tone::stuck,
                                 "Crashed.", false};

// Wraps a byte count as a successful reading with a fixed path. The disk tests expect that path in
// the page's detail, so changing it here means changing them too.
std::optional<YorvDiskSpace::Reading> measured(std::int64_t free) {
  return YorvDiskSpace::Reading{YorvDiskSpace::Measured{free, "/home/someone"}};
}

// A page needs two things at once: a measured amount under the limit, and a state that counts as
// trouble. The first four checks take away one of them at a time and expect no page.
TEST(RecoveryFaultPages, TheDiskPageAppearsBelowTwoGigabytesOnlyForTrouble) {
  const auto failed = status(YorvPhase::failed, YorvLibraryMode::managed, {service(YorvRole::web, YorvHealth::failed)});
  // The limit is exclusive: exactly 2,000,000,000 bytes gives no page, while one byte less, tested
  // further down, gives one.
  EXPECT_EQ(RecoveryPage::diskFull(over, failed, measured(2'000'000'000)), std::nullopt);
  // A reading that failed is treated like no reading at all, so a full disk is not claimed without
  // a number to back it.
  EXPECT_EQ(RecoveryPage::diskFull(over, failed, YorvDiskSpace::Reading{YorvDiskSpace::Unknown{"statvfs failed"}}),
            std::nullopt);
  EXPECT_EQ(RecoveryPage::diskFull(over, failed, std::nullopt), std::nullopt);
  // With a single byte free there is still no page, because the app is starting and no service has
  // failed.
  EXPECT_EQ(RecoveryPage::diskFull(over, status(YorvPhase::starting, YorvLibraryMode::managed, {}), measured(1)),
            std::nullopt);

  // The largest amount that still gives the page. It is shown as 2.0 GB because the text has one
  // decimal, so the limit has to be compared in bytes and not in the rounded figure.
  auto page = RecoveryPage::diskFull(over, failed, measured(1'999'999'999));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->headline, "This computer's disk is almost full.");
  EXPECT_EQ(page->reason, "This computer has 2.0 GB free. " + kProductName + " needs room to save your sessions.");
  EXPECT_EQ(page->steps, std::vector<std::string>{RecoveryPage::diskStep(1'999'999'999, false)});
  // The detail keeps what the disk page replaces: first the disk line, then the old headline and
  // reason joined by a space, then the old detail on a line of its own.
  EXPECT_EQ(page->detail, "The disk that holds /home/someone has 2.0 GB free.\nWhat the app saw: Search stopped. "
                          "Reopening it starts it fresh.\nCrashed.");
  EXPECT_EQ(page->tone, Tone::stuck);
  EXPECT_FALSE(page->rechecks);
  // The headline changes at 100,000,000 bytes: 99,999,999 reads as full, and 100,000,000 itself as
  // almost full.
  EXPECT_EQ(RecoveryPage::diskFull(over, failed, measured(99'999'999))->headline, "This computer's disk is full.");
  EXPECT_EQ(RecoveryPage::diskFull(over, failed, measured(100'000'000))->headline, "This computer's disk is almost full.");

  // While the library mode is not resolved, the reason speaks of starting the app and not of
  // saving sessions. The same case shows that 5 bytes free is written as 0.1 GB, not 0.0 GB.
  auto unknownMode = failed;
  unknownMode.libraryModeResolved = false;
  EXPECT_EQ(RecoveryPage::diskFull(over, unknownMode, measured(5))->reason,
            "This computer has 0.1 GB free. " + kProductName + " cannot start until there is room.");
}

// For an existing library the result depends on `attachWait`. Without it, the page underneath
// keeps its headline and steps and gains a disk warning. With it, the disk page brings its own
// reason and steps.
TEST(RecoveryFaultPages, AnAttachedLibrarysDiskPageKeepsThePageOrAsksToStartTheirDatabase) {
  auto attached = status(YorvPhase::failed, YorvLibraryMode::existing,
                         {service(YorvRole::postgres, YorvHealth::unknown, "refused")});
  auto kept = RecoveryPage::diskFull(over, attached, measured(1'000'000'000));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->headline, over.headline);
  EXPECT_EQ(kept->steps, over.steps);
  // The disk warning goes in front of the old reason, with a blank line between them, so it is
  // read before the steps that were kept.
  EXPECT_EQ(kept->reason, "This computer has 1.0 GB free. Free up space on this computer before anything else.\n\n" + over.reason);
  // There is no "What the app saw" part here, since the old headline and reason are still on the
  // page. Repeating them in the detail would show them twice.
  EXPECT_EQ(kept->detail, "The disk that holds /home/someone has 1.0 GB free.\nCrashed.");
  EXPECT_FALSE(kept->rechecks);

  // A default wait is enough to switch the page; its address and times are not needed for that.
  // The page now rechecks, which matches the step's promise that the window opens by itself.
  attached.attachWait = yorv::YorvAttachWait{};
  auto waiting = RecoveryPage::diskFull(over, attached, measured(1'000'000'000));
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->reason, "This computer has 1.0 GB free. Your library stops when its disk fills.");
  EXPECT_TRUE(waiting->rechecks);
  EXPECT_TRUE(waiting->steps[0].ends_with("This window opens by itself when it answers."));
}

// The amount asked for is 5 GB less what is free, so 1,000,000,000 bytes free asks for
// 4,000,000,000 more. The flag chooses the closing advice: reopen the app, or start the PostgreSQL
// that holds the library.
TEST(RecoveryFaultPages, TheDiskStepAsksForWhatIsMissingToFiveGigabytes) {
  EXPECT_EQ(RecoveryPage::diskStep(1'000'000'000, false),
            "Free up at least " + YorvDiskSpace::gigabytes(4'000'000'000) +
                " on this computer: empty the Trash, or delete large files you no longer need. Then quit and reopen " + kProductName +
                ".");
  // With 6 GB free the difference would be minus 1 GB. The step must show the same text as for
  // zero, so the difference may not go below zero.
  EXPECT_TRUE(RecoveryPage::diskStep(6'000'000'000, true).starts_with("Free up at least " + YorvDiskSpace::gigabytes(0)));
  EXPECT_TRUE(RecoveryPage::diskStep(6'000'000'000, true)
                  .ends_with(" Then start the PostgreSQL that holds your library again. This window opens by itself "
                             "when it answers."));
}

// The page needs a failure, a cause that is known and a managed library. The end of the test
// removes these one by one, and each time expects no page so that the caller's own page can stand.
TEST(RecoveryFaultPages, AStartFailurePageNamesTheCauseForAManagedLibraryOnly) {
  auto managed = status(YorvPhase::failed, YorvLibraryMode::managed, {service(YorvRole::postgres, YorvHealth::failed)});
  yorv::YorvPGStartFailure failure{yorv::YorvPGStartCause::port, "could not bind", "/x/postgres.log"};
  auto page = RecoveryPage::startFailure(over, managed, failure);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->headline, "Another program is in your library's way.");
  EXPECT_EQ(page->reason, kProductName + " found the reason in its log.");
  EXPECT_EQ(page->steps, std::vector<std::string>{"Quit the other program that runs a database on this computer, then "
                                                  "quit and reopen " + kProductName + "."});
  // The order is log path, quoted evidence, a blank line, then the page underneath with its own
  // detail last.
  EXPECT_EQ(page->detail, "The app read why in /x/postgres.log. It says: could not bind\n\nWhat the app saw: Search "
                          "stopped. Reopening it starts it fresh.\nCrashed.");
  // Optional parts vanish together with their lead-in words. Without evidence there is no "It
  // says:", and a page whose detail is empty leaves no line break at the end.
  failure.evidence.reset();
  EXPECT_EQ(RecoveryPage::startFailure(RecoveryPage::Content{"H", "R", {}, Tone::stuck, std::nullopt, false}, managed,
                                       failure)
                ->detail,
            "The app read why in /x/postgres.log.\n\nWhat the app saw: H R");
  failure.cause = yorv::YorvPGStartCause::unknown;
  EXPECT_EQ(RecoveryPage::startFailure(over, managed, failure), std::nullopt);
  // The cause is moved away from `unknown` first. Otherwise the attached library below would give
  // no page for the reason just tested, and the check of the mode would prove nothing.
  failure.cause = yorv::YorvPGStartCause::diskFull;
  auto attached = managed;
  attached.libraryMode = YorvLibraryMode::existing;
  EXPECT_EQ(RecoveryPage::startFailure(over, attached, failure), std::nullopt);
  EXPECT_EQ(RecoveryPage::startFailure(over, managed, std::nullopt), std::nullopt);
}

// The page puts its own reopen line first, so incoming steps with the same advice would repeat it.
// The match ignores case and finds the phrase anywhere in a step: of the three given, just "Check
// the disk." is left, which makes two steps in all.
TEST(RecoveryFaultPages, NotRespondingDropsStepsThatSayQuitAndReopen) {
  auto page = RecoveryPage::notResponding("timed out", {"QUIT AND REOPEN it.", "Check the disk.", "Then Quit and Reopen."});
  EXPECT_EQ(page.steps, (std::vector<std::string>{reopenLine, "Check the disk."}));
  EXPECT_EQ(page.detail, "timed out");
  EXPECT_TRUE(page.rechecks);
  // With no incoming steps the reopen line is still there, so the page does not end up without
  // advice.
  EXPECT_EQ(RecoveryPage::notResponding("x", {}).steps, std::vector<std::string>{reopenLine});
}

// The arguments are the helper's build, the app's build, a refusal and a repair error. A refusal
// is looked at first, then a repair error, and with neither the page says the update is finishing.
TEST(RecoveryFaultPages, BuildMismatchPages) {
  // This sentence is part of the detail in all three variants; they differ in what is put before
  // or after it.
  const std::string base = "The helper answering is build 41; this app is build 42. That happens for a few seconds "
                           "after an update, while the helper the old bundle started is still running.";
  // Both optional texts are given to pin which one wins. "ignored" must not show up in the detail,
  // because the refusal decides the page and comes first in its text.
  auto refused = RecoveryPage::buildMismatch("41", "42", std::string("Another copy owns it."), std::string("ignored"));
  EXPECT_EQ(refused.headline, "Another copy of " + kProductName + " opens at login.");
  EXPECT_EQ(refused.steps, std::vector<std::string>{"If this is the copy you use, click Make this copy open at login."});
  EXPECT_EQ(refused.detail, "Another copy owns it.\n\n" + base +
                                "\n\nIf it persists, switch the background item off and on in the app's Diagnostics "
                                "window.");
  auto repair = RecoveryPage::buildMismatch("41", "42", std::nullopt, std::string("timed out"));
  EXPECT_EQ(repair.headline, kProductName + " could not finish updating.");
  EXPECT_EQ(repair.detail, base + "\n\nThe automatic repair did not work: timed out");
  // With no refusal and no error this is a normal wait: the tone is `waiting`, and the detail is
  // the shared sentence with nothing added.
  auto finishing = RecoveryPage::buildMismatch("41", "42", std::nullopt, std::nullopt);
  EXPECT_EQ(finishing, (RecoveryPage::Content{"Finishing the update\u2026", kProductName + " is restarting to finish the update.",
                                              {"Nothing to do yet. If this stays, quit and reopen " + kProductName + "."},
                                              Tone::waiting, base, false}));
}

TEST(RecoveryFaultPages, PageNotOpenedAndCannotReport) {
  EXPECT_EQ(RecoveryPage::pageNotOpened("502"),
            (RecoveryPage::Content{"Opening " + kProductName + "\u2026", "This usually takes a few seconds.",
                                   RecoveryPage::pageNotOpenedSteps(), Tone::waiting, "502", false}));
  // A missing reason is written out in the detail, but the advice is looked up with an empty
  // string. The filler words "no reason given" therefore never reach the matching.
  auto page = RecoveryPage::cannotReport(std::nullopt);
  EXPECT_EQ(page.detail, "no reason given");
  EXPECT_EQ(page.steps, HelperRefusalAdvice::steps(""));
  EXPECT_EQ(RecoveryPage::cannotReport(std::string("unknown op")).steps, HelperRefusalAdvice::steps("unknown op"));
}

// Each reason leads to exactly one step. The rows mix upper and lower case and spell read-only
// with a hyphen and with a space, because the advice depends on finding words in free text.
TEST(RecoveryFaultPages, HelperRefusalAdviceReadsTheReasonInAnyCase) {
  const std::string update = "Quit and reopen " + kProductName + " to finish the update. If this comes back, install " + kProductName + " again.";
  const std::string readOnly =
      kProductName + " only reads this library, so it cannot change it. To use a library of its own, open Settings > Library.";
  // The fallback, used for an empty reason and for one that matches nothing, such as "database
  // busy".
  const std::string other = "Quit and reopen " + kProductName + ". If this comes back, copy the details.";
  const std::vector<std::pair<std::string, std::string>> rows{
      {"helper build 41 is older", update}, {"Unknown Op: library.frob", update}, {"UNSUPPORTED request", update},
      {"the library is Read-Only", readOnly}, {"read only library", readOnly},   {"", other},
      {"database busy", other}};
  for (const auto& [reason, step] : rows) EXPECT_EQ(HelperRefusalAdvice::steps(reason), std::vector{step}) << reason;
}

// The countdown is rounded up, so it does not show 0s while time is left. A check that is due or
// overdue is shown as happening now.
TEST(RecoveryFaultPages, WaitingTextsRoundTheNextCheckUp) {
  yorv::YorvAttachWait wait;
  wait.address = "localhost:5432";
  wait.since = yorv::YorvDate::fromUnix(1'800'000'000);
  const auto now = yorv::YorvDate::fromUnix(1'800'000'100);
  // Formatted with the same platform call as the page's clock, so the expected text does not
  // depend on the machine's time zone.
  const std::string since = platform::formatDate(wait.since.unix(), "HH:mm:ss");
  // 0.2 seconds remain, which rounds up to 1s. The next case has exactly 3 seconds left and must
  // stay at 3s, so rounding up is not the same as adding one.
  wait.nextCheck = yorv::YorvDate::fromUnix(1'800'000'100.2);
  EXPECT_EQ(RecoveryPage::waitingLine(wait, now), "Waiting since " + since + " \u00b7 checking again in 1s");
  wait.nextCheck = yorv::YorvDate::fromUnix(1'800'000'103);
  EXPECT_EQ(RecoveryPage::waitingLine(wait, now), "Waiting since " + since + " \u00b7 checking again in 3s");
  wait.nextCheck = now;
  EXPECT_EQ(RecoveryPage::waitingLine(wait, now), "Waiting since " + since + " \u00b7 checking\u2026");
  // A check time far in the past must not give a negative countdown; it reads the same as one due
  // at this moment.
  wait.nextCheck = yorv::YorvDate::fromUnix(1'799'999'000);
  EXPECT_EQ(RecoveryPage::waitingLine(wait, now), "Waiting since " + since + " \u00b7 checking\u2026");
  EXPECT_EQ(RecoveryPage::waitingReason(wait, "/srv/library", now),
            "Nothing has answered at localhost:5432 since " + since + ". " + kProductName +
                " keeps checking and opens your library by itself when it answers." +
                RecoveryPage::existingContext("/srv/library"));
  // Another day shows the date too.
  const auto twoDaysLater = yorv::YorvDate::fromUnix(1'800'000'000 + 2 * 86400);
  // Two days apart is a different calendar day in any time zone, so this check does not depend on
  // where it runs.
  EXPECT_EQ(RecoveryPage::clock(wait.since, twoDaysLater), platform::formatDate(wait.since.unix(), "d MMM HH:mm:ss"));
}

// The rows pin the order in which the rules win as well as the texts. Many give a healthy service
// and still expect another text, because an unreadable mode, the phase or the state of the
// attached library is considered before the service's own health.
TEST(RecoveryFaultPages, ServiceSummaryRows) {
  using M = YorvLibraryMode;
  const std::string openToSee = "Open " + kProductName + " to see what to do.";
  const std::string outside = "Your library runs outside " + kProductName + ".";
  struct Row {
    // A label for the failure message, not an index. Rows that share a number are variants of one
    // case, such as the attached database next to another service in the same phase.
    int number;
    yorv::YorvService service;
    M mode;
    YorvPhase phase;
    // When false, the mode in the row is not to be relied on, and the summary speaks of the
    // settings or of checking, even for a service that is ready.
    bool modeKnown;
    // Seconds spent waiting so far. Sixty is the turning point and is included: at 59 the text is
    // still "Checking status…" with no step, at 60 it becomes "Still checking" with the reopen
    // step.
    double waitingFor;
    // Both concern an attached library. A refusal turns a ready service into "Could not open your
    // library" in the failed phase, and a wait turns one into "Waiting for your library".
    bool attachWaiting, attachRefused;
    // The short text, an explanation that may be empty, and an optional step. No step means there
    // is nothing for the user to do yet.
    RecoveryPage::ServiceSummary summary;
  };
  auto svc = [](YorvRole role, YorvHealth health, std::optional<std::string> reason = std::nullopt,
                bool planned = true) { return service(role, health, std::move(reason), planned); };
  // A failed service that has a next try planned. That makes the difference between "Stopped" with
  // the reopen step and "Stopped, tries again by itself", where the lane's own recovery text
  // becomes the step.
  auto retrying = svc(YorvRole::ingest, YorvHealth::failed, "crashed");
  retrying.lane.nextTry = yorv::YorvDate{100};
  retrying.lane.recovery = "Wait a minute.";
  const auto ready = YorvPhase::ready;
  // When adding a row, vary one input against a neighbour. The two rows 20, for example, share
  // mode and phase: without a reason the text is "Connecting…", while the reason "refused" gives
  // "Cannot reach your library" even after 600 seconds, where row 19 without a reason says "Still
  // opening your library".
  const std::vector<Row> rows{
      {1, svc(YorvRole::web, YorvHealth::ready), M::managed, YorvPhase::failed, false, 0, false, false,
       {"Could not read settings", "", openToSee}},
      {2, svc(YorvRole::web, YorvHealth::ready), M::managed, YorvPhase::starting, false, 0, false, false,
       {"Checking status\u2026", "", std::nullopt}},
      {2, svc(YorvRole::web, YorvHealth::ready), M::managed, YorvPhase::starting, false, 60, false, false,
       {"Checking status\u2026", "", reopenLine}},
      {3, svc(YorvRole::ingest, YorvHealth::unknown, std::nullopt, false), M::existing, ready, true, 0, false, false,
       {"Off for this library", kProductName + " reads this library. It does not change it.",
        "Open Settings > Library to choose a library the app runs."}},
      {4, svc(YorvRole::web, YorvHealth::unknown, std::nullopt, false), M::existing, ready, true, 0, false, false,
       {"Not used by this app", "", "Open Settings > Library to check the library choice."}},
      {5, svc(YorvRole::postgres, YorvHealth::ready), M::existing, YorvPhase::heldForUpdate, true, 0, false, false,
       {"Not connected while paused", "", std::nullopt}},
      {5, svc(YorvRole::web, YorvHealth::ready), M::existing, YorvPhase::heldForUpdate, true, 0, false, false,
       {"Paused", "", std::nullopt}},
      {6, svc(YorvRole::postgres, YorvHealth::ready), M::existing, YorvPhase::stopped, true, 0, false, false,
       {"Not connected", "", reopenLine}},
      {6, svc(YorvRole::web, YorvHealth::ready), M::managed, YorvPhase::stopped, true, 0, false, false,
       {"Stopped", "", reopenLine}},
      {7, svc(YorvRole::postgres, YorvHealth::ready), M::existing, YorvPhase::stopping, true, 0, false, false,
       {"Disconnecting\u2026", "", std::nullopt}},
      {7, svc(YorvRole::web, YorvHealth::ready), M::existing, YorvPhase::stopping, true, 0, false, false,
       {"Stopping\u2026", "", std::nullopt}},
      {8, svc(YorvRole::web, YorvHealth::ready), M::existing, YorvPhase::failed, true, 0, false, true,
       {"Could not open your library", "", openToSee}},
      {9, svc(YorvRole::ingest, YorvHealth::ready), M::existing, ready, true, 0, true, false,
       {"Waiting for your library", "", std::nullopt}},
      {10, svc(YorvRole::derive, YorvHealth::starting), M::managed, ready, true, 0, false, false,
       {"Working\u2026", "Background updates are running.", std::nullopt}},
      {11, svc(YorvRole::postgres, YorvHealth::starting), M::existing, ready, true, 0, true, false,
       {"Connecting\u2026", "", std::nullopt}},
      {11, svc(YorvRole::web, YorvHealth::starting), M::managed, ready, true, 0, false, false,
       {"Starting\u2026", "", std::nullopt}},
      {12, svc(YorvRole::ingest, YorvHealth::ready), M::managed, ready, true, 0, false, false,
       {"Running", "", std::nullopt}},
      {12, svc(YorvRole::web, YorvHealth::ready), M::managed, ready, true, 0, false, false, {"Ready", "", std::nullopt}},
      {13, svc(YorvRole::postgres, YorvHealth::failed), M::existing, ready, true, 0, false, false,
       {"Could not connect", outside, openToSee}},
      {14, svc(YorvRole::web, YorvHealth::failed), M::managed, ready, true, 0, false, false, {"Stopped", "", reopenLine}},
      {15, retrying, M::managed, ready, true, 0, false, false,
       {"Stopped, tries again by itself", "crashed", "Wait a minute."}},
      {16, svc(YorvRole::web, YorvHealth::unknown), M::managed, YorvPhase::failed, true, 0, false, false,
       {"Could not start", "", openToSee}},
      {17, svc(YorvRole::ingest, YorvHealth::unknown, "paused: waiting for source approval"), M::managed, ready, true,
       0, false, false,
       {"Choose sources", kProductName + " needs your OK to read sessions.",
        "Open Settings > Sources and choose the folders to read."}},
      {18, svc(YorvRole::ingest, YorvHealth::unknown, "no heartbeat"), M::managed, ready, true, 0, false, false,
       {"Cannot tell", "", reopenLine}},
      {19, svc(YorvRole::postgres, YorvHealth::unknown), M::existing, ready, true, 60, false, false,
       {"Still opening your library", "", reopenLine}},
      {20, svc(YorvRole::postgres, YorvHealth::unknown), M::existing, ready, true, 10, false, false,
       {"Connecting\u2026", outside, yorv::YorvRecovery::existingDatabaseStep}},
      {20, svc(YorvRole::postgres, YorvHealth::unknown, "refused"), M::existing, ready, true, 600, false, false,
       {"Cannot reach your library", outside, yorv::YorvRecovery::existingDatabaseStep}},
      {21, svc(YorvRole::web, YorvHealth::unknown), M::managed, ready, true, 60, false, false,
       {"Still checking", "", reopenLine}},
      {22, svc(YorvRole::ingest, YorvHealth::unknown), M::managed, ready, true, 59, false, false,
       {"Checking status\u2026", "", std::nullopt}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(RecoveryPage::serviceSummary(row.service, row.mode, row.phase, row.modeKnown, row.waitingFor,
                                           row.attachWaiting, row.attachRefused),
              row.summary)
        << "row " << row.number;
}

// Two separate limits. The helper counts as silent after at least ten seconds and at least two
// missed requests; a page load is given up on its third failure.
TEST(RecoveryFaultPages, SilenceNeedsTenSecondsAndTwoRequestsAndTheThirdFailedLoadGivesUp) {
  // Without a start time there is no silence, whatever the count says. The next two cases each
  // meet one condition and miss the other: two misses in 5 seconds, then 10 seconds with a single
  // miss.
  EXPECT_FALSE((HelperSilence{std::nullopt, 5}).isSilent(100));
  EXPECT_FALSE((HelperSilence{95, 2}).isSilent(100));
  EXPECT_FALSE((HelperSilence{90, 1}).isSilent(100));
  EXPECT_TRUE((HelperSilence{90, 2}).isSilent(100));
  // The window counts each unanswered request: the first one starts the silence.
  HelperSilence silence;
  silence.missed(100);
  EXPECT_EQ(silence, (HelperSilence{100, 1}));
  // The second miss raises the count but leaves the start at 100. Were the start moved to 104, a
  // helper asked again every few seconds would never reach ten seconds of silence.
  silence.missed(104);
  EXPECT_EQ(silence, (HelperSilence{100, 2}));
  // Measured from 100, this is 9.5 seconds and still too early; at 110 it is exactly ten, which is
  // enough.
  EXPECT_FALSE(silence.isSilent(109.5));
  EXPECT_TRUE(silence.isSilent(110));
  PageLoadRetry retry;
  EXPECT_FALSE(retry.failedAndGivesUp());
  EXPECT_FALSE(retry.failedAndGivesUp());
  EXPECT_TRUE(retry.failedAndGivesUp());
  // Giving up also resets the counter, so the next round of loading gets its full three attempts
  // again.
  EXPECT_EQ(retry, PageLoadRetry{});
}

}  // namespace

// The pages' own sentences are in the words shown here; what is put into
// them (a library's root, a disk's path, a log, the app home, what a log
// said) is shown exactly as it is, even when it holds words those
// sentences would change.
TEST(RecoveryFaultPages, ValuesPutIntoAPageAreShownAsTheyAre) {
  // These values hold phrases on purpose that the pages word differently for this system, such as
  // "this Mac" and "Applications". If the rewording ran over a finished text and not over the
  // sentence alone, it would damage a real path.
  const std::string root = "/srv/this Mac data";
  const std::string bundleLike = "/home/u/Applications/lib";
  const std::string evidence = "could not open \"/home/u/Applications/lib/pg\": in the Keychain";

  auto attached = status(YorvPhase::failed, YorvLibraryMode::existing,
                         {service(YorvRole::postgres, YorvHealth::unknown, "refused")});
  attached.libraryRoot = root;
  auto managed = status(YorvPhase::failed, YorvLibraryMode::managed, {service(YorvRole::postgres, YorvHealth::failed)});
  managed.appHome = bundleLike;
  const auto failure = yorv::YorvPGStartFailure{yorv::YorvPGStartCause::permission, evidence, root + "/postgres.log"};
  const auto permission = RecoveryPage::startFailure(over, managed, failure);
  // The rows below dereference this page and the disk page, so the test has to stop here if either
  // is missing.
  ASSERT_TRUE(permission);
  // Five bytes is below the limit for a full disk, which is why the row on the page's own words
  // expects "This computer's disk is full."
  const auto disk = RecoveryPage::diskFull(over, managed, YorvDiskSpace::Reading{YorvDiskSpace::Measured{5, bundleLike}});
  ASSERT_TRUE(disk);
  yorv::YorvAttachWait wait;
  // The address carries the risky phrase too, so a value that comes from the helper is covered as
  // well as the paths.
  wait.address = "this Mac:5432";
  const auto now = yorv::YorvDate::fromUnix(1'800'000'000);
  auto upgrading = status(YorvPhase::failed, YorvLibraryMode::managed, {});
  upgrading.libraryUpgrade = yorv::YorvLibraryUpgrade{};
  upgrading.libraryUpgrade->state = yorv::YorvUpgradeState::failed;
  upgrading.libraryUpgrade->code = "disk";
  upgrading.libraryUpgrade->copyPath = root + "/copy";

  struct Row {
    const char* name;
    std::string shown;
    // May be empty, as may `words`: a row can check inserted values, the page's own sentences, or
    // both.
    std::vector<std::string> values;   // each shown as it is
    std::vector<std::string> words;    // the sentence's own words, as written
  };
  const std::vector<Row> rows{
      {"an attached library's root", RecoveryPage::existingContext(root), {root}, {}},
      {"the page of an attached library",
       RecoveryPage::content(attached, RecoveryPage::brokenService(attached), std::nullopt, std::nullopt, 0).reason,
       {root},
       {}},
      {"the disk's path", *disk->detail, {bundleLike}, {}},
      {"the disk page's own words", disk->headline + " " + disk->reason + " " + disk->steps[0], {},
       {"This computer's disk is full.", "This computer has ", " on this computer: "}},
      {"a start failure's log and evidence", *permission->detail, {root + "/postgres.log", evidence}, {}},
      {"the app home in a step the catalogue wrote", permission->steps[0], {bundleLike}, {"In the file manager, open "}},
      {"an address the helper waits on", RecoveryPage::waitingReason(wait, root, now), {"this Mac:5432", root}, {}},
      {"the kept copy of a library update", RecoveryPage::upgradePage(upgrading)->detail.value_or("") +
                                                 RecoveryPage::upgradePage(upgrading)->reason,
       {root + "/copy"}, {"This computer does not have that room"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& value : row.values) EXPECT_NE(row.shown.find(value), std::string::npos) << row.shown;
    for (const auto& words : row.words) EXPECT_NE(row.shown.find(words), std::string::npos) << row.shown;
    // The two texts looked for here are what the sample paths would turn into if rewording reached
    // them: "/srv/this Mac data", for example, would contain "this computer data". They are
    // checked on every row, including those that list no values.
    EXPECT_EQ(row.shown.find("a folder of its own (for example ~/.local/lib)/lib"), std::string::npos) << row.shown;
    EXPECT_EQ(row.shown.find("this computer data"), std::string::npos) << row.shown;
  }
}

// The page of a background item that is not on gives advice that holds
// here: the background item is the helper's systemd user units, turned on
// and off in the Diagnostics window.
TEST(RecoveryFaultPages, BackgroundItemStepsAndDetailsSpeakOfThisSystem) {
  using yorv::YorvBackgroundItem;
  // `on` is left out because it has no step, which the last check of the test pins; the loop needs
  // a step for each item.
  for (auto item : {YorvBackgroundItem::off, YorvBackgroundItem::needsApproval, YorvBackgroundItem::missing,
                    YorvBackgroundItem::unknown}) {
    const auto step = RecoveryPage::itemStep(item);
    ASSERT_TRUE(step);
    // Step and detail are joined because either may be the one that names the Diagnostics window.
    // `off` and `needsApproval` have no detail, so an empty text stands in for it.
    const std::string both = *step + " " + RecoveryPage::itemDetail(item).value_or("");
    EXPECT_NE(both.find("Diagnostics window"), std::string::npos) << both;
    // Names from another system, where the advice could not be followed here. They are banned from
    // the detail as well as from the step.
    for (const char* word : {"System Settings", "Applications", "macOS", "launchd"})
      EXPECT_EQ(both.find(word), std::string::npos) << word << " in " << both;
    EXPECT_EQ(step->find("quit and reopen"), std::string::npos) << "the step does not offer the reopen button";
  }
  EXPECT_EQ(RecoveryPage::itemDetail(YorvBackgroundItem::off), std::nullopt);
  EXPECT_EQ(RecoveryPage::itemDetail(YorvBackgroundItem::needsApproval), std::nullopt);
  EXPECT_TRUE(RecoveryPage::itemDetail(YorvBackgroundItem::missing));
  EXPECT_EQ(RecoveryPage::itemStep(YorvBackgroundItem::on), std::nullopt);
}
