#include "mcp/MCPRuntime.hpp"

#include "core/HelperBundle.hpp"
#include "runtime/MinimalRuntime.hpp"
#include "runtime/Runtime.hpp"

namespace helper {

std::string nothingToPublishTo() { return MinimalRuntime::nothingToPublishTo; }

yorv::YorvLibraryMode RuntimeWithoutWeb::modeForStatus() { return runtime_.status("").libraryMode; }

yorv::YorvPhase RuntimeWithoutWeb::phase() { return runtime_.status("").phase; }

MCPRuntime::Identity RuntimeWithoutWeb::ensureLibraryIdentity() {
  // The identity is made by the payload's backup job, which this runtime does
  // not carry.
  return {Identity::Kind::failed, MinimalRuntime::noServices};
}

std::string RuntimeWithoutWeb::helperBuild() { return runtime_.helperBuild(); }

std::optional<std::string> RuntimeWithoutWeb::wikiConnectRefusal() {
  if (!bundle_) return std::nullopt;
  return bundle_->wikiConnectRefusal("wiki");
}

}  // namespace helper
