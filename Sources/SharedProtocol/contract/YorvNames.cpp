#include "YorvNames.hpp"

#include "Bundle.hpp"
#include "TextFields.hpp"

namespace yorv {

// The running program's bundle and its identifier do not change while it
// runs (a moved bundle keeps its Info.plist): read once, and kept to the very
// end, since a thread of the shell may still log while the process exits.
std::string YorvNames::bundleID() {
  static const std::string& once = *new std::string([] {
    auto b = platform::mainBundle();
    if (b && !b->identifier.empty()) return b->identifier;
    return std::string(productBundleID);
  }());
  return once;
}

std::string YorvNames::wikiHome(std::string_view home) {
  std::string h(platform::withoutTrailingSlashes(home));
  if (h != "/") h += "/";
  return h + ".local/share/" + wikiHomeFolderName;
}

}  // namespace yorv
