// One agent client's state as every place that shows it says it: the Finish
// page's row, the Integrations row, the tray and the notice. It is read from
// the helper's last word on the client (`AgentCredentialStore::latest`, or a
// view's own list when that is the newer one) and gives one sentence per
// state, with the one thing a person can do about it, so that no two places
// say different things of the same moment. Pure.
#pragma once
#include "YorvMCPClient.hpp"

#include <optional>
#include <string>
#include <vector>

namespace shell {

struct AgentClientState {
  enum class Kind {
    unknown,       // the helper has not said
    notConnected,  // no credential was ever made, or it was taken out here
    connected,     // registered, and its credential reads
    locked,        // registered, and the keyring keeps its credential locked
    missing,       // registered, and its credential is gone from the keyring
  };

  yorv::YorvMCPClient client = yorv::YorvMCPClient::claudeCode;
  Kind kind = Kind::unknown;

  static AgentClientState of(yorv::YorvMCPClient client, const std::optional<yorv::YorvMCPClientStatus>& status);
  // The first entry of the list that names the client; unknown without one.
  static AgentClientState of(yorv::YorvMCPClient client, const std::vector<yorv::YorvMCPClientStatus>& clients);
  // Every client of the list whose credential the helper could not use, in
  // the list's order (a client the shell does not know is left out).
  static std::vector<AgentClientState> refused(const std::vector<yorv::YorvMCPClientStatus>& clients);

  // The client refuses agents now, and only the person can change that.
  bool needsPerson() const { return kind == Kind::locked || kind == Kind::missing; }
  std::string display() const { return yorv::YorvMCPClients::display(client); }

  // What is true now and what to do about it, in one sentence; the same
  // words wherever the state is shown.
  std::string sentence() const;
  // A row's title for a client that needs the person: "Claude Code — not
  // connected", "Claude Code — keyring locked".
  std::string title() const;

  // One locked keyring is one thing to do, whichever clients it keeps
  // locked: "… can't read the credentials of Claude Code and Codex …".
  static std::string lockedSentence(const std::vector<yorv::YorvMCPClient>& clients);
  // "Claude Code", "Claude Code and Codex", "A, B and C".
  static std::string names(const std::vector<yorv::YorvMCPClient>& clients);
};

}  // namespace shell
