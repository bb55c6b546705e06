// The outcome of one registration action, and what the uninstall asks of the
// agent-client integrations: re-read the clients' registration states, take
// this app out of one client (its configuration entry, its credential, its
// skills) and prune this app's own backup copies beside a configuration file.
// The registration model implements the port.
#pragma once
#include "YorvMCPClient.hpp"
#include "product/ActionResult.hpp"
#include "integrations/MCPClientFiles.hpp"

#include <optional>
#include <string>
#include <vector>

namespace shell {

// An action result with what a person is to do by hand and what could be
// checked of a removal.
struct MCPRegistrationResult : ActionResult {
  std::optional<std::string> instructions;
  std::optional<std::string> credentialInstructions;
  // Each true, false, or nothing when it could not be verified.
  std::optional<bool> configurationRemoved;
  std::optional<bool> credentialRevoked;
  bool operator==(const MCPRegistrationResult&) const = default;

  // The instructions and the credential instructions that are present, joined
  // by a blank line; nothing when that is empty.
  std::optional<std::string> handOver() const;
};

class MCPUninstallPort {
 public:
  virtual ~MCPUninstallPort() = default;
  virtual MCPRegistrationResult refresh() = 0;
  virtual MCPRegistrationResult remove(yorv::YorvMCPClient client) = 0;
  // Deletes this app's backup copies beside `config`, keeping the newest `keeping`.
  virtual MCPBackups::Prune prune(const std::string& config, int keeping) = 0;
};

}  // namespace shell
