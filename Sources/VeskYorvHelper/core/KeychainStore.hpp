// The secret store through which the helper keeps every Keychain item: the
// desktop session's Secret Service when one answers, else the owner-only file
// store. Chosen on first use and named once in the helper log.
#pragma once
#include "SecretStore.hpp"

#include <memory>
#include <string>

namespace helper {

struct KeychainStore {
  static platform::SecretStore& shared();

  // Tests put a store of their own in place; nothing chooses again on the
  // next use.
  static void useForTesting(std::shared_ptr<platform::SecretStore> store);

  // How a store status ends a sentence: what went wrong, in words.
  static std::string osStatus(platform::SecretStatus status);
};

}  // namespace helper
