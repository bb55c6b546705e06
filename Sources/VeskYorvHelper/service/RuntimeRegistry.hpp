// Handing the web process what it reads only at its start (the MCP token
// registry, the provider key, the embedding consent) by restarting it, and
// making sure the library has a recorded identity before a feature that
// needs one is turned on.
#pragma once
#include "mcp/MCPRuntime.hpp"
#include "backup/BackupRuntime.hpp"
#include "runtime/RuntimeCore.hpp"
#include "runtime/RuntimeStop.hpp"

#include <expected>
#include <string>

namespace helper {

class RuntimeRegistry {
 public:
  static constexpr double identityTimeout = 60;

  RuntimeRegistry(RuntimeCore& core, RuntimeStop& stop, BackupRuntime& backup)
      : core_(core), stop_(stop), backup_(backup) {}

  // Restarts the web role's restart chain while its lane is starting or
  // ready; waits for the runtime queue. Never call it from the queue.
  std::expected<void, std::string> republishRegistry(const std::string& reason);
  // Whether the web role's lane is starting or ready.
  bool webRunning();
  // The restart itself, on the queue.
  std::expected<void, std::string> restartForRegistryLocked(const std::string& reason);
  // Ready when an identity is recorded or the backup script made one; busy
  // while the library's job lock is held; else failed with the reason.
  MCPRuntime::Identity ensureLibraryIdentity();

 private:
  RuntimeCore& core_;
  RuntimeStop& stop_;
  BackupRuntime& backup_;
};

}  // namespace helper
