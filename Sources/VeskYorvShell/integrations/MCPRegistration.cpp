#include "integrations/MCPRegistration.hpp"

namespace shell {

std::optional<std::string> MCPRegistrationResult::handOver() const {
  std::string out;
  for (const auto* part : {&instructions, &credentialInstructions})
    if (*part) out += (out.empty() ? "" : "\n\n") + **part;
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace shell
