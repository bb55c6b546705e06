// The registration line and the two switches of an Integrations row, as
// tables from the helper's status and the last refresh.
#include <gtest/gtest.h>

#include "YorvCopy.hpp"
#include "integrations/pane/ConnectionFindings.hpp"
#include "integrations/pane/MCPRowState.hpp"
#include "product/ProductName.hpp"

using shell::MCPRegistrationResult;
using shell::MCPRowState;
using yorv::YorvCopy;
using yorv::YorvMCPClient;

namespace rowstatetest {

// `mayWrite` defaults to false, a switch that is off. Passing nullopt means something else: the
// helper gives no value, and the switches then lock with a note of their own.
yorv::YorvMCPClientStatus statusOf(std::string client, bool registered, std::optional<bool> mayWrite = false) {
  yorv::YorvMCPClientStatus s;
  s.client = std::move(client);
  s.registered = registered;
  s.mayWrite = mayWrite;
  return s;
}

MCPRegistrationResult refreshOf(MCPRegistrationResult::Kind kind, std::string headline) {
  MCPRegistrationResult r;
  r.kind = kind;
  r.headline = std::move(headline);
  return r;
}

// Rows are listed so that several sources compete: a failed refresh beats a complete status, and a
// reason for not knowing beats `registered` being true.
TEST(MCPRowStateTest, LineTellsRegistrationScopesAndLastConnectOrWhyItIsUnknown) {
  auto full = statusOf("codex", true);
  full.scopes = {"read", "write"};
  full.lastConnect = "2026-12-15T08:00:00.5Z";
  // Said as every other time of the pane: in the person's own zone and format.
  const std::string local = shell::ConnectionFindings::when(*full.lastConnect, true);
  // `when` returns text it can't parse unchanged. Without this check, such a failure would put the
  // raw time into both the expected and the actual line, and the table would still pass.
  ASSERT_EQ(local.find("2026-12-15T"), std::string::npos) << local;
  auto bare = statusOf("claude-code", false);
  auto reasoned = statusOf("codex", true);
  reasoned.unknownReason = "the token registry cannot be read";
  const auto failed = refreshOf(MCPRegistrationResult::Kind::failure, "Ombrel Viraro's helper did not answer");
  const auto warned = refreshOf(MCPRegistrationResult::Kind::warning, "Ready, partly");
  // Paired with `failed` above: "The" is lowered after the dash, while a headline that opens with
  // the product's name keeps its capital.
  const auto lower = refreshOf(MCPRegistrationResult::Kind::failure, "The helper refused");
  auto locked = statusOf("claude-code", false);
  // Both the credential mark and a reason are set, as for `reasoned`, but the mark wins: the line
  // names the lock and leaves the longer reason out.
  locked.credential = "locked";
  locked.unknownReason = "the keyring would not return the claude-code credential: the keyring is locked";

  struct Row {
    YorvMCPClient client;
    std::optional<yorv::YorvMCPClientStatus> status;
    std::optional<MCPRegistrationResult> refresh;
    // The flag beside the text is true for the rows whose state is unknown or whose credential is
    // locked, and false for a plain registered or not registered line, even after a refresh that
    // ended in a warning.
    MCPRowState::Line want;
  } rows[] = {
      {YorvMCPClient::codex, full, std::nullopt,
       {"codex: registered \u00b7 scopes read,write \u00b7 last connect " + local, false}},
      {YorvMCPClient::claudeCode, bare, std::nullopt,
       {"claude-code: not registered \u00b7 scopes \u2014 \u00b7 last connect never", false}},
      // A failed refresh wins even over a status it came with.
      {YorvMCPClient::codex, full, failed, {"codex: state unknown \u2014 Ombrel Viraro's helper did not answer", true}},
      // A warning is not a failure.
      {YorvMCPClient::codex, full, warned,
       {"codex: registered \u00b7 scopes read,write \u00b7 last connect " + local, false}},
      {YorvMCPClient::wiki, std::nullopt, std::nullopt, {"wiki: state unknown", true}},
      {YorvMCPClient::codex, reasoned, std::nullopt, {"codex: unknown \u2014 the token registry cannot be read", true}},
      // After the dash a headline goes on in lower case; a name keeps its capitals.
      {YorvMCPClient::codex, full, lower, {"codex: state unknown \u2014 the helper refused", true}},
      // A locked keyring is said as such, not as an unknown state.
      {YorvMCPClient::claudeCode, locked, std::nullopt,
       {"claude-code: credential locked in the keyring \u00b7 last connect never", true}},
  };
  // The text is printed on a mismatch because the rows have no other label.
  for (const auto& row : rows) EXPECT_EQ(MCPRowState::line(row.client, row.status, row.refresh), row.want) << row.want.text;
}

// In each expected switch the first value is whether it shows as on, the second whether it may be
// changed, then comes its note. On and changeable are separate: a client can be shown as on and
// still be locked.
TEST(MCPRowStateTest, SwitchesLockWhatCannotChangeAndLetTheHelpersReasonWin) {
  const auto failed = refreshOf(MCPRegistrationResult::Kind::failure, "The helper refused");
  auto attached = statusOf("codex", true, std::nullopt);
  // Not registered, yet with a reason from the helper. The reason decides: the switch stays
  // changeable and both notes carry it, where an unregistered client without one is locked.
  auto granted = statusOf("codex", false, false);
  granted.grantReason = "Writes are paused while the library moves.";
  // The helper still reports writes as allowed for a client that isn't registered. The switch
  // keeps showing that value but can't be changed until the client is registered.
  const auto unregisteredButOn = statusOf("claude-code", false, true);
  const auto onRow = statusOf("codex", true, true);
  const auto offRow = statusOf("codex", true, false);
  // "zed" has no display name to map to, unlike "claude-code", which the note calls "Claude Code".
  const auto unknownClient = statusOf("zed", false, false);
  // Read at run time because the push notes are expected to name the product through this call.
  const std::string product = shell::ProductName::visible();

  // Both switches are derived from the same status and refresh, so each row states them side by
  // side. In the first row a failed refresh turns a registered client with writes on into off and
  // locked, just as when there is no status at all.
  struct Row {
    std::optional<yorv::YorvMCPClientStatus> status;
    std::optional<MCPRegistrationResult> refresh;
    MCPRowState::Switch write;
    MCPRowState::Switch push;
  } rows[] = {
      {onRow, failed, {false, false, "Not known until Ombrel Viraro answers."},
       {false, false, "Not known until " + product + " answers."}},
      {std::nullopt, std::nullopt, {false, false, "Not known until Ombrel Viraro answers."},
       {false, false, "Not known until " + product + " answers."}},
      {attached, std::nullopt, {false, false, YorvCopy::mcpGrantExisting}, {false, false, YorvCopy::wikiPushAttached}},
      {granted, std::nullopt, {false, true, *granted.grantReason}, {false, true, *granted.grantReason}},
      {unregisteredButOn, std::nullopt, {true, false, YorvCopy::mcpGrantUnregistered("Claude Code")},
       {true, false, YorvCopy::wikiPushTurnOnFirst}},
      {onRow, std::nullopt, {true, true, YorvCopy::mcpGrantOnDetail}, {true, true, YorvCopy::wikiPushOn}},
      {offRow, std::nullopt, {false, true, YorvCopy::mcpGrantOffDetail}, {false, true, YorvCopy::wikiPushOff}},
      // A client the app does not know is named as the helper wrote it.
      {unknownClient, std::nullopt, {false, false, YorvCopy::mcpGrantUnregistered("zed")},
       {false, false, YorvCopy::wikiPushTurnOnFirst}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(MCPRowState::writeSwitch(row.status, row.refresh), row.write) << row.write.note;
    EXPECT_EQ(MCPRowState::wikiPushSwitch(row.status, row.refresh), row.push) << row.push.note;
  }
}

}  // namespace rowstatetest
