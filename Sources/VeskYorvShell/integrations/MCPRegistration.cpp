#include "integrations/MCPRegistration.hpp"

namespace shell {

namespace {

MCPRegistrationResult untouched() {
  MCPRegistrationResult r;
  r.kind = MCPRegistrationResult::Kind::warning;
  r.headline = "not changed";
  r.detail = UnbuiltMCPRegistration::detail;
  return r;
}

}  // namespace

MCPRegistrationResult UnbuiltMCPRegistration::refresh() { return untouched(); }

MCPRegistrationResult UnbuiltMCPRegistration::remove(yorv::YorvMCPClient) { return untouched(); }

MCPBackupsPrune UnbuiltMCPRegistration::prune(const std::string&, int) { return {}; }

}  // namespace shell
