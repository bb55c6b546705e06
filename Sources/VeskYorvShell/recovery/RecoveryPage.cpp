#include "recovery/RecoveryPage.hpp"

#include "app/ProductName.hpp"

namespace shell {

using yorv::YorvBackgroundItem;

std::optional<std::string> RecoveryPage::itemStep(YorvBackgroundItem state) {
  const std::string p = ProductName::visible();
  switch (state) {
    case YorvBackgroundItem::on: return std::nullopt;
    case YorvBackgroundItem::off:
      return "Open System Settings > General > Login Items & Extensions and switch the app back on, or turn the "
             "background item back on in the app's Diagnostics window.";
    case YorvBackgroundItem::needsApproval:
      return "macOS is waiting for you to allow this background item. Open System Settings > General > Login Items "
             "& Extensions and approve Ombrel Viraro.";
    case YorvBackgroundItem::missing: return "Move " + p + " to your Applications folder, then open it from there.";
    case YorvBackgroundItem::unknown:
      return "Check that " + p + " is switched on in System Settings > General > Login Items & Extensions.";
  }
  return std::nullopt;
}

std::optional<std::string> RecoveryPage::itemDetail(YorvBackgroundItem state) {
  auto recovery = yorv::YorvBackgroundItems::recovery(state);
  if (!recovery || *recovery == itemStep(state)) return std::nullopt;
  return recovery;
}

}  // namespace shell
