#include "updates/UpdateNotices.hpp"

#include "product/ProductName.hpp"

namespace shell {

bool YorvUpdateNotice::shouldAnnounce(std::string_view version) {
  const char* space = " \t\n\r\f\v";
  auto first = version.find_first_not_of(space);
  if (first == std::string_view::npos) return false;
  auto last = version.find_last_not_of(space);
  return announced.insert(std::string(version.substr(first, last - first + 1))).second;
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
