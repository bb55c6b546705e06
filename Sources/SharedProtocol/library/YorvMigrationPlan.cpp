#include "YorvMigrationPlan.hpp"

namespace yorv {

YorvMigrationStep YorvMigrationStep::make(std::string version, std::string name, std::string filename,
                                          std::string checksum, bool transaction, std::vector<std::string> destructive,
                                          bool needsConfirmation, bool listed, std::vector<std::string> reasons,
                                          bool concurrent, std::optional<std::int64_t> workspaceBytes) {
  YorvMigrationStep s;
  s.version = std::move(version);
  s.name = std::move(name);
  s.filename = std::move(filename);
  s.checksum = std::move(checksum);
  s.transaction = transaction;
  s.destructive = std::move(destructive);
  s.needsConfirmation = needsConfirmation;
  s.listed = listed;
  s.reasons = std::move(reasons);
  s.concurrent = concurrent;
  s.workspaceBytes = workspaceBytes;
  return s;
}

std::optional<YorvUpgradePlan> YorvUpgradePlan::parse(std::string_view output) {
  return migrationjson::lastRecordLine<YorvUpgradePlan>(output);
}

}  // namespace yorv
