/*
 * Maps the background item's numeric status to an enum, and the enum to a label and advice for the
 * user. When the item is on but nothing answers, the advice also says where the helper was last
 * seen. The second half works on paths: one function cuts an executable's path back to its bundle,
 * the other tells whether the running helper sits in this bundle but was started from elsewhere.
 * It is all text work, except that the caller's `canonical` may consult the file system.
 */
#include "YorvBackgroundItem.hpp"

#include <vector>

namespace yorv {

namespace {
constexpr const char* kOffRecovery =
    "Turn the background item back on in the app's Diagnostics window.";
constexpr const char* kNeedsApprovalRecovery =
    "The background item is waiting for approval. Turn it on in the app's Diagnostics window.";
constexpr const char* kMissingRecovery =
    "The background item is not installed: no systemd user unit starts the helper at login. Turn it on in the app's "
    "Diagnostics window; until then the app starts the helper itself while it runs.";
constexpr const char* kUnknownRecovery =
    "systemd reported a state of the helper's user units this build does not recognise. Check the background item in "
    "the app's Diagnostics window.";
}  // namespace

YorvBackgroundItem YorvBackgroundItems::from(std::int64_t rawStatus) {
  switch (rawStatus) {
    case notRegistered: return YorvBackgroundItem::off;
    case enabled: return YorvBackgroundItem::on;
    case requiresApproval: return YorvBackgroundItem::needsApproval;
    case notFound: return YorvBackgroundItem::missing;
    // Codes outside 0 to 3 become `unknown`, which has its own advice, and are not rejected.
    default: return YorvBackgroundItem::unknown;
  }
}

std::string YorvBackgroundItems::label(YorvBackgroundItem item) {
  switch (item) {
    case YorvBackgroundItem::on: return "on";
    case YorvBackgroundItem::off: return "off (its systemd user units are disabled)";
    case YorvBackgroundItem::needsApproval: return "waiting for approval";
    case YorvBackgroundItem::missing: return "not installed";
    case YorvBackgroundItem::unknown: return "unknown";
  }
  // Reached only by a value that is none of the enumerators, for example one cast from an integer.
  return "unknown";
}

std::optional<std::string> YorvBackgroundItems::recovery(YorvBackgroundItem item) {
  switch (item) {
    case YorvBackgroundItem::on: return std::nullopt;
    case YorvBackgroundItem::off: return kOffRecovery;
    case YorvBackgroundItem::needsApproval: return kNeedsApprovalRecovery;
    case YorvBackgroundItem::missing: return kMissingRecovery;
    case YorvBackgroundItem::unknown: return kUnknownRecovery;
  }
  return kUnknownRecovery;
}

std::string YorvBackgroundItems::recoveryWhenNothingAnswers(YorvBackgroundItem item,
                                                            const std::optional<std::string>& registeredHelperPath) {
  // recovery() is empty only for `on`, so the fallback merely unwraps the optional here.
  if (item != YorvBackgroundItem::on) return recovery(item).value_or(kUnknownRecovery);
  std::string location = registeredHelperPath
                             ? "It was last seen running from " + *registeredHelperPath + "."
                             : std::string("This data directory has no record of which copy it was registered from.");
  return "The background item is on, but nothing answered. systemd starts the helper out of the copy of the app that "
         "registered it, and if that copy was moved, renamed, deleted or unmounted, it starts nothing and this does "
         "not clear by itself. " +
         location + " Put this copy in a folder of its own (for example ~/.local/lib), then use the button below to "
                    "point the background item at it.";
}

// Splits at every slash and checks the pieces from the end. "/opt/A.app/Contents/MacOS/a" gives
// "", "opt", "A.app", "Contents", "MacOS", "a"; dropping the last three leaves "/opt/A.app". A
// trailing slash makes the last piece empty, so such a path is refused.
std::optional<std::string> YorvBundleMove::bundle(std::string_view ofExecutable) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = ofExecutable.find('/', start);
    if (slash == std::string_view::npos) {
      pieces.push_back(ofExecutable.substr(start));
      break;
    }
    pieces.push_back(ofExecutable.substr(start, slash - start));
    start = slash + 1;
  }
  const std::size_t n = pieces.size();
  // At least four pieces must exist before n - 4 is used, because the unsigned index would wrap
  // around.
  if (!ofExecutable.starts_with('/') || n <= 3) return std::nullopt;
  if (pieces[n - 2] != "MacOS" || pieces[n - 3] != "Contents" || n < 4 || !pieces[n - 4].ends_with(".app") ||
      pieces[n - 1].empty())
    return std::nullopt;
  std::string out;
  // The empty first piece of an absolute path brings back the leading slash when joined.
  for (std::size_t i = 0; i + 3 < n; ++i) {
    if (i) out += '/';
    out += pieces[i];
  }
  return out;
}

bool YorvBundleMove::movedUnder(std::string_view thisBundle, const std::optional<std::string>& helperStartedFrom,
                                std::string_view helperRunsNow,
                                const std::function<std::string(const std::string&)>& canonical) {
  // Without a recorded origin or a running path there is nothing to compare, and the answer is no
  // move.
  if (!helperStartedFrom || helperStartedFrom->empty() || helperRunsNow.empty()) return false;
  const std::string bundlePath = canonical(std::string(thisBundle));
  const std::string running = canonical(std::string(helperRunsNow));
  // The slash after the prefix keeps "/opt/A.app2/x" from counting as inside "/opt/A.app", and the
  // size test makes that index valid.
  const bool inside = running == bundlePath || (running.size() > bundlePath.size() && running.starts_with(bundlePath) &&
                                                running[bundlePath.size()] == '/');
  if (!inside) return false;
  // Compared for equality with the bundle, so helperStartedFrom must be a bundle path; an
  // executable's path inside this same bundle would count as moved. Passing all three paths
  // through `canonical` keeps two spellings of one place from looking like a move.
  return canonical(*helperStartedFrom) != bundlePath;
}

}  // namespace yorv
