// The payload backup script's short commands (prepare-dest, recovery-key,
// clear-lock, sweep-work, abandon-restore, switch, switch-recover,
// ensure-identity), run synchronously on any thread.
#pragma once
#include "passes/EmbedCommand.hpp"
#include "backup/BackupHost.hpp"

#include "YorvCoder.hpp"

#include <optional>
#include <string>
#include <vector>

namespace helper {

class BackupCommand {
 public:
  explicit BackupCommand(const BackupHost& host) : host_(host) {}

  // Runs library_backup.py with `arguments`; a configuration goes on standard
  // input ("--config-stdin") as one line of JSON, and its bytes are wiped
  // once the command has ended.
  EmbedCommand::Outcome backupCommand(const std::vector<std::string>& arguments,
                                      const std::optional<yorv::Json>& config, double timeout) const;
  // Overwrites the key members ("key_hex", "recovery_key") of a configuration
  // in place, so no copy of a key outlives its use.
  static void wipeKeys(yorv::Json& config);

 private:
  const BackupHost& host_;
};

}  // namespace helper
