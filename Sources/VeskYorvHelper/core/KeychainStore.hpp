// The secret store through which the helper keeps every Keychain item: the
// desktop session's Secret Service, or the owner-only file store where none
// answered when the app home's first secret was written. The choice is kept in
// the app home (run/secret-store.json) for every later run, and the store
// is named once in the helper log.
#pragma once
#include "SecretStore.hpp"

#include <memory>
#include <string>

namespace helper {

struct KeychainStore {
  static platform::SecretStore& shared();

  // The record of the choice in an app home.
  static std::string recordPath(const std::string& appHome);

  // Tests put a store of their own in place; nothing chooses again on the
  // next use.
  static void useForTesting(std::shared_ptr<platform::SecretStore> store);

  // How a store status ends a sentence: what went wrong, in words.
  static std::string statusText(platform::SecretStatus status);
};

}  // namespace helper
