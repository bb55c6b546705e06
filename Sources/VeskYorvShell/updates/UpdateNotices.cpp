/*
 * Decides whether a version still has to be announced, by trimming it and trying to add it to a
 * set, and builds the title and text shown when the relaunch is refused.
 */
#include "updates/UpdateNotices.hpp"

#include "product/ProductName.hpp"

#include "TextFields.hpp"

namespace shell {

bool YorvUpdateNotice::shouldAnnounce(std::string_view version) {
  const auto trimmed = platform::trimmed(version, platform::asciiWhitespace);
  if (trimmed.empty()) return false;
  // insert answers true only for a new entry, so "1.2" followed by " 1.2 " gives true, then false.
  return announced.insert(std::string(trimmed)).second;
}

const std::string& UpdateRelaunchNotice::title() {
  static const std::string t = ProductName::visible() + " will not reopen by itself";
  return t;
}

std::string UpdateRelaunchNotice::refusal(std::string_view why) {
  return "The update is installed, but this app is not reopening itself: " + std::string(why) +
         ". Nothing was lost \u2014 open " + ProductName::visible() +
         " again from its folder and the new build starts with the runtime it stopped.";
}

}  // namespace shell
