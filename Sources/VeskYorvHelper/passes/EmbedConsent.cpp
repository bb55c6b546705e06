/*
 * Keeps the consent key in the keyring and tracks issued estimates in memory. The key functions
 * work on one keyring item and turn store failures into sentences for the user. The registry hands
 * out a token with issue, and consume accepts it once, for the same connection, within its
 * lifetime and with unchanged text. Issued estimates are shared across the process under one lock
 * and are lost when it ends.
 */
#include "passes/EmbedConsent.hpp"

#include "core/Secrets.hpp"
#include "core/KeychainStore.hpp"

#include "Crypto.hpp"
#include "YorvNames.hpp"

#include <algorithm>
#include <iterator>

namespace helper {

using platform::SecretStatusCode;

namespace {

std::string consentService() { return yorv::YorvNames::providerKeychainService(); }
constexpr const char* kConsentAccount = yorv::YorvNames::embedConsentKeyAccount;

}  // namespace

std::expected<std::optional<std::string>, std::string> EmbedConsentKey::read() {
  auto data = KeychainStore::shared().copyData(consentService(), kConsentAccount);
  if (!data) {
    // No item is a normal answer, an empty optional, and callers must tell it apart from an error.
    if (data.error() == SecretStatusCode::itemNotFound) return std::optional<std::string>();
    return std::unexpected("the keyring would not return the consent key: " + KeychainStore::statusText(data.error()));
  }
  // A key of the wrong length is wiped and reported as an error, never returned.
  if (data->size() != length) {
    platform::wipeSecret(*data);
    return std::unexpected("the keyring would not return the consent key: " + KeychainStore::statusText(0));
  }
  return std::optional<std::string>(std::move(*data));
}

// The new key is returned only after the keyring has accepted it; on refusal the local copy is
// wiped.
std::expected<std::string, std::string> EmbedConsentKey::replace() {
  std::string key = platform::randomBytes(length);
  if (key.size() != length) return std::unexpected(std::string("no random bytes for the consent key"));
  auto status = KeychainStore::shared().replace(consentService(), kConsentAccount, label, key);
  if (status != SecretStatusCode::success) {
    platform::wipeSecret(key);
    return std::unexpected("the keyring refused a new consent key (" + KeychainStore::statusText(status) +
                           "); an item this helper did not make may hold its name");
  }
  return key;
}

std::expected<void, std::string> EmbedConsentKey::remove() {
  auto status = KeychainStore::shared().remove(consentService(), kConsentAccount);
  // An item that is already gone counts as removed, so the call can be repeated.
  if (status != SecretStatusCode::success && status != SecretStatusCode::itemNotFound)
    return std::unexpected("the keyring refused to delete the consent key: " + KeychainStore::statusText(status));
  return {};
}

std::string EmbedConsentKey::hex(const std::string& key) {
  return platform::hexLower(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
}

EmbedEstimateRegistry& EmbedEstimateRegistry::shared() {
  static EmbedEstimateRegistry registry;
  return registry;
}

std::string EmbedEstimateRegistry::issue(const std::string& raw, const std::string& connection, double at) {
  std::string token = Secrets::randomToken(24);
  std::lock_guard guard(lock_);
  // A connection has at most one open estimate: a new one cancels the token it was given before.
  std::erase_if(issued_, [&](const auto& entry) { return entry.second.connection == connection; });
  issued_[token] = Issued{raw, connection, at};
  return token;
}

std::expected<void, std::string> EmbedEstimateRegistry::consume(const std::optional<std::string>& token,
                                                                const std::string& raw,
                                                                const std::optional<std::string>& connection,
                                                                double now) {
  if (!token || token->empty())
    return std::unexpected(std::string("this estimate was not issued by the helper \u2014 estimate again"));
  std::optional<Issued> entry;
  {
    // Finding and erasing happen under one lock, so two calls with the same token cannot both
    // succeed.
    std::lock_guard guard(lock_);
    if (auto it = issued_.find(*token); it != issued_.end()) {
      entry = std::move(it->second);
      // The token is spent before the checks below, so a failed check uses it up too: presented by
      // the wrong window, it no longer works for the right one either.
      issued_.erase(it);
    }
  }
  if (!entry)
    return std::unexpected(
        std::string("this estimate was not issued by the helper, or was already used \u2014 estimate again"));
  if (!connection || *connection != entry->connection)
    return std::unexpected(std::string("this estimate was issued to another window \u2014 estimate again"));
  // An estimate exactly `lifetime` old still passes. Both times must come from the same clock.
  if (now - entry->at > lifetime)
    return std::unexpected(std::string("this estimate is out of date \u2014 estimate again"));
  // The text must match the issued one byte for byte; even different spacing is refused.
  if (raw != entry->raw)
    return std::unexpected(std::string("this is not the estimate the helper issued \u2014 estimate again"));
  return {};
}

}  // namespace helper
