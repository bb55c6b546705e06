/*
 * Decides for each store call whether the keyring may prompt, from a ticket held in a thread-local
 * variable. PersonAction creates or shares the ticket, and OnBehalf carries it to another thread;
 * both put the previous one back when they end. GuardedStore narrows the requested interaction
 * before a call, then passes the status through note(), which records a cancel, and answered(),
 * which may reword the result. The cancel lives in the shared ticket, so it reaches all threads
 * that serve the action.
 */
#include "core/KeyringAsk.hpp"

#include <atomic>

namespace helper {

using platform::SecretInteraction;
using platform::SecretStatus;
using platform::SecretStatusCode;

namespace {

// The action the calling thread serves: each connection's requests run on a
// thread of their own, so the permission to ask travels with the call, never
// with the process.
thread_local KeyringAsk::Ticket tCurrent;

// The store with the narrowing applied to every call; the store behind it is
// the one KeychainStore chose and may be replaced by a test.
class GuardedStore final : public platform::SecretStore {
 public:
  // Keeps a plain pointer and no ownership: the store must outlive the calls made through the
  // guard.
  void use(platform::SecretStore& store) { inner_.store(&store); }

  std::string description() const override { return inner().description(); }

  SecretStatus add(std::string_view service, std::string_view account, std::string_view label, std::string_view data,
                   SecretInteraction interaction) override {
    // Both values are needed afterwards: note() must know what the store was really asked,
    // answered() what the caller wanted. After a cancel, a call requesting "allowed" is sent as
    // "notAllowed"; if the store then reports interactionNotAllowed, the caller gets userCanceled.
    const auto asked = KeyringAsk::interaction(interaction);
    return noted(inner().add(service, account, label, data, asked), asked, interaction);
  }

  std::expected<std::string, SecretStatus> copyData(std::string_view service, std::string_view account,
                                                    SecretInteraction interaction) override {
    const auto asked = KeyringAsk::interaction(interaction);
    auto data = inner().copyData(service, account, asked);
    if (!data) return std::unexpected(noted(data.error(), asked, interaction));
    return data;
  }

  SecretStatus exists(std::string_view service, std::string_view account, SecretInteraction interaction) override {
    const auto asked = KeyringAsk::interaction(interaction);
    return noted(inner().exists(service, account, asked), asked, interaction);
  }

  SecretStatus remove(std::string_view service, std::string_view account, SecretInteraction interaction) override {
    const auto asked = KeyringAsk::interaction(interaction);
    return noted(inner().remove(service, account, asked), asked, interaction);
  }

  SecretStatus replace(std::string_view service, std::string_view account, std::string_view label,
                       std::string_view data, SecretInteraction interaction) override {
    const auto asked = KeyringAsk::interaction(interaction);
    return noted(inner().replace(service, account, label, data, asked), asked, interaction);
  }

  // Takes no interaction, so there is nothing to narrow and no cancel to note.
  std::expected<bool, SecretStatus> holdsAnyOf(const std::vector<std::string>& services) override {
    return inner().holdsAnyOf(services);
  }

 private:
  platform::SecretStore& inner() const { return *inner_.load(); }
  static SecretStatus noted(SecretStatus status, SecretInteraction asked, SecretInteraction requested) {
    KeyringAsk::note(status, asked);
    return KeyringAsk::answered(status, requested);
  }

  std::atomic<platform::SecretStore*> inner_{nullptr};
};

}  // namespace

// Atomic because OnBehalf can have a second thread set or read it.
struct KeyringAsk::Action {
  std::atomic<bool> cancelled{false};
};

KeyringAsk::PersonAction::PersonAction() : previous_(tCurrent) {
  // Inside an outer action the ticket is kept, so a cancel made in the inner one still holds after
  // it ends.
  if (!tCurrent) tCurrent = std::make_shared<Action>();
}

KeyringAsk::PersonAction::~PersonAction() { tCurrent = std::move(previous_); }

// An empty ticket is put in place too, and the thread then may not ask for the length of the
// scope.
KeyringAsk::OnBehalf::OnBehalf(Ticket action) : previous_(tCurrent) { tCurrent = std::move(action); }

KeyringAsk::OnBehalf::~OnBehalf() { tCurrent = std::move(previous_); }

KeyringAsk::Ticket KeyringAsk::current() { return tCurrent; }

SecretInteraction KeyringAsk::interaction(SecretInteraction requested) {
  if (requested == SecretInteraction::notAllowed) return requested;
  return tCurrent && !tCurrent->cancelled ? SecretInteraction::allowed : SecretInteraction::notAllowed;
}

void KeyringAsk::note(SecretStatus status, SecretInteraction asked) {
  // A cancel counts only if the call was allowed to prompt; otherwise the person was never asked.
  if (asked != SecretInteraction::allowed || status != SecretStatusCode::userCanceled) return;
  if (tCurrent) tCurrent->cancelled = true;
}

SecretStatus KeyringAsk::answered(SecretStatus status, SecretInteraction requested) {
  // A caller that itself requested no prompt gets the plain locked status, even after a cancel.
  if (requested == SecretInteraction::notAllowed || status != SecretStatusCode::interactionNotAllowed) return status;
  return tCurrent && tCurrent->cancelled ? SecretStatus(SecretStatusCode::userCanceled) : status;
}

platform::SecretStore& KeyringAsk::guard(platform::SecretStore& store) {
  // One guard serves all callers, so use() redirects references handed out earlier as well.
  static GuardedStore* guarded = new GuardedStore;  // kept for the life of the process
  guarded->use(store);
  return *guarded;
}

}  // namespace helper
