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

MCPBackups::Prune UnbuiltMCPRegistration::prune(const std::string&, int) { return {}; }

std::optional<std::string> MCPRegistrationResult::handOver() const {
  std::string out;
  for (const auto* part : {&instructions, &credentialInstructions})
    if (*part) out += (out.empty() ? "" : "\n\n") + **part;
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace shell
