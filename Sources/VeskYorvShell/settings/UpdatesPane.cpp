/*
 * Turns facts about the updater into the pane's controls and note, and redraws the pane from them.
 * In state() the first case that applies decides, so a reason for being unavailable outranks the
 * rest. Clicks go to the supplied callbacks, and each refresh asks state_ afresh.
 */
#include "settings/UpdatesPane.hpp"

#include "product/ProductName.hpp"
#include "updates/UpdaterController.hpp"

namespace shell {

UpdatesPaneState UpdatesPane::state(const Facts& facts) {
  if (facts.unavailable) return {false, false, false, "Updates unavailable \u2014 " + *facts.unavailable + "."};
  // The check button follows hasUpdater alone: an updater under another bundle identifier gives
  // true, false, false.
  if (!facts.hasUpdater || !facts.ownBundle || !facts.hasFeed)
    return {facts.hasUpdater, false, false, "This build does not check for updates on a schedule."};
  if (!facts.automatic)
    return {true, true, false, "Automatic checks are off. Check for Updates looks once, when you ask."};
  return {true, true, true, ProductName::visible() + " looks for a new version once a day."};
}

UpdatesPane::Facts UpdatesPane::facts(const UpdaterController* updater, const std::string& bundleId,
                                      const std::string& productId, const std::string& feedURL) {
  // unavailable stays empty here; a caller that has a reason must set it before calling state().
  Facts facts;
  facts.hasUpdater = updater != nullptr;
  facts.ownBundle = bundleId == productId;
  facts.hasFeed = !feedURL.empty();
  facts.automatic = updater && updater->automaticallyChecksForUpdates();
  return facts;
}

UpdatesPane::UpdatesPane(std::function<UpdatesPaneState()> state, std::function<void()> check,
                         std::function<void()> toggleAutomatic, std::function<void(const UpdatesPaneState&)> draw)
    : state_(std::move(state)),
      check_(std::move(check)),
      toggleAutomatic_(std::move(toggleAutomatic)),
      draw_(std::move(draw)) {
  refresh();
}

void UpdatesPane::refresh() {
  if (state_ && draw_) draw_(state_());
}

void UpdatesPane::checkClicked() {
  if (check_) check_();
}

void UpdatesPane::toggleClicked() {
  if (toggleAutomatic_) toggleAutomatic_();
  // Redrawn after the callback, so the switch shows the state read back.
  refresh();
}

}  // namespace shell
