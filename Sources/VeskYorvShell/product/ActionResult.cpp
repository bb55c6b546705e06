#include "product/ActionResult.hpp"

namespace shell {

std::string ActionResult::rawValue(Kind kind) {
  switch (kind) {
    case Kind::ok: return "ok";
    case Kind::warning: return "warning";
    case Kind::failure: return "failure";
  }
  return "failure";
}

std::optional<ActionResult::Kind> ActionResult::kindFromRaw(std::string_view raw) {
  if (raw == "ok") return Kind::ok;
  if (raw == "warning") return Kind::warning;
  if (raw == "failure") return Kind::failure;
  return std::nullopt;
}

std::string ActionResult::pageKind(Kind kind) {
  switch (kind) {
    case Kind::ok: return "ok";
    case Kind::warning: return "warn";
    case Kind::failure: return "bad";
  }
  return "bad";
}

}  // namespace shell
