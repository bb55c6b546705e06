#include "integrations/pane/MCPRowState.hpp"
#include "integrations/pane/ConnectionFindings.hpp"

#include "YorvCopy.hpp"
#include "product/ProductName.hpp"

namespace shell {

using yorv::YorvMCPClient;

namespace {

bool failed(const MCPRowState::Refresh& refresh) {
  return refresh && refresh->kind == MCPRegistrationResult::Kind::failure;
}

// A headline as it reads after a dash: its first word in lower case, unless
// it is the product's name or a client's, which keep their capitals.
std::string lowered(std::string text) {
  for (const std::string& name : {std::string(yorv::YorvCopy::product), std::string("Claude Code"), std::string("Codex")})
    if (text.starts_with(name)) return text;
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// The display name of the client the status names; an unknown name as it is.
std::string displayOf(const std::string& raw) {
  auto client = yorv::fromRaw<YorvMCPClient>(raw);
  return client ? yorv::YorvMCPClients::display(*client) : raw;
}

// The rows both switches share after their first two.
MCPRowState::Switch switchFor(const yorv::YorvMCPClientStatus& status, bool mayWrite, const std::string& unregistered,
                              const char* on, const char* off) {
  if (status.grantReason) return {mayWrite, true, *status.grantReason};
  if (!status.registered) return {mayWrite, false, unregistered};
  return mayWrite ? MCPRowState::Switch{true, true, on} : MCPRowState::Switch{false, true, off};
}

}  // namespace

MCPRowState::Line MCPRowState::line(YorvMCPClient client, const Status& status, const Refresh& refresh) {
  const std::string raw(yorv::rawValue(client));
  if (failed(refresh)) return {raw + ": state unknown \u2014 " + lowered(refresh->headline), true};
  if (!status) return {raw + ": state unknown", true};
  if (status->credential == std::optional<std::string>(yorv::YorvMCPCredentialState::locked))
    return {raw + ": credential locked in the keyring \u00b7 last connect " + ConnectionFindings::when(status->lastConnect, true),
            true};
  if (status->unknownReason) return {raw + ": unknown \u2014 " + *status->unknownReason, true};
  if (status->credential == std::optional<std::string>(yorv::YorvMCPCredentialState::missing))
    return {raw + ": not connected \u2014 its credential is gone from the keyring", true};
  std::string scopes;
  for (const auto& scope : status->scopes) scopes += (scopes.empty() ? "" : ",") + scope;
  return {raw + ": " + (status->registered ? "registered" : "not registered") + " \u00b7 scopes " +
              (scopes.empty() ? "\u2014" : scopes) + " \u00b7 last connect " + ConnectionFindings::when(status->lastConnect, true),
          false};
}

MCPRowState::Switch MCPRowState::writeSwitch(const Status& status, const Refresh& refresh, std::optional<bool> lastRead) {
  if (failed(refresh) || !status) return {false, false, "Not known until Ombrel Viraro answers."};
  if (!status->mayWrite) return {false, false, yorv::YorvCopy::mcpGrantExisting};
  // Connected, but the keyring keeps its credential (and the switch saved
  // with it) locked: a detail of the row's headline, not "connect first".
  // The helper reads a locked switch as off; never shown as the saved value.
  if (status->credential == std::optional<std::string>(yorv::YorvMCPCredentialState::locked))
    return {lastRead.value_or(false), false, lockedSwitchNote, !lastRead};
  return switchFor(*status, *status->mayWrite, yorv::YorvCopy::mcpGrantUnregistered(displayOf(status->client)),
                   yorv::YorvCopy::mcpGrantOnDetail, yorv::YorvCopy::mcpGrantOffDetail);
}

MCPRowState::Switch MCPRowState::wikiPushSwitch(const Status& status, const Refresh& refresh) {
  if (failed(refresh) || !status) return {false, false, "Not known until " + ProductName::visible() + " answers."};
  if (!status->mayWrite) return {false, false, yorv::YorvCopy::wikiPushAttached};
  return switchFor(*status, *status->mayWrite, yorv::YorvCopy::wikiPushTurnOnFirst, yorv::YorvCopy::wikiPushOn,
                   yorv::YorvCopy::wikiPushOff);
}

}  // namespace shell
