// Who may ask for what: the caller checks every request passes after its
// version check and before it reaches its operation.
#pragma once
#include "PeerCaller.hpp"
#include "YorvOp.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace helper {

struct RightsVerdict {
  enum class Kind {
    allowed,
    unverified,    // a peer without a proven signature asked for more than status or ping
    window,        // the operation belongs to the app's own window
    launcher,      // the launcher asked for something other than mcp.connect
    launcherOnly,  // someone other than the launcher asked for mcp.connect
  };
  Kind kind = Kind::allowed;
  std::string error;    // the reply's sentence; empty when allowed
  std::string logLine;  // the log line of the refusal; empty when allowed

  bool allowed() const { return kind == Kind::allowed; }
};

// "<op> is not open to the MCP launcher, which may ask only for mcp.connect"
std::string launcherRefusal(yorv::YorvOp op);

// The operations from mcp.grant through entities.delete-model.
bool isShellOnly(yorv::YorvOp op);

// mcp.register, mcp.rotate and mcp.revoke: shell-only when the client is the wiki.
bool isClientScoped(yorv::YorvOp op);

// Checks, in this order: an unverified peer may ask only for status and ping;
// the wiki's registration and the shell-only operations need a verified shell;
// an unknown caller has no rights; the launcher may ask only for mcp.connect,
// and mcp.connect is only for the launcher.
RightsVerdict checkRights(yorv::YorvOp op, PeerCaller caller, bool verified, const std::optional<std::string>& client,
                          std::string_view transport);

}  // namespace helper
