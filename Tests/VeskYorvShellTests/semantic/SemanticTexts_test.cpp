// The semantic indexing status, its progress lines and which controls show,
// as tables of reports.
#include <gtest/gtest.h>

#include "Text.hpp"
#include "YorvCopy.hpp"
#include "YorvEmbedPolicy.hpp"
#include "semantic/SemanticTexts.hpp"

using shell::ActionResult;
using shell::SemanticTexts;
using yorv::YorvEmbedCopy;
using yorv::YorvEmbedReport;
using Kind = ActionResult::Kind;

namespace semantictextstest {

// Confirmed consent with everything a complete managed report carries.
YorvEmbedReport complete() {
  // With nothing changed, describe() gives the plain "On" result, so whatever else a case below
  // gets comes from the fields it alters.
  YorvEmbedReport r;
  r.consentState = "confirmed";
  r.consentKind = "monthly";
  r.libraryMode = yorv::YorvLibraryMode::managed;
  r.runtimePhase = yorv::YorvPhase::ready;
  r.budgetTokens = 5'000'000;
  r.remainingTokens = 1'234'567;
  r.budgetUSD = 25;
  r.spentUSD = 1.5;
  r.spentTokens = 300'000;
  r.paused = false;
  r.running = false;
  r.profileState = "recorded";
  // rows and batches must both hold a value here, because the cases below write through r.rows->
  // and r.batches->, which is undefined on an empty optional. final can be a field name because
  // C++ treats it as a keyword only in certain places.
  r.rows = yorv::YorvEmbedRows{.embedded = 100, .unembedded = 40, .ready = 30, .final = 2, .maxAttempts = 3};
  r.batches = yorv::YorvEmbedBatches{.live = 0, .uploading = 0, .atProvider = 0, .applying = 0, .rows = 5, .tokens = 900};
  return r;
}

// Each call starts from a fresh complete() and returns its own report, so cases cannot affect one
// another and need to state only what differs. change must take the report by reference; a lambda
// taking it by value would alter a copy, and the case would test the complete report instead.
template <class F>
YorvEmbedReport with(F change) {
  auto r = complete();
  change(r);
  return r;
}

// The wanted text is that of the earliest rule that matches, so some rows set two conditions at
// once and expect the one that ranks higher. Moving a rule in describe() can therefore fail a row
// here even when no text has changed.
TEST(SemanticTextsTest, DescribeTakesTheFirstRuleThatMatches) {
  struct Row {
    const char* why;
    YorvEmbedReport report;
    ActionResult want;
  } rows[] = {
      {"everything complete", complete(), {Kind::ok, "On, up to $25.00 a month", "1,234,567 tokens left."}},
      {"read-only wins over everything",
       with([](auto& r) {
         r.libraryMode = yorv::YorvLibraryMode::existing;
         r.refreshError = "x";
       }),
       {Kind::warning, "Read-only library", "Choose the app's own library from Library to use these controls."}},
      {"refresh error before the phase",
       with([](auto& r) {
         // The phase is stopped as well, yet the wanted kind is warning, not the failure of the
         // next row: after a failed status read the error itself becomes the detail.
         r.refreshError = "The status job timed out.";
         r.runtimePhase = yorv::YorvPhase::stopped;
       }),
       {Kind::warning, "Status: \u2014", "The status job timed out."}},
      {"stopped", with([](auto& r) { r.runtimePhase = yorv::YorvPhase::stopped; }),
       {Kind::failure, "The library is stopped", "The library is stopped. Quit and reopen the app, then click Refresh."}},
      {"held for update", with([](auto& r) { r.runtimePhase = yorv::YorvPhase::heldForUpdate; }),
       {Kind::warning, "Waiting for the library", "The app is updating. Wait for it to reopen, then click Refresh."}},
      {"retry record unreadable",
       with([](auto& r) {
         r.lastPass = yorv::YorvEmbedPass::make("attempts_unreadable", 1, "2026-12-01T00:00:00Z", "");
         r.rows->final.reset();
       }),
       {Kind::failure, "Retry counts cannot be read", YorvEmbedCopy::attemptsUnreadable}},
      {"halted profile with a blank reason",
       with([](auto& r) {
         // A reason made only of spaces counts as no reason, so the wanted text is the one
         // profileStopped() gives for nullopt.
         r.profileState = "halted";
         r.profileReason = "   ";
       }),
       {Kind::failure, "Paused to protect your budget", YorvEmbedCopy::profileStopped(std::nullopt)}},
      {"budget unknown", with([](auto& r) { r.budgetTokens.reset(); }),
       {Kind::warning, "The budget is unknown", "Click Refresh to read it again."}},
      {"remaining cannot be counted", with([](auto& r) { r.remainingError = "ledger locked"; }),
       {Kind::warning, "On, but paused by a fault",
        "What is left of the budget cannot be counted (ledger locked), so nothing more is sent. Click Turn off, then "
        "Estimate cost to confirm again."}},
      {"monthly limit used, renewal on 5 March",
       with([](auto& r) {
         // paused is set too, but the used-up limit ranks above it. The renewal is cut to day and
         // month in UTC: 2027-03-05T00:00:00Z reads as 5 Mar, where a local zone behind UTC would
         // give 4 Mar.
         r.remainingTokens = 0;
         r.paused = true;
         r.renewsAt = "2027-03-05T00:00:00Z";
       }),
       {Kind::warning, "This month's limit is used",
        "Indexing starts again by itself on 5 Mar (UTC). To go on sooner, click Estimate cost and turn it on with a "
        "higher limit."}},
      {"unreadable renewal day",
       with([](auto& r) {
         // A renewal time that cannot be parsed is neither shown nor reported as an error; the
         // sentence falls back to "on the 1st".
         r.remainingTokens = 0;
         r.renewsAt = "soon";
       }),
       {Kind::warning, "This month's limit is used",
        "Indexing starts again by itself on the 1st (UTC). To go on sooner, click Estimate cost and turn it on with a "
        "higher limit."}},
      {"one-off budget used up",
       with([](auto& r) {
         r.remainingTokens = 0;
         // The consent kind picks the wording. A one-off budget does not renew by itself, so the
         // text asks for a new estimate and appends the schedule, adding the closing period that
         // the schedule lacks.
         r.consentKind = "once";
         r.schedule = "Next pass at 10:00";
       }),
       {Kind::warning, "Budget used up", "Estimate again to go on. Next pass at 10:00."}},
      {"the helper's reason a sentence of its own",
       with([](auto& r) {
         r.remainingTokens = 0;
         r.consentKind = "once";
         // Only the first letter is raised: "no OpenAI key" becomes "No OpenAI key", with the
         // capitals inside the name kept.
         r.schedule = "no OpenAI key is stored";
       }),
       {Kind::warning, "Budget used up", "Estimate again to go on. No OpenAI key is stored."}},
      {"paused", with([](auto& r) { r.paused = true; }), {Kind::warning, "Paused", YorvEmbedCopy::pauseNote}},
      {"managed without batches", with([](auto& r) { r.batches.reset(); }),
       {Kind::warning, "Some progress is unknown", "Click Refresh to check again."}},
      {"managed without the running flag", with([](auto& r) { r.running.reset(); }),
       {Kind::warning, "Search controls are unknown", "Click Pause to set the pause state again, then Refresh."}},
      {"running", with([](auto& r) { r.running = true; }), {Kind::working, "Working\u2026", "This panel updates by itself."}},
      {"failed last pass",
       with([](auto& r) { r.lastPass = yorv::YorvEmbedPass::make("failed", 1, "2026-12-01T00:00:00Z", ""); }),
       {Kind::failure, "On, but the last pass failed", YorvEmbedCopy::passText("failed")}},
      {"awaiting", with([](auto& r) { r.consentState = "awaiting_confirmation"; }),
       {Kind::warning, "Off", "Estimate the cost to turn it on."}},
      {"region changed", with([](auto& r) { r.consentState = "region_changed"; }),
       {Kind::warning, "Needs your OK for the new region", YorvEmbedCopy::regionChanged}},
      {"revoked with a reason",
       with([](auto& r) {
         // A revoked consent is a failure, while awaiting_confirmation and region_changed above
         // are warnings. The reason comes without a period, and the text adds one before the next
         // step.
         r.consentState = "revoked";
         r.consentReason = "The key changed";
       }),
       {Kind::failure, "Needs your OK again", "The key changed. Click Estimate cost to confirm again."}},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every broken row, each named
  // by its why text.
  for (const auto& row : rows) EXPECT_EQ(SemanticTexts::describe(row.report), row.want) << row.why;

  // Without a library mode nothing is missing for rule 10g.
  auto unmoded = with([](auto& r) {
    // The same missing batches give "Some progress is unknown" for a managed library above. Here
    // the mode is absent too, and the headline stays the ordinary one.
    r.libraryMode.reset();
    r.batches.reset();
  });
  EXPECT_EQ(SemanticTexts::describe(unmoded).headline, "On, up to $25.00 a month");
}

TEST(SemanticTextsTest, ProfileStoppedTrimsTheReasonAndEndsWithTheSupportAddress) {
  // The tail starts with the period that closes the reason, so the reasons passed below carry
  // none.
  const std::string tail = ". Nothing more is sent. Turning it on again does not clear this, and this version cannot "
                           "repair it. Choose Help > Save Diagnostics\u2026 and email the file to " +
                           std::string(yorv::YorvRecovery::supportAddress) + ".";
  EXPECT_EQ(YorvEmbedCopy::profileStopped(std::nullopt), "The saved search settings cannot be used" + tail);
  // Spaces, newlines and tabs are trimmed before the test for emptiness, so this ends in the same
  // sentence as a missing reason.
  EXPECT_EQ(YorvEmbedCopy::profileStopped(" \n\t"), "The saved search settings cannot be used" + tail);
  EXPECT_EQ(YorvEmbedCopy::profileStopped("\nThe model changed  "), "The model changed" + tail);
}

TEST(SemanticTextsTest, ProgressLinesCountWhatIsKnownAndClampDifferences) {
  EXPECT_EQ(SemanticTexts::progressLines(std::nullopt),
            std::vector<std::string>{"Progress: \u2014. Click Refresh to read it."});
  // An attached library gets a single line whatever numbers its report carries, and its two failed
  // rows offer no retry.
  auto existing = with([](auto& r) { r.libraryMode = yorv::YorvLibraryMode::existing; });
  EXPECT_EQ(SemanticTexts::progressLines(existing).size(), 1u);
  EXPECT_FALSE(SemanticTexts::retryVisible(existing));

  const auto lines = SemanticTexts::progressLines(complete());
  // Remaining is unembedded less final, 40 - 2 = 38, and the total is 100 + 40 - 2 = 138. Taking
  // off the 5 rows in flight leaves 38 - 5 = 33 waiting; settling is unembedded less ready, 40 -
  // 30 = 10. The retry sentence at the end is there because final is 2.
  const std::vector<std::string> want = {
      "Indexed 100 of 138. Remaining: 38.",
      "Waiting: 33. Still settling: 10.",
      "Failed rows: 2 after 3 tries.",
      "Spent $1.50 of $25.00 this month. Tokens: 300,000 of 5,000,000.",
      "In flight: 5 records in 0 batches; 900 tokens.",
      "Uploading: 0. At OpenAI: 0. Saving results: 0.",
      "No pass has run yet.",
      "Saved search settings.",
      "Retry failed rows starts their counts again. These 2 records use what is left of your budget. It adds no "
      "budget.",
  };
  EXPECT_EQ(lines, want);

  // final above unembedded: never negative; a sum past 64 bits: not known.
  auto odd = with([](auto& r) {
    // 40 unembedded less 50 final would be -10, so Remaining stops at 0, and so does Waiting once
    // the 5 rows in flight are taken off.
    r.rows->final = 50;
    // INT64_MAX + 40 does not fit in 64 bits, so the total is a dash, while the embedded count is
    // still valid and shown in full. Adding the clamped remaining of 0 would not overflow, so the
    // dash also shows that the sum uses the raw unembedded count.
    r.rows->embedded = INT64_MAX;
    r.renewsAt = "2027-01-01T00:00:00Z";
    r.remainingError = "ledger locked";
    r.providerHost = "eu.api.openai.com";
    r.lastPass = yorv::YorvEmbedPass::make("ok", 0, "2026-12-01T00:00:00Z", "");
    r.profileState = "halted";
    r.profileReason = "Model changed";
    r.batches->windowEndsAt = "2026-12-02T00:00:00Z";
  });
  const auto oddLines = SemanticTexts::progressLines(odd);
  EXPECT_EQ(oddLines[0], "Indexed 9,223,372,036,854,775,807 of \u2014. Remaining: 0.");
  EXPECT_EQ(oddLines[1], "Waiting: 0. Still settling: 10.");
  // spentUSD still holds 1.5, but with remainingError set the dollars spent become a dash; the
  // token count stays.
  EXPECT_EQ(oddLines[3],
            "Spent \u2014 of $25.00 this month; renews 1 Jan, UTC. Tokens: 300,000 of 5,000,000.");
  // The provider host and the ledger error each add a line after the spend line. That moves the
  // two batch lines to 6 and 7, and the batch window follows at 8.
  EXPECT_EQ(oddLines[4], "Text goes to eu.api.openai.com. To change it, choose a region under OpenAI key, above.");
  // The helper's clause reads as a sentence of its own.
  EXPECT_EQ(oddLines[5], "Spend: \u2014. Ledger locked. Click Turn off, then Estimate cost to confirm again.");
  // Times as this computer's clock and the person's locale show them, as
  // the rest of the app says them, never the helper's UTC text.
  EXPECT_EQ(oddLines[8], "Due back by " + platform::formatMediumDateShortTime(1'796'169'600) +
                             ". This is the batch return window.");
  // 1'796'083'200 is the pass time, 2026-12-01T00:00:00Z, in Unix seconds; the window end checked
  // just before is 86,400 seconds later. Formatting both with the platform call makes the wanted
  // text follow the machine's zone and locale instead of fixing one.
  EXPECT_EQ(oddLines[9], "Last pass: " + platform::formatMediumDateShortTime(1'796'083'200) + ". " +
                             YorvEmbedCopy::passText("ok"));
  for (const auto& line : oddLines) EXPECT_EQ(line.find("T00:00:00Z"), std::string::npos) << line;
  // The halted state takes the place of "Saved search settings." after the pass line, and the
  // reason goes in as it came, without a period.
  EXPECT_EQ(oddLines[10], "Spending stopped. Model changed");

  // Nothing counted yet: every line of numbers is still there, each number
  // it lacks a dash.
  auto unread = with([](auto& r) {
    r.rows.reset();
    r.batches.reset();
    r.spentUSD.reset();
    r.spentTokens.reset();
    r.budgetTokens.reset();
    r.budgetUSD.reset();
    // costHighUSD stands in for a missing budgetUSD, so a value left here would put an amount
    // where this case wants a dash.
    r.costHighUSD.reset();
  });
  // The retry sentence is absent, because without rows there is no failed count to speak of. The
  // pass and settings lines do not depend on the counts and stay.
  const std::vector<std::string> wantUnread = {
      "Indexed \u2014 of \u2014. Remaining: \u2014.",
      "Waiting: \u2014. Still settling: \u2014.",
      "Failed rows: \u2014 after \u2014 tries.",
      "Spent \u2014 of \u2014 this month. Tokens: \u2014 of \u2014.",
      "In flight: \u2014 records in \u2014 batches; \u2014 tokens.",
      "Uploading: \u2014. At OpenAI: \u2014. Saving results: \u2014.",
      "No pass has run yet.",
      "Saved search settings.",
  };
  EXPECT_EQ(SemanticTexts::progressLines(unread), wantUnread);
}

// Some numbers known, others not: every line has one shape, the known
// numbers in their places and a dash for each unknown one; no line is left
// out and no sentence is changed to suit what is missing.
TEST(SemanticTextsTest, ProgressLinesKeepTheirShapeAndDashTheUnknownNumbers) {
  struct Row {
    const char* why;
    YorvEmbedReport report;
    // Index into progressLines(). The changes below insert nothing ahead of it, so the indexes are
    // those of the complete report.
    std::size_t line;
    std::string want;
  } rows[] = {
      {"indexed, total unknown", with([](auto& r) { r.rows->unembedded.reset(); }), 0,
       "Indexed 100 of \u2014. Remaining: \u2014."},
      {"total and remaining, indexed unknown", with([](auto& r) { r.rows->embedded.reset(); }), 0,
       "Indexed \u2014 of \u2014. Remaining: 38."},
      {"waiting unknown without batches", with([](auto& r) { r.batches.reset(); }), 1,
       "Waiting: \u2014. Still settling: 10."},
      {"settling unknown", with([](auto& r) { r.rows->ready.reset(); }), 1, "Waiting: 33. Still settling: \u2014."},
      {"failed rows, tries unknown", with([](auto& r) { r.rows->maxAttempts.reset(); }), 2,
       "Failed rows: 2 after \u2014 tries."},
      {"spent known, budget dollars from the estimate",
       with([](auto& r) {
         // Without budgetUSD the line falls back to costHighUSD, giving "of $30.00". Without a
         // consent kind the words "this month" go as well.
         r.budgetUSD.reset();
         r.costHighUSD = 30;
         r.consentKind.reset();
       }),
       3, "Spent $1.50 of $30.00. Tokens: 300,000 of 5,000,000."},
      {"spend unknown, budget known",
       with([](auto& r) {
         r.spentUSD.reset();
         r.spentTokens.reset();
       }),
       3, "Spent \u2014 of $25.00 this month. Tokens: \u2014 of 5,000,000."},
      {"spend counted, no budget at all",
       with([](auto& r) {
         r.budgetUSD.reset();
         r.costHighUSD.reset();
         r.budgetTokens.reset();
         r.consentKind.reset();
       }),
       3, "Spent $1.50 of \u2014. Tokens: 300,000 of \u2014."},
      {"only tokens, monthly",
       with([](auto& r) {
         r.budgetUSD.reset();
         r.costHighUSD.reset();
         r.spentUSD.reset();
         r.renewsAt = "2027-01-01T00:00:00Z";
       }),
       3, "Spent \u2014 of \u2014 this month; renews 1 Jan, UTC. Tokens: 300,000 of 5,000,000."},
      {"in flight, tokens unknown", with([](auto& r) { r.batches->tokens.reset(); }), 4,
       "In flight: 5 records in 0 batches; \u2014 tokens."},
      {"in flight, batches unknown", with([](auto& r) { r.batches->live.reset(); }), 4,
       "In flight: 5 records in \u2014 batches; 900 tokens."},
      {"uploads partly known",
       with([](auto& r) {
         // Each count is dashed by itself. atProvider is a known 0 and is printed as 0, not as a
         // dash.
         r.batches->uploading.reset();
         r.batches->applying.reset();
       }),
       5, "Uploading: \u2014. At OpenAI: 0. Saving results: \u2014."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    const auto lines = SemanticTexts::progressLines(row.report);
    // ASSERT ends the test before the subscript below, which would be undefined past the end of
    // the vector.
    ASSERT_GT(lines.size(), row.line);
    EXPECT_EQ(lines[row.line], row.want);
    for (const auto& line : lines) {
      // Budget figures belong inside the "Spent" line, not in lines of their own. Only the start
      // is checked, because the retry sentence rightly contains "what is left of your budget".
      EXPECT_FALSE(line.starts_with("Budget ")) << line;
      EXPECT_FALSE(line.starts_with("Token budget")) << line;
    }
  }
  // An empty library: nothing indexed of nothing, nothing remaining.
  auto empty = with([](auto& r) {
    r.rows = yorv::YorvEmbedRows{.embedded = 0, .unembedded = 0, .ready = 0, .final = 0, .maxAttempts = 3};
  });
  EXPECT_EQ(SemanticTexts::progressLines(empty)[0], "Indexed 0 of 0. Remaining: 0.");
}

// The two controls follow different fields. Retry shows for a final count above zero, or when that
// count is missing and finalError is set; check again needs a halted profile with no check
// pending. The halted rows still want retry because complete() carries 2 failed rows.
TEST(SemanticTextsTest, RetryAndCheckAgainShowOnlyWhenTheyCanHelp) {
  struct Row {
    const char* why;
    std::optional<YorvEmbedReport> report;
    bool retry, checkAgain;
  } rows[] = {
      {"no report", std::nullopt, false, false},
      {"failed rows", complete(), true, false},
      {"no failed rows", with([](auto& r) { r.rows->final = 0; }), false, false},
      {"unreadable retry record",
       with([](auto& r) {
         r.rows->final.reset();
         r.rows->finalError = "bad file";
       }),
       true, false},
      {"halted without a pending check", with([](auto& r) { r.profileState = "halted"; }), true, true},
      {"halted with a pending check",
       with([](auto& r) {
         r.profileState = "halted";
         r.profileCheckPending = true;
       }),
       true, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(SemanticTexts::retryVisible(row.report), row.retry) << row.why;
    EXPECT_EQ(SemanticTexts::checkAgainVisible(row.report), row.checkAgain) << row.why;
  }
}

}  // namespace semantictextstest
