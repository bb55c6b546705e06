#include "product/ActionResult.hpp"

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
