#include "core/KeychainStore.hpp"

#include "core/Log.hpp"
#include "YorvNames.hpp"

#include <mutex>

namespace helper {
namespace {

std::mutex& lock() {
  static std::mutex m;
  return m;
}

std::shared_ptr<platform::SecretStore>& currentStore() {
  static std::shared_ptr<platform::SecretStore> store;
  return store;
}

}  // namespace

platform::SecretStore& KeychainStore::shared() {
  std::lock_guard g(lock());
  auto& store = currentStore();
  if (!store) {
    store = platform::openSecretStore(yorv::YorvNames::bundleID());
    Log::write("keychain items are kept in " + store->description());
  }
  return *store;
}

std::string KeychainStore::osStatus(platform::SecretStatus status) {
  using Code = platform::SecretStatusCode;
  switch (status) {
    case Code::success: return "the item the keyring holds is not in the form this app writes";
    case Code::ioError: return "an item file of the keyring could not be read or written";
    case Code::paramError: return "a name that is not text";
    case Code::userCanceled: return "the keyring stayed locked (its password prompt was cancelled or not answered)";
    case Code::notAvailable: return "no keyring answers";
    case Code::duplicateItem: return "an item of that name is there already";
    case Code::itemNotFound: return "there is no such item in the keyring";
    case Code::interactionNotAllowed: return "the keyring is locked and may not ask for its password now";
    default: return "the keyring failed (status " + std::to_string(status) + ")";
  }
}

void KeychainStore::useForTesting(std::shared_ptr<platform::SecretStore> store) {
  std::lock_guard g(lock());
  currentStore() = std::move(store);
}

}  // namespace helper
