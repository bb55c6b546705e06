/*
 * Joins the texts a person must act on into one, and announces configuration changes on the main
 * queue.
 */
#include "integrations/MCPRegistration.hpp"

#include "integrations/MCPRegistrationModel.hpp"
#include "queues/LocalNotifications.hpp"
#include "queues/MainQueue.hpp"

namespace shell {

std::optional<std::string> MCPRegistrationResult::handOver() const {
  std::string out;
  for (const auto* part : {&instructions, &credentialInstructions})
    if (*part) out += (out.empty() ? "" : "\n\n") + **part;
  if (out.empty()) return std::nullopt;
  return out;
}

void MCPRegistrationModel::configurationChanged(yorv::YorvMCPClient client) {
  // The raw value is copied into a string the closure owns, because the post runs later.
  MainQueue::post([raw = std::string(yorv::rawValue(client))] {
    LocalNotifications::center().post(didChangeConfiguration, {{"client", raw}});
  });
}

}  // namespace shell
