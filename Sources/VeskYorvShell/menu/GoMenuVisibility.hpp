// Which Go menu items show: the atlas and wiki pages only while their
// feature is on, the every-page part only while the user asked for every
// page. The main window replaces both callbacks when it is made.
#pragma once
#include "YorvPages.hpp"

#include <functional>
#include <optional>
#include <string>

namespace shell {

class GoMenuVisibility {
 public:
  // One Go item as the rule sees it.
  struct Item {
    std::optional<std::string> path;  // the page the item opens
    bool everyPage = false;           // below the every-page separator
  };

  static GoMenuVisibility& shared();

  std::function<bool()> showsEveryPage = [] { return false; };
  std::function<bool(yorv::YorvFeature)> featureOn = [](yorv::YorvFeature) { return true; };

  // Whether the item is hidden; nothing where the rule leaves it as it is.
  static std::optional<bool> hidden(const Item& item, bool visible,
                                    const std::function<bool(yorv::YorvFeature)>& featureOn);
  // The same with the shared callbacks.
  std::optional<bool> hidden(const Item& item) const { return hidden(item, showsEveryPage(), featureOn); }
};

}  // namespace shell
