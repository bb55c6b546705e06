// What one action of a settings pane or first-run page came to, as the page
// shows it: ok, a warning or a failure, a headline and a detail.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct ActionResult {
  enum class Kind { ok, warning, failure };
  Kind kind = Kind::ok;
  std::string headline;
  std::string detail;
  bool operator==(const ActionResult&) const = default;

  // "ok", "warning" or "failure".
  static std::string rawValue(Kind kind);
  static std::optional<Kind> kindFromRaw(std::string_view raw);
  // "ok", "warn" or "bad", as the pages draw them.
  static std::string pageKind(Kind kind);
};

}  // namespace shell
