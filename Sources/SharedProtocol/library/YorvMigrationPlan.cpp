/*
 * Picks a JSON record out of a script's printed output by searching from the last line upwards, so
 * other text around the record does not matter. Both parse functions rely on lastRecordLine, which
 * gives nothing when no line converts.
 */
#include "YorvMigrationPlan.hpp"

#include "YorvJSON.hpp"
#include "YorvMigrationOutcome.hpp"
#include "TextFields.hpp"

namespace yorv {

namespace migrationjson {
template <class T>
std::optional<T> lastRecordLine(std::string_view output) {
  std::size_t end = output.size();
  while (end > 0) {
    // Each round looks at the text before the line feed found last. For "a\n{}\n" the first round
    // sees an empty line, the second "{}".
    std::size_t lf = output.rfind('\n', end - 1);
    std::size_t begin = lf == std::string_view::npos ? 0 : lf + 1;
    std::string_view line = output.substr(begin, end - begin);
    end = lf == std::string_view::npos ? 0 : lf;
    if (line.empty()) continue;
    std::string trimmed(platform::trimmed(line, platform::UnicodeTrim::blanks));
    if (trimmed.empty() || trimmed.front() != '{') continue;
    // A line that does not parse or convert is passed over, and the search continues upwards.
    if (auto j = parseJson(trimmed))
      if (auto value = fromJson<T>(*j)) return value;
  }
  return std::nullopt;
}

// The template's body is in this source file, so each type used elsewhere needs an instantiation
// here.
template std::optional<YorvUpgradePlan> lastRecordLine<YorvUpgradePlan>(std::string_view);
template std::optional<YorvMigrationOutcome> lastRecordLine<YorvMigrationOutcome>(std::string_view);
}  // namespace migrationjson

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
