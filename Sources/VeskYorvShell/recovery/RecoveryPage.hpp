// What a native recovery page says: its record, and the background item's
// step and detail lines.
#pragma once
#include "YorvBackgroundItem.hpp"

#include <optional>
#include <string>
#include <vector>

namespace shell {

struct RecoveryPage {
  // Waiting: the system gets there by itself; stuck: the user has to act.
  enum class Tone { waiting, stuck };

  struct Content {
    std::string headline;
    std::string reason;
    std::vector<std::string> steps;
    Tone tone = Tone::waiting;
    std::optional<std::string> detail;
    bool rechecks = false;
    bool operator==(const Content&) const = default;
  };

  // The step a page shows for a background item state; none for on.
  static std::optional<std::string> itemStep(yorv::YorvBackgroundItem state);
  // The state's recovery text when it says more than its step.
  static std::optional<std::string> itemDetail(yorv::YorvBackgroundItem state);
};

}  // namespace shell
