/*
 * Writes, reads and deletes one Keychain item under a single service and account, answering each
 * step with a digest that a caller can compare with that of its own text.
 */
#include "passes/YorvKeychain.hpp"

#include "core/KeychainStore.hpp"
#include "Crypto.hpp"
#include "Text.hpp"
#include "YorvNames.hpp"

namespace helper {

using platform::SecretStatusCode;

std::string YorvKeychain::digest(std::string_view text) { return platform::sha256Hex(text); }

std::expected<std::string, std::string> YorvKeychain::store(std::string_view text) {
  // Written over the old item in one step, so a refused write keeps the item
  // that was there.
  auto status = KeychainStore::shared().replace(yorv::YorvNames::keychainService(),
                                                yorv::YorvNames::keychainAccount, label, text);
  if (status != SecretStatusCode::success)
    return std::unexpected("the test item could not be stored: " + KeychainStore::statusText(status));
  // Hashes the text passed in, not what the Keychain now holds; readDigest() is the step that
  // shows that.
  return digest(text);
}

std::expected<std::string, std::string> YorvKeychain::readDigest() {
  auto data = KeychainStore::shared().copyData(yorv::YorvNames::keychainService(), yorv::YorvNames::keychainAccount);
  if (!data) return std::unexpected("the test item could not be read: " + KeychainStore::statusText(data.error()));
  // Goes through the same digest(), so valid UTF-8 that came back intact matches the answer of
  // store().
  return digest(platform::decodeUTF8Lossy(*data));
}

std::expected<std::string, std::string> YorvKeychain::clear() {
  auto status = KeychainStore::shared().remove(yorv::YorvNames::keychainService(), yorv::YorvNames::keychainAccount);
  // An item already gone counts as deleted, so clearing twice succeeds both times.
  if (status != SecretStatusCode::success && status != SecretStatusCode::itemNotFound)
    return std::unexpected("the test item could not be deleted: " + KeychainStore::statusText(status));
  return digest("");
}

}  // namespace helper
