/*
 * Runs a provider operation in two layers: provider() picks the key store call, and perform() adds
 * the blank-key check, the logging and the restart of a web process that holds the configuration.
 * A failed store call returns at once, so no restart follows it. A failed restart turns the whole
 * answer into a failure, although the change itself has been kept.
 */
#include "ProviderFamily.hpp"

#include "Crypto.hpp"
#include "YorvNames.hpp"
#include "TextFields.hpp"
#include "core/Log.hpp"
#include "passes/ProviderKeychain.hpp"
#include "runtime/Runtime.hpp"

namespace helper {

using yorv::YorvOp;
using yorv::YorvProviderStatus;

namespace {

constexpr const char* kProvider = yorv::YorvProvider::openAI;
constexpr const char* kCapability = yorv::YorvCapability::embeddings;

// What the restart sentence says was kept before the restart failed.
std::string savedLead(YorvOp op) {
  // The default stands for provider.region, the one other operation that perform() counts as a
  // change.
  switch (op) {
    case YorvOp::providerStore: return "The key was stored";
    case YorvOp::providerClear: return "The key was removed from the keyring";
    default: return "The region was saved";
  }
}

}  // namespace

std::expected<YorvProviderStatus, std::string> ProviderFamily::provider(YorvOp op,
                                                                       const std::optional<std::string>& value) {
  switch (op) {
    case YorvOp::providerStatus:
      return ProviderKeychain::status(kProvider, kCapability);
    case YorvOp::providerStore:
      return ProviderKeychain::store(value ? std::string_view(*value) : std::string_view(), kProvider, kCapability);
    case YorvOp::providerValidate:
      return ProviderKeychain::validate(kProvider, kCapability, validateTimeout);
    case YorvOp::providerClear:
      return ProviderKeychain::clear(kProvider, kCapability);
    case YorvOp::providerRegion: {
      // Without a value this is a plain read of the status, which is why perform() also tests for
      // a value before it counts a region call as a change.
      if (!value) return ProviderKeychain::status(kProvider, kCapability);
      // Exactly one of the three names, byte for byte; anything else goes to
      // the store's own refusal.
      if (auto region = yorv::fromRaw<yorv::YorvProviderRegion>(*value)) {
        // The closure takes its own copy of the text, so it does not depend on the request's
        // string staying alive.
        const std::string text = *value;
        return runtime_.changeRegion(*region, [text] { return ProviderKeychain::setRegion(text); });
      }
      return ProviderKeychain::setRegion(*value);
    }
    default:
      return std::unexpected(std::string(yorv::rawValue(op)) + " is not a provider operation");
  }
}

Outcome ProviderFamily::perform(YorvOp op, const Call& call) {
  const std::string name(yorv::rawValue(op));
  const std::optional<std::string>& value = call.request.value;

  // The store trims the key itself; it is handed the value as received.
  if (op == YorvOp::providerStore) {
    // This trimmed copy only tells whether a key is left: a value of blanks and newlines is
    // refused here, while " k " passes and reaches the store with its blanks.
    std::string key =
        value ? std::string(platform::trimmed(*value, platform::UnicodeTrim::whitespaceAndNewlines)) : std::string();
    // Emptiness has to be read before the wipe, and the wipe has to come before the return, so
    // that both paths drop the copy of the key.
    const bool none = key.empty();
    platform::wipeSecret(key);
    if (none) return Outcome::failed("provider.store needs a key");
  }

  auto result = provider(op, value);
  if (!result) {
    log(name + " failed: " + logValue(result.error()));
    return Outcome::failed(result.error());
  }
  const YorvProviderStatus& status = *result;
  // A successful status read leaves no log line; a failed one was logged above.
  if (op != YorvOp::providerStatus)
    log(name + ": " + logValue(status.provider) + "/" + logValue(status.capability) +
        " configured=" + (status.configured ? "true" : "false") + " service=" + logValue(status.keychainService));

  const bool changed = op == YorvOp::providerStore || op == YorvOp::providerClear ||
                       (op == YorvOp::providerRegion && value.has_value());
  if (changed && runtime_.webHoldsConfig()) {
    auto restarted = runtime_.republishRegistry("provider key " + name);
    if (!restarted) {
      log(name + ": web restart failed: " + logValue(restarted.error()));
      // The change stays in the Keychain; no provider record goes with this.
      return Outcome::failed(savedLead(op) + ", but Ombrel Viraro could not restart its search process to use the "
                             "change (" + restarted.error() + "). Quit and reopen Ombrel Viraro.");
    }
  }

  yorv::YorvResponse reply{true};
  // The status reference points into result, so this move has to come after its last use.
  reply.provider = std::move(*result);
  return Outcome::success(std::move(reply));
}

}  // namespace helper
