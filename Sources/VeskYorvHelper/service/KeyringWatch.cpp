#include "service/KeyringWatch.hpp"

#include "Crypto.hpp"
#include "Dispatch.hpp"
#include "mcp/MCPCredential.hpp"

namespace helper {

namespace {

KeyringWatch::Reading readNow(yorv::YorvMCPClient client) {
  auto stored = MCPCredential::readStored(client, false);
  if (!stored) return MCPCredential::isLockedStatus(stored.error()) ? KeyringWatch::Reading::locked
                                                                    : KeyringWatch::Reading::unreadable;
  if (!*stored) return KeyringWatch::Reading::absent;
  // Only whether it can be used counts here; every copy is wiped at once.
  auto record = MCPCredential::decode(**stored, client);
  platform::wipeSecret(**stored);
  if (!record) return KeyringWatch::Reading::unreadable;
  platform::wipeSecret(record->secret);
  return KeyringWatch::Reading::readable;
}

}  // namespace

void KeyringWatch::start() {
  // The watch's own thread only hands the change to the queue, so that a
  // restart of the web process never holds up the bus, nor a stop the watch.
  // Its thread ends before this family's members go.
  watch_ = platform::watchSecretServiceCollections([this] { changed(); });
}

void KeyringWatch::changed() {
  // A read that has not begun yet sees this change too: a password manager
  // importing a thousand items queues one read, not a thousand ahead of the
  // person's requests. A read that has begun may have missed it, and one
  // more is queued behind it.
  int none = 0;
  if (pending_.compare_exchange_strong(none, 1))
    core_.queue().async(platform::SerialQueue::weakly<KeyringWatch>(weak_from_this(), [](KeyringWatch& w) {
      w.pending_.fetch_sub(1);
      w.keyringChangedLocked();
    }));
  if (handedOn_) handedOn_(pending_.load());
}

void KeyringWatch::keyringChangedLocked() {
  std::map<yorv::YorvMCPClient, Reading> now;
  for (auto client : yorv::allCases<yorv::YorvMCPClient>()) {
    now[client] = readNow(client);
    // The status's locked clients are those the keyring keeps locked now,
    // whether or not the running web process was given them before.
    MCPCredential::setLocked(client, now[client] == Reading::locked);
  }
  if (now != seen_) {
    seen_ = now;
    // Rebuilt at once, so that the app sees a client locked, gone (a
    // registered client whose item was deleted is noted missing there) or
    // readable again without asking for it.
    (void)MCPCredential::publishStatus("keyring changed", core_.environment().helperBuild);
  }

  // A lock or a deleted item leaves the running web process as it is: the
  // sessions it serves keep working, and no new one can start, since the
  // launcher is given only a credential it can read now. Restarting it would
  // only cut off what runs. A credential that can be read now but that the
  // web process was not given (the keyring kept it locked at its start) is
  // handed to it.
  auto served = MCPCredential::served();
  if (!served || !registry_.webRunning()) return;
  std::string readable;
  for (const auto& [client, reading] : now) {
    // A change of the person's in progress restarts the web process itself.
    if (reading != Reading::readable || served->contains(client) || MCPCredential::staged(client)) continue;
    readable += (readable.empty() ? "" : ", ") + std::string(yorv::rawValue(client));
  }
  if (readable.empty()) return;
  core_.log("the keyring was unlocked; " + readable + " can be read now");
  if (auto restarted = registry_.restartForRegistryLocked("keyring unlocked"); !restarted)
    core_.log("the registry was not republished after the keyring was unlocked: " + restarted.error());
}

}  // namespace helper
