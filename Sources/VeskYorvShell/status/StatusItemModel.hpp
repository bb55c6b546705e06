// The status item's model of the helper's state: the line that says where
// the library stands, its recovery step, and one lane per service. The
// status item builds it from each status outcome; the diagnostics window
// shows it.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct YorvMenuLane {
  std::string name;
  std::string state;
  std::optional<std::string> detail;
  std::optional<std::string> action;
  bool operator==(const YorvMenuLane&) const = default;
};

struct StatusItemModel {
  std::string stateLine;
  std::optional<std::string> recovery;
  std::vector<YorvMenuLane> lanes;
  bool operator==(const StatusItemModel&) const = default;
};

}  // namespace shell
