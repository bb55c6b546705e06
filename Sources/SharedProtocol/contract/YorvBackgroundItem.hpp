// The helper's background-item registration as the user sees it, and whether
// the running helper was registered from another copy of the application.
#pragma once
#include "YorvCoder.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace yorv {

enum class YorvBackgroundItem { on, off, needsApproval, missing, unknown };
YORV_ENUM(YorvBackgroundItem, {YorvBackgroundItem::on, "on"}, {YorvBackgroundItem::off, "off"},
          {YorvBackgroundItem::needsApproval, "needsApproval"}, {YorvBackgroundItem::missing, "missing"},
          {YorvBackgroundItem::unknown, "unknown"})

struct YorvBackgroundItems {
  // The background-item service's status codes.
  static constexpr std::int64_t notRegistered = 0;
  static constexpr std::int64_t enabled = 1;
  static constexpr std::int64_t requiresApproval = 2;
  static constexpr std::int64_t notFound = 3;

  static YorvBackgroundItem from(std::int64_t rawStatus);
  static std::string label(YorvBackgroundItem item);
  static std::optional<std::string> recovery(YorvBackgroundItem item);
  static bool isEnabled(YorvBackgroundItem item) { return item == YorvBackgroundItem::on; }
  // What to tell the user when the item is in this state but no helper
  // answers; `registeredHelperPath` is where the helper was last seen running.
  static std::string recoveryWhenNothingAnswers(YorvBackgroundItem item,
                                                const std::optional<std::string>& registeredHelperPath);
};

struct YorvBundleMove {
  // "<bundle>.app" for "<bundle>.app/Contents/MacOS/<executable>" (absolute);
  // nothing for any other path.
  static std::optional<std::string> bundle(std::string_view ofExecutable);

  // Whether the running helper lies inside this bundle but says it was started
  // from another place. `canonical` resolves a path (the caller's choice of
  // real-path rule).
  static bool movedUnder(std::string_view thisBundle, const std::optional<std::string>& helperStartedFrom,
                         std::string_view helperRunsNow,
                         const std::function<std::string(const std::string&)>& canonical);
};

}  // namespace yorv
