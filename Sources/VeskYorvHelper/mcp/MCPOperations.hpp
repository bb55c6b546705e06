// The six MCP operations: "mcp.connect" hands the launcher a connection with
// the client's credential; "mcp.register", "mcp.rotate" and "mcp.revoke"
// create, replace or remove a credential; "mcp.status" reports the clients;
// "mcp.grant" sets whether a client may write. Every change is tried on the
// web process first (restarted on a registry that already carries it) and
// only then committed to the secret store.
#pragma once
#include "requests/Handler.hpp"
#include "mcp/MCPRuntime.hpp"

#include "YorvMCPClient.hpp"
#include "YorvOp.hpp"
#include "YorvResponse.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace helper {

struct MCPOutcome {
  std::vector<yorv::YorvMCPClientStatus> clients;
  std::optional<yorv::YorvMCPRevocation> revocation;
};

struct MCPRefusal {
  std::string sentence;
  std::optional<yorv::YorvMCPRevocation> revocation;
};

class MCPOperations final : public OperationFamily {
 public:
  // `appHomeRoot` holds the status file and the connection record; `log`
  // writes one helper log line.
  MCPOperations(MCPRuntime& runtime, std::string appHomeRoot, std::function<void(const std::string&)> log);

  // The frame's entry: turns the request's client name into a client, runs
  // the operation and writes its log lines.
  Outcome perform(yorv::YorvOp op, const Call& call) override;

  // register, rotate, revoke, status and grant, under the operation lock; the
  // status file is rebuilt on every way out.
  std::expected<MCPOutcome, MCPRefusal> mcpAction(yorv::YorvOp op, std::optional<yorv::YorvMCPClient> client,
                                                  const std::optional<std::string>& value);
  // The launcher's connection for one client, under the operation lock.
  std::expected<yorv::YorvMCPConnection, std::string> mcpConnect(yorv::YorvMCPClient client);

 private:
  using Answer = std::expected<MCPOutcome, MCPRefusal>;

  Answer actionLocked(yorv::YorvOp op, std::optional<yorv::YorvMCPClient> client,
                      const std::optional<std::string>& value);
  Answer change(yorv::YorvOp op, yorv::YorvMCPClient client);
  Answer revokeWhatTheStoreNoLongerHolds(yorv::YorvMCPClient client);
  Answer mcpGrant(std::optional<yorv::YorvMCPClient> client, const std::optional<std::string>& value);
  std::optional<std::string> ensureLibraryIdentity();

  Answer answer(std::optional<yorv::YorvMCPRevocation> revocation = std::nullopt);
  static Answer refuse(std::string sentence, std::optional<yorv::YorvMCPRevocation> revocation = std::nullopt);
  void log(const std::string& line) const;

  MCPRuntime& runtime_;
  std::string root_;
  std::function<void(const std::string&)> log_;
};

}  // namespace helper
