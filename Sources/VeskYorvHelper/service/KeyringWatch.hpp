// Follows the keyring while the library runs. A change of the keyring's
// collections (locked, unlocked, an item made or deleted) is followed by a
// read of every client's credential that never asks the person, one read at
// most waiting on the runtime queue however many changes came; when what
// can be read changed, the clients are marked readable, locked or missing at
// once (run/mcp-status.json rebuilt, the status's locked clients with it),
// and when a client the running web process was not given can be read now,
// the web process is restarted on a fresh registry (the library, PostgreSQL
// and ingest run on untouched).
#pragma once
#include "SecretStore.hpp"
#include "YorvMCPClient.hpp"
#include "runtime/RuntimeCore.hpp"
#include "service/RuntimeRegistry.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace helper {

class KeyringWatch : public std::enable_shared_from_this<KeyringWatch> {
 public:
  // `handedOn`, where given, runs on the watch's thread after each change
  // the bus told of has been handed on, with the reads then pending: how a
  // test sees the watch hear.
  KeyringWatch(RuntimeCore& core, RuntimeRegistry& registry, std::function<void(int pending)> handedOn = {})
      : core_(core), registry_(registry), handedOn_(std::move(handedOn)) {}

  // Starts watching the session bus's Secret Service; nothing where there is
  // none to watch.
  void start();
  // On the runtime queue: reads what the keyring holds now and acts on it.
  void keyringChangedLocked();
  // Reads queued and not begun: one at most. Any thread.
  int readsPending() const { return pending_.load(); }

  // What a read that may not ask found of one client's credential.
  enum class Reading { readable, locked, absent, unreadable };

 private:
  // On the watch's thread: a change the bus told of.
  void changed();

  RuntimeCore& core_;
  RuntimeRegistry& registry_;
  const std::function<void(int pending)> handedOn_;
  std::atomic<int> pending_{0};
  // Ends its thread before the members above go.
  std::unique_ptr<platform::SecretServiceWatch> watch_;
  // What the last change found; the queue's alone.
  std::map<yorv::YorvMCPClient, Reading> seen_;
};

}  // namespace helper
