/*
 * Tests for the embedding types: the cost estimate, the record of one pass, and the status report
 * that contains both. Two ways in are kept apart. The parse functions read snake_case JSON from
 * outside, where a report drops most unreadable members and an estimate refuses the whole text.
 * YorvCoder reads and writes the camelCase envelope, which is strict about types and required
 * fields. Most tests feed in JSON text, compare the resulting fields, then send the value through
 * the envelope and expect an equal value back.
 */
#include "YorvCoder.hpp"
#include "YorvEmbed.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace yorv;

namespace {

// A complete estimate output with one member replaced (or removed when
// `value` is null).
std::string estimateWith(const std::string& key, const char* value) {
  // The values are raw JSON text, not C++ strings: a JSON string carries its own quotes, so a case
  // can swap a number for a string just by adding them.
  const std::pair<const char*, const char*> members[] = {
      {"model", R"("text-embedding-3-small")"},
      {"dimensions", "1536"},
      {"eligible_rows", "120000"},
      {"ready_rows", "90000"},
      {"tokens_low", "1000"},
      {"tokens_high", "2000"},
      {"cost_low_usd", "0.5"},
      {"cost_high_usd", "1.25"},
      {"price_as_of", R"("2026-01-01")"},
      {"estimated_at", R"("2026-02-03T04:05:06Z")"},
      {"data_boundary", R"("Only message text is sent.")"},
      {"digest", R"("abc")"},
  };
  std::string out = "{";
  // Only a key found in the table is replaced. A key that is not there, such as "", changes
  // nothing, so estimateWith("", nullptr) yields the complete object.
  for (auto [k, v] : members) {
    const char* use = (key == k) ? value : v;
    if (!use) continue;
    // A size above 1 means a member has already been written after the brace. Testing the output
    // instead of the loop index keeps the commas right even when the first member, model, is the
    // one removed.
    if (out.size() > 1) out += ", ";
    out += std::string("\"") + k + "\": " + use;
  }
  return out + "}";
}

TEST(YorvEmbedEstimate, ParsesAndKeepsTheRawText) {
  std::string text = estimateWith("", nullptr);
  auto e = YorvEmbedEstimate::parse(text);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->model, "text-embedding-3-small");
  EXPECT_EQ(e->dimensions, 1536);
  EXPECT_EQ(e->eligibleRows, 120000);
  EXPECT_EQ(e->readyRows, 90000);
  EXPECT_EQ(e->tokensLow, 1000);
  EXPECT_EQ(e->tokensHigh, 2000);
  EXPECT_DOUBLE_EQ(e->costLowUSD, 0.5);
  EXPECT_DOUBLE_EQ(e->costHighUSD, 1.25);
  EXPECT_EQ(e->priceAsOf, "2026-01-01");
  EXPECT_EQ(e->estimatedAt, "2026-02-03T04:05:06Z");
  EXPECT_EQ(e->dataBoundary, "Only message text is sent.");
  EXPECT_EQ(e->raw, text);  // byte for byte, spacing included

  // raw takes part in equality, so two estimates with the same numbers but different source
  // spacing are not equal.
  auto other = *e;
  other.raw += " ";
  EXPECT_NE(other, *e);

  // Since equality includes raw, this also shows that the envelope carries the original text and
  // does not rebuild it.
  auto back = YorvCoder::decode<YorvEmbedEstimate>(YorvCoder::encode(*e));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *e);
}

TEST(YorvEmbedEstimate, MemberForms) {
  struct Case {
    const char* key;
    const char* value;  // nullptr removes the member
    bool parses;
  };
  // Each row changes one member of a valid estimate, so a refusal can only come from that member.
  // An empty string and a negative count are accepted, while a wrong JSON type, a null or a
  // missing member refuses the whole estimate. 9223372036854775807 has to be read as an integer:
  // as a double it would round up to 2^63 and fall out of range.
  const Case cases[] = {
      {"digest", nullptr, false},
      {"digest", "7", false},
      {"model", R"("")", true},
      {"dimensions", "12.9", true},
      {"dimensions", R"("12")", false},
      {"tokens_low", "true", false},
      {"tokens_low", "-5", true},
      {"cost_high_usd", "2", true},
      {"cost_high_usd", R"("2")", false},
      {"eligible_rows", "null", false},
      // Beyond the 64-bit range: refused rather than converted.
      {"eligible_rows", "1e30", false},
      {"tokens_high", "-1e30", false},
      {"tokens_high", "9223372036854775808", false},
      {"tokens_high", "9223372036854775807", true},
      {"tokens_high", "-9.2e18", true},
      {"tokens_high", "-9.9e18", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(YorvEmbedEstimate::parse(estimateWith(c.key, c.value)).has_value(), c.parses)
        << c.key << " = " << (c.value ? c.value : "(missing)");

  // Fractions are cut toward zero, not rounded or floored: 12.9 gives 12 and -12.9 gives -12.
  EXPECT_EQ(YorvEmbedEstimate::parse(estimateWith("dimensions", "12.9"))->dimensions, 12);
  EXPECT_EQ(YorvEmbedEstimate::parse(estimateWith("dimensions", "-12.9"))->dimensions, -12);
  EXPECT_DOUBLE_EQ(YorvEmbedEstimate::parse(estimateWith("cost_high_usd", "2"))->costHighUSD, 2.0);

  for (const char* bad : {"", "[]", "{}", "null"}) EXPECT_FALSE(YorvEmbedEstimate::parse(bad)) << bad;
  // A complete object followed by more text is refused, so the parser must check that it reached
  // the end of the input.
  EXPECT_FALSE(YorvEmbedEstimate::parse(estimateWith("", nullptr) + " x"));
}

TEST(YorvEmbedPass, NewerByEndTime) {
  // a and b name one instant in two spellings, Z against .000+00:00, but differ in state and
  // detail. Comparing the result with either one therefore shows which argument newer returned.
  auto a = YorvEmbedPass::make("idle", 0, "2026-03-01T10:00:00Z", "");
  auto b = YorvEmbedPass::make("partial", 0, "2026-03-01T10:00:00.000+00:00", "x");
  auto later = YorvEmbedPass::make("failed", 1, "2026-03-01T10:00:01Z", "");
  auto junk = YorvEmbedPass::make("idle", 0, "yesterday", "");

  EXPECT_EQ(YorvEmbedPass::newer(a, b), a);  // same instant keeps the first
  EXPECT_EQ(YorvEmbedPass::newer(b, a), b);
  EXPECT_EQ(YorvEmbedPass::newer(a, later), later);
  EXPECT_EQ(YorvEmbedPass::newer(later, a), later);
  // With an unreadable end time on either side, newer returns the second argument, so the order in
  // which callers pass the two matters.
  EXPECT_EQ(YorvEmbedPass::newer(junk, a), a);
  EXPECT_EQ(YorvEmbedPass::newer(a, junk), junk);  // an unreadable second still wins
  // An absent pass loses to a present one from either side; only two absent passes give nothing.
  EXPECT_EQ(YorvEmbedPass::newer(std::nullopt, a), a);
  EXPECT_EQ(YorvEmbedPass::newer(a, std::nullopt), a);
  EXPECT_FALSE(YorvEmbedPass::newer(std::nullopt, std::nullopt));
}

TEST(YorvEmbedPass, EnvelopeCoding) {
  // detail may be empty but must be there: this text differs from the accepted one below only by
  // lacking it.
  EXPECT_FALSE(YorvCoder::decode<YorvEmbedPass>(R"({"state":"idle","exitCode":0,"at":"t"})"));
  auto p = YorvCoder::decode<YorvEmbedPass>(R"({"state":"idle","exitCode":0,"at":"t","detail":""})");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->startedAt);
  // Keys come out in alphabetical order, and an absent optional such as startedAt is left out, not
  // written as null.
  EXPECT_EQ(YorvCoder::encode(*p), R"({"at":"t","detail":"","exitCode":0,"state":"idle"})");
  // 2147483648 is one more than a 32-bit signed integer holds. The decode fails and does not wrap
  // to a negative exit code.
  EXPECT_FALSE(YorvCoder::decode<YorvEmbedPass>(R"({"state":"idle","exitCode":2147483648,"at":"t","detail":""})"));

  // Rows and batches have no required members, so an empty object decodes to the default value.
  auto rows = YorvCoder::decode<YorvEmbedRows>("{}");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, YorvEmbedRows{});
  auto batches = YorvCoder::decode<YorvEmbedBatches>("{}");
  ASSERT_TRUE(batches);
  EXPECT_EQ(*batches, YorvEmbedBatches{});
  YorvEmbedBatches full{1, 2, 3, 4, 5, 6, std::string("2026-01-01T00:00:00Z"), std::string("e")};
  EXPECT_EQ(YorvCoder::decode<YorvEmbedBatches>(YorvCoder::encode(full)), full);
}

TEST(YorvEmbedReport, SmallestStatusAndRefusals) {
  auto r = YorvEmbedReport::parseStatus(R"({"consent":{"state":"awaiting_confirmation"}})");
  ASSERT_TRUE(r);
  // consent.state alone is enough for a report; everything else must stay at its default, or this
  // whole-value comparison fails.
  EXPECT_EQ(*r, YorvEmbedReport{.consentState = "awaiting_confirmation"});

  // Without a readable consent.state there is no report at all, whether the text is not an object,
  // consent has the wrong type, state is not a string, or text follows the object.
  for (const char* bad : {"", "[]", "{}", R"({"consent":[]})", R"({"consent":{"state":3}})", R"({"consent":{}})",
                          R"({"consent":null})", R"({"consent":{"state":"x"}} trailing)"})
    EXPECT_FALSE(YorvEmbedReport::parseStatus(bad)) << bad;
}

TEST(YorvEmbedReport, MemberReadingRules) {
  struct Case {
    const char* consentMember;
    std::optional<std::int64_t> budget;
  };
  // budget_tokens accepts a number with no fractional part that is not negative and fits in 64
  // bits, so 100.0 counts as 100 but 100.5 is dropped. This differs from the estimate, which
  // truncates fractions and allows negatives. The last row becomes exactly 2^63 as a double, one
  // past INT64_MAX, so a range check in doubles has to exclude that bound.
  const Case ints[] = {
      {R"("budget_tokens":100.0)", 100},
      {R"("budget_tokens":100)", 100},
      {R"("budget_tokens":100.5)", std::nullopt},
      {R"("budget_tokens":-1)", std::nullopt},
      {R"("budget_tokens":true)", std::nullopt},
      {R"("budget_tokens":"100")", std::nullopt},
      {R"("budget_tokens":1e30)", std::nullopt},
      {R"("budget_tokens":9223372036854775807)", INT64_MAX},
      {R"("budget_tokens":9223372036854775808)", std::nullopt},
      {R"("budget_tokens":9.2233720368547758e18)", std::nullopt},
  };
  for (const auto& c : ints) {
    auto r = YorvEmbedReport::parseStatus(std::string(R"({"consent":{"state":"ok",)") + c.consentMember + "}}");
    // A bad member costs only itself: the report still parses and just budgetTokens is absent.
    ASSERT_TRUE(r) << c.consentMember;
    EXPECT_EQ(r->budgetTokens, c.budget) << c.consentMember;
  }
  auto spent = [](const char* v) {
    return YorvEmbedReport::parseStatus(std::string(R"({"consent":{"state":"ok","spent_usd":)") + v + "}}")->spentUSD;
  };
  // Zero is a real amount and must stay distinct from absent, while negative amounts and booleans
  // are dropped.
  EXPECT_EQ(spent("0"), 0.0);
  EXPECT_EQ(spent("3"), 3.0);
  EXPECT_EQ(spent("-0.5"), std::nullopt);
  EXPECT_EQ(spent("false"), std::nullopt);
}

TEST(YorvEmbedReport, FullStatus) {
  const char* text = R"({
    "consent": {"state":"active","reason":"r","budget_tokens":10,"remaining_tokens":4,"remaining_error":"re",
                "cost_high_usd":4.2,"eligible_rows":7,"kind":"monthly","monthly_cap_usd":25,"period":"2026-02",
                "renews_at":"2026-03-01T00:00:00Z","region":"eu","spent_tokens":6,"spent_usd":1.5,"unknown":1},
    "profile": {"state":"ok","reason":"fine","check_pending":false},
    "in_flight": 2,
    "provider": {"region":"us","host":"api.example.com"},
    "rows": {"embedded":1,"unembedded":2,"ready":3,"final":4,"max_attempts":5,"error":"e","final_error":"fe"},
    "batches": {"live":1,"uploading":2,"at_provider":3,"applying":4,"rows":5,"tokens":6,
                "window_ends_at":"w","error":"be"},
    "last_pass_error": "older",
    "last_pass": {"state":"partial","exit_code":0,"ended_at":"2026-02-01T00:00:00Z","started_at":"s",
                  "written_rows":1,"failed_rows":2,"missing_rows":3,"final_rows":4,"submitted":5,
                  "in_flight":6,"applied":7}
  })";
  auto r = YorvEmbedReport::parseStatus(text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->consentReason, "r");
  EXPECT_EQ(r->remainingTokens, 4);
  EXPECT_EQ(r->remainingError, "re");
  EXPECT_EQ(r->eligibleRows, 7);
  EXPECT_EQ(r->profileState, "ok");
  EXPECT_EQ(r->profileReason, "fine");
  // Compared with false instead of tested with EXPECT_FALSE, because the field is optional and an
  // absent value would pass that check as well.
  EXPECT_EQ(r->profileCheckPending, false);
  EXPECT_EQ(r->inFlight, 2);
  EXPECT_EQ(r->consentKind, "monthly");
  EXPECT_EQ(r->monthlyCapUSD, 25);
  EXPECT_FALSE(r->budgetUSD);
  EXPECT_TRUE(r->isMonthly());
  // With budgetUSD absent, budgetDollars falls back to the consent's cost_high_usd, 4.2. The
  // monthly cap of 25 is not used, even though the consent is monthly.
  EXPECT_EQ(r->budgetDollars(), 4.2);
  EXPECT_EQ(r->period, "2026-02");
  EXPECT_EQ(r->renewsAt, "2026-03-01T00:00:00Z");
  EXPECT_EQ(r->consentRegion, "eu");
  EXPECT_EQ(r->providerRegion, "us");
  EXPECT_EQ(r->providerHost, "api.example.com");
  EXPECT_EQ(r->spentTokens, 6);
  EXPECT_EQ(r->spentUSD, 1.5);
  EXPECT_EQ(r->rows, (YorvEmbedRows{1, 2, 3, 4, 5, std::string("e"), std::string("fe")}));
  EXPECT_EQ(r->batches, (YorvEmbedBatches{1, 2, 3, 4, 5, 6, std::string("w"), std::string("be")}));
  EXPECT_EQ(r->lastPassError, "older");
  ASSERT_TRUE(r->lastPass);
  // The last_pass object holds no text for detail, so the expected pass is made with an empty one.
  // The counters are filled in one by one because make does not take them.
  auto want = YorvEmbedPass::make("partial", 0, "2026-02-01T00:00:00Z", "");
  want.startedAt = "s";
  want.writtenRows = 1;
  want.failedRows = 2;
  want.missingRows = 3;
  want.finalRows = 4;
  want.submitted = 5;
  want.inFlight = 6;
  want.applied = 7;
  EXPECT_EQ(*r->lastPass, want);
  // These members have no source in the text above and must remain absent, not turn into empty
  // strings or false.
  for (auto* absent : {&r->estimateToken, &r->schedule, &r->actionNote, &r->refreshError}) EXPECT_FALSE(*absent);
  EXPECT_FALSE(r->estimate);
  EXPECT_FALSE(r->paused);
  EXPECT_FALSE(r->running);
  EXPECT_FALSE(r->libraryMode);
  EXPECT_FALSE(r->runtimePhase);

  // Every field survives the envelope.
  r->estimate = YorvEmbedEstimate::parse(estimateWith("", nullptr));
  // The fields the status text left empty are set here so that the round trip below exercises them
  // too.
  r->paused = true;
  r->libraryMode = YorvLibraryMode::managed;
  r->runtimePhase = YorvPhase::heldForUpdate;
  r->budgetUSD = 9;
  // An explicit budgetUSD takes precedence over the 4.2 fallback checked earlier.
  EXPECT_EQ(r->budgetDollars(), 9.0);
  auto back = YorvCoder::decode<YorvEmbedReport>(YorvCoder::encode(*r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *r);
}

TEST(YorvEmbedReport, LastPassCases) {
  // extra is spliced in after an existing member, so it has to start with its own comma.
  auto parse = [](const std::string& extra) {
    return YorvEmbedReport::parseStatus(std::string(R"({"consent":{"state":"ok"},"last_pass_error":"job says")") +
                                        extra + "}");
  };
  // The exit code must be a whole number from 0 to 2147483647. Otherwise the whole pass is
  // dropped, and lastPassError is replaced by a fixed sentence that hides "job says", so the
  // reader learns why no pass is shown.
  for (const char* code : {"-1", "2147483648", "1.5", R"("0")"}) {
    auto r = parse(std::string(R"(,"last_pass":{"state":"failed","ended_at":"t","exit_code":)") + code + "}");
    ASSERT_TRUE(r) << code;
    EXPECT_FALSE(r->lastPass) << code;
    EXPECT_EQ(r->lastPassError, "The saved last pass cannot be read.") << code;
  }
  auto noReason = parse(R"(,"last_pass":{"state":"idle","ended_at":"t","exit_code":2147483647})");
  ASSERT_TRUE(noReason && noReason->lastPass);
  EXPECT_EQ(noReason->lastPass->detail, "");
  EXPECT_EQ(noReason->lastPass->exitCode, 2147483647);
  EXPECT_EQ(noReason->lastPassError, "job says");

  // A last_pass that is not an object counts as no pass, not as a damaged one, so the reported
  // error is kept.
  auto stringPass = parse(R"(,"last_pass":"idle")");
  ASSERT_TRUE(stringPass);
  EXPECT_FALSE(stringPass->lastPass);
  EXPECT_EQ(stringPass->lastPassError, "job says");

  // An empty object means the section is present with default values; a value of another type
  // makes it absent.
  auto emptyRows = YorvEmbedReport::parseStatus(R"({"consent":{"state":"ok"},"rows":{},"batches":[]})");
  ASSERT_TRUE(emptyRows);
  EXPECT_EQ(emptyRows->rows, YorvEmbedRows{});
  EXPECT_FALSE(emptyRows->batches);
  EXPECT_FALSE(YorvEmbedReport::parseStatus(R"({"consent":{"state":"ok"},"rows":[]})")->rows);
}

TEST(YorvEmbedReport, EnvelopeCoding) {
  // consentState is what the envelope requires: the text with only paused is refused, while the
  // one with only consentState is accepted.
  EXPECT_FALSE(YorvCoder::decode<YorvEmbedReport>(R"({"paused":true})"));
  auto r = YorvCoder::decode<YorvEmbedReport>(R"({"consentState":"none"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, YorvEmbedReport{.consentState = "none"});
  EXPECT_EQ(YorvCoder::encode(*r), R"({"consentState":"none"})");
  // An unknown phase name refuses the whole report; the envelope does not drop single fields the
  // way parseStatus does.
  EXPECT_FALSE(YorvCoder::decode<YorvEmbedReport>(R"({"consentState":"none","runtimePhase":"asleep"})"));
}

}  // namespace
