/*
 * Decides command states from a snapshot of the window and finds zoom steps by searching the
 * ladder on either side of a probe. Enabling and stepping use the same two searches.
 */
#include "menu/MenuCommand.hpp"

#include "state/ShellState.hpp"

#include <cmath>

namespace shell {

namespace {

// Moves the probe just past the current zoom, so a value within rounding of a step does not yield
// that same step: from 1.0 the search upwards starts at 1.001.
constexpr double nudge = 0.001;
constexpr double lowest = 0.5;
constexpr double highest = 3.0;

double firstStepAbove(double probe) {
  for (const double step : ShellState::zoomLadder)
    if (step > probe) return step;
  return highest;
}

// Keeps overwriting the result, so it relies on the ladder being in ascending order.
double lastStepBelow(double probe) {
  double found = lowest;
  bool any = false;
  for (const double step : ShellState::zoomLadder)
    if (step < probe) found = step, any = true;
  return any ? found : lowest;
}

}  // namespace

bool MenuCommand::isConditional(std::string_view action) {
  return action == "goBack:" || action == "goForward:" || action == "findNext:" || action == "findPrevious:" ||
         action == "zoomIn:" || action == "zoomOut:" || action == "actualSize:";
}

bool MenuCommand::isEnabled(std::string_view action, const Context& context) {
  if (action == "goBack:") return context.canGoBack;
  if (action == "goForward:") return context.canGoForward;
  if (action == "findNext:" || action == "findPrevious:") return !context.findQuery.empty();
  const double z = ShellState::clampedZoom(context.zoom);
  // At 3.0, with no higher step, the search returns 3.0 itself and the command is disabled.
  if (action == "zoomIn:") return firstStepAbove(z + nudge) != z;
  if (action == "zoomOut:") return lastStepBelow(z - nudge) != z;
  if (action == "actualSize:") return std::isfinite(context.zoom) && z != 1.0;
  return true;
}

double MenuCommand::zoomInTarget(double z) {
  // A zoom that is not finite counts as 1.0; values outside 0.5 to 3.0 start from the nearer
  // bound.
  const double probe = !std::isfinite(z) ? 1.0 + nudge : z <= lowest ? lowest + nudge : std::min(z, highest) + nudge;
  return firstStepAbove(probe);
}

double MenuCommand::zoomOutTarget(double z) {
  const double probe = !std::isfinite(z) ? 1.0 - nudge : z <= lowest ? lowest - nudge : std::min(z, highest) - nudge;
  return lastStepBelow(probe);
}

}  // namespace shell
