/*
 * Checks when an embedding pass may run and what the user is told about it. Availability follows
 * the library's phase, and a 60-second gap separates one pass from the next. A finished pass
 * reports a word, which is mapped separately to a health and to a text, so both mappings are
 * checked from one table. The remaining tests fix the wording of prices, counts, monthly limits
 * and renewal dates, including input that cannot be used.
 */
#include "YorvEmbedPolicy.hpp"
#include "YorvFormat.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace yorv;

namespace {

using Availability = YorvEmbedRunPolicy::Availability;

TEST(YorvEmbedRunPolicy, AvailabilityByPhase) {
  // The kind matters as well as the text: stopping is still a wait, because the phase will change
  // by itself, while stopped and failed are reported as stopped. idle reads the same as starting.
  const std::pair<YorvPhase, Availability> rows[] = {
      {YorvPhase::idle, Availability::wait("The library is starting. Wait for it to open, then click Refresh.")},
      {YorvPhase::starting, Availability::wait("The library is starting. Wait for it to open, then click Refresh.")},
      {YorvPhase::ready, Availability::ready()},
      {YorvPhase::stopping,
       Availability::wait("The library is stopping. When it stops, quit and reopen the app to run again.")},
      {YorvPhase::stopped,
       Availability::stopped("The library is stopped. Quit and reopen the app, then click Refresh.")},
      {YorvPhase::failed,
       Availability::stopped("The library could not start. Open logs, then quit and reopen the app.")},
      {YorvPhase::heldForUpdate, Availability::wait("The app is updating. Wait for it to reopen, then click Refresh.")},
  };
  for (const auto& [phase, want] : rows) EXPECT_EQ(YorvEmbedRunPolicy::availability(phase), want) << rawValue(phase);
  // Equal text must not make two kinds equal, or the table above could not tell a wait from a
  // stop.
  EXPECT_NE(Availability::wait("a"), Availability::stopped("a"));
}

TEST(YorvEmbedRunPolicy, ResumeAndAllowed) {
  const double now = 1'800'000'000;
  EXPECT_EQ(YorvEmbedRunPolicy::resumeDue(now, std::nullopt), now);
  // The next pass is due 60 s after the last ask, but never before now: 10 s after it 50 remain,
  // and after 90 s the answer is now and not a moment in the past.
  EXPECT_EQ(YorvEmbedRunPolicy::resumeDue(now, now - 10), now + 50);
  EXPECT_EQ(YorvEmbedRunPolicy::resumeDue(now, now - 90), now);
  EXPECT_EQ(YorvEmbedRunPolicy::resumeDue(now, now), now + 60);
  // A last ask ahead of the clock (the clock was set back) must not hold the
  // next pass back for as long as the jump.
  EXPECT_EQ(YorvEmbedRunPolicy::resumeDue(now, now + 86400), now);

  EXPECT_TRUE(YorvEmbedRunPolicy::allowed(now, std::nullopt));
  EXPECT_FALSE(YorvEmbedRunPolicy::allowed(now, now - 59));
  // The elapsed time is not rounded: 59.999 s is still too soon, and exactly 60 s is enough.
  EXPECT_FALSE(YorvEmbedRunPolicy::allowed(now, now - 59.999));
  EXPECT_TRUE(YorvEmbedRunPolicy::allowed(now, now - 60));
  // An ask at this very moment counts as just made and blocks, but one second ahead counts as a
  // clock set back and does not.
  EXPECT_FALSE(YorvEmbedRunPolicy::allowed(now, now));
  EXPECT_TRUE(YorvEmbedRunPolicy::allowed(now, now + 1));
  EXPECT_TRUE(YorvEmbedRunPolicy::allowed(now, now + 86400 * 30));
}

TEST(YorvEmbedHealth, StateWords) {
  struct Row {
    const char* word;
    YorvHealth health;
    const char* text;
  };
  // These texts are shared by several rows, so words with the same remedy are held to the same
  // sentence.
  const char* couldNotFinish = "The pass could not finish. Open logs to see why, then click Refresh.";
  const char* wrong =
      "The search provider sent back records this library cannot hold, so spending stopped. Click Check again to "
      "test 20 records.";
  const char* unknown = "The last pass status is unknown. Click Refresh, or Open logs if it stays unknown.";
  // Words match exactly, so Idle, an empty word and a trailing space all fall through to the last
  // text. Their health is failed even though the text calls the status unknown, so an unfamiliar
  // word is not shown as ready.
  const Row rows[] = {
      {"idle", YorvHealth::ready, "No work was ready. Click Run now to check again."},
      {"submitted", YorvHealth::ready, "Waiting for OpenAI to return the batches. Click Refresh to check."},
      {"in_flight", YorvHealth::ready, "Waiting for OpenAI to return the batches. Click Refresh to check."},
      {"awaiting_confirmation", YorvHealth::unknown, "Click Estimate cost to confirm a new budget."},
      {"budget_reached", YorvHealth::unknown, "Click Estimate cost to confirm a new budget."},
      {"no_key", YorvHealth::unknown, "Check your OpenAI key in Settings."},
      {"locked", YorvHealth::unknown, "A pass is already running. Wait for it to finish, then click Refresh."},
      {"busy", YorvHealth::unknown, "A pass is already running. Wait for it to finish, then click Refresh."},
      {"rate_limited", YorvHealth::unknown, "OpenAI is not ready. Wait a moment, then click Run now."},
      {"unreachable", YorvHealth::unknown, "OpenAI is not ready. Wait a moment, then click Run now."},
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
      {"rejected", YorvHealth::failed, "Check your OpenAI key in Settings."},
      {"wrong_model", YorvHealth::failed, wrong},
      {"wrong_dimensions", YorvHealth::failed, wrong},
      {"profile_mismatch", YorvHealth::failed, wrong},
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
      {"Idle", YorvHealth::failed, unknown},
      {"", YorvHealth::failed, unknown},
      {"idle ", YorvHealth::failed, unknown},
  };
  // Health and text come from two functions. A new word needs an entry in both, and one missed in
  // either falls back to the unfamiliar case and fails here.
  for (const auto& r : rows) {
    EXPECT_EQ(YorvEmbedHealth::of(r.word), r.health) << r.word;
    EXPECT_EQ(YorvEmbedCopy::passText(r.word), r.text) << r.word;
  }
  // The paused row compares the constant with itself and would pass with any wording, so the
  // wording is fixed here.
  EXPECT_EQ(std::string(YorvEmbedCopy::pauseNote),
            "Pausing stops new uploads; batches already sent still finish and cost money. Click Resume to go on.");
}

// Reasons that mention XPC or the Helper are replaced as a whole by a general sentence; others
// pass through unchanged.
TEST(YorvEmbedCopy, PlainReason) {
  const std::string hidden = "The app could not finish this request.";
  EXPECT_EQ(YorvEmbedCopy::plainReason("the XPC connection broke"), hidden);
  EXPECT_EQ(YorvEmbedCopy::plainReason("The Helper did not answer"), hidden);
  EXPECT_EQ(YorvEmbedCopy::plainReason("OpenAI refused the key."), "OpenAI refused the key.");
}

// The amounts have three decimals so that rounding shows in the texts: 3.456 becomes $3.46 and
// 0.456 becomes $0.46. The counts 1234567 and 1000 both need a thousands separator.
YorvEmbedEstimate sample() {
  return YorvEmbedEstimate{"text-embedding-3-small", 1536, 1234567, 1000, 1, 2, 0.456, 3.456, "2026-01-01",
                           "2026-02-03T04:05:06Z",   "b",  "{}"};
}

TEST(YorvEmbedCopy, NumbersAndEstimateTexts) {
  // Dollars are rounded to two decimals and not grouped, unlike counts, which take commas. In
  // -1234 the sign stays outside the grouping.
  EXPECT_EQ(YorvEmbedCopy::dollars(3.456), "$3.46");
  EXPECT_EQ(YorvEmbedCopy::dollars(0), "$0.00");
  EXPECT_EQ(YorvEmbedCopy::dollars(1234.5), "$1234.50");
  EXPECT_EQ(YorvEmbedCopy::count(0), "0");
  EXPECT_EQ(YorvEmbedCopy::count(1234567), "1,234,567");
  EXPECT_EQ(YorvEmbedCopy::count(-1234), "-1,234");

  auto e = sample();
  EXPECT_EQ(YorvEmbedCopy::headline(e), "$3.46 to index all 1,234,567 records");
  EXPECT_EQ(YorvEmbedCopy::readyLine(e),
            "$0.46 of that is ready to send now (1,000 records); the rest follows as sessions settle.");
  EXPECT_EQ(YorvEmbedCopy::terms(e),
            "text-embedding-3-small, 1536 dimensions, at OpenAI's batch rate as of 2026-01-01. Nothing is sent past "
            "this amount; when it is used up you are asked again.");
  EXPECT_EQ(YorvEmbedCopy::monthlyTerms(e, 25),
            "text-embedding-3-small, 1536 dimensions, at OpenAI's batch rate as of 2026-01-01. Up to $25.00 each "
            "calendar month. The limit renews on the 1st (UTC) without asking again, and nothing is sent past it in "
            "any month. Text from every new session keeps going to OpenAI, month after month, until you click Pause "
            "or Turn off.");
  // Both ends of the range, 1 and 1000, are allowed.
  EXPECT_TRUE(YorvEmbedCopy::inMonthlyCapRange(1));
  EXPECT_TRUE(YorvEmbedCopy::inMonthlyCapRange(1000));
  EXPECT_FALSE(YorvEmbedCopy::inMonthlyCapRange(0));
  EXPECT_FALSE(YorvEmbedCopy::inMonthlyCapRange(1001));
}

TEST(YorvEmbedCopy, SuggestedCap) {
  const double inf = std::numeric_limits<double>::infinity();
  // The cost is rounded up to whole dollars and kept between 5 and 1000, so 5.01 gives 6.
  // Converting a double beyond the 64-bit range to an integer is undefined, which is why the
  // limits must be applied first. NaN compares false with every limit, so it needs a case of its
  // own and gives 5.
  const std::pair<double, std::int64_t> cases[] = {
      {0.01, 5},
      {5.01, 6},
      {999.2, 1000},
      {4000, 1000},
      {5, 5},
      {-3, 5},
      // Far beyond the 64-bit range: clamped before any conversion.
      {1e30, 1000},
      {inf, 1000},
      {-inf, 5},
      {std::nan(""), 5},
  };
  for (auto [cost, cap] : cases) {
    auto e = sample();
    e.costHighUSD = cost;
    EXPECT_EQ(YorvEmbedCopy::suggestedCap(e), cap) << cost;
  }
}

TEST(YorvEmbedCopy, RenewalDay) {
  EXPECT_FALSE(YorvEmbedCopy::renewalDay(std::nullopt));
  EXPECT_EQ(YorvEmbedCopy::renewalDay("2026-02-01T00:00:00Z"), "1 Feb");
  // The day is taken in UTC: 23:30 at five hours behind is 04:30 on 1 February.
  EXPECT_EQ(YorvEmbedCopy::renewalDay("2026-01-31T23:30:00-05:00"), "1 Feb");
  EXPECT_EQ(YorvEmbedCopy::renewalDay("2026-12-25T12:00:00+01:00"), "25 Dec");
  // Fractional seconds are not accepted. Like other unreadable text they give no day, so no wrong
  // date is shown.
  EXPECT_FALSE(YorvEmbedCopy::renewalDay("2026-02-01T00:00:00.000Z"));
  EXPECT_FALSE(YorvEmbedCopy::renewalDay("next month"));
  EXPECT_FALSE(YorvEmbedCopy::renewalDay(""));
}

}  // namespace
