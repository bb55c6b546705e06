// The status item's menu as plain data: a header, section titles, rows, text
// lines and separators, built from the application's name, the status item's
// model, the last health reading, the keep-awake settings and state, and why
// updates are off. Also the glyph actually shown, which weighs the health
// reading too. Pure; the status item controller renders and compares it.
#pragma once
#include "health/HealthReport.hpp"
#include "power/KeepAwake.hpp"
#include "status/StatusItemModel.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shell {

struct StatusMenuCommand {
  enum class Kind {
    openPath,  // text: a page path
    copy,      // text
    sleep,     // mode
    open,
    start,
    stop,
    settings,
    updates,
    refresh,
    quit,
    storageSettings,
    screenOn,
    integrations
  };
  Kind kind = Kind::open;
  std::string text;
  KeepAwakeMode mode = KeepAwakeMode::normal;
  bool operator==(const StatusMenuCommand&) const = default;

  static StatusMenuCommand of(Kind kind) { return {kind, {}, KeepAwakeMode::normal}; }
  static StatusMenuCommand openPath(std::string path) { return {Kind::openPath, std::move(path), KeepAwakeMode::normal}; }
  static StatusMenuCommand copy(std::string text) { return {Kind::copy, std::move(text), KeepAwakeMode::normal}; }
  static StatusMenuCommand sleep(KeepAwakeMode mode) { return {Kind::sleep, {}, mode}; }
};

struct StatusMenuEntry;

struct StatusMenuRow {
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<std::string> badge;
  std::optional<HealthStatus> icon;
  std::optional<StatusMenuCommand> command;
  bool enabled = true;
  bool checked = false;
  std::string key;  // the key equivalent; empty for none
  std::optional<std::string> tooltip;
  std::vector<StatusMenuEntry> children;
  bool operator==(const StatusMenuRow&) const;
};

struct StatusMenuEntry {
  enum class Kind { header, section, row, text, separator };
  Kind kind = Kind::separator;
  std::string title;  // header, section, text
  std::string line;   // header
  StatusMenuRow row;  // row
  bool operator==(const StatusMenuEntry&) const = default;

  static StatusMenuEntry header(std::string title, std::string line) {
    return {Kind::header, std::move(title), std::move(line), {}};
  }
  static StatusMenuEntry section(std::string title) { return {Kind::section, std::move(title), {}, {}}; }
  static StatusMenuEntry text(std::string text) { return {Kind::text, std::move(text), {}, {}}; }
  static StatusMenuEntry separator() { return {}; }
  static StatusMenuEntry of(StatusMenuRow row) { return {Kind::row, {}, {}, std::move(row)}; }
};

inline bool StatusMenuRow::operator==(const StatusMenuRow&) const = default;

struct StatusMenuPlan {
  using Sleep = std::pair<KeepAwakeSettings, KeepAwakeState>;
  static constexpr std::size_t wrapWidth = 56;
  static constexpr std::size_t reasonLines = 8;

  // `credentials` are the shell's own problems beside the report's: the
  // agent clients' credentials as the helper last listed them
  // (connections/AgentCredentials lanes). When the shell has such a list it
  // is the whole word on them; without one, the status's locked clients
  // stand for it.
  using Credentials = std::optional<std::vector<HealthLane>>;
  static std::vector<StatusMenuEntry> entries(const std::string& appName, const StatusItemModel& model,
                                              const HealthReading& health, const std::optional<Sleep>& sleep,
                                              const std::optional<std::string>& updatesUnavailable,
                                              const Credentials& credentials = std::nullopt);
  static YorvGlyph glyph(const StatusItemModel& model, const HealthReading& health,
                         const Credentials& credentials = std::nullopt);
  // The header's line: never a report's "all good" over problems it lists.
  static std::string headerLine(const StatusItemModel& model, const HealthReading& health,
                                const Credentials& credentials = std::nullopt);
  // What "Needs attention" lists of the credentials and the report: each
  // problem once. The report's agent-connection check may count clients
  // the helper already refuses among its faults; it is left out only when
  // it names every client it counts and each is one of those, and says
  // what it is when it has no words of its own.
  static std::vector<HealthLane> attentionLanes(const StatusItemModel& model, const HealthReading& health,
                                                const Credentials& credentials);
  static StatusMenuEntry problemRow(const HealthLane& check, const std::string& appName);
  // Greedy lines at spaces; a word longer than `width` stands alone.
  static std::vector<std::string> wrap(const std::string& text, std::size_t width);
  // A reason cut to a subtitle: before " — ", " (" or "; ", at most 60 characters.
  static std::string shortForm(const std::string& text);
  static std::string shortName(KeepAwakeMode mode);
};

}  // namespace shell
