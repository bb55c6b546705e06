/*
 * Maps a result's kind to the words and colour it is drawn with, and joins its headline and detail
 * into text. The return after each switch treats a value outside the four kinds as a failure.
 */
#include "product/ActionResult.hpp"

#include <cctype>

namespace shell {

std::string ActionResult::rawValue(Kind kind) {
  switch (kind) {
    case Kind::ok: return "ok";
    case Kind::warning: return "warning";
    case Kind::failure: return "failure";
    case Kind::working: return "working";
  }
  return "failure";
}

std::string ActionResult::pageKind(Kind kind) {
  switch (kind) {
    case Kind::ok: return "ok";
    case Kind::warning: return "warn";
    case Kind::failure: return "bad";
    case Kind::working: return "working";
  }
  return "bad";
}

std::string ActionResult::line(Kind kind, const std::string& headline, const std::string& detail) {
  if (detail.empty()) {
    // An empty headline stays empty; "Saved" becomes "Saved.", while "Saved!" is kept.
    const bool ended = headline.empty() || headline.ends_with(".") || headline.ends_with("\u2026") ||
                       headline.ends_with("!") || headline.ends_with("?");
    return ended ? headline : headline + ".";
  }
  // With a failure, "Not saved" and "disk full" give "Not saved: disk full."; with a warning, "Not
  // saved. disk full". The cast matters because islower is undefined for negative values, which a
  // UTF-8 byte can be as a plain char.
  if (kind != Kind::failure || !std::islower(static_cast<unsigned char>(detail.front())))
    return headline + ". " + detail;
  std::string out = headline + ": " + detail;
  if (!out.ends_with(".") && !out.ends_with("\u2026")) out += ".";
  return out;
}

PaneTone ActionResult::paneTone(Kind kind) {
  switch (kind) {
    case Kind::ok: return PaneTone::ok;
    case Kind::warning: return PaneTone::warning;
    case Kind::failure: return PaneTone::failure;
    case Kind::working: return PaneTone::secondary;
  }
  return PaneTone::failure;
}

}  // namespace shell
