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

void KeychainStore::useForTesting(std::shared_ptr<platform::SecretStore> store) {
  std::lock_guard g(lock());
  currentStore() = std::move(store);
}

}  // namespace helper
