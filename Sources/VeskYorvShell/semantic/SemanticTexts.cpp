/*
 * Turns one embedding report into the words of the semantic indexing pane, without keeping state
 * between calls. The status is a chain of early returns in which the first matching rule wins, so
 * the order of the tests is part of the behaviour. Faults that make the report unusable are ruled
 * out first; a report whose consent is confirmed then goes through a second chain about budget,
 * pause, gaps, search settings and the last pass. The progress lines do the row arithmetic on
 * optional 64-bit counts, where a missing term gives a dash instead of a misleading zero.
 */
#include "semantic/SemanticTexts.hpp"

#include "Text.hpp"
#include "YorvCopy.hpp"
#include "YorvEmbedPolicy.hpp"
#include "YorvFormat.hpp"

#include <algorithm>
#include <initializer_list>

namespace shell {

using yorv::YorvCopy;
using yorv::YorvEmbedCopy;
using yorv::YorvEmbedReport;
using Kind = ActionResult::Kind;

namespace {

using Count = std::optional<std::int64_t>;

// Stands for a number that is not known, so that a reader can tell it from a real 0.
const std::string kDash = "\u2014";

// Keeps absent and zero apart: a count of 0 is printed as a number, an absent one as the dash.
std::string n(Count value) { return value ? YorvEmbedCopy::count(*value) : kDash; }

// A time from the helper as this computer's clock and the person's locale
// show it, as the rest of the app does; a text that is not a time as it is.
std::string when(const std::string& text) {
  const auto instant = yorv::parseISO8601(text);
  return instant ? platform::formatMediumDateShortTime(*instant) : text;
}

// a − b (− c), clamped at 0; nothing when a term is absent or the sum leaves 64 bits.
Count difference(Count a, Count b, Count c = std::int64_t{0}) {
  // An absent c is not the same as c left out: left out it is 0, absent it makes the whole result
  // absent.
  if (!a || !b || !c) return std::nullopt;
  std::int64_t out;
  // Both steps are checked because signed overflow is undefined in C++. The clamp comes last, so
  // 10 − 8 − 3 gives −1 and then 0, while 10 − 4 − 3 gives 3.
  if (__builtin_sub_overflow(*a, *b, &out) || __builtin_sub_overflow(out, *c, &out)) return std::nullopt;
  return std::max<std::int64_t>(out, 0);
}

// An absent value matches no word, so a negated test also catches a state the report never gave.
bool is(const std::optional<std::string>& value, std::string_view word) { return value && *value == word; }

bool existing(const YorvEmbedReport& r) { return r.libraryMode == yorv::YorvLibraryMode::existing; }
bool managed(const YorvEmbedReport& r) { return r.libraryMode == yorv::YorvLibraryMode::managed; }

bool progressIncomplete(const YorvEmbedReport& r) {
  // A managed library must report rows, batches and spending. In another mode their absence is
  // accepted, but a block that is present must still be complete, as the tests below require.
  if (managed(r) && (!r.rows || !r.batches || !r.spentUSD || !r.spentTokens)) return true;
  if ((r.rows && r.rows->error) || (r.batches && r.batches->error) || r.lastPassError) return true;
  // A final count that could not be read (finalError) is not tested here, because describe has
  // already answered with a failure before this runs.
  if (r.rows && (!r.rows->embedded || !r.rows->unembedded || !r.rows->ready || !r.rows->final || !r.rows->maxAttempts))
    return true;
  if (r.batches && (!r.batches->live || !r.batches->uploading || !r.batches->atProvider || !r.batches->applying ||
                    !r.batches->rows || !r.batches->tokens))
    return true;
  return false;
}

// The confirmed budget wins over the high end of the estimate. The 0 is not reached from
// confirmed, which returns early when both amounts are absent.
std::string money(const YorvEmbedReport& r) {
  const double amount = r.budgetUSD ? *r.budgetUSD : r.costHighUSD.value_or(0);
  return "up to " + YorvEmbedCopy::dollars(amount) + (r.isMonthly() ? " a month" : "");
}

// Called from describe once the library mode, runtime phase, retry counts and halted or unreadable
// search settings have been dealt with. Later lines rely on earlier returns: remainingTokens, for
// one, is dereferenced only after the test for its absence.
ActionResult confirmed(const YorvEmbedReport& r) {
  // Either empty or starting with a space, so it can follow a full stop directly.
  const std::string pass = SemanticTexts::passLine(r);
  const std::string faultTail = ", so nothing more is sent. Click Turn off, then Estimate cost to confirm again.";
  if (!r.budgetTokens || (!r.budgetUSD && !r.costHighUSD))
    return {Kind::warning, "The budget is unknown", "Click Refresh to read it again."};
  // Tested before the missing number, so that the reason is shown whenever there is one.
  if (r.remainingError)
    return {Kind::warning, "On, but paused by a fault",
            "What is left of the budget cannot be counted (" + *r.remainingError + ")" + faultTail + pass};
  if (!r.remainingTokens)
    return {Kind::warning, "On, but paused by a fault", "What is left of the budget cannot be counted" + faultTail + pass};
  // Below 1 covers both zero and an overspent, negative remainder. A monthly budget renews by
  // itself, so the text names the day; any other budget needs a new estimate.
  if (*r.remainingTokens < 1) {
    if (r.isMonthly()) {
      auto day = YorvEmbedCopy::renewalDay(r.renewsAt);
      const std::string when = day ? " on " + *day + " (UTC)" : " on the 1st (UTC)";
      return {Kind::warning, "This month's limit is used",
              "Indexing starts again by itself" + when + ". To go on sooner, click " +
                  "Estimate cost and turn it on with a higher limit."};
    }
    return {Kind::warning, "Budget used up", "Estimate again to go on." + pass};
  }
  // An absent pause flag does not count as paused here; for a managed library it is caught below
  // as unknown controls.
  if (r.paused == true) return {Kind::warning, "Paused", YorvEmbedCopy::pauseNote};
  // Placed before Working and On, so a report with gaps is not shown as either.
  if (progressIncomplete(r)) return {Kind::warning, "Some progress is unknown", "Click Refresh to check again."};
  if (managed(r) && (!r.paused || !r.running))
    return {Kind::warning, "Search controls are unknown", "Click Pause to set the pause state again, then Refresh."};
  // Halted and unreadable were answered in describe, so what arrives here is an absent state or a
  // word this code does not know.
  if (!is(r.profileState, "recorded") && !is(r.profileState, "unrecorded"))
    return {Kind::warning, "Search settings are unknown", "Click Refresh to check again."};
  if (r.running == true) return {Kind::working, "Working\u2026", "This panel updates by itself."};
  // A schedule text is the reason for waiting and hides the result of the last pass, even a failed
  // one.
  if (r.schedule)
    return {Kind::warning, "Waiting for the next pass",
            YorvCopy::sentences({*r.schedule, "Click Run now to check; use Settings if a key is missing."})};
  // Built ahead of the switch because two paths return it: no pass so far, and a last pass in good
  // health.
  const ActionResult on{Kind::ok, "On, " + money(r), YorvEmbedCopy::count(*r.remainingTokens) + " tokens left." + pass};
  if (!r.lastPass) return on;
  // Reached only when the failed row count is known; without that count describe has already
  // reported a failure.
  if (r.lastPass->state == "attempts_unreadable")
    return {Kind::warning, "Retry counts reset", "Click Run now, or Resume if paused, to retry under your current budget."};
  switch (yorv::YorvEmbedHealth::of(r.lastPass->state)) {
    case yorv::YorvHealth::ready: return on;
    case yorv::YorvHealth::failed:
      return {Kind::failure, "On, but the last pass failed", YorvEmbedCopy::passText(r.lastPass->state)};
    default: return {Kind::warning, "On, waiting", YorvEmbedCopy::passText(r.lastPass->state)};
  }
}

}  // namespace

// The last pass takes precedence over the schedule, and with neither the text is empty. The
// leading space lets callers append it to a finished sentence.
std::string SemanticTexts::passLine(const YorvEmbedReport& r) {
  if (r.lastPass) return " Last pass: " + when(r.lastPass->at) + ". " + YorvEmbedCopy::passText(r.lastPass->state);
  // The helper's reason is a clause ("no OpenAI key is stored"); here it
  // starts a sentence of its own.
  if (r.schedule) return " " + YorvCopy::sentence(*r.schedule);
  return {};
}

ActionResult SemanticTexts::describe(const YorvEmbedReport& r) {
  using yorv::YorvPhase;
  // First, because a read-only library has no use for the advice in the rules below.
  if (existing(r))
    return {Kind::warning, "Read-only library", "Choose the app's own library from Library to use these controls."};
  if (r.refreshError) return {Kind::warning, "Status: \u2014", *r.refreshError};
  // Only a ready library, or a report with no phase, goes on to the rules below the switch. A new
  // phase without its own case would also fall through to them.
  if (r.runtimePhase) {
    switch (*r.runtimePhase) {
      case YorvPhase::idle:
      case YorvPhase::starting:
        return {Kind::warning, "Waiting for the library",
                "The library is starting. Wait for it to open, then click Refresh."};
      case YorvPhase::stopping:
        return {Kind::warning, "Waiting for the library",
                "The library is stopping. When it stops, quit and reopen the app to run again."};
      case YorvPhase::stopped:
        return {Kind::failure, "The library is stopped", "The library is stopped. Quit and reopen the app, then click Refresh."};
      case YorvPhase::failed:
        return {Kind::failure, "The library could not start",
                "The library could not start. Open logs, then quit and reopen the app."};
      case YorvPhase::heldForUpdate:
        return {Kind::warning, "Waiting for the library", "The app is updating. Wait for it to reopen, then click Refresh."};
      case YorvPhase::ready: break;
    }
  }
  // Two signs of the same trouble: an error on the count itself, or a last pass that could not
  // read the attempts while no count is there to show.
  if ((r.rows && r.rows->finalError) ||
      (r.lastPass && r.lastPass->state == "attempts_unreadable" && (!r.rows || !r.rows->final)))
    return {Kind::failure, "Retry counts cannot be read", YorvEmbedCopy::attemptsUnreadable};
  // Comes before consent, so a confirmed budget does not read as On while spending is stopped.
  if (is(r.profileState, "halted") || is(r.profileState, "unreadable"))
    return {Kind::failure, "Paused to protect your budget", YorvEmbedCopy::profileStopped(r.profileReason)};
  if (r.consentState == "confirmed") return confirmed(r);
  if (r.consentState == "awaiting_confirmation")
    return {Kind::warning, "Off", "Estimate the cost to turn it on." + passLine(r)};
  if (r.consentState == "region_changed")
    return {Kind::warning, "Needs your OK for the new region", YorvEmbedCopy::regionChanged};
  // Every other consent state ends here, including one this code does not know, so an unfamiliar
  // word asks for consent again and never reads as On.
  return {Kind::failure, "Needs your OK again",
          YorvCopy::sentences({r.consentReason.value_or(""), "Click Estimate cost to confirm again."})};
}

// An unreadable count shows the button too, since there may be failed rows behind it.
bool SemanticTexts::retryVisible(const std::optional<YorvEmbedReport>& r) {
  return r && !existing(*r) && r->rows && ((r->rows->final && *r->rows->final >= 1) || r->rows->finalError);
}

// An absent pending flag counts as not pending, so the button is hidden only while a check is
// known to be under way.
bool SemanticTexts::checkAgainVisible(const std::optional<YorvEmbedReport>& r) {
  return r && !existing(*r) && is(r->profileState, "halted") && r->profileCheckPending != true;
}

std::vector<std::string> SemanticTexts::progressLines(const std::optional<YorvEmbedReport>& report) {
  if (!report) return {"Progress: \u2014. Click Refresh to read it."};
  const auto& r = *report;
  if (existing(r)) return {"This library is read-only. Choose the app's own library from Library to use these controls."};
  std::vector<std::string> lines;
  // Every line is always there; a number the report lacks reads as a dash,
  // as every count of absent rows or batches does.
  const auto rows = r.rows.value_or(yorv::YorvEmbedRows{});
  const auto batches = r.batches.value_or(yorv::YorvEmbedBatches{});
  const Count embedded = rows.embedded;
  const Count unembedded = rows.unembedded;
  const Count final = rows.final;
  // Failed rows are taken out of both total and remainder, so the figures agree. With 90 embedded,
  // 10 unembedded and 3 final, the line reads 90 of 97 with 7 remaining. If the first sum
  // overflows, the total stays a dash.
  Count total;
  if (embedded && unembedded) {
    std::int64_t sum;
    if (!__builtin_add_overflow(*embedded, *unembedded, &sum)) total = difference(sum, final);
  }
  lines.push_back("Indexed " + n(embedded) + " of " + n(total) + ". Remaining: " + n(difference(unembedded, final)) +
                  ".");
  // With the same 10 and 3, 4 rows in batches leave 3 waiting, and 6 ready rows leave 4 still
  // settling.
  lines.push_back("Waiting: " + n(difference(unembedded, batches.rows, final)) + ". Still settling: " +
                  n(difference(unembedded, rows.ready)) + ".");
  lines.push_back("Failed rows: " + n(final) + " after " + n(rows.maxAttempts) + " tries.");
  if (rows.error)
    lines.push_back("Record counts: \u2014. " + YorvCopy::sentences({*rows.error, "Click Refresh to check again."}));
  if (rows.finalError) lines.push_back(YorvCopy::sentences({YorvEmbedCopy::attemptsUnreadable, *rows.finalError}));

  // A spend that cannot be read is not shown as a number.
  const std::string spent = r.spentUSD && !r.remainingError ? YorvEmbedCopy::dollars(*r.spentUSD) : kDash;
  const auto budgetDollars = r.budgetDollars();
  std::string month;
  // A monthly budget without a readable renewal day still says this month and leaves the day out.
  if (r.isMonthly()) {
    auto day = YorvEmbedCopy::renewalDay(r.renewsAt);
    month = " this month" + (day ? "; renews " + *day + ", UTC" : std::string());
  }
  lines.push_back("Spent " + spent + " of " +
                  (budgetDollars ? YorvEmbedCopy::dollars(*budgetDollars) : kDash) + month + ". Tokens: " +
                  n(r.spentTokens) + " of " + n(r.budgetTokens) + ".");
  if (r.providerHost)
    lines.push_back("Text goes to " + *r.providerHost + ". To change it, choose a region under OpenAI key, above.");
  if (r.remainingError)
    lines.push_back("Spend: \u2014. " + YorvCopy::sentences({*r.remainingError,
                                                            "Click Turn off, then Estimate cost to confirm again."}));
  lines.push_back("In flight: " + n(batches.rows) + " records in " + n(batches.live) + " batches; " + n(batches.tokens) +
                  " tokens.");
  lines.push_back("Uploading: " + n(batches.uploading) + ". At OpenAI: " + n(batches.atProvider) +
                  ". Saving results: " + n(batches.applying) + ".");
  if (r.batches && batches.windowEndsAt)
    lines.push_back("Due back by " + when(*batches.windowEndsAt) + ". This is the batch return window.");
  if (r.batches && batches.error)
    lines.push_back("Batch counts: \u2014. " + YorvCopy::sentences({*batches.error, "Click Refresh to check again."}));
  // A known last pass is shown even if an error came with it; only when both are absent does the
  // line say that none has run.
  if (r.lastPass) {
    lines.push_back("Last pass: " + when(r.lastPass->at) + ". " + YorvEmbedCopy::passText(r.lastPass->state));
  } else if (r.lastPassError) {
    lines.push_back("Last pass: \u2014. " + YorvCopy::sentences({*r.lastPassError, "Click Refresh to check again."}));
  } else {
    lines.push_back("No pass has run yet.");
  }
  // The caption starts as unknown and is replaced by a known word, so an unfamiliar state keeps
  // the dash.
  if (r.profileState) {
    std::string caption = "Search settings: \u2014";
    if (*r.profileState == "recorded") caption = "Saved search settings";
    if (*r.profileState == "unrecorded") caption = "No saved search settings yet";
    if (*r.profileState == "halted") caption = "Spending stopped";
    if (*r.profileState == "unreadable") caption = "Search settings cannot be read";
    lines.push_back(caption + (r.profileReason ? ". " + *r.profileReason : std::string(".")));
  }
  // Uses the same test as the button, so note and button appear together. When the count is
  // unreadable the number is a dash.
  if (retryVisible(report))
    lines.push_back("Retry failed rows starts their counts again. These " + n(final) +
                    " records use what is left of your budget. It adds no budget.");
  return lines;
}

}  // namespace shell
