/*
 * Turns each key action into one request to the helper, and the reply into a headline and a
 * detail. Requests go through ask, which words a missing or refused reply itself and otherwise
 * keeps the returned status before the action's own lambda describes it. That kept status is what
 * region and stateLine report, and what store, setRegion and clear compare against, so they read
 * it before sending. Nothing here locks it, so calls on one model must not overlap.
 */
#include "provider/ProviderSettingsModel.hpp"

#include "product/ProductName.hpp"

#include "Text.hpp"
#include "TextFields.hpp"
#include "YorvCopy.hpp"

#include <vector>

namespace shell {

namespace {

using Kind = ActionResult::Kind;

// Absent and unrecognised text give the same empty result; the match is exact.
std::optional<yorv::YorvProviderRegion> regionOf(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  for (auto region : {yorv::YorvProviderRegion::global, yorv::YorvProviderRegion::us, yorv::YorvProviderRegion::eu})
    if (rawValue(region) == *raw) return region;
  return std::nullopt;
}

}  // namespace

const char* ProviderSettingsModel::dataBoundary() { return yorv::YorvProviderCopy::dataBoundary; }

std::optional<yorv::YorvProviderRegion> ProviderSettingsModel::region() const {
  return current_ ? regionOf(current_->region) : std::nullopt;
}

std::string ProviderSettingsModel::describe(const yorv::YorvProviderStatus& status) {
  std::vector<std::string> parts{status.provider, status.capability};
  if (status.suffix) parts.push_back("ends " + *status.suffix);
  // A recognised region wins over a region error; with neither, the line does not mention a
  // region.
  if (auto region = regionOf(status.region))
    parts.push_back("region " + yorv::YorvProviderRegions::host(*region));
  else if (status.regionError)
    parts.push_back("region unknown");
  if (status.lastValidation)
    parts.push_back("last checked " + status.lastValidation->at + ": " +
                    std::string(rawValue(status.lastValidation->verdict)));
  std::string line;
  // The separator is left out while the line is still empty, so parts "A", "B" and "ends 1234"
  // give "A · B · ends 1234" before the closing full stop.
  for (const auto& part : parts) line += (line.empty() ? "" : " · ") + part;
  return line + ".";
}

std::string ProviderSettingsModel::stateLine() const {
  if (!current_) return "provider state unknown";
  return current_->provider + "/" + current_->capability + ": " +
         (current_->configured ? "configured" : "not configured") + " · " + current_->keychainService;
}

// Sends the request and blocks until the reply is in. interpret runs before this returns, and only
// for a successful reply that carries a status, so it may capture the caller's locals by
// reference.
ActionResult ProviderSettingsModel::ask(
    const yorv::YorvRequest& request,
    const std::function<ActionResult(const yorv::YorvProviderStatus&)>& interpret) {
  const auto result = send_(request);
  // No reply at all: the reason goes to the log only, the pane gets general advice, and current_
  // keeps the last known status.
  if (!result) {
    if (log_) log_("openai key: the helper did not answer: " + result.error());
    return {Kind::failure, "Ombrel Viraro is not responding", "Quit and reopen " + ProductName::visible() + "."};
  }
  // Both parts are needed: an ok reply without a provider status falls through to the failure
  // below, as a refusal does, and leaves current_ as it was.
  if (result->ok && result->provider) {
    current_ = *result->provider;
    return interpret(*current_);
  }
  return {Kind::failure, "Ombrel Viraro could not do that",
          yorv::YorvCopy::sentence(result->error.value_or("No reason was given."))};
}

ActionResult ProviderSettingsModel::refresh() {
  return ask(yorv::YorvRequest(yorv::YorvOp::providerStatus), [](const yorv::YorvProviderStatus& status) {
    // Checked before the region, so the region advice, which says that a key is stored, appears
    // only when one is.
    if (!status.configured)
      return ActionResult{Kind::warning, "No key is stored",
                                    "Semantic search will answer from stored vectors only until a key is added."};
    if (status.regionError)
      return ActionResult{Kind::warning, "Region unknown",
                                    "A key is stored, and nothing is sent: " + *status.regionError +
                                        ". Choose one under OpenAI region."};
    return ActionResult{Kind::ok, "A key is stored", describe(status)};
  });
}

ActionResult ProviderSettingsModel::store(const std::string& key) {
  const std::string trimmed(platform::trimmed(key, platform::UnicodeTrim::whitespaceAndNewlines));
  if (trimmed.empty())
    return {Kind::failure, "Nothing to store", "Paste a key, or use Remove to clear the one that is there."};
  // Read before ask overwrites current_. If no status has been fetched yet this is false, and the
  // headline says "Key added".
  const bool before = configuredBefore();
  return ask(yorv::YorvRequest(yorv::YorvOp::providerStore, trimmed), [before](const yorv::YorvProviderStatus& s) {
    // Stays a warning because storing does not test the key. describe ends with a full stop, so
    // the extra sentence can follow directly.
    return ActionResult{Kind::warning, before ? "Key replaced" : "Key added",
                                  describe(s) + " Not validated yet — use Test."};
  });
}

ActionResult ProviderSettingsModel::validate() {
  return ask(yorv::YorvRequest(yorv::YorvOp::providerValidate), [](const yorv::YorvProviderStatus& status) {
    using Verdict = yorv::YorvProviderVerdict;
    if (!status.lastValidation) return ActionResult{Kind::warning, "No verdict", "The check produced no answer."};
    const auto& v = *status.lastValidation;
    // The verdict's detail is the helper's own clause; each becomes a sentence.
    using yorv::YorvCopy;
    // Only a rejected key counts as a failure; an unreachable provider says nothing about the key.
    // The unknown verdict leaves the switch and shares the last return with any value outside the
    // enum.
    switch (v.verdict) {
      case Verdict::ok: return ActionResult{Kind::ok, "Key works", YorvCopy::sentence(v.detail)};
      case Verdict::rejected:
        return ActionResult{Kind::failure, "Key rejected",
                            YorvCopy::sentences({v.detail, "Replace it with a working key."})};
      case Verdict::missing: return ActionResult{Kind::warning, "Nothing to test", YorvCopy::sentence(v.detail)};
      case Verdict::network:
        return ActionResult{Kind::warning, "Provider unreachable",
                            YorvCopy::sentences({v.detail, "The stored key is unchanged."})};
      case Verdict::unknown: break;
    }
    return ActionResult{Kind::warning, "No verdict", YorvCopy::sentence(v.detail)};
  });
}

ActionResult ProviderSettingsModel::setRegion(yorv::YorvProviderRegion region) {
  // Copied before ask replaces current_; empty when no status is known yet.
  const auto earlier = current_ ? current_->region : std::nullopt;
  const std::string host = yorv::YorvProviderRegions::host(region);
  return ask(yorv::YorvRequest(yorv::YorvOp::providerRegion, std::string(rawValue(region))),
             [&](const yorv::YorvProviderStatus& status) {
               // The region the helper reports back decides, not the one asked for. Asking for eu
               // when eu was already known gives "Region unchanged"; going from us to eu, or
               // having no earlier status, gives "Region saved".
               if (regionOf(status.region) == region) {
                 if (earlier == status.region)
                   return ActionResult{Kind::ok, "Region unchanged", "Text goes to " + host + "."};
                 return ActionResult{
                     Kind::warning, "Region saved",
                     "Text now goes to " + host +
                         ". Use Test to check the key there. If indexing was on, click Estimate cost below and turn "
                         "it on again for this region."};
               }
               // Reached when the request succeeded but the reported region is another one, absent
               // or unrecognised.
               return ActionResult{Kind::failure, "Region not saved",
                                   yorv::YorvCopy::sentences({status.regionError.value_or("The app kept another region"),
                                                              "Choose it again."})};
             });
}

ActionResult ProviderSettingsModel::clear() {
  // Taken before ask replaces the status, since the headline depends on the state before the
  // request and the detail on the state after it.
  const bool before = configuredBefore();
  return ask(yorv::YorvRequest(yorv::YorvOp::providerClear), [before](const yorv::YorvProviderStatus& status) {
    return ActionResult{
        Kind::ok, before ? "Key removed" : "No key to remove",
        status.configured ? "The key is still stored. Quit and reopen Ombrel Viraro, then press Remove again."
                          : "Search by meaning now uses only what it already has."};
  });
}

}  // namespace shell
