// The library runs whatever the keyring does. With GNOME Keyring on the
// session bus, restarted with its files kept and its login keyring locked,
// and no prompter able to show: the helper reaches ready without asking the
// keyring anything, the web process answers, the connected client is said
// to be locked at its row, and once the keyring is unlocked over D-Bus the
// client is served again without a restart. A Connect of a second client
// while the first is locked asks once; its prompt, unanswerable here, ends
// as a Cancel, and the library and the web process go on running.
#include "e2e/GnomeKeyring.hpp"
#include "e2e/ShellClientLibrary.hpp"

#include <gtest/gtest.h>

#include <csignal>

using namespace e2e;

namespace {

// A world with both clients' stand-ins, Claude Code connected through a
// GNOME keyring that is then restarted locked, and the helper started again
// on it. Leaves the helper at ready, or fails.
struct LockedWorld {
  World world;
  PrivateBus session{world, "session-bus"};
  std::unique_ptr<GnomeKeyring> keyring;
  RunningHelper helper;
  std::vector<std::string> helperEnvironment{"DBUS_SESSION_BUS_ADDRESS=" + session.address};

  void connectThenRestartLocked() {
    placeClientStandIns(world);
    keyring = std::make_unique<GnomeKeyring>(world, session.address, "keyring", true);
    startReadyLibraryForShellClient(world, helper, {.environment = helperEnvironment});
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    const Finished connect = shell({"connect-pane", "claude-code"});
    ASSERT_EQ(connect.status, 0) << connect.out << connect.err;
    ASSERT_NE(connect.out.find("connect: Claude Code connected"), std::string::npos)
        << connect.out << readAll(world.helperLog());

    // The session ends: the helper stops, the keyring daemon with it; at the
    // next login the keyring is there, locked.
    ASSERT_GE(helper.stop(SIGTERM), 0) << "the helper did not end after SIGTERM";
    ASSERT_TRUE(keyring->stop()) << "the keyring daemon did not end";
    keyring = std::make_unique<GnomeKeyring>(world, session.address, "keyring-locked", false);
    ASSERT_EQ(GnomeKeyring::locked(session.address), std::optional<bool>(true));
    const std::size_t from = readAll(world.helperLog()).size();
    auto failed = helper.start(world, {.environment = helperEnvironment});
    ASSERT_FALSE(failed.has_value()) << *failed;
    ASSERT_TRUE(waitForText(world.helperLog(), "runtime ready:", 120, from)) << readAll(world.helperLog());
  }

  Finished shell(std::vector<std::string> args, double seconds = 600) {
    args.insert(args.begin(), world.shell());
    return run(args, world.environment(false), seconds);
  }

  // Whether the web process answers its health check with the session's token.
  void expectWebAnswers() {
    const Finished page = shell({"page"}, 120);
    ASSERT_EQ(page.status, 0) << page.out << page.err;
    const Finished health = shell({"health", line(page.out, "page: "), line(page.out, "token: ")}, 120);
    EXPECT_EQ(line(health.out, "reading: ").rfind("report: ", 0), 0u) << health.out << health.err;
  }

  // Integrations: Claude Code's row says what is wrong and what to do, in
  // one sentence.
  void expectClaudeCodeRowSaysLocked() {
    const Finished rows = shell({"integration-rows"}, 300);
    ASSERT_EQ(rows.status, 0) << rows.out << rows.err << readAll(world.helperLog());
    EXPECT_EQ(line(rows.out, "refresh: "), "ok: Ready") << rows.out;
    EXPECT_EQ(line(rows.out, "headline claude-code: "),
              "Ombrel Viraro can't read Claude Code's credential because your keyring is locked. Unlock it (for "
              "example in Passwords and Keys), then try Claude Code again.")
        << rows.out;
  }

  ~LockedWorld() {
    for (const auto& line : helper.end()) ADD_FAILURE() << "the helper's end: " << line;
    // No keyring daemon outlives the test.
    if (keyring) EXPECT_TRUE(keyring->stop()) << "the keyring daemon did not end";
  }
};

}  // namespace

TEST(LockedKeyringEndToEnd, TheLibraryStartsPastALockedKeyringAndServesTheClientOnceItIsUnlocked) {
  LockedWorld w;
  w.connectThenRestartLocked();
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string log = readAll(w.world.helperLog());
  EXPECT_EQ(log.find("start failed"), std::string::npos) << log;
  EXPECT_NE(log.find("mcp registry: claude-code left out: the keyring would not return the claude-code credential: "
                     "the keyring is locked"),
            std::string::npos)
      << log;
  w.expectWebAnswers();

  w.expectClaudeCodeRowSaysLocked();
  // Nothing asked the keyring to unlock: not the start, not the registry,
  // not the statuses the pane read.
  EXPECT_EQ(w.keyring->unlocksAsked(), 0u) << w.keyring->monitor->output();
  EXPECT_EQ(w.keyring->promptsShown(), 0u) << w.keyring->monitor->output();
  EXPECT_EQ(GnomeKeyring::locked(w.session.address), std::optional<bool>(true));

  // The person unlocks the keyring (here over D-Bus, with its password): the
  // helper sees it and hands the web process the credential, restarting no
  // more than the web process.
  const std::size_t from = readAll(w.world.helperLog()).size();
  ASSERT_TRUE(GnomeKeyring::unlock(w.session.address));
  ASSERT_TRUE(waitForText(w.world.helperLog(), "the keyring was unlocked; claude-code can be read now", 60, from))
      << readAll(w.world.helperLog());
  ASSERT_TRUE(waitForText(w.world.helperLog(), "to publish a new registry (keyring unlocked)", 60, from))
      << readAll(w.world.helperLog());
  const Finished test = w.shell({"test-pane", "claude-code"});
  ASSERT_EQ(test.status, 0) << test.out << test.err;
  EXPECT_NE(test.out.find("test: Launcher and library responded. viraro_search returned "), std::string::npos)
      << test.out << readAll(w.world.helperLog());
  const std::string later = readAll(w.world.helperLog()).substr(from);
  EXPECT_EQ(later.find("runtime ready:"), std::string::npos) << "the library was restarted: " << later;
  EXPECT_EQ(w.keyring->promptsShown(), 0u) << w.keyring->monitor->output();
}

TEST(LockedKeyringEndToEnd, ACancelledConnectWhileAnotherClientIsLockedLeavesTheLibraryAndWebProcessRunning) {
  LockedWorld w;
  w.connectThenRestartLocked();
  if (HasFatalFailure() || IsSkipped()) return;

  // Codex's Connect is the person's own action: it may ask the keyring to
  // unlock, once. No prompter can show here, so the prompt ends unanswered,
  // as a Cancel does.
  const std::size_t from = readAll(w.world.helperLog()).size();
  const Finished connect = w.shell({"connect-pane", "codex"});
  ASSERT_EQ(connect.status, 0) << connect.out << connect.err << readAll(w.world.helperLog());
  EXPECT_NE(connect.out.find("connect: The keyring's password prompt was cancelled, so Codex is not connected"),
            std::string::npos)
      << connect.out << readAll(w.world.helperLog());
  EXPECT_EQ(w.keyring->unlocksAsked(), 1u) << w.keyring->monitor->output();
  EXPECT_LE(w.keyring->promptsShown(), 1u) << w.keyring->monitor->output();

  // The web process was restarted to try the new credential and put back;
  // it runs, and nothing else stopped.
  const std::string later = readAll(w.world.helperLog()).substr(from);
  EXPECT_NE(later.find("(mcp.register rollback)"), std::string::npos) << later;
  for (const char* fault : {"the web process did not come back", "start failed", "runtime ready:"})
    EXPECT_EQ(later.find(fault), std::string::npos) << fault << "\n" << later;
  w.expectWebAnswers();
  w.expectClaudeCodeRowSaysLocked();
  EXPECT_EQ(w.keyring->unlocksAsked(), 1u) << "only the Connect asked: " << w.keyring->monitor->output();
}
