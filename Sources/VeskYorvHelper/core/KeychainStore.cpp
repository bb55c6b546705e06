/*
 * Opens the process's one secret store on first use and ties it to the record in the app home. The
 * store gets three callbacks: one reads the recorded choice, one writes a new choice, and one
 * explains why there is none. Right after opening, noteTheRecord() logs what the record says and
 * marks an unused home as not chosen yet. Each access then passes through KeyringAsk's guard, and
 * a single mutex covers opening and replacing the store.
 */
#include "core/KeychainStore.hpp"

#include "core/AppHome.hpp"
#include "core/KeyringAsk.hpp"
#include "core/Log.hpp"

#include "Files.hpp"
#include "YorvBackup.hpp"
#include "YorvCopy.hpp"
#include "YorvNames.hpp"
#include "YorvSecretStoreRecord.hpp"

#include <mutex>
#include <sys/stat.h>

namespace helper {

namespace {

using platform::SecretStoreChoice;
using yorv::YorvSecretStoreRecord;

// What only a home in use holds: a library, a backup folder, and the records
// under run/ of client registrations and connections, database passwords
// and backup jobs. Files every start makes (the lock, the sockets, the
// status files) say nothing of use.
constexpr const char* kSignsOfUse[] = {
    "library.json",          yorv::YorvBackupPolicy::configName, "run/mcp-registrations.json",
    "run/mcp-connects.json", "run/pg.pw",                        "run/role.pw",
    "run/existing-pg.pw",    "run/backup-job.json",
};

// False means that nothing was recorded, with the reason already in the log. An empty choice
// writes the "not chosen yet" record.
bool writeRecord(const std::string& path, std::optional<SecretStoreChoice> choice) {
  // run/ is made at the helper's start; a home used before that gets it here.
  if (auto made = platform::makeDirectories(path.substr(0, path.rfind('/'))); !made) {
    Log::write("keyring store not recorded: " + made.error());
    return false;
  }
  const std::string text = YorvSecretStoreRecord::text(choice);
  auto written = AppHome::publish(text, path, true);
  if (!written) {
    Log::write("keyring store not recorded: " + written.error().message);
    return false;
  }
  // No line for an empty choice: noteTheRecord(), which asks for it, logs its own line for that
  // state.
  if (!choice) return true;
  // Both Secret Service choices are named "secret-service"; the suffix alone tells the one that
  // also reads the file store.
  Log::write(std::string("keyring store recorded: ") +
             (*choice == SecretStoreChoice::fileStore ? "file-store" : "secret-service") +
             (*choice == SecretStoreChoice::secretServiceThenFiles
                  ? " (items only the file store holds are read from there)"
                  : ""));
  return true;
}

// No home, no record, an unreadable record and one without a choice all come back empty here;
// whyUnrecorded() tells them apart.
std::optional<SecretStoreChoice> recordedChoice() {
  auto home = AppHome::resolved();
  if (!home) return std::nullopt;
  const auto record = YorvSecretStoreRecord::read(*home);
  if (record.state != YorvSecretStoreRecord::State::chosen) return std::nullopt;
  return record.choice;
}

// Separates a new home from one whose secrets may already lie in some store. A record that says
// "not chosen" settles it as new without looking for signs of use, so files this home has gained
// since its first start do not turn it into a used one.
platform::SecretStoreUnrecorded whyUnrecorded() {
  using platform::SecretStoreUnrecorded;
  auto home = AppHome::resolved();
  if (!home) return SecretStoreUnrecorded::newHome;  // nothing can be recorded then: writes are refused
  switch (YorvSecretStoreRecord::read(*home).state) {
    case YorvSecretStoreRecord::State::notChosen: return SecretStoreUnrecorded::newHome;
    case YorvSecretStoreRecord::State::unreadable: return SecretStoreUnrecorded::unreadable;
    case YorvSecretStoreRecord::State::absent:
    case YorvSecretStoreRecord::State::chosen: break;
  }
  return KeychainStore::showsEarlierUse(*home) ? SecretStoreUnrecorded::usedHome : SecretStoreUnrecorded::newHome;
}

// What the record says, as the one line that names the store; a new home is
// recorded as one with no store chosen yet.
void noteTheRecord(const platform::SecretStore& store) {
  auto home = AppHome::resolved();
  if (!home) {
    Log::write("keyring store not known: no app home (" + home.error() + ")");
    return;
  }
  const std::string path = YorvSecretStoreRecord::path(*home);
  const auto record = YorvSecretStoreRecord::read(*home);
  switch (record.state) {
    case YorvSecretStoreRecord::State::chosen:
      Log::write("keyring items are kept in " + store.description());
      return;
    case YorvSecretStoreRecord::State::unreadable:
      Log::write("keyring store record " + path + " " + record.why +
                 "; it is kept as it is, and the store is found from what the keyring holds once one answers");
      return;
    case YorvSecretStoreRecord::State::absent:
      // A used home is left without a record. Writing "not chosen" here would make whyUnrecorded()
      // call it new from then on and hide that its items may already be in a store.
      if (KeychainStore::showsEarlierUse(*home)) {
        Log::write("keyring store not recorded in this app home, which was used before; the store is found from "
                   "what the keyring holds once one answers");
        return;
      }
      (void)writeRecord(path, std::nullopt);
      // The home now counts as not chosen, so it shares that log line, even if the record could
      // not be written.
      [[fallthrough]];
    case YorvSecretStoreRecord::State::notChosen:
      Log::write("keyring store not chosen yet: the first item written goes to the Secret Service if one answers "
                 "then, else to the owner-only file store");
      return;
  }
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

// The lock is held through opening and noting, so threads that arrive together get one store and
// one log line. The callbacks run without taking this lock themselves. The guard is pointed at the
// store on each call, which is how a store set by useForTesting() comes into effect.
platform::SecretStore& KeychainStore::shared() {
  std::lock_guard g(lock());
  auto& store = currentStore();
  if (!store) {
    store = platform::openSecretStore(
        yorv::YorvNames::bundleID(),
        {yorv::YorvNames::keychainService(), yorv::YorvNames::providerKeychainService(),
         yorv::YorvNames::mcpKeychainService()},
        {recordedChoice,
         [](SecretStoreChoice choice) {
           // Without an app home there is no place for the record, and the store is told false
           // just as for a failed write.
           auto home = AppHome::resolved();
           return home && writeRecord(YorvSecretStoreRecord::path(*home), choice);
         },
         whyUnrecorded});
    noteTheRecord(*store);
  }
  // Only a person's own action may have the keyring ask to be unlocked.
  return KeyringAsk::guard(*store);
}

std::string KeychainStore::recordPath(const std::string& appHome) { return YorvSecretStoreRecord::path(appHome); }

// One sign is enough. lstat looks at the name itself, so a symbolic link whose target is gone
// still counts as use.
bool KeychainStore::showsEarlierUse(const std::string& appHome) {
  struct stat st {};
  for (const char* sign : kSignsOfUse)
    if (::lstat((appHome + "/" + sign).c_str(), &st) == 0) return true;
  return false;
}

std::string KeychainStore::statusText(platform::SecretStatus status) {
  using Code = platform::SecretStatusCode;
  switch (status) {
    // Success has a failure text because a read can succeed and still yield an item whose content
    // the caller cannot use.
    case Code::success: return "the item the keyring holds is not in the form this app writes";
    case Code::ioError: return "an item file of the keyring could not be read or written";
    case Code::paramError: return "a name that is not text";
    case Code::userCanceled: return yorv::YorvCopy::keyringPromptCancelled;
    case Code::notAvailable: return "no keyring answers";
    case Code::duplicateItem: return "an item of that name is there already";
    case Code::itemNotFound: return "there is no such item in the keyring";
    case Code::interactionNotAllowed: return "the keyring is locked and may not ask for its password now";
    case Code::notAnsweredInTime: return "the keyring did not answer in time";
    // Keeps the number, so a status without words of its own can still be identified.
    default: return "the keyring failed (status " + std::to_string(status) + ")";
  }
}

void KeychainStore::useForTesting(std::shared_ptr<platform::SecretStore> store) {
  std::lock_guard g(lock());
  // An empty pointer drops the current store, and the next shared() opens the real one again.
  currentStore() = std::move(store);
}

}  // namespace helper
