// What every view says of a connected client while the app runs and the
// keyring changes under it: the built helper on GNOME Keyring on a private
// session bus, and the shell's core with the Finish page's row, the
// Integrations pane (opened once, never refreshed) and the tray fed by the
// agent-credential watch. Locked from outside, unlocked again, then the
// client's item deleted: each time the three say the same state in the
// same words, with no click anywhere. And the Finish page of the real
// VeskYorvShell on that keyring, locked: each Connect is said at its row
// from its start to its end, however many come after each other.
#include "e2e/GnomeKeyring.hpp"
#include "e2e/ShellClientLibrary.hpp"
#include "e2e/ShellProcess.hpp"
#include "onboarding/FinishSetup.hpp"

#include "SecretStore.hpp"
#include "YorvNames.hpp"
#include "connections/AgentClientState.hpp"
#include "status/StatusMenuPlan.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace e2e;

namespace {

// The secret store of the test's own process, on the given bus, for as long
// as it lives; the process's bus comes back after.
struct OnBus {
  std::optional<std::string> before;
  explicit OnBus(const std::string& bus) {
    if (const char* was = std::getenv("DBUS_SESSION_BUS_ADDRESS")) before = was;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  }
  ~OnBus() {
    if (before) ::setenv("DBUS_SESSION_BUS_ADDRESS", before->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
};

}  // namespace

TEST(ClientStatesEndToEnd, TheFinishRowTheIntegrationsRowAndTheTraySayTheKeyringsChangesWithoutAClick) {
  World world;
  PrivateBus session{world, "session-bus"};
  placeClientStandIns(world);
  auto keyring = std::make_unique<GnomeKeyring>(world, session.address, "keyring", true);
  RunningHelper helper;
  struct End {
    RunningHelper& helper;
    std::unique_ptr<GnomeKeyring>& keyring;
    ~End() {
      for (const auto& line : helper.end()) ADD_FAILURE() << "the helper's end: " << line;
      if (keyring) {
        EXPECT_TRUE(keyring->stop()) << "the keyring daemon did not end";
      }
    }
  } end{helper, keyring};
  startReadyLibraryForShellClient(world, helper, {.environment = {"DBUS_SESSION_BUS_ADDRESS=" + session.address}});
  if (HasFatalFailure() || IsSkipped()) return;
  const Finished connect = run({world.shell(), "connect-pane", "claude-code"}, world.environment(false), 600);
  ASSERT_NE(connect.out.find("connect: Claude Code connected"), std::string::npos) << connect.out << connect.err;

  TestProgram states({world.shell(), "client-states"}, world.environment(false), world.root() + "/states", true);
  states.awaitLine("watching");
  auto says = [&](const std::string& line) {
    // A bound against a watch that never hears; the views follow within a
    // few of its ticks.
    EXPECT_TRUE(waitForText(states.out, "states: " + line + "\n", 60))
        << "never: " << line << "\n" << states.output() << readAll(world.helperLog());
  };
  using shell::AgentClientState;
  const std::string locked =
      AgentClientState{yorv::YorvMCPClient::claudeCode, AgentClientState::Kind::locked}.sentence();
  const std::string missing =
      AgentClientState{yorv::YorvMCPClient::claudeCode, AgentClientState::Kind::missing}.sentence();
  auto wrapped = [](const std::string& sentence) {
    std::string out;
    for (const auto& line : shell::StatusMenuPlan::wrap(sentence, shell::StatusMenuPlan::wrapWidth))
      out += " " + line;
    return out;
  };

  // Locked from its manager while the app runs.
  ASSERT_TRUE(GnomeKeyring::lock(session.address));
  says(locked + " | " + locked + " | Your keyring is locked | Keyring locked:" + wrapped(locked));

  // Unlocked again: served, and every view clears by itself.
  ASSERT_TRUE(GnomeKeyring::unlock(session.address));
  EXPECT_TRUE(waitForText(states.out, " | All good | -\n", 60)) << states.output();
  const std::string afterUnlock = states.output();
  EXPECT_NE(afterUnlock.rfind("states: Connected. | "), std::string::npos) << afterUnlock;

  // The client's item deleted, as in Passwords and Keys.
  {
    OnBus bus(session.address);
    auto store = platform::makeSecretServiceStore();
    ASSERT_TRUE(store);
    const std::string service =
        yorv::YorvNames::mcpKeychainService(world.bundleID(), yorv::YorvNames::providerKeychainNamespace);
    ASSERT_EQ(store->remove(service, "claude-code"), platform::SecretStatusCode::success);
  }
  says(missing + " | " + missing + " | 1 thing needs attention | Claude Code \u2014 not connected:" +
       wrapped(missing));
  EXPECT_EQ(keyring->promptsShown(), 0u) << keyring->monitor->output();
  ::close(states.input);
  states.input = -1;
  EXPECT_EQ(waitFor(states.pid, 60), 0) << states.output();
  states.pid = -1;
}

// The real shell offscreen on the Finish page, with GNOME Keyring on a
// private bus and no prompter there, so a password prompt ends unanswered
// as a Cancel does. The keyring is locked; Codex's Connect is pressed four
// times in a row, each time as a click that brings the window forward (its
// focus refresh goes out just before the press), and each time the Codex
// row says that the prompt was cancelled, with its button free again.
// Unlocked, the next Connect connects it. A screenshot of each step is kept.
TEST(ClientStatesEndToEnd, TheFinishPagesCodexRowSaysEachConnectsOutcomeOnALockedKeyring) {
  pgtest::requireUnprivileged();
  World world;
  PrivateBus session{world, "session-bus"};
  stageBuiltShell(world);
  placeClientStandIns(world);
  auto keyring = std::make_unique<GnomeKeyring>(world, session.address, "keyring", true);
  // The sources are approved and the Finish page is still owed.
  writeTextFile(world.appHome() + "/approved_sources.json", R"({"version": 1, "roots": []})");
  writeTextFile(world.appHome() + "/" + shell::FinishSetup::relativeMarkerPath,
                "{\"state\":\"pending\",\"version\":1}\n");
  const std::string log = world.appHome() + "/logs/shell.log";
  auto details = [&] { return shellDetails(world) + keyring->monitor->output(); };

  const int devtools = pgtest::freeLoopbackPort();
  RunningShell shell;
  LoggedHelper helper;
  struct End {
    RunningShell& shell;
    LoggedHelper& helper;
    std::unique_ptr<GnomeKeyring>& keyring;
    ~End() {
      shell.stop();
      for (const auto& left : helper.endWhatIsLeft(120)) ADD_FAILURE() << left;
      if (keyring) EXPECT_TRUE(keyring->stop()) << "the keyring daemon did not end";
    }
  } end{shell, helper, keyring};
  shell.pid = startShell(world, devtools, {"DBUS_SESSION_BUS_ADDRESS=" + session.address});
  ASSERT_TRUE(waitForText(log, " helper pid ", 240)) << details();
  EXPECT_TRUE(helper.find(world, log)) << details();
  ASSERT_TRUE(waitForText(log, "finish setup shown\n", 300)) << details();
  ASSERT_TRUE(GnomeKeyring::lock(session.address));

  const std::string grabs = grabFolder("client-states-grabs");
  const std::string row = "document.querySelector('#agents li[data-id=\"codex\"]')";
  const std::string button = "#agents li[data-id=\"codex\"] button";
  const std::string outcome = "((" + row + "||document).querySelector('.outcome')||{}).textContent||''";
  const std::string free = "(function(){var b=document.querySelector('" + button + "');return !!b&&!b.disabled;})()";
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    const auto driven = drive(
        world, devtools,
        {{{"waitFor", free}, {"timeout", 120}},
         {{"evaluate", "window.dispatchEvent(new Event('focus'))"}},
         {{"click", button}},
         {{"waitFor", free + "&&(" + outcome + ").indexOf('prompt was cancelled')>=0"}, {"timeout", 180}},
         {{"expect", row + ".getAttribute('data-state')"}, {"equals", "todo"}},
         {{"expect", "document.querySelectorAll('#agents li .outcome').length"}, {"equals", 1}},
         {{"screenshot", grabs + "/finish-codex-cancelled-" + std::to_string(round) + ".png"}}});
    ASSERT_TRUE(driven.ok) << driven.lines << details();
    expectDrawnGrabs(driven.lines);
    EXPECT_EQ(occurrences(readAll(log), "finish setup: connect codex \u2192 failure\n"), std::size_t(round))
        << details();
  }
  // One prompt at most for each Connect, never one of its own besides.
  EXPECT_LE(keyring->promptsShown(), 4u) << keyring->monitor->output();

  ASSERT_TRUE(GnomeKeyring::unlock(session.address));
  const auto driven = drive(world, devtools,
                            {{{"waitFor", free}, {"timeout", 120}},
                             {{"click", button}},
                             {{"waitFor", row + ".getAttribute('data-state')==='done'"}, {"timeout", 180}},
                             {{"expect", "(" + outcome + ").indexOf('prompt was cancelled')"}, {"equals", -1}},
                             {{"expect", row + ".querySelector('.status').textContent"}, {"equals", "Connected."}},
                             {{"screenshot", grabs + "/finish-codex-connected.png"}}});
  ASSERT_TRUE(driven.ok) << driven.lines << details();
  expectDrawnGrabs(driven.lines);
  EXPECT_EQ(occurrences(readAll(log), "finish setup: connect codex \u2192 failure\n"), 4u) << details();
}
