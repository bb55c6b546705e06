// When the keyring may ask the person to unlock it: only while a person's own
// action runs (Connect, a provider key, Choose for backups, a round trip…),
// and only until they cancel a prompt of that action. Everything else the
// helper reads on its own (starting, publishing the registry, statuses) reads
// without unlocking and meets a locked keyring as "locked".
#pragma once
#include "SecretStore.hpp"

namespace helper {

struct KeyringAsk {
  // Held for the length of one action of the person. Nested or concurrent
  // actions share one answer: a Cancel holds until the last of them ends.
  class PersonAction {
   public:
    PersonAction();
    ~PersonAction();
    PersonAction(const PersonAction&) = delete;
    PersonAction& operator=(const PersonAction&) = delete;
  };

  // `requested`, narrowed to notAllowed outside a person's action and after
  // the person cancelled a prompt of the action now running.
  static platform::SecretInteraction interaction(platform::SecretInteraction requested);

  // Takes note of a store call's status: a cancelled prompt is the person's
  // answer for the rest of the action.
  static void note(platform::SecretStatus status, platform::SecretInteraction asked);

  // `store`, with every call's interaction narrowed as above.
  static platform::SecretStore& guard(platform::SecretStore& store);
};

}  // namespace helper
