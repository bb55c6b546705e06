// What the MCP operations ask of the service runtime: the library mode, the
// phase, the web process's endpoints, the restart of the web process on a
// fresh token registry, and the library's identity for the wiki.
#pragma once
#include "YorvMCPClient.hpp"
#include "YorvRoles.hpp"
#include "YorvStamp.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace helper {

class MCPRuntime {
 public:
  virtual ~MCPRuntime() = default;

  // Where the launcher sends a client: the web process's loopback port, the
  // payload's interpreter and the server script, and the wiki's home folder.
  struct Endpoints {
    std::int64_t port = 0;
    std::string python;
    std::string server;
    std::optional<std::string> wikiHome;  // the wiki only
  };

  struct Identity {
    enum class Kind { ok, busy, failed };
    Kind kind = Kind::ok;
    std::string sentence;  // failed: why
  };

  // The library mode that the status reports; never fails.
  virtual yorv::YorvLibraryMode modeForStatus() = 0;
  // The runtime's phase, read under its state lock.
  virtual yorv::YorvPhase phase() = 0;
  // Absent while the web process is not ready or has no port.
  virtual std::optional<Endpoints> mcpEndpoints(yorv::YorvMCPClient client) = 0;
  // Restarts the web process so that it receives a fresh token registry
  // (MCPCredential::registrySnapshot) and records what it serves
  // (MCPCredential::setServed); returns once it is ready again, or the
  // sentence why not. Fails at once while the web process is not running.
  virtual std::expected<void, std::string> republishRegistry(const std::string& reason) = 0;
  // Makes sure the managed library has a recorded identity.
  virtual Identity ensureLibraryIdentity() = 0;
  // The helper's build, for the status file.
  virtual std::string helperBuild() = 0;
  // The refusal of the wiki's connection once the bundle has moved (logged
  // where it is made); nothing while the bundle is where it started.
  virtual std::optional<std::string> wikiConnectRefusal() = 0;
};

// "the web process is not running, so there is nothing to publish to — start
// Ombrel Viraro and try again"
std::string nothingToPublishTo();

}  // namespace helper
