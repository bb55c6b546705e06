/*
 * Decides when an embedding pass may be asked for, and supplies the health and the wording shown
 * for it. One table ties each known state word to both a health and a sentence, so the two lookups
 * by state read the same row and cannot drift apart. The timing functions get the current time and
 * the last ask as arguments and remember nothing, so the caller has to keep the time of the last
 * ask. The other functions mostly build sentences from an estimate, sharing one formatter for
 * money and one for counts.
 */
#include "YorvEmbedPolicy.hpp"

#include "YorvCopy.hpp"
#include "YorvFormat.hpp"
#include "TextFields.hpp"

#include <algorithm>
#include <cmath>

namespace yorv {

namespace {

constexpr const char* startingText = "The library is starting. Wait for it to open, then click Refresh.";

// One state word with its health and sentence. The text pointer refers to a constant that lives as
// long as the program, so rows own nothing.
struct PassRow {
  std::string_view word;
  YorvHealth health;
  const char* text;
};

constexpr const char* batchesWaiting = "Waiting for OpenAI to return the batches. Click Refresh to check.";
constexpr const char* newBudget = "Click Estimate cost to confirm a new budget.";
constexpr const char* checkKey = "Check your OpenAI key in Settings.";
constexpr const char* passRunning = "A pass is already running. Wait for it to finish, then click Refresh.";
constexpr const char* notReady = "OpenAI is not ready. Wait a moment, then click Run now.";
constexpr const char* wrongRecords =
    "The search provider sent back records this library cannot hold, so spending stopped. Click Check again to "
    "test 20 records.";
constexpr const char* couldNotFinish = "The pass could not finish. Open logs to see why, then click Refresh.";
constexpr const char* unknownStatus =
    "The last pass status is unknown. Click Refresh, or Open logs if it stays unknown.";

// Words are matched exactly, including case, and the first match wins, so a word should appear
// once. A new state word needs a row here; without one it counts as failed and gets the
// unknown-status sentence. The ready rows are states with nothing to do or with batches still out,
// not only finished work.
constexpr PassRow passRows[] = {
    {"idle", YorvHealth::ready, "No work was ready. Click Run now to check again."},
    {"submitted", YorvHealth::ready, batchesWaiting},
    {"in_flight", YorvHealth::ready, batchesWaiting},
    {"awaiting_confirmation", YorvHealth::unknown, newBudget},
    {"budget_reached", YorvHealth::unknown, newBudget},
    {"no_key", YorvHealth::unknown, checkKey},
    {"locked", YorvHealth::unknown, passRunning},
    {"busy", YorvHealth::unknown, passRunning},
    {"rate_limited", YorvHealth::unknown, notReady},
    {"unreachable", YorvHealth::unknown, notReady},
    {"db_unavailable", YorvHealth::unknown, "The database is not answering. Click Refresh to check again."},
    {"partial", YorvHealth::unknown, "Some records failed. Click Run now to retry within your budget."},
    {"paused", YorvHealth::unknown, YorvEmbedCopy::pauseNote},
    {"preparing", YorvHealth::unknown,
     "Search by meaning is getting ready for its first run and will try again on the next pass. Click Run now to "
     "try sooner."},
    {"monthly_cap_reached", YorvHealth::unknown, YorvEmbedCopy::monthlyCapReached},
    {"region_changed", YorvHealth::unknown, YorvEmbedCopy::regionChanged},
    {"clock_unproven", YorvHealth::unknown, YorvEmbedCopy::clockUnproven},
    {"ledger_unacknowledged", YorvHealth::unknown,
     "The app did not record what this pass reserved in time, so nothing was sent. Click Run now to try again."},
    {"rejected", YorvHealth::failed, checkKey},
    {"wrong_model", YorvHealth::failed, wrongRecords},
    {"wrong_dimensions", YorvHealth::failed, wrongRecords},
    {"profile_mismatch", YorvHealth::failed, wrongRecords},
    {"tokenizer_unavailable", YorvHealth::failed, "This build cannot count the text. Install the latest app build."},
    {"ledger_unreadable", YorvHealth::failed, couldNotFinish},
    {"input_mismatch", YorvHealth::failed, couldNotFinish},
    {"failed", YorvHealth::failed, couldNotFinish},
    {"deadline", YorvHealth::failed, couldNotFinish},
    {"uncollected", YorvHealth::failed, couldNotFinish},
    {"apply_failed", YorvHealth::failed, couldNotFinish},
    {"submit_failed", YorvHealth::failed, couldNotFinish},
    {"consent_unreadable", YorvHealth::failed, couldNotFinish},
    {"refused", YorvHealth::failed, couldNotFinish},
    {"attempts_unreadable", YorvHealth::failed, YorvEmbedCopy::attemptsUnreadable},
};

// The pointer leads into the static table and stays valid; null means the word is not listed, and
// both callers supply their own fallback.
const PassRow* passRow(std::string_view word) {
  for (const auto& row : passRows)
    if (row.word == word) return &row;
  return nullptr;
}

// Changes only the ASCII letters A to Z, so the bytes of other UTF-8 characters stay intact and
// the result does not depend on the locale.
std::string policyLowered(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Opening shared by the one-time and the monthly terms. It ends with a full stop and a space so
// that the caller's next sentence can follow directly.
std::string termsPrefix(const YorvEmbedEstimate& e) {
  return e.model + ", " + std::to_string(e.dimensions) + " dimensions, at OpenAI's batch rate as of " + e.priceAsOf +
         ". ";
}

}  // namespace

// Wait is for phases expected to move on by themselves, stopped for those that need the app to be
// quit and reopened. Only the ready phase gives an answer without text.
YorvEmbedRunPolicy::Availability YorvEmbedRunPolicy::availability(YorvPhase phase) {
  switch (phase) {
    // Idle comes before starting has begun to show, so the user gets the same advice for both.
    case YorvPhase::idle:
    case YorvPhase::starting:
      return Availability::wait(startingText);
    case YorvPhase::ready:
      return Availability::ready();
    case YorvPhase::stopping:
      return Availability::wait("The library is stopping. When it stops, quit and reopen the app to run again.");
    case YorvPhase::stopped:
      return Availability::stopped("The library is stopped. Quit and reopen the app, then click Refresh.");
    case YorvPhase::failed:
      return Availability::stopped("The library could not start. Open logs, then quit and reopen the app.");
    case YorvPhase::heldForUpdate:
      return Availability::wait("The app is updating. Wait for it to reopen, then click Refresh.");
  }
  // Reached only for a value outside the named phases. The switch has no default, which lets a
  // compiler warn when a new phase is left out.
  return Availability::wait(startingText);
}

// With a last ask at 100, resuming at 130 gives 160, and resuming at 200 gives 200 because the
// interval has already passed. The result is never earlier than now.
double YorvEmbedRunPolicy::resumeDue(double now, std::optional<double> lastAsked) {
  if (!lastAsked || *lastAsked > now) return now;
  return std::max(now, *lastAsked + minimumInterval);
}

bool YorvEmbedRunPolicy::allowed(double now, std::optional<double> lastAsked) {
  if (!lastAsked || *lastAsked > now) return true;
  // The interval's end is included: after an ask at 100, 159 is refused and 160 is allowed, the
  // same moment resumeDue gives.
  return now - *lastAsked >= minimumInterval;
}

YorvHealth YorvEmbedHealth::of(std::string_view state) {
  const PassRow* row = passRow(state);
  // An unlisted word counts as failed, so a state this table does not know is never shown as
  // healthy.
  return row ? row->health : YorvHealth::failed;
}

// The lowered copy serves only the search; a reason that passes is returned with its own capitals.
// The match is on substrings, so "Helper exited" and "xpc error" are both replaced by the general
// sentence.
std::string YorvEmbedCopy::plainReason(const std::string& reason) {
  auto low = policyLowered(reason);
  if (low.find("helper") != std::string::npos || low.find("xpc") != std::string::npos)
    return "The app could not finish this request.";
  return reason;
}

std::string YorvEmbedCopy::passText(std::string_view state) {
  const PassRow* row = passRow(state);
  return row ? row->text : unknownStatus;
}

// Two decimals are used even for whole amounts, so 2.5 reads "$2.50" and small costs can show as
// "$0.00".
std::string YorvEmbedCopy::dollars(double amount) { return formatDouble("$%.2f", amount); }

std::string YorvEmbedCopy::count(std::int64_t n) { return groupedInteger(n); }

std::string YorvEmbedCopy::profileStopped(const std::optional<std::string>& reason) {
  std::string text =
      reason ? std::string(platform::trimmed(*reason, platform::UnicodeTrim::whitespaceAndNewlines)) : std::string();
  // Trimming comes before this test, so a reason of blanks alone gets the same default as a
  // missing one. The default has no full stop because the next part adds it.
  if (text.empty()) text = "The saved search settings cannot be used";
  return text + ". Nothing more is sent. Turning it on again does not clear this, and " +
         "this version cannot repair it. Choose Help > Save Diagnostics\u2026 and email the " + "file to " +
         YorvRecovery::supportAddress + ".";
}

// Quotes the high cost, the same figure suggestedCap starts from, so the user sees the upper end
// of the estimate.
std::string YorvEmbedCopy::headline(const YorvEmbedEstimate& e) {
  return dollars(e.costHighUSD) + " to index all " + count(e.eligibleRows) + " records";
}

// The words "of that" refer to the headline's amount, so this line makes sense only when shown
// after it.
std::string YorvEmbedCopy::readyLine(const YorvEmbedEstimate& e) {
  return dollars(e.costLowUSD) + " of that is ready to send now (" + count(e.readyRows) +
         " records); the rest follows as sessions settle.";
}

std::string YorvEmbedCopy::terms(const YorvEmbedEstimate& e) {
  return termsPrefix(e) + "Nothing is sent past this amount; when it is used up you are asked again.";
}

// The cap is a separate argument because the user's limit may differ from the estimate's cost. It
// is not range-checked here; inMonthlyCapRange does that. A cap of 20 reads "$20.00".
std::string YorvEmbedCopy::monthlyTerms(const YorvEmbedEstimate& e, std::int64_t cap) {
  return termsPrefix(e) + "Up to " + dollars(static_cast<double>(cap)) +
         " each calendar month. The limit renews on the 1st (UTC) without asking again, and nothing is sent past it "
         "in any month. Text from every new session keeps going to OpenAI, month after month, until you click "
         "Pause or Turn off.";
}

std::int64_t YorvEmbedCopy::suggestedCap(const YorvEmbedEstimate& e) {
  double up = std::ceil(e.costHighUSD);
  // Written as a negation because comparisons with NaN are false, so a plain "up < 5" would let
  // NaN reach the cast. Costs of 0.40 give 5, 5.01 gives 6, and 5000 or infinity gives 1000. The
  // floor of 5 applies to the suggestion only; the accepted range starts at monthlyCapMinimum.
  if (!(up >= 5)) return 5;  // also NaN
  if (up > 1000) return 1000;
  return static_cast<std::int64_t>(up);
}

std::optional<std::string> YorvEmbedCopy::renewalDay(const std::optional<std::string>& iso) {
  // A missing time gives nothing, as does an unreadable one below. In the form YYYY-MM-DDTHH:MM:SS
  // the seconds end at index 18, so a fraction's point would stand at index 19; the length is
  // tested first to keep that access in bounds.
  if (!iso) return std::nullopt;
  // Only the form without fractional seconds is read.
  if (iso->size() > 19 && (*iso)[19] == '.') return std::nullopt;
  auto t = parseISO8601(*iso);
  if (!t) return std::nullopt;
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The day is taken in UTC to agree with the sentences that promise renewal on the 1st (UTC);
  // local time could show the last day of the month before.
  auto c = YorvCalendar::utc().civil(*t);
  // Months count from 1 while the array counts from 0, so month 2 picks months[1], "Feb".
  return std::to_string(c.day) + " " + months[c.month - 1];
}

}  // namespace yorv
