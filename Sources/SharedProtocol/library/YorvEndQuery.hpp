// Ending a statement that has run too long in the managed library's database:
// the request and reply, one row of PostgreSQL's activity view as the
// helper's activity query prints it, and the rule that decides whether the
// statement may be ended, with its sentences.
//
// Backend start times are Unix seconds.
#pragma once
#include "YorvCopy.hpp"
#include "YorvCoder.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace yorv {

struct YorvEndQueryRequest {
  std::int32_t pid = 0;
  double backendStart = 0;
  bool confirm = false;  // false asks for a preview

  template <class IO>
  void fields(IO& io) {
    io("pid", pid);
    io("backendStart", backendStart);
    io("confirm", confirm);
  }
  bool operator==(const YorvEndQueryRequest&) const = default;
};
YORV_RECORD(yorv::YorvEndQueryRequest)

struct YorvEndQuery {
  enum class State { preview, ended, restarting, gone, unknown, blocked };

  State state = State::preview;
  std::int32_t pid = 0;
  double backendStart = 0;
  std::optional<std::int64_t> ageSeconds;
  std::optional<std::string> role;
  std::optional<std::string> query;
  std::string text;

  template <class IO>
  void fields(IO& io) {
    io("state", state);
    io("pid", pid);
    io("backendStart", backendStart);
    io("ageSeconds", ageSeconds);
    io("role", role);
    io("query", query);
    io("text", text);
  }
  bool operator==(const YorvEndQuery&) const = default;
};
YORV_RECORD(yorv::YorvEndQuery)

YORV_ENUM(YorvEndQuery::State, {YorvEndQuery::State::preview, "preview"}, {YorvEndQuery::State::ended, "ended"},
          {YorvEndQuery::State::restarting, "restarting"}, {YorvEndQuery::State::gone, "gone"},
          {YorvEndQuery::State::unknown, "unknown"}, {YorvEndQuery::State::blocked, "blocked"})

// One row of pg_stat_activity: eight fields separated by U+001F.
struct YorvBackendRow {
  static constexpr char separator = '\x1f';

  std::int32_t pid = 0;
  double backendStart = 0;
  std::optional<std::int64_t> ageSeconds;  // absent when no statement has started
  std::optional<std::string> role;
  std::string state;
  std::string backendType;
  std::string database;
  std::string query;  // the start of the statement's text

  // Nothing for fewer than eight fields, or a process id or backend start
  // that does not read completely as a number.
  static std::optional<YorvBackendRow> parse(std::string_view line);
  bool operator==(const YorvBackendRow&) const = default;
};

struct YorvEndQueryPolicy {
  static constexpr double terminateGrace = 10;
  static constexpr std::int64_t defaultAfterSeconds = 600;
  static constexpr double startTolerance = 0.001;
  static inline const std::string restartWords =
      std::string("If it has not stopped within ten seconds, ") + YorvCopy::product +
      " restarts its database. The window is unavailable for about a minute while it does, then comes back by "
      "itself, and every index is checked again.";

  struct Decision {
    enum class Kind { end, gone, refuse };
    Kind kind = Kind::refuse;
    std::optional<YorvBackendRow> row;  // end only
    std::string text;                   // gone and refuse

    static Decision end(YorvBackendRow row) { return {Kind::end, std::move(row), {}}; }
    static Decision gone(std::string text) { return {Kind::gone, std::nullopt, std::move(text)}; }
    static Decision refuse(std::string text) { return {Kind::refuse, std::nullopt, std::move(text)}; }
    bool operator==(const Decision&) const = default;
  };

  // `row` is absent when the process no longer exists; `ownPIDs` are the
  // system's own processes. `request.confirm` plays no part.
  static Decision decide(const YorvEndQueryRequest& request, const std::optional<YorvBackendRow>& row,
                         const std::string& database, const std::set<std::int32_t>& ownPIDs, std::int64_t afterSeconds);
  static std::string previewText(const YorvBackendRow& row);
  static std::string spanWords(std::int64_t seconds);

  // The activity query for one process, printing the eight fields `parse`
  // reads. The process id is written from a validated integer (1 or more),
  // never from text; nothing for any other id.
  static std::optional<std::string> activityQuery(std::int32_t pid);
};

}  // namespace yorv
