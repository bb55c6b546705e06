// A line a settings pane shows and the colour it is drawn in.
#pragma once
#include <string>

namespace shell {

enum class PaneTone { secondary, label, ok, warning, failure };

struct PaneText {
  std::string text;
  PaneTone tone = PaneTone::secondary;
  bool operator==(const PaneText&) const = default;
};

}  // namespace shell
