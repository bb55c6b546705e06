/*
 * Maps each client to its display text; a value outside the enum gives an empty string.
 */
#include "YorvMCPClient.hpp"

namespace yorv {

std::string YorvMCPClients::display(YorvMCPClient client) {
  switch (client) {
    case YorvMCPClient::claudeCode: return "Claude Code";
    case YorvMCPClient::codex: return "Codex";
    case YorvMCPClient::wiki: return "Wiki (command line)";
  }
  return {};
}

}  // namespace yorv
