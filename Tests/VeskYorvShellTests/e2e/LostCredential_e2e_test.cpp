// An agent's credential taken out of the keyring while the app runs: the
// built helper on a real Secret Service, the real vesk-mcp started through
// the app home's link, and the program on the shell's core in the bundle's
// shell slot with its Integrations pane open, its tray and its connection
// notice listening and its status poll ticking. The launcher is refused, and
// the row, the tray and a notification say the client is not connected,
// with no Refresh anywhere.
#include "e2e/ShellProcess.hpp"

#include "SecretStore.hpp"
#include "YorvNames.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace e2e;

TEST(LostCredentialEndToEnd, TheLaunchersRefusalTurnsTheRowTheTrayAndANoticeToNotConnectedWithoutRefresh) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::shared_ptr<platform::SecretStore> keyring = platform::makeSecretServiceStore();
  ASSERT_TRUE(bus != nullptr && keyring) << "no Secret Service answers; run the tests through scripts/with-secret-service";
  World world;
  detail::copyWithTail(built(YORV_TEST_SHELL_CLIENT), world.shell(), "");
  detail::copyWithTail(built(YORV_TEST_LAUNCHER), world.launcher(), "");
  const std::string service =
      yorv::YorvNames::mcpKeychainService(world.bundleID(), yorv::YorvNames::providerKeychainNamespace);
  // Claude Code connected by an earlier run.
  (void)keyring->remove(service, "claude-code");
  ASSERT_EQ(keyring->replace(service, "claude-code", "Ombrel Viraro \u2014 MCP credential for Claude Code",
                             R"({"secret":"an-earlier-claude-code-credential-0000000000","write":false})"),
            platform::SecretStatusCode::success);
  struct Cleanup {
    platform::SecretStore& keyring;
    std::string service;
    ~Cleanup() { (void)keyring.remove(service, "claude-code"); }
  } cleanup{*keyring, service};

  RunningHelper helper;
  const auto failed = helper.start(world, {.environment = {"DBUS_SESSION_BUS_ADDRESS=" + std::string(bus)}});
  ASSERT_FALSE(failed) << *failed;
  TestProgram shell({world.shell(), "lost-credential"}, world.environment(false), world.root() + "/shell");
  shell.awaitLine("watching");

  // Taken out of the keyring behind the app's back (as in Passwords and
  // Keys); the agent's next start is refused.
  ASSERT_EQ(keyring->remove(service, "claude-code"), platform::SecretStatusCode::success);
  const Finished refused = run({world.appHome() + "/bin/vesk-mcp", "claude-code"}, world.environment(false), 60);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "vesk-mcp: Claude Code is not connected. Open Ombrel Viraro and press Connect.\n");

  // It ends by itself once the client is flagged and told, else after a minute.
  const int ended = waitFor(shell.pid, 120);
  if (ended >= 0) shell.pid = -1;  // reaped: nothing of it is left to signal
  const std::string out = shell.output();
  ASSERT_EQ(ended, 0) << out << readAll(shell.err) << readAll(world.helperLog());
  const std::string helperLog = readAll(world.helperLog());
  // Noted once, by whichever saw it first: the keyring's watch hearing the
  // item deleted, or the refused connection.
  EXPECT_EQ(occurrences(helperLog, "mcp credential of claude-code is gone from the keyring ("), 1u) << helperLog;
  // One sentence at the row, in the tray and in the notice.
  const std::string why =
      "Claude Code's credential is gone from the keyring; Ombrel Viraro refuses it until you connect Claude Code again.";
  EXPECT_NE(out.find("row state: claude-code: not connected \u2014 its credential is gone from the keyring\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("row headline: " + why + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("row actions: connect refresh\n"), std::string::npos) << out;
  // The tray: never "All good" above what needs attention.
  EXPECT_NE(out.find("tray: 1 thing needs attention\ntray row: Claude Code \u2014 not connected\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("All good"), std::string::npos) << out;
  // One notification, the notice switch being on as it is by default.
  EXPECT_EQ(occurrences(out, "notified: Claude Code \u2014 not connected | " + why), 1u) << out;
  EXPECT_EQ(occurrences(out, "notified: "), 1u) << out;
  EXPECT_EQ(out.find("an-earlier-claude-code-credential"), std::string::npos);
  EXPECT_EQ(helperLog.find("an-earlier-claude-code-credential"), std::string::npos);
}
