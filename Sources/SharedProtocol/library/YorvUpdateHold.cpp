/*
 * Supplies the texts shown during a hold and the rules for ending one. An update hold is judged by
 * its age, by the helper build that wrote it and by whether a shell is alive; holds for other
 * purposes depend on the shell alone.
 */
#include "YorvUpdateHold.hpp"
#include "YorvJSON.hpp"

#include "YorvCoder.hpp"
#include "YorvCopy.hpp"

#include <cmath>

namespace yorv {

std::string headline(YorvHoldPurpose purpose) {
  switch (purpose) {
    case YorvHoldPurpose::update:
      return "Installing an update\u2026";
    case YorvHoldPurpose::exportLibrary:
      return "Exporting your library\u2026";
    case YorvHoldPurpose::uninstall:
      return std::string("Removing ") + YorvCopy::product + "\u2026";
    case YorvHoldPurpose::removeLibrary:
      return "Removing the library\u2026";
  }
  return {};
}

std::string detail(YorvHoldPurpose purpose, const std::string& product) {
  switch (purpose) {
    case YorvHoldPurpose::update:
      return product + " reopens by itself when the update is in.";
    case YorvHoldPurpose::exportLibrary:
      return product + " starts again when the copy is done.";
    case YorvHoldPurpose::uninstall:
    case YorvHoldPurpose::removeLibrary:
      return product + " stays stopped while this runs.";
  }
  return {};
}

// No file means no hold, while a file that is missing its content or does not decode is still
// treated as a hold for as long as a shell is alive.
YorvUpdateHold::Decision YorvUpdateHold::decide(const std::optional<std::string>& data, bool exists,
                                                const std::string& helperBuild, double now, bool shellAlive) {
  if (!exists) return Decision::none();
  std::optional<YorvUpdateHold> record = data ? YorvCoder::decode<YorvUpdateHold>(*data) : std::nullopt;
  if (!record) {
    if (shellAlive) return Decision::hold("a hold is recorded but cannot be read");
    return Decision::clear("an unreadable hold, and no shell is running");
  }
  const double elapsed = now - record->at;
  const bool stale = elapsed >= staleAfter;  // false for a time ahead of now, and for NaN
  // A record without a purpose counts as an update and follows the update rules below.
  const YorvHoldPurpose kind = record->kind();
  // Age is ignored here: an export that runs for hours stays held while its shell lives, and the
  // hold clears once that shell is gone.
  if (kind != YorvHoldPurpose::update) {
    const std::string purpose(rawValue(kind));
    if (shellAlive) return Decision::hold("held for " + purpose);
    return Decision::clear("the " + purpose + " that held the library is over: the shell that asked for it is gone");
  }
  const std::string heldSince = "held for an update since build " + record->helperBuild + " stopped it";
  // A different build means the update went in. The hold still stays until it is 900 seconds old,
  // whether or not a shell is alive; at 1000 seconds it clears and reports 16 minutes.
  if (record->helperBuild != helperBuild) {
    if (!stale) return Decision::hold(heldSince);
    // Whole minutes, truncated in floating point so that a damaged, far-past
    // time still gives a number.
    return Decision::clear("the update from build " + record->helperBuild + " to " + helperBuild + " went in " +
                           formatNumberShortest(std::trunc(elapsed / 60)) + " minutes ago");
  }
  // With the build unchanged, clearing needs both: the shell gone and the 900 seconds passed.
  if (shellAlive || !stale) return Decision::hold(heldSince);
  return Decision::clear("an update of build " + helperBuild +
                         " did not finish, and the shell that asked for it is gone");
}

// A shell that gives no build may release nothing. An update hold also needs the shell's build
// text to equal the helper's exactly, so "1.2" does not match "1.2.0".
bool YorvUpdateHold::mayRelease(YorvHoldPurpose purpose, const std::optional<std::string>& shellBuild,
                                const std::string& helperBuild) {
  if (!shellBuild || shellBuild->empty()) return false;
  if (purpose != YorvHoldPurpose::update) return true;
  return *shellBuild == helperBuild;
}

}  // namespace yorv
