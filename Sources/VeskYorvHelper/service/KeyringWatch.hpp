// Gives the running web process the credentials the keyring kept locked at
// its start, once the keyring is unlocked: a change of the keyring's
// collections is followed by a read that never asks the person, and when a
// client left out as locked can be read now, the web process is restarted
// on a fresh registry (the library, PostgreSQL and ingest run on untouched).
#pragma once
#include "SecretStore.hpp"
#include "runtime/RuntimeCore.hpp"
#include "service/RuntimeRegistry.hpp"

#include <memory>

namespace helper {

class KeyringWatch : public std::enable_shared_from_this<KeyringWatch> {
 public:
  KeyringWatch(RuntimeCore& core, RuntimeRegistry& registry) : core_(core), registry_(registry) {}

  // Starts watching the session bus's Secret Service; nothing where there is
  // none to watch.
  void start();
  // On the runtime queue: republishes when a client left out as locked can
  // be read now.
  void keyringChangedLocked();

 private:
  RuntimeCore& core_;
  RuntimeRegistry& registry_;
  std::unique_ptr<platform::SecretServiceWatch> watch_;
};

}  // namespace helper
