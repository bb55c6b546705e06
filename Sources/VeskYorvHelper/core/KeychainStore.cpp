#include "core/KeychainStore.hpp"

#include "core/AppHome.hpp"
#include "core/Log.hpp"

#include "Files.hpp"
#include "YorvCopy.hpp"
#include "YorvJSON.hpp"
#include "YorvNames.hpp"

#include <mutex>

namespace helper {

// run/secret-store.json: {"store":"secret-service"} or {"store":"file-store"};
// "readsFileStore": true where an earlier build left items in the file store
// of an app home whose items are in the keyring.
struct KeychainStoreRecord {
  std::string store;
  std::optional<bool> readsFileStore;
  template <class IO>
  void fields(IO& io) {
    io("store", store);
    io("readsFileStore", readsFileStore);
  }
};

namespace {

using platform::SecretStoreChoice;

std::optional<SecretStoreChoice> readRecord(const std::string& path) {
  auto text = AppHome::boundedRead(path, 4096);
  if (!text) return std::nullopt;
  auto record = yorv::YorvCoder::decode<KeychainStoreRecord>(*text);
  if (!record) return std::nullopt;
  if (record->store == "file-store") return SecretStoreChoice::fileStore;
  if (record->store != "secret-service") return std::nullopt;
  return record->readsFileStore.value_or(false) ? SecretStoreChoice::secretServiceThenFiles
                                                : SecretStoreChoice::secretService;
}

bool writeRecord(const std::string& path, SecretStoreChoice choice) {
  KeychainStoreRecord record;
  record.store = choice == SecretStoreChoice::fileStore ? "file-store" : "secret-service";
  if (choice == SecretStoreChoice::secretServiceThenFiles) record.readsFileStore = true;
  // run/ is made at the helper's start; a home used before that gets it here.
  if (auto made = platform::makeDirectories(path.substr(0, path.rfind('/'))); !made) {
    Log::write("keyring store not recorded: " + made.error());
    return false;
  }
  auto written = AppHome::publish(yorv::YorvCoder::encode(record) + "\n", path, true);
  if (!written) {
    Log::write("keyring store not recorded: " + written.error().message);
    return false;
  }
  Log::write("keyring store recorded: " + record.store +
             (record.readsFileStore ? " (items only the file store holds are read from there)" : ""));
  return true;
}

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
    store = platform::openSecretStore(
        yorv::YorvNames::bundleID(),
        {yorv::YorvNames::keychainService(), yorv::YorvNames::providerKeychainService(),
         yorv::YorvNames::mcpKeychainService()},
        {[]() -> std::optional<SecretStoreChoice> {
           auto home = AppHome::resolved();
           return home ? readRecord(recordPath(*home)) : std::nullopt;
         },
         [](SecretStoreChoice choice) {
           auto home = AppHome::resolved();
           return home && writeRecord(recordPath(*home), choice);
         }});
    Log::write("keyring items are kept in " + store->description());
  }
  return *store;
}

std::string KeychainStore::recordPath(const std::string& appHome) { return appHome + "/run/secret-store.json"; }

std::string KeychainStore::statusText(platform::SecretStatus status) {
  using Code = platform::SecretStatusCode;
  switch (status) {
    case Code::success: return "the item the keyring holds is not in the form this app writes";
    case Code::ioError: return "an item file of the keyring could not be read or written";
    case Code::paramError: return "a name that is not text";
    case Code::userCanceled: return yorv::YorvCopy::keyringPromptCancelled;
    case Code::notAvailable: return "no keyring answers";
    case Code::duplicateItem: return "an item of that name is there already";
    case Code::itemNotFound: return "there is no such item in the keyring";
    case Code::interactionNotAllowed: return "the keyring is locked and may not ask for its password now";
    case Code::notAnsweredInTime: return "the keyring did not answer in time";
    default: return "the keyring failed (status " + std::to_string(status) + ")";
  }
}

void KeychainStore::useForTesting(std::shared_ptr<platform::SecretStore> store) {
  std::lock_guard g(lock());
  currentStore() = std::move(store);
}

}  // namespace helper
