// One state of each agent client, read from the helper's word on it, and
// the one sentence it gives, which the Finish page's row, the Integrations
// row, the tray and the notice all show.
#include "connections/AgentClientState.hpp"

#include "connections/AgentCredentials.hpp"
#include "integrations/pane/ConnectionFindings.hpp"
#include "integrations/pane/MCPRowState.hpp"
#include "onboarding/FinishSetup.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace shell;
using yorv::YorvMCPClient;
using ClientKind = AgentClientState::Kind;

namespace {

yorv::YorvMCPClientStatus statusOf(std::string client, bool registered, std::optional<std::string> credential,
                                   std::optional<std::string> unknownReason = std::nullopt) {
  yorv::YorvMCPClientStatus s;
  s.client = std::move(client);
  s.registered = registered;
  s.credential = std::move(credential);
  s.unknownReason = std::move(unknownReason);
  s.mayWrite = true;
  return s;
}

const std::string lockedClaude =
    "Ombrel Viraro can't read Claude Code's credential because your keyring is locked. Unlock it (for example in "
    "Passwords and Keys), then try Claude Code again.";
const std::string missingClaude =
    "Claude Code's credential is gone from the keyring; Ombrel Viraro refuses it until you connect Claude Code again.";

}  // namespace

TEST(AgentClientStateTest, EachStateHasOneSentenceWithOneThingToDo) {
  struct Case {
    const char* what;
    std::optional<yorv::YorvMCPClientStatus> status;
    ClientKind kind;
    std::string sentence;
    std::string title;
  } cases[] = {
      {"not listed", std::nullopt, ClientKind::unknown, "Ombrel Viraro could not tell whether Claude Code is connected.",
       "Claude Code \u2014 not known"},
      {"never connected", statusOf("claude-code", false, std::nullopt), ClientKind::notConnected,
       "Not connected. Claude Code cannot search this library until it is.", "Claude Code \u2014 not connected"},
      {"connected", statusOf("claude-code", true, std::nullopt), ClientKind::connected, "Connected.",
       "Claude Code \u2014 connected"},
      // The helper cannot read a locked credential, so it also calls the
      // client unregistered and gives the keyring's reason: the keyring wins.
      {"locked", statusOf("claude-code", false, "locked", "the keyring is locked"), ClientKind::locked, lockedClaude,
       "Claude Code \u2014 keyring locked"},
      {"gone", statusOf("claude-code", false, "missing"), ClientKind::missing, missingClaude,
       "Claude Code \u2014 not connected"},
      {"unreadable for another reason", statusOf("claude-code", false, std::nullopt, "the item is damaged"),
       ClientKind::unknown, "Ombrel Viraro could not tell whether Claude Code is connected.", "Claude Code \u2014 not known"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto state = AgentClientState::of(YorvMCPClient::claudeCode, c.status);
    EXPECT_EQ(state.kind, c.kind);
    EXPECT_EQ(state.sentence(), c.sentence);
    EXPECT_EQ(state.title(), c.title);
    EXPECT_EQ(state.needsPerson(), c.kind == ClientKind::locked || c.kind == ClientKind::missing);
    // No sentence sends the person to a button only one place has.
    for (const char* button : {"Refresh", "Test launcher", "click"})
      EXPECT_EQ(state.sentence().find(button), std::string::npos) << button;
  }

  // One locked keyring is one thing to do, for every client it holds.
  EXPECT_EQ(AgentClientState::lockedSentence({YorvMCPClient::claudeCode, YorvMCPClient::codex}),
            "Ombrel Viraro can't read the credentials of Claude Code and Codex because your keyring is locked. Unlock "
            "it (for example in Passwords and Keys), then try them again.");
  EXPECT_EQ(AgentClientState::names({YorvMCPClient::claudeCode, YorvMCPClient::codex, YorvMCPClient::wiki}),
            "Claude Code, Codex and Wiki (command line)");
  // Only the clients that need the person, in the helper's order; a name the
  // shell does not know is left out.
  const auto refused = AgentClientState::refused({statusOf("codex", false, "missing"), statusOf("claude-code", true, {}),
                                                  statusOf("later-client", false, "missing"),
                                                  statusOf("wiki", false, "locked")});
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].client, YorvMCPClient::codex);
  EXPECT_EQ(refused[1].client, YorvMCPClient::wiki);
  EXPECT_EQ(refused[1].kind, ClientKind::locked);
}

// The same client status, at each place that shows it: the Finish page's
// row, the Integrations row's headline and write switch, and the tray's row
// say one state in the same words, and nothing under them says otherwise.
TEST(AgentClientStateTest, TheFinishRowTheIntegrationsRowAndTheTraySayTheSameState) {
  struct Case {
    const char* what;
    yorv::YorvMCPClientStatus claude;
    std::string finishState;
    std::optional<std::string> sentence;  // shown at all three; nothing when the client needs nobody
    std::optional<std::string> trayTitle;
  } cases[] = {
      {"locked", statusOf("claude-code", false, "locked", "the keyring is locked"), "attention", lockedClaude,
       "Keyring locked"},
      {"gone", statusOf("claude-code", false, "missing"), "attention", missingClaude,
       "Claude Code \u2014 not connected"},
      {"connected", statusOf("claude-code", true, std::nullopt), "done", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<yorv::YorvMCPClientStatus> clients{c.claude, statusOf("codex", false, std::nullopt)};

    FinishSetup::Facts facts;
    facts.clients = clients;
    facts.connected = {YorvMCPClient::claudeCode};
    facts.embed = std::string("not asked");
    facts.modeKnown = true;
    const auto row = FinishSetup::rows(facts)[0];
    EXPECT_EQ(row["state"], c.finishState);

    ConnectionFindings::Inputs in;
    in.home = "/home/me";
    in.readingAwaited = false;
    in.registered = [&](YorvMCPClient client) { return AgentClientState::of(client, clients).kind == ClientKind::connected; };
    in.state = [&](YorvMCPClient client) { return AgentClientState::of(client, clients).kind; };
    const auto integrations = ConnectionFindings::compute(in).rows.at(YorvMCPClient::claudeCode);
    const auto lanes = AgentCredentialStore::lanes(clients);

    if (c.sentence) {
      EXPECT_EQ(row["status"], *c.sentence);
      EXPECT_EQ(integrations.headline, *c.sentence);
      EXPECT_TRUE(integrations.fault);
      ASSERT_EQ(lanes.size(), 1u);
      EXPECT_EQ(lanes[0].label, *c.trayTitle);
      EXPECT_EQ(lanes[0].reason, *c.sentence);
    } else {
      EXPECT_EQ(row["status"], "Connected.");
      EXPECT_FALSE(integrations.fault);
      EXPECT_TRUE(lanes.empty());
    }
    // The write switch of a connected-but-locked client does not ask to
    // connect it first: it says why it is held.
    const auto write = MCPRowState::writeSwitch(c.claude, std::nullopt);
    if (c.claude.credential == std::optional<std::string>("locked")) {
      EXPECT_FALSE(write.enabled);
      EXPECT_EQ(write.note, MCPRowState::lockedSwitchNote);
    }
    if (c.claude.credential != std::optional<std::string>("missing")) {
      EXPECT_EQ(write.note.find("Connect Claude Code first"), std::string::npos) << write.note;
    }
  }
}
