/*
 * Combines an item's feature switch with the every-page setting to decide whether it is hidden.
 */
#include "menu/GoMenuVisibility.hpp"

namespace shell {

GoMenuVisibility& GoMenuVisibility::shared() {
  static GoMenuVisibility instance;
  return instance;
}

std::optional<bool> GoMenuVisibility::hidden(const Item& item, bool visible,
                                             const std::function<bool(yorv::YorvFeature)>& featureOn) {
  if (item.path)
    if (const auto feature = yorv::YorvFeatures::of(*item.path)) {
      const bool on = featureOn(*feature);
      // An every-page item needs both switches: feature on but setting off still hides it. Other
      // items follow the feature alone.
      return item.everyPage ? !(on && visible) : !on;
    }
  if (item.everyPage) return !visible;
  return std::nullopt;
}

}  // namespace shell
