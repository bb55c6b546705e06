// What one action of a settings pane or first-run page came to, as the page
// shows it: ok, a warning, a failure or still working (the semantic pane's
// long runs), a headline and a detail.
#pragma once
#include <string>

#include "product/PaneText.hpp"

namespace shell {

struct ActionResult {
  enum class Kind { ok, warning, failure, working };
  Kind kind = Kind::ok;
  std::string headline;
  std::string detail;
  bool operator==(const ActionResult&) const = default;

  // "ok", "warning", "failure" or "working".
  static std::string rawValue(Kind kind);
  // "ok", "warn", "bad" or "working", as the pages draw them.
  static std::string pageKind(Kind kind);
  // The colour a settings pane draws it in; a run still working is drawn as
  // any other line in progress.
  static PaneTone paneTone(Kind kind);
};

}  // namespace shell
