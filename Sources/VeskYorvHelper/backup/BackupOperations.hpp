// The eight backup operations of the library page as a dispatcher family:
// "library.backup.status", ".choose", ".run", ".recovery-key",
// "library.restore", "library.switch", "library.backup.finish" and
// ".clear-lock". It checks the named paths, logs each request but the status
// and every refusal, and hands the work to the runtime's backup members.
#pragma once
#include "requests/Handler.hpp"
#include "backup/BackupRuntime.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace helper {

class BackupOperations final : public OperationFamily {
 public:
  struct Answer {
    yorv::YorvBackupStatus status;
    std::optional<std::string> recoveryKey;
  };

  BackupOperations(BackupRuntime& runtime, std::function<void(const std::string&)> log)
      : runtime_(runtime), log_(std::move(log)) {}

  Outcome perform(yorv::YorvOp op, const Call& call) override;

  // Routes one operation with the request's backupPath and value, and for a
  // restore whether the person confirmed a backup that is not encrypted.
  std::expected<Answer, std::string> backup(yorv::YorvOp op, const std::optional<std::string>& path,
                                            const std::optional<std::string>& value, bool unsealedConfirmed = false);

 private:
  void log(const std::string& line) const {
    if (log_) log_(line);
  }

  BackupRuntime& runtime_;
  std::function<void(const std::string&)> log_;
};

}  // namespace helper
