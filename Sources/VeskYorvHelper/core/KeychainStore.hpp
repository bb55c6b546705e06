// The secret store through which the helper keeps every Keychain item: the
// desktop session's Secret Service, or the owner-only file store where none
// answered when the app home's first secret was written. The choice is kept in
// the app home (run/secret-store.json) for every later run, and the store
// is named once in the helper log, as the record says.
#pragma once
#include "SecretStore.hpp"

#include <memory>
#include <string>

namespace helper {

struct KeychainStore {
  // The store, opened on first use: a new app home (no record, and no sign of
  // earlier use) is recorded as having no store chosen yet, so that what this
  // run makes in it never has it taken for a home used before; the log line
  // names the recorded store. The helper opens it at its start.
  static platform::SecretStore& shared();

  // The record of the choice in an app home.
  static std::string recordPath(const std::string& appHome);

  // Whether an app home shows use before a store was recorded: a library, a
  // backup folder, or the records under run/ that only use leaves (client
  // registrations and connections, database passwords, a backup job).
  static bool showsEarlierUse(const std::string& appHome);

  // Tests put a store of their own in place; nothing chooses again on the
  // next use.
  static void useForTesting(std::shared_ptr<platform::SecretStore> store);

  // How a store status ends a sentence: what went wrong, in words.
  static std::string statusText(platform::SecretStatus status);
};

}  // namespace helper
