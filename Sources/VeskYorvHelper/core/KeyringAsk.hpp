// When the keyring may ask the person to unlock it: only inside the call that
// serves a person's own action (Connect, a provider key, Choose for backups, a
// round trip…), and only until they cancel a prompt of that action.
// Everything else the helper reads on its own (starting, publishing the
// registry, statuses, the launcher's connection, a backup's key) reads
// without unlocking and meets a locked keyring as "locked", even while an
// action runs on another connection's thread.
#pragma once
#include "SecretStore.hpp"

#include <memory>

namespace helper {

struct KeyringAsk {
  struct Action;
  // The action the calling thread serves; empty outside one.
  using Ticket = std::shared_ptr<Action>;

  // Held on the request's thread for the length of one action of the
  // person. An action started inside another on the same thread is part of
  // it and shares its answer: a Cancel holds until the outer one ends.
  class PersonAction {
   public:
    PersonAction();
    ~PersonAction();
    PersonAction(const PersonAction&) = delete;
    PersonAction& operator=(const PersonAction&) = delete;

   private:
    Ticket previous_;
  };

  // Lends an action to the thread that runs a piece of it while the action's
  // own thread waits for that piece (the runtime queue's synchronous work):
  // for its scope the thread asks as the action would, and a Cancel there is
  // the action's.
  class OnBehalf {
   public:
    explicit OnBehalf(Ticket action);
    ~OnBehalf();
    OnBehalf(const OnBehalf&) = delete;
    OnBehalf& operator=(const OnBehalf&) = delete;

   private:
    Ticket previous_;
  };

  static Ticket current();

  // `requested`, narrowed to notAllowed outside a person's action and after
  // the person cancelled a prompt of the action this thread serves.
  static platform::SecretInteraction interaction(platform::SecretInteraction requested);

  // Takes note of a store call's status: a cancelled prompt is the person's
  // answer for the rest of the action.
  static void note(platform::SecretStatus status, platform::SecretInteraction asked);

  // How a call of the action that met a locked keyring without asking ends:
  // after the person cancelled this action's prompt it is that Cancel, said
  // as such, not a keyring that "may not ask now".
  static platform::SecretStatus answered(platform::SecretStatus status, platform::SecretInteraction requested);

  // `store`, with every call's interaction narrowed as above.
  static platform::SecretStore& guard(platform::SecretStore& store);
};

}  // namespace helper
