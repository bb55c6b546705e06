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
  // A result as one sentence, the one rule of every place that shows one: a
  // failure's reason (it starts in lower case, as the helper's and the
  // connection's reasons do) finishes the headline after a colon; any other
  // detail follows the headline's full stop as a sentence of its own.
  static std::string line(Kind kind, const std::string& headline, const std::string& detail);
};

}  // namespace shell
