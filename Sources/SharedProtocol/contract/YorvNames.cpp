#include "YorvNames.hpp"

#include "Bundle.hpp"

namespace yorv {

std::string YorvNames::bundleID() {
  auto b = platform::mainBundle();
  if (b && !b->identifier.empty()) return b->identifier;
  return productBundleID;
}

std::string YorvNames::wikiHome(std::string_view home) {
  std::string h(home);
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  if (h != "/") h += "/";
  return h + ".local/share/" + wikiHomeFolderName;
}

}  // namespace yorv
