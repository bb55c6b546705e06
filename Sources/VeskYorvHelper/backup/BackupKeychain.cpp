/*
 * Keeps the library's backup key in the keyring and words the failures for a person. read() tells
 * three results apart: a key, no key yet, and an error. ensure() builds on that and makes a new
 * key only when read() reports none, so a locked keyring never leads to a second key.
 */
#include "backup/BackupKeychain.hpp"

#include "core/KeychainStore.hpp"

#include "Crypto.hpp"
#include "YorvCopy.hpp"
#include "YorvNames.hpp"

namespace helper {

using platform::SecretStatusCode;

std::expected<std::optional<std::string>, std::string> BackupKeychain::read() {
  auto data = KeychainStore::shared().copyData(yorv::YorvNames::providerKeychainService(), account);
  // Only an item of exactly keyBytes counts as a key; a wrong length is an error, not an absence,
  // so ensure() does not try to replace it.
  if (data && data->size() == keyBytes) return std::optional<std::string>(std::move(*data));
  if (!data && data.error() == SecretStatusCode::itemNotFound) return std::optional<std::string>();
  // An item of the wrong length reads as status 0: found, but not a key.
  const int status = data ? 0 : data.error();
  if (data) platform::wipeSecret(*data);
  return std::unexpected(unreadable(status));
}

std::expected<std::string, std::string> BackupKeychain::ensure() {
  auto existing = read();
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::move(**existing);

  std::string fresh = platform::randomBytes(keyBytes);
  if (fresh.size() != keyBytes) return std::unexpected("no random bytes for the backup key");
  auto status = KeychainStore::shared().add(yorv::YorvNames::providerKeychainService(), account, label, fresh);
  // The new key is returned only once the keyring holds it; otherwise backups could be made with a
  // key nobody can read back.
  if (status == SecretStatusCode::success) return fresh;
  platform::wipeSecret(fresh);
  if (status == SecretStatusCode::duplicateItem) {
    // Another caller stored a key meanwhile: that one is the key.
    auto again = read();
    // If this second read fails too, the duplicate status is reported below.
    if (again && *again) return std::move(**again);
  }
  return std::unexpected("the keyring refused the backup key: " + KeychainStore::statusText(status));
}

std::string BackupKeychain::unreadable(int status) {
  // A locked keyring that could not ask: what unlocks it, in a person's words.
  if (status == SecretStatusCode::interactionNotAllowed)
    return "This computer's keyring is locked, so the backup key cannot be read. Unlock it (for example in Passwords "
           "and Keys, or by logging in again), then try again.";
  if (status == SecretStatusCode::userCanceled)
    return std::string("The backup key was not read: ") + yorv::YorvCopy::keyringPromptCancelled +
           ". Try again and unlock the keyring when it asks.";
  return "the keyring would not return the backup key: " + KeychainStore::statusText(status);
}

std::string BackupKeychain::hex(const std::string& key) {
  // Each byte becomes two lowercase digits, so 0x0a 0xff gives "0aff".
  return platform::hexLower(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
}

}  // namespace helper
