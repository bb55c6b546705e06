#include "core/KeyringAsk.hpp"

#include <atomic>
#include <mutex>

namespace helper {

using platform::SecretInteraction;
using platform::SecretStatus;
using platform::SecretStatusCode;

namespace {

struct Actions {
  std::mutex lock;
  int running = 0;
  bool cancelled = false;
};

Actions& actions() {
  static Actions* a = new Actions;  // kept for the life of the process
  return *a;
}

// The store with the narrowing applied to every call; the store behind it is
// the one KeychainStore chose and may be replaced by a test.
class GuardedStore final : public platform::SecretStore {
 public:
  void use(platform::SecretStore& store) { inner_.store(&store); }

  std::string description() const override { return inner().description(); }

  SecretStatus add(std::string_view service, std::string_view account, std::string_view label, std::string_view data,
                   SecretInteraction interaction) override {
    const auto asked = KeyringAsk::interaction(interaction);
    return noted(inner().add(service, account, label, data, asked), asked);
  }

  std::expected<std::string, SecretStatus> copyData(std::string_view service, std::string_view account,
                                                    SecretInteraction interaction) override {
    const auto asked = KeyringAsk::interaction(interaction);
    auto data = inner().copyData(service, account, asked);
    if (!data) KeyringAsk::note(data.error(), asked);
    return data;
  }

  SecretStatus exists(std::string_view service, std::string_view account, SecretInteraction interaction) override {
    const auto asked = KeyringAsk::interaction(interaction);
    return noted(inner().exists(service, account, asked), asked);
  }

  SecretStatus remove(std::string_view service, std::string_view account, SecretInteraction interaction) override {
    const auto asked = KeyringAsk::interaction(interaction);
    return noted(inner().remove(service, account, asked), asked);
  }

  SecretStatus replace(std::string_view service, std::string_view account, std::string_view label,
                       std::string_view data, SecretInteraction interaction) override {
    const auto asked = KeyringAsk::interaction(interaction);
    return noted(inner().replace(service, account, label, data, asked), asked);
  }

  std::expected<bool, SecretStatus> holdsAnyOf(const std::vector<std::string>& services) override {
    return inner().holdsAnyOf(services);
  }

 private:
  platform::SecretStore& inner() const { return *inner_.load(); }
  static SecretStatus noted(SecretStatus status, SecretInteraction asked) {
    KeyringAsk::note(status, asked);
    return status;
  }

  std::atomic<platform::SecretStore*> inner_{nullptr};
};

}  // namespace

KeyringAsk::PersonAction::PersonAction() {
  std::lock_guard g(actions().lock);
  if (actions().running++ == 0) actions().cancelled = false;
}

KeyringAsk::PersonAction::~PersonAction() {
  std::lock_guard g(actions().lock);
  if (--actions().running == 0) actions().cancelled = false;
}

SecretInteraction KeyringAsk::interaction(SecretInteraction requested) {
  if (requested == SecretInteraction::notAllowed) return requested;
  std::lock_guard g(actions().lock);
  return actions().running > 0 && !actions().cancelled ? SecretInteraction::allowed : SecretInteraction::notAllowed;
}

void KeyringAsk::note(SecretStatus status, SecretInteraction asked) {
  if (asked != SecretInteraction::allowed || status != SecretStatusCode::userCanceled) return;
  std::lock_guard g(actions().lock);
  if (actions().running > 0) actions().cancelled = true;
}

platform::SecretStore& KeyringAsk::guard(platform::SecretStore& store) {
  static GuardedStore* guarded = new GuardedStore;  // kept for the life of the process
  guarded->use(store);
  return *guarded;
}

}  // namespace helper
