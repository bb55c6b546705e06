/*
 * Turns the embedding job's JSON text into typed records and picks the later of two passes. Small
 * readers fetch one member by key and give nothing when it is missing, null or of the wrong kind.
 * The two parsers treat that answer differently: an estimate is refused whole if one required
 * member gives nothing, while a status report needs only its consent state and leaves other
 * unreadable fields empty. Nothing is remembered between calls, but the pointers handed out by the
 * readers lead into the parsed document, which has to outlive them.
 */
#include "YorvEmbed.hpp"
#include "YorvJSON.hpp"

#include "YorvFormat.hpp"

#include <cmath>
#include <limits>

namespace yorv {

namespace {

// 2^63: the first whole number a signed 64-bit integer cannot hold.
constexpr double twoTo63 = 9223372036854775808.0;

// Folds a missing key and an explicit null into one answer, so callers need a single check. The
// result points into object and is valid only while that document lives unchanged.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> textMember(const Json& object, const char* key) {
  const Json* j = member(object, key);
  if (!j || !j->is_string()) return std::nullopt;
  return j->get<std::string>();
}

// The estimate's integers: any JSON number, fraction dropped toward zero,
// negatives accepted; nothing when the value does not fit 64 bits.
std::optional<std::int64_t> truncatedInteger(const Json& object, const char* key) {
  const Json* j = member(object, key);
  if (!j || !j->is_number()) return std::nullopt;
  // Unsigned values are range-checked before the signed branch, because 9223372036854775808 taken
  // as a signed number would come out negative.
  if (j->is_number_unsigned()) {
    auto u = j->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (j->is_number_integer()) return j->get<std::int64_t>();
  // Truncating first makes 2.9 into 2 and -2.9 into -2. Infinity and NaN go through trunc
  // unchanged, so the next test still catches them.
  double d = std::trunc(j->get<double>());
  // The bounds differ because -2^63 fits a signed 64-bit integer and 2^63 does not. Converting a
  // double outside that range is undefined behaviour, so the cast has to stay behind this test.
  if (!std::isfinite(d) || d < -twoTo63 || d >= twoTo63) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// Lets negative amounts through, unlike amountMember, which the status report uses.
std::optional<double> anyNumber(const Json& object, const char* key) {
  const Json* j = member(object, key);
  if (!j || !j->is_number()) return std::nullopt;
  return j->get<double>();
}

// The status output's integers: whole, zero or more and below 2^63.
std::optional<std::int64_t> countMember(const Json& object, const char* key) {
  const Json* j = member(object, key);
  if (!j || !j->is_number()) return std::nullopt;
  if (j->is_number_unsigned()) {
    auto u = j->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (j->is_number_integer()) {
    auto s = j->get<std::int64_t>();
    if (s < 0) return std::nullopt;
    return s;
  }
  double d = j->get<double>();
  // 3.0 counts as 3, while 3.5 is refused, not cut to 3 as truncatedInteger would do.
  if (!std::isfinite(d) || d < 0 || std::trunc(d) != d || d >= twoTo63) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::optional<double> amountMember(const Json& object, const char* key) {
  const Json* j = member(object, key);
  if (!j || !j->is_number()) return std::nullopt;
  double d = j->get<double>();
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

std::optional<bool> boolMember(const Json& object, const char* key) {
  const Json* j = member(object, key);
  if (!j || !j->is_boolean()) return std::nullopt;
  return j->get<bool>();
}

// A section of another kind, such as a string or an array, is treated like an absent one.
const Json* objectMember(const Json& object, const char* key) {
  const Json* j = member(object, key);
  if (!j || !j->is_object()) return nullptr;
  return j;
}

}  // namespace

std::optional<YorvEmbedEstimate> YorvEmbedEstimate::parse(std::string_view text) {
  auto j = parseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  const Json& o = *j;
  auto model = textMember(o, "model");
  auto priceAsOf = textMember(o, "price_as_of");
  auto estimatedAt = textMember(o, "estimated_at");
  auto dataBoundary = textMember(o, "data_boundary");
  auto digest = textMember(o, "digest");
  auto dimensions = truncatedInteger(o, "dimensions");
  auto eligible = truncatedInteger(o, "eligible_rows");
  auto ready = truncatedInteger(o, "ready_rows");
  auto low = truncatedInteger(o, "tokens_low");
  auto high = truncatedInteger(o, "tokens_high");
  auto costLow = anyNumber(o, "cost_low_usd");
  auto costHigh = anyNumber(o, "cost_high_usd");
  // The digest has to be present although no field receives it; its text is kept only inside raw.
  if (!model || !priceAsOf || !estimatedAt || !dataBoundary || !digest || !dimensions || !eligible || !ready || !low ||
      !high || !costLow || !costHigh)
    return std::nullopt;
  // Values reach the struct's fields by position and several neighbours share a type, so
  // reordering the fields in the header could swap numbers without a compile error.
  return YorvEmbedEstimate{*model,   *dimensions, *eligible,  *ready,       *low,          *high,
                           *costLow, *costHigh,   *priceAsOf, *estimatedAt, *dataBoundary, std::string(text)};
}

std::optional<YorvEmbedPass> YorvEmbedPass::newer(const std::optional<YorvEmbedPass>& first,
                                                  const std::optional<YorvEmbedPass>& second) {
  // When only one pass is present it is returned without reading its time; two absent ones give
  // nothing.
  if (!first) return second;
  if (!second) return first;
  auto a = parseISO8601(first->at);
  auto b = parseISO8601(second->at);
  if (!a || !b) return second;
  return *a >= *b ? first : second;
}

std::optional<YorvEmbedReport> YorvEmbedReport::parseStatus(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& top = *parsed;
  const Json* consent = objectMember(top, "consent");
  if (!consent) return std::nullopt;
  auto state = textMember(*consent, "state");
  if (!state) return std::nullopt;
  const Json* profile = objectMember(top, "profile");

  // Fields this parser does not set, such as estimate, schedule and paused, stay empty in the
  // result.
  YorvEmbedReport r{.consentState = *state};
  r.consentReason = textMember(*consent, "reason");
  r.budgetTokens = countMember(*consent, "budget_tokens");
  r.remainingTokens = countMember(*consent, "remaining_tokens");
  r.remainingError = textMember(*consent, "remaining_error");
  r.costHighUSD = amountMember(*consent, "cost_high_usd");
  r.eligibleRows = countMember(*consent, "eligible_rows");
  if (profile) {
    r.profileState = textMember(*profile, "state");
    r.profileReason = textMember(*profile, "reason");
    r.profileCheckPending = boolMember(*profile, "check_pending");
  }
  r.inFlight = countMember(top, "in_flight");

  r.consentKind = textMember(*consent, "kind");
  // The cap is in whole dollars: 20 and 20.0 are read and 20.5 is dropped, whereas budget_usd
  // keeps its fraction.
  r.monthlyCapUSD = countMember(*consent, "monthly_cap_usd");
  r.budgetUSD = amountMember(*consent, "budget_usd");
  r.period = textMember(*consent, "period");
  r.renewsAt = textMember(*consent, "renews_at");
  r.consentRegion = textMember(*consent, "region");

  if (const Json* provider = objectMember(top, "provider")) {
    r.providerRegion = textMember(*provider, "region");
    r.providerHost = textMember(*provider, "host");
  }
  r.spentTokens = countMember(*consent, "spent_tokens");
  r.spentUSD = amountMember(*consent, "spent_usd");

  // An empty rows object still sets r.rows, with every count unknown, while a missing one leaves
  // r.rows itself empty. Batches below follow the same rule.
  if (const Json* rows = objectMember(top, "rows")) {
    YorvEmbedRows out;
    out.embedded = countMember(*rows, "embedded");
    out.unembedded = countMember(*rows, "unembedded");
    out.ready = countMember(*rows, "ready");
    out.final = countMember(*rows, "final");
    out.maxAttempts = countMember(*rows, "max_attempts");
    out.error = textMember(*rows, "error");
    out.finalError = textMember(*rows, "final_error");
    r.rows = out;
  }
  if (const Json* batches = objectMember(top, "batches")) {
    YorvEmbedBatches out;
    out.live = countMember(*batches, "live");
    out.uploading = countMember(*batches, "uploading");
    out.atProvider = countMember(*batches, "at_provider");
    out.applying = countMember(*batches, "applying");
    out.rows = countMember(*batches, "rows");
    out.tokens = countMember(*batches, "tokens");
    out.windowEndsAt = textMember(*batches, "window_ends_at");
    out.error = textMember(*batches, "error");
    r.batches = out;
  }
  // Read before last_pass because the block below may replace this message. When the pass is
  // readable, both the pass and the job's message are kept.
  r.lastPassError = textMember(top, "last_pass_error");

  if (const Json* pass = objectMember(top, "last_pass")) {
    auto passState = textMember(*pass, "state");
    auto exitCode = countMember(*pass, "exit_code");
    auto endedAt = textMember(*pass, "ended_at");
    // countMember has already refused negative exit codes, and the upper bound keeps the narrowing
    // to 32 bits exact: 2147483647 passes, 2147483648 does not. One failed requirement drops the
    // whole pass, its counts included.
    if (passState && exitCode && *exitCode <= std::numeric_limits<std::int32_t>::max() && endedAt) {
      auto p = YorvEmbedPass::make(*passState, static_cast<std::int32_t>(*exitCode), *endedAt,
                                   textMember(*pass, "reason").value_or(""));
      // From here on an unreadable member only leaves its own field empty; the pass is still kept.
      p.startedAt = textMember(*pass, "started_at");
      p.writtenRows = countMember(*pass, "written_rows");
      p.failedRows = countMember(*pass, "failed_rows");
      p.missingRows = countMember(*pass, "missing_rows");
      p.finalRows = countMember(*pass, "final_rows");
      p.submitted = countMember(*pass, "submitted");
      p.inFlight = countMember(*pass, "in_flight");
      p.applied = countMember(*pass, "applied");
      r.lastPass = std::move(p);
    } else {
      // Reached only when last_pass is an object that lacks a usable state, exit code or end time.
      // A null or a value of another kind leaves both the pass and this message alone.
      r.lastPassError = lastPassUnreadable;
    }
  }
  return r;
}

}  // namespace yorv
