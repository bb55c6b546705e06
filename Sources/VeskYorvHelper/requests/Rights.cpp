/*
 * Decides whether a caller may run an operation through an ordered chain of tests, where the first
 * one that matches gives the verdict. A refusal carries one text for the reply and another for the
 * log. Nothing is kept between calls.
 */
#include "Rights.hpp"

namespace helper {

using yorv::YorvOp;

static std::string rightsOpName(YorvOp op) { return std::string(yorv::rawValue(op)); }

std::string launcherRefusal(YorvOp op) {
  return rightsOpName(op) + " is not open to the MCP launcher, which may ask only for mcp.connect";
}

// The test is a numeric range over YorvOp, so the enum's order is part of the rule: an operation
// inserted between these two becomes shell-only, and one moved out of the range stops being so.
bool isShellOnly(YorvOp op) {
  auto i = static_cast<int>(op);
  return i >= static_cast<int>(YorvOp::mcpGrant) && i <= static_cast<int>(YorvOp::entitiesDeleteModel);
}

bool isClientScoped(YorvOp op) {
  return op == YorvOp::mcpRegister || op == YorvOp::mcpRotate || op == YorvOp::mcpRevoke;
}

RightsVerdict checkRights(YorvOp op, PeerCaller caller, bool verified, const std::optional<std::string>& client,
                          std::string_view transport) {
  const std::string name = rightsOpName(op);
  const std::string over = " over " + std::string(transport);
  const std::string from = std::string(rawValue(caller));

  // Passing here with status or ping is not yet a grant: an unknown caller is still refused by the
  // window test below.
  if (!verified && op != YorvOp::status && op != YorvOp::ping)
    return {RightsVerdict::Kind::unverified, name + " needs a caller matching this build's shell",
            "refused " + name + " from an unverified caller" + over};

  const bool verifiedShell = verified && caller == PeerCaller::shell;
  // A launcher naming "wiki" in mcp.register ends here, with the window sentence instead of the
  // launcher's.
  const bool window = (isClientScoped(op) && client && *client == "wiki" && !verifiedShell) ||
                      (isShellOnly(op) && !verifiedShell) || caller == PeerCaller::unknown;
  if (window)
    return {RightsVerdict::Kind::window, name + " is for the app's own window only",
            "refused " + name + " from " + from + over};

  if (caller == PeerCaller::launcher && op != YorvOp::mcpConnect)
    return {RightsVerdict::Kind::launcher, launcherRefusal(op), "refused " + name + " from the MCP launcher" + over};

  // Only the launcher receives an agent client's credential.
  if (op == YorvOp::mcpConnect && caller != PeerCaller::launcher)
    return {RightsVerdict::Kind::launcherOnly, "mcp.connect is only for the MCP launcher inside this app",
            "refused " + name + " from " + from + over};

  return {};
}

}  // namespace helper
