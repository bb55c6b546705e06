/*
 * Keeps what the helper last reported and turns each user action into one request, one stored
 * report and one result to show. Requests go through ask, which stores the report before a
 * presenter words it, so the getters read afterwards agree with that answer. An estimate and its
 * token are kept together, and confirm spends them along with the monthly limit. Which buttons
 * work is worked out from the stored report each time, never remembered separately.
 */
#include "semantic/SemanticSettingsModel.hpp"

#include "YorvCopy.hpp"
#include "YorvEmbedPolicy.hpp"
#include "log/AppLog.hpp"
#include "semantic/SemanticTexts.hpp"

#include <algorithm>
#include <utility>

namespace shell {

using yorv::YorvEmbedCopy;
using yorv::YorvEmbedReport;
using yorv::YorvOp;
using Kind = ActionResult::Kind;

namespace {

constexpr double kStatusTimeout = 30;
constexpr double kEstimateTimeout = 960;
constexpr double kActionTimeout = 90;

// An absent value matches no word, so unknown states fail the checks built on this.
bool modelSays(const std::optional<std::string>& value, std::string_view word) { return value && *value == word; }

// A report without a phase counts as ready; only a phase that is present and different blocks the
// controls.
bool phaseReady(const YorvEmbedReport& r) { return !r.runtimePhase || *r.runtimePhase == yorv::YorvPhase::ready; }

}  // namespace

SemanticSettingsModel::SemanticSettingsModel(Send send) : send_(std::move(send)) {}

// The monthly limit survives, because it belongs to the user and not to the helper's report.
void SemanticSettingsModel::forget() {
  report_.reset();
  shown_.reset();
  shownToken_.reset();
}

// There are three ways out: no reply, a reply carrying a report, and a refusal. A reply marked ok
// but without a report is handled as a refusal too. With keepState set, neither kind of failure
// erases what was read before.
ActionResult SemanticSettingsModel::ask(const yorv::YorvRequest& request, double timeout, bool keepState,
                                        const Presenter& present, std::optional<std::string> advice) {
  // Cleared before sending, so that confirm, which reads it after the call, sees the outcome of
  // its own request only.
  refused_ = false;
  auto reply = send_(request, timeout);
  if (!reply) {
    if (!keepState) forget();
    AppLog::write("semantic settings: the helper did not answer: " + reply.error());
    return {Kind::failure, "Ombrel Viraro is not responding", "Click Refresh. If it stays, quit and reopen Ombrel Viraro."};
  }
  if (reply->ok && reply->embed) {
    report_ = reply->embed;
    return present(*report_);
  }
  // An action the helper refused changed nothing it had reported: the
  // figures and the controls read last still hold. A refused read leaves
  // nothing known.
  if (!keepState && request.op == YorvOp::embedStatus) forget();
  refused_ = true;
  return {Kind::failure, "Ombrel Viraro could not do that",
          yorv::YorvCopy::sentences({YorvEmbedCopy::plainReason(reply->error.value_or("No reason was given")),
                                     advice.value_or("")})};
}

// Only a background read keeps the old report when it fails. A foreground read that fails leaves
// the report, the estimate and its token empty, and the controls go off with them.
ActionResult SemanticSettingsModel::refresh(bool background) {
  return ask(yorv::YorvRequest(YorvOp::embedStatus), kStatusTimeout, background,
             [this](const YorvEmbedReport& r) { return describe(r); });
}

ActionResult SemanticSettingsModel::estimate() {
  auto result = ask(yorv::YorvRequest(YorvOp::embedEstimate), kEstimateTimeout, false, [](const YorvEmbedReport& r) {
    if (!r.estimate) return ActionResult{Kind::failure, "No estimate", "Click Estimate cost to try again."};
    if (r.estimate->eligibleRows != 0)
      return ActionResult{Kind::warning, YorvEmbedCopy::headline(*r.estimate),
                                    YorvEmbedCopy::readyLine(*r.estimate)};
    return ActionResult{Kind::ok, "Nothing to index",
                                  "No records qualify for a new estimate. Click Refresh to check progress."};
  });
  // A failed estimate also withdraws the one shown earlier. After a refusal the report itself is
  // still there, so the test on the result is needed to avoid taking an old estimate from it
  // again.
  if (result.kind != Kind::failure && report_) {
    shown_ = report_->estimate;
    shownToken_ = report_->estimateToken;
  } else {
    shown_.reset();
    shownToken_.reset();
  }
  // An estimate with no eligible rows, or one that came without a token, cannot be confirmed, so
  // neither half is kept.
  if ((shown_ && shown_->eligibleRows == 0) || !shownToken_) {
    shown_.reset();
    shownToken_.reset();
  }
  // The report is present whenever an estimate was just stored, so reading it here is valid. The
  // larger figure wins: with a reported limit of 20 and a suggestion of 35 the limit becomes 35,
  // replacing what was typed before.
  if (shown_) monthlyCapUSD_ = std::max(report_->monthlyCapUSD.value_or(0), YorvEmbedCopy::suggestedCap(*shown_));
  return result;
}

// Needs both an estimate on screen and a valid limit before anything is sent. The request copies
// them first, because the members are emptied before the call.
ActionResult SemanticSettingsModel::confirm() {
  if (!shown_) return {Kind::failure, "Estimate first", "Nothing is turned on until the cost has been shown."};
  if (!monthlyCapUSD_) return {Kind::failure, "Type a monthly limit", "Whole dollars, 1 to 1000. Then click Turn on."};
  yorv::YorvRequest request(YorvOp::embedConfirm);
  request.embedEstimate = shown_->raw;
  request.embedToken = shownToken_;
  request.embedMonthlyCapUSD = monthlyCapUSD_;
  // The estimate leaves the screen with its token, unless the helper
  // refused the Turn on: it checks what it can before it uses the token up
  // (a key, the region), so the estimate stays shown, and a second Turn on
  // with a token it did use is refused by the helper, never taken twice.
  auto shown = std::exchange(shown_, std::nullopt);
  auto token = std::exchange(shownToken_, std::nullopt);
  const std::int64_t cap = *monthlyCapUSD_;
  auto result = ask(request, kActionTimeout, false, [this, cap](const YorvEmbedReport& r) {
    // An ok reply alone does not prove that indexing is on; the report must say the consent is
    // confirmed. A description that is not ok then takes precedence over the success message, so a
    // problem is not hidden behind it.
    if (r.consentState == "confirmed") {
      if (r.actionNote && r.refreshError)
        return ActionResult{Kind::warning, "Semantic indexing is on", *r.actionNote + " " + *r.refreshError};
      auto described = describe(r);
      if (described.kind != Kind::ok) return described;
      return ActionResult{Kind::ok, "Semantic indexing is on",
                                    "Up to " + YorvEmbedCopy::dollars(static_cast<double>(cap)) + " a month. " +
                                        "Batches go out on the next pass."};
    }
    return ActionResult{Kind::failure, "Not turned on",
                        yorv::YorvCopy::sentences({r.consentReason.value_or("The app did not record it"),
                                                   "Click Estimate cost to try again."})};
  }, /*advice=*/std::nullopt);
  // Only an answered refusal puts the pair back. After a time-out, or a report that shows no
  // confirmation, the token may already be spent and a new estimate is needed.
  if (refused_) {
    shown_ = std::move(shown);
    shownToken_ = std::move(token);
  }
  return result;
}

// The estimate is dropped before the request, so even a failed turn-off leaves nothing that could
// be confirmed without counting again.
ActionResult SemanticSettingsModel::turnOff() {
  shown_.reset();
  shownToken_.reset();
  return ask(yorv::YorvRequest(YorvOp::embedRevoke), kActionTimeout, false, [this](const YorvEmbedReport& r) {
    if (r.consentState == "awaiting_confirmation")
      return ActionResult{Kind::warning, "Off",
                                    "Nothing more is sent under this consent. Batches already sent still cost money. "
                                    "Click Estimate cost to turn it on again."};
    return describe(r);
  });
}

// Shared by the five simple actions. A note from the helper replaces the usual description and is
// shown as a warning, with any refresh error added after it.
ActionResult SemanticSettingsModel::control(YorvOp op) {
  return ask(yorv::YorvRequest(op), kActionTimeout, false, [this](const YorvEmbedReport& r) {
    if (!r.actionNote) return describe(r);
    return ActionResult{Kind::warning, "Search update",
                                  *r.actionNote + (r.refreshError ? " " + *r.refreshError : std::string())};
  });
}

ActionResult SemanticSettingsModel::pause() { return control(YorvOp::embedPause); }
ActionResult SemanticSettingsModel::resume() { return control(YorvOp::embedResume); }
ActionResult SemanticSettingsModel::runNow() { return control(YorvOp::embedRunNow); }
ActionResult SemanticSettingsModel::retry() { return control(YorvOp::embedRequeue); }
ActionResult SemanticSettingsModel::checkAgain() { return control(YorvOp::embedCheckAgain); }

// Strips blanks, then dollar signs, then one sign character, and accepts digits only. " $25 "
// gives 25, while "12.5" and "$ 25" are refused, the latter because blanks are not stripped again
// after the dollar sign.
bool SemanticSettingsModel::setMonthlyCap(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  while (begin < end && text[begin] == '$') ++begin;
  while (end > begin && text[end - 1] == '$') --end;
  std::string_view rest(text.data() + begin, end - begin);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  bool parsed = !rest.empty();
  std::int64_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') {
      parsed = false;
      break;
    }
    // Anything past the range is refused anyway; stop growing before it overflows.
    value = std::min<std::int64_t>(value * 10 + (c - '0'), 1'000'000);
  }
  if (negative) value = -value;
  if (parsed && YorvEmbedCopy::inMonthlyCapRange(value)) {
    monthlyCapUSD_ = value;
    return true;
  }
  // A bad entry also erases the earlier limit, so Turn on cannot go ahead with a figure no longer
  // in the field.
  monthlyCapUSD_.reset();
  return false;
}

std::optional<SemanticSettingsModel::CostLines> SemanticSettingsModel::costLines() const {
  if ((report_ && report_->libraryMode == yorv::YorvLibraryMode::existing) || !shown_) return std::nullopt;
  return CostLines{YorvEmbedCopy::headline(*shown_), YorvEmbedCopy::readyLine(*shown_),
                   monthlyCapUSD_ ? YorvEmbedCopy::monthlyTerms(*shown_, *monthlyCapUSD_)
                                  : "Type a monthly limit of whole dollars, 1 to 1000, then click Turn on."};
}

// Checks the phase as well as the estimate and limit, since a later read can find the runtime not
// ready while the estimate is still on screen.
bool SemanticSettingsModel::canConfirm() const {
  if (!shown_ || !monthlyCapUSD_) return false;
  if (!report_) return true;
  return report_->libraryMode != yorv::YorvLibraryMode::existing && phaseReady(*report_);
}

// Missing figures count against running: the remaining tokens must be known and at least 1, and
// the budget, rows and live batches must be present without errors.
bool SemanticSettingsModel::passMayRun(const YorvEmbedReport& r) {
  if (r.remainingError || !r.remainingTokens || *r.remainingTokens < 1 || !r.budgetTokens) return false;
  if (!r.budgetUSD && !r.costHighUSD) return false;
  // A halted profile with a check pending may still run. The same flag later excuses a last pass
  // that ended in "wrong_model", "wrong_dimensions" or "profile_mismatch", which would otherwise
  // block the very pass that checks again.
  const bool checkPending = modelSays(r.profileState, "halted") && r.profileCheckPending == true;
  if (!modelSays(r.profileState, "recorded") && !modelSays(r.profileState, "unrecorded") && !checkPending) return false;
  if (!r.rows || !r.rows->final || r.rows->error || r.rows->finalError) return false;
  if (!r.batches || !r.batches->live || r.batches->error) return false;
  const std::string last = r.lastPass ? r.lastPass->state : std::string();
  for (const char* word : {"rejected", "no_key", "ledger_unreadable", "tokenizer_unavailable"})
    if (last == word) return false;
  if (!checkPending)
    for (const char* word : {"wrong_model", "wrong_dimensions", "profile_mismatch"})
      if (last == word) return false;
  // An unknown pause state is not the same as unpaused, so it gives false.
  return r.paused == false;
}

// Controls start disabled and are opened in stages, each early return leaving the later ones off.
SemanticSettingsModel::Controls SemanticSettingsModel::controls() const {
  Controls c;
  if (!report_ || report_->libraryMode == yorv::YorvLibraryMode::existing) return c;
  const auto& r = *report_;
  // Set before the phase check, so consent can be withdrawn even while the runtime is not ready.
  c.turnOff = r.consentState == "confirmed" || r.consentState == "consent_unreadable" ||
              r.consentState == "region_changed";
  if (!phaseReady(r)) return c;
  c.estimate = true;
  // Retry and check again need a report that says no pass is running; an unknown running state
  // keeps them off.
  c.retry = r.running == false && retryVisible();
  c.checkAgain = r.running == false && checkAgainVisible();
  if (r.consentState != "confirmed") return c;
  if (passMayRun(r)) {
    c.pause = true;
    c.resume = false;
    c.runNow = r.running == false;
  } else {
    // When no pass may run, pause and resume still follow the reported state: paused true offers
    // resume, while false or unknown offers pause.
    c.runNow = false;
    c.pause = r.paused != true;
    c.resume = r.paused == true;
  }
  return c;
}

ActionResult SemanticSettingsModel::describe(const YorvEmbedReport& report) const {
  return SemanticTexts::describe(report);
}
std::vector<std::string> SemanticSettingsModel::progressLines() const { return SemanticTexts::progressLines(report_); }
bool SemanticSettingsModel::retryVisible() const { return SemanticTexts::retryVisible(report_); }
bool SemanticSettingsModel::checkAgainVisible() const { return SemanticTexts::checkAgainVisible(report_); }

}  // namespace shell
