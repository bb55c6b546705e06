// The status item's picture of a status outcome: the glyph rule, the health
// test, the ready sentence and the whole model. Pure functions.
#pragma once
#include "status/StatusItemModel.hpp"
#include "status/YorvStatusOutcome.hpp"

namespace shell {

struct StatusItemPresentation {
  static constexpr double stuckAfterSeconds = 60;
  static constexpr double longAttachWaitSeconds = 300;

  static StatusItemModel model(const YorvStatusOutcome& outcome);
  // Whether two outcomes make the same model: equal but for the free space
  // of a disk that is not low (the model reads a disk's reading only when
  // its space is low), which moves with every poll.
  static bool sameModel(const YorvStatusOutcome& a, const YorvStatusOutcome& b);
  static StatusItemModel model(const yorv::YorvStatus& status, const std::map<yorv::YorvRole, double>& waitingFor,
                               double unresolvedFor, double phaseFor,
                               const std::optional<yorv::YorvDiskSpace::Reading>& disk);
  static YorvGlyph glyph(const yorv::YorvStatus& status);
  // Resolved, ready, at least one service planned, every planned lane ready.
  static bool isHealthy(const yorv::YorvStatus& status);
  // The state sentence of a healthy library.
  static std::string readyLine(const yorv::YorvStatus& status);
  // A service's name in the menu.
  static std::string laneName(yorv::YorvRole role);
};

}  // namespace shell
