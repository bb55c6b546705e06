/*
 * Checks checkRights in two ways: by number, against a second model of the rights, and by name,
 * against exact sentences. The first test walks the full product of operations, callers, verified
 * flags and clients and compares each verdict's kind with expectedFor, which sees only enum
 * positions. The later tests name operations instead, so a range that moved with the enum is also
 * caught by what it holds. Both sides are pure calls with no shared state, so the tests can run in
 * any order.
 */
#include "requests/Rights.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace helper;
using yorv::YorvOp;
using Kind = RightsVerdict::Kind;

namespace {

// The rights as the table of the request frame gives them, written out by
// position so that a slip in the code's ranges shows up.
Kind expectedFor(int position, PeerCaller caller, bool verified, const std::optional<std::string>& client) {
  // These two positions pass the first check without verification; the later checks still apply to
  // them. An unverified launcher at position 0, for example, passes here and is then refused as
  // Kind::launcher.
  const bool statusOrPing = position == 0 || position == 58;
  if (!verified && !statusOrPing) return Kind::unverified;
  const bool shell = verified && caller == PeerCaller::shell;
  // An empty optional never equals "wiki", so a request that names no client is not scoped here.
  const bool wikiScoped = (position == 25 || position == 26 || position == 27) && client == "wiki";
  // Both ends count: 56 - 29 + 1 = 28 positions, the size the range test below expects.
  const bool shellOnly = position >= 29 && position <= 56;
  // This comes before the caller checks, so it decides which refusal is given. A verified launcher
  // at position 30 gets Kind::window, not Kind::launcher.
  if ((wikiScoped || shellOnly) && !shell) return Kind::window;
  if (caller == PeerCaller::unknown) return Kind::window;
  // Position 24 is the launcher's single permitted operation, and the next line refuses it to the
  // remaining callers, a verified shell included.
  if (caller == PeerCaller::launcher) return position == 24 ? Kind::allowed : Kind::launcher;
  if (position == 24) return Kind::launcherOnly;
  return Kind::allowed;
}

TEST(Rights, EveryOperationForEveryCallerMatchesTheTable) {
  const PeerCaller callers[] = {PeerCaller::shell, PeerCaller::launcher, PeerCaller::onboardingDriver,
                                PeerCaller::unknown};
  const std::optional<std::string> clients[] = {std::nullopt, std::string("wiki"), std::string("codex")};
  int checked = 0;
  for (auto op : yorv::allCases<YorvOp>()) {
    // The model depends on the enumerators' values, so inserting or reordering an operation means
    // renumbering expectedFor.
    int position = static_cast<int>(op);
    for (auto caller : callers)
      for (bool verified : {true, false})
        for (const auto& client : clients) {
          auto v = checkRights(op, caller, verified, client, "socket");
          SCOPED_TRACE(std::string(yorv::rawValue(op)) + " from " + std::string(rawValue(caller)) +
                       (verified ? " verified" : " unverified") + " client=" + client.value_or("-"));
          EXPECT_EQ(v.kind, expectedFor(position, caller, verified, client));
          // A verdict is allowed exactly when it carries neither an error nor a log line; a
          // refusal must fill both.
          EXPECT_EQ(v.allowed(), v.error.empty());
          EXPECT_EQ(v.allowed(), v.logLine.empty());
          ++checked;
        }
  }
  // 59 operations by 4 callers by 2 flags by 3 clients makes 1416 checks. Without this count, an
  // operation missing from allCases would shorten the loop and still pass.
  EXPECT_EQ(checked, 59 * 4 * 2 * 3);
}

TEST(Rights, ShellOnlyRangeIsMcpGrantThroughEntitiesDeleteModel) {
  std::set<std::string> shellOnly;
  for (auto op : yorv::allCases<YorvOp>())
    if (isShellOnly(op)) shellOnly.insert(std::string(yorv::rawValue(op)));
  // The size together with both end names fixes the range; the two names checked as absent lie
  // outside it.
  EXPECT_EQ(shellOnly.size(), 28u);
  EXPECT_TRUE(shellOnly.count("mcp.grant"));
  EXPECT_TRUE(shellOnly.count("entities.delete-model"));
  EXPECT_TRUE(shellOnly.count("update.release"));
  EXPECT_FALSE(shellOnly.count("mcp.status"));
  EXPECT_FALSE(shellOnly.count("shutdown"));
}

TEST(Rights, SentencesAndLogLines) {
  struct Case {
    YorvOp op;
    PeerCaller caller;
    bool verified;
    std::optional<std::string> client;
    const char* error;
    const char* log;
  };
  // Each row fixes the reply to the caller and the line for the log. The first shows that being
  // unverified is reported even for the shell, and the mcp.grant row that a shell-only operation
  // gives the launcher the window sentence rather than the launcher one.
  const Case cases[] = {
      {YorvOp::start, PeerCaller::shell, false, {}, "start needs a caller matching this build's shell",
       "refused start from an unverified caller over socket"},
      {YorvOp::mcpGrant, PeerCaller::launcher, true, {}, "mcp.grant is for the app's own window only",
       "refused mcp.grant from the MCP launcher over socket"},
      {YorvOp::embedStatus, PeerCaller::onboardingDriver, true, {}, "embed.status is for the app's own window only",
       "refused embed.status from the onboarding driver over socket"},
      {YorvOp::mcpRevoke, PeerCaller::onboardingDriver, true, std::string("wiki"),
       "mcp.revoke is for the app's own window only", "refused mcp.revoke from the onboarding driver over socket"},
      {YorvOp::status, PeerCaller::launcher, true, {},
       "status is not open to the MCP launcher, which may ask only for mcp.connect",
       "refused status from the MCP launcher over socket"},
      {YorvOp::ping, PeerCaller::launcher, true, {},
       "ping is not open to the MCP launcher, which may ask only for mcp.connect",
       "refused ping from the MCP launcher over socket"},
      {YorvOp::ping, PeerCaller::unknown, true, {}, "ping is for the app's own window only",
       "refused ping from unknown over socket"},
      {YorvOp::mcpConnect, PeerCaller::shell, true, std::string("codex"),
       "mcp.connect is only for the MCP launcher inside this app", "refused mcp.connect from shell over socket"},
  };
  for (const auto& c : cases) {
    auto v = checkRights(c.op, c.caller, c.verified, c.client, "socket");
    EXPECT_EQ(v.error, c.error);
    EXPECT_EQ(v.logLine, c.log);
  }
  // The same call with client "wiki" is refused in the table above; only the client differs.
  EXPECT_TRUE(checkRights(YorvOp::mcpRevoke, PeerCaller::onboardingDriver, true, std::string("codex"), "socket").allowed());
  // The wiki scope covers positions 25 to 27, so it does not touch mcp.connect.
  EXPECT_TRUE(checkRights(YorvOp::mcpConnect, PeerCaller::launcher, true, std::string("wiki"), "socket").allowed());
  EXPECT_TRUE(checkRights(YorvOp::status, PeerCaller::shell, false, {}, "socket").allowed());
}

}  // namespace
