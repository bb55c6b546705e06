// Whether this library has a complete, verified backup made today, asked from
// the app home alone (the managed library update asks before it migrates).
#pragma once
#include "YorvFormat.hpp"

#include <expected>
#include <optional>
#include <string>

namespace helper {

struct BackupRecency {
  struct CompletedBackup {
    std::string location;  // the backup's folder
    double finishedAt = 0; // Unix seconds
    bool operator==(const CompletedBackup&) const = default;
  };
  using Result = std::expected<std::optional<CompletedBackup>, std::string>;

  static Result completedBackupToday(const std::string& appHome, double now, const yorv::YorvCalendar& calendar);
  // The backup when there is one; none for a failure (its sentence is dropped).
  static std::optional<CompletedBackup> usable(const Result& result);
};

}  // namespace helper
