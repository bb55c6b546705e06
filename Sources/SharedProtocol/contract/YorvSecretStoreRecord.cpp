/*
 * Turns the JSON record of an app home's secret store into a state and a choice, and a choice back
 * into JSON text. read() reports trouble through its result's state and reason, while text() only
 * builds the string and leaves writing it to the caller. Both go through StoreRecord, so the store
 * words compared in read() have to stay the ones text() emits.
 */
#include "YorvSecretStoreRecord.hpp"

#include "YorvJSON.hpp"

#include "Files.hpp"

namespace yorv {

namespace {

// {"store":"secret-service"}, {"store":"file-store"} or {"store":"not-chosen"};
// "readsFileStore": true where an earlier build left items in the file store
// of an app home whose items are in the keyring.
struct StoreRecord {
  std::string store;
  std::optional<bool> readsFileStore;
  template <class IO>
  void fields(IO& io) {
    io("store", store);
    io("readsFileStore", readsFileStore);
  }
};

constexpr std::size_t kRecordLimit = 4096;

}  // namespace

std::string YorvSecretStoreRecord::path(const std::string& appHome) { return appHome + "/run/secret-store.json"; }

YorvSecretStoreRecord YorvSecretStoreRecord::read(const std::string& appHome) {
  using platform::SecretStoreChoice;
  YorvSecretStoreRecord out;
  const std::string file = path(appHome);
  auto bytes = platform::readPlainFile(file, kRecordLimit, /*followLinks=*/false);
  if (!bytes) {
    // Only a missing file keeps the default state, absent; every other refusal is reported as
    // unreadable with its reason.
    if (bytes.error() == platform::ReadRefusal::missing) return out;
    out.state = State::unreadable;
    out.why = std::string(platform::describe(bytes.error()));
    return out;
  }
  auto record = YorvCoder::decode<StoreRecord>(*bytes);
  // Set before the checks so that a failed decode and an unknown store word both end as
  // unreadable.
  out.state = State::unreadable;
  if (!record) {
    out.why = "is not a record of a store";
  } else if (record->store == "not-chosen") {
    out.state = State::notChosen;
  } else if (record->store == "file-store") {
    out.state = State::chosen;
    out.choice = SecretStoreChoice::fileStore;
  } else if (record->store == "secret-service") {
    out.state = State::chosen;
    out.choice = record->readsFileStore.value_or(false) ? SecretStoreChoice::secretServiceThenFiles
                                                        : SecretStoreChoice::secretService;
  } else {
    out.why = "names a store this build does not know";
  }
  return out;
}

std::string YorvSecretStoreRecord::text(std::optional<platform::SecretStoreChoice> choice) {
  StoreRecord record;
  if (!choice) record.store = "not-chosen";
  else record.store = *choice == platform::SecretStoreChoice::fileStore ? "file-store" : "secret-service";
  // Both keyring choices are written as "secret-service", so this flag alone lets read() tell them
  // apart; a missing flag reads as false.
  if (choice == platform::SecretStoreChoice::secretServiceThenFiles) record.readsFileStore = true;
  return YorvCoder::encode(record) + "\n";
}

}  // namespace yorv
