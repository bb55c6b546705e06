/*
 * Picks the controls and note from the first case that applies: a reason for being unavailable, no
 * updater or not official, automatic checks off, then on. An updater in an unofficial build gives
 * true, false, false.
 */
#include "settings/UpdatesPaneState.hpp"

namespace shell {

UpdatesPaneState UpdatesPaneState::of(const std::optional<std::string>& unavailable, bool hasUpdater, bool official,
                                      bool automaticChecks, const std::string& product) {
  if (unavailable) return {false, false, false, "Software Update unavailable \u2014 " + *unavailable + "."};
  if (!hasUpdater || !official)
    return {hasUpdater, false, false, "This build does not check for updates on a schedule."};
  if (!automaticChecks)
    return {true, true, false, "Automatic checks are off. Check for Updates looks once, when you ask."};
  return {true, true, true, product + " looks for a new version once a day."};
}

}  // namespace shell
