/*
 * Derives one state from the helper's status for a client, then words it as a sentence or a title.
 * Both list readers go through the single-status form, so the order of its tests decides every
 * state. The wording functions switch on the kind alone and take the client's name from display().
 */
#include "connections/AgentClientState.hpp"

#include "YorvCopy.hpp"

namespace shell {

using yorv::YorvMCPClient;
using yorv::YorvMCPCredentialState;

// Without a status the kind keeps its default, unknown. An absent credential equals neither word,
// so `registered` then decides; it is tested before `unknownReason`, which therefore counts only
// for an unregistered client.
AgentClientState AgentClientState::of(YorvMCPClient client, const std::optional<yorv::YorvMCPClientStatus>& status) {
  AgentClientState state;
  state.client = client;
  if (!status) return state;
  // The keyring's word comes first: a locked credential cannot be read, so
  // the helper also reports it unregistered, with the keyring's reason.
  if (status->credential == std::optional<std::string>(YorvMCPCredentialState::locked)) state.kind = Kind::locked;
  else if (status->credential == std::optional<std::string>(YorvMCPCredentialState::missing)) state.kind = Kind::missing;
  else if (status->registered) state.kind = Kind::connected;
  else if (status->unknownReason) state.kind = Kind::unknown;
  else state.kind = Kind::notConnected;
  return state;
}

AgentClientState AgentClientState::of(YorvMCPClient client, const std::vector<yorv::YorvMCPClientStatus>& clients) {
  // Entries carry the client as a raw string, so the comparison is made on raw values.
  for (const auto& status : clients)
    if (status.client == yorv::rawValue(client)) return of(client, status);
  return of(client, std::nullopt);
}

std::vector<AgentClientState> AgentClientState::refused(const std::vector<yorv::YorvMCPClientStatus>& clients) {
  std::vector<AgentClientState> out;
  for (const auto& status : clients) {
    auto client = yorv::fromRaw<YorvMCPClient>(status.client);
    // Without a known client there is no display name to build a sentence from.
    if (!client) continue;
    auto state = of(*client, status);
    if (state.needsPerson()) out.push_back(state);
  }
  return out;
}

// The first name gets no separator, the last " and ", those between ", ". For three clients that
// gives "", ", " and " and ", hence "A, B and C"; an empty list gives an empty string.
std::string AgentClientState::names(const std::vector<YorvMCPClient>& clients) {
  std::string out;
  for (std::size_t i = 0; i < clients.size(); ++i)
    out += (i == 0 ? "" : i + 1 == clients.size() ? " and " : ", ") + yorv::YorvMCPClients::display(clients[i]);
  return out;
}

// Exactly one client takes the singular sentence; other sizes take the plural one with the joined
// names.
std::string AgentClientState::lockedSentence(const std::vector<YorvMCPClient>& clients) {
  if (clients.size() == 1) return yorv::YorvCopy::mcpCredentialLocked(yorv::YorvMCPClients::display(clients.front()));
  return yorv::YorvCopy::mcpCredentialsLocked(names(clients));
}

std::string AgentClientState::sentence() const {
  const std::string name = display();
  switch (kind) {
    case Kind::unknown: return "Ombrel Viraro could not tell whether " + name + " is connected.";
    case Kind::notConnected: return "Not connected. " + name + " cannot search this library until it is.";
    case Kind::connected: return "Connected.";
    // Uses the shared wording with a list of one, so a single client reads the same here as in a
    // combined notice.
    case Kind::locked: return lockedSentence({client});
    case Kind::missing:
      // "Connect" is the button at the Finish page's row and in
      // Integrations, where the tray's row and the notice lead.
      return name + "'s credential is gone from the keyring; Ombrel Viraro refuses it until you connect " + name +
             " again.";
  }
  return {};
}

std::string AgentClientState::title() const {
  switch (kind) {
    case Kind::locked: return display() + " \u2014 keyring locked";
    case Kind::missing:
    case Kind::notConnected: return display() + " \u2014 not connected";
    case Kind::connected: return display() + " \u2014 connected";
    case Kind::unknown: return display() + " \u2014 not known";
  }
  return display();
}

}  // namespace shell
