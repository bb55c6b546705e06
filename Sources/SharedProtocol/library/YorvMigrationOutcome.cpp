/*
 * Reads the outcome through the line search shared with the plan.
 */
#include "YorvMigrationOutcome.hpp"

namespace yorv {

std::optional<YorvMigrationOutcome> YorvMigrationOutcome::parse(std::string_view output) {
  return migrationjson::lastRecordLine<YorvMigrationOutcome>(output);
}

}  // namespace yorv
