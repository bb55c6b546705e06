// Why the managed PostgreSQL server did not come up: the causes with their
// headline and recovery step, the diagnosis record, and the rules that read
// the server's log tail and the service's recorded reason.
#pragma once
#include "YorvCoder.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yorv {

enum class YorvPGStartCause { diskFull, port, pidRefused, permission, dataDirMissing, dataDirDamaged, unknown };
YORV_ENUM(YorvPGStartCause, {YorvPGStartCause::diskFull, "disk_full"}, {YorvPGStartCause::port, "port"},
          {YorvPGStartCause::pidRefused, "pid_refused"}, {YorvPGStartCause::permission, "permission"},
          {YorvPGStartCause::dataDirMissing, "data_dir_missing"},
          {YorvPGStartCause::dataDirDamaged, "data_dir_damaged"}, {YorvPGStartCause::unknown, "unknown"})

// The user-facing headline of a cause.
std::string headline(YorvPGStartCause cause);
// The recovery step of a cause, naming the product and the app home.
std::string step(YorvPGStartCause cause, std::string_view product, std::string_view appHome);

struct YorvPGStartFailure {
  YorvPGStartCause cause = YorvPGStartCause::unknown;
  std::optional<std::string> evidence;  // trimmed, at most 300 characters plus "…"
  std::string log;                      // the log that was read

  template <class IO>
  void fields(IO& io) {
    io("cause", cause);
    io("evidence", evidence);
    io("log", log);
  }
  bool operator==(const YorvPGStartFailure&) const = default;
};
YORV_RECORD(yorv::YorvPGStartFailure)

struct YorvPostgresLog {
  using Rule = std::pair<YorvPGStartCause, std::vector<std::string>>;

  // Written into the log right before each start, followed by a space, the
  // time (ISO 8601 UTC) and a line feed.
  static constexpr std::string_view marker = "vesk-yorv: starting postgres";
  static constexpr std::size_t tailBytes = 65536;
  static constexpr std::size_t evidenceLimit = 300;

  // Log-line rules, in order; a needle's parts are joined by "&&".
  static const std::vector<Rule>& rules();
  // Rules for the reason recorded for the PostgreSQL service.
  static const std::vector<Rule>& reasonRules();

  // The last tailBytes of the file as text (invalid UTF-8 replaced), or a
  // sentence saying why it could not be read.
  static std::expected<std::string, std::string> readTail(const std::string& path);
  // The part of the text after the last start marker's line.
  static std::string lastStart(std::string_view text);
  // Absent when the last start reached ready.
  static std::optional<YorvPGStartFailure> classify(std::string_view tail, const std::optional<std::string>& laneReason,
                                                    const std::string& log);
};

}  // namespace yorv
