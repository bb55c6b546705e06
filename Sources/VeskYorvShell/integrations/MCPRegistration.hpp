// What the uninstall asks of the agent-client integrations: re-read the
// clients' registration states, take this app out of one client (its
// configuration entry, its credential, its skills) and prune this app's own
// backup copies beside a configuration file. The registration model of the
// integrations implements it; until it does, the binary's remover below edits
// nothing and claims nothing.
#pragma once
#include "YorvMCPClient.hpp"

#include <optional>
#include <string>
#include <vector>

namespace shell {

struct MCPRegistrationResult {
  enum class Kind { ok, warning, failure };
  Kind kind = Kind::ok;
  std::string headline;
  std::string detail;
  std::optional<std::string> instructions;
  std::optional<std::string> credentialInstructions;
  // Each true, false, or nothing when it could not be verified.
  std::optional<bool> configurationRemoved;
  std::optional<bool> credentialRevoked;
};

struct MCPBackupsPrune {
  std::vector<std::string> removed;
  std::vector<std::string> kept;
  std::vector<std::string> failures;
};

class MCPRegistrationModel {
 public:
  virtual ~MCPRegistrationModel() = default;
  virtual MCPRegistrationResult refresh() = 0;
  virtual MCPRegistrationResult remove(yorv::YorvMCPClient client) = 0;
  // Deletes this app's backup copies beside `config`, keeping the newest `keeping`.
  virtual MCPBackupsPrune prune(const std::string& config, int keeping) = 0;
};

// The remover of a build that cannot edit agent-client configurations: every
// removal is a warning whose two flags are unknown.
class UnbuiltMCPRegistration final : public MCPRegistrationModel {
 public:
  static constexpr const char* detail = "this build cannot edit agent-client configurations yet";
  MCPRegistrationResult refresh() override;
  MCPRegistrationResult remove(yorv::YorvMCPClient client) override;
  MCPBackupsPrune prune(const std::string& config, int keeping) override;
};

}  // namespace shell
