// The status item's model of the helper's state: the glyph, the line that
// says where the library stands, its recovery step, one lane per service and
// whether Start and Stop are offered. The status item builds it from each
// status outcome; the diagnostics window shows it.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The six pictures of the status item.
enum class YorvGlyph { ready, working, degraded, failed, unknown, off };

struct YorvGlyphs {
  static std::string_view rawValue(YorvGlyph glyph);
  // Exact raw values only; "Ready" is no glyph.
  static std::optional<YorvGlyph> fromRaw(std::string_view raw);
};

struct YorvMenuLane {
  std::string name;
  std::string state;
  std::optional<std::string> detail;
  std::optional<std::string> action;
  bool operator==(const YorvMenuLane&) const = default;

  // "Reading new sessions: starting".
  std::string summary() const;
};

struct StatusItemModel {
  std::string stateLine;
  std::optional<std::string> recovery;
  std::vector<YorvMenuLane> lanes;
  YorvGlyph glyph = YorvGlyph::unknown;
  bool canStart = false;
  bool canStop = false;
  // The clients (raw names) whose credential the keyring keeps locked, in
  // the helper's order, as the last status said.
  std::vector<std::string> lockedCredentials;
  bool operator==(const StatusItemModel&) const = default;

  // The state line, then the recovery, or else the action of the first lane
  // whose summary is the state line.
  std::string spokenStatus() const;
};

}  // namespace shell
