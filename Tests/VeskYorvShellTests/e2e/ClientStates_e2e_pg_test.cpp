// What every view says of a connected client while the app runs and the
// keyring changes under it: the built helper on GNOME Keyring on a private
// session bus, and the shell's core with the Finish page's row, the
// Integrations pane (opened once, never refreshed) and the tray fed by the
// agent-credential watch, and the library's own check of the connections
// from the web process, whose ordinary check is never due again once the
// pane is open. Locked from outside, unlocked again, then the client's item
// deleted: each time the three say the same state in the same words, with
// no click anywhere, and Integrations gives the library's words again once
// the library has checked the client anew; an agent's launcher connecting
// shows in Integrations by itself too. Then Codex connected as the
// Finish page connects it: Integrations says so by itself. And the Finish
// page of the real VeskYorvShell on that keyring, locked: each Connect is
// said at its row from its start to its end, however many come after each
// other.
#include "e2e/GnomeKeyring.hpp"
#include "e2e/ShellClientLibrary.hpp"
#include "e2e/ShellProcess.hpp"
#include "onboarding/FinishSetup.hpp"
#include "support/ShellScratch.hpp"

#include "SecretStore.hpp"
#include "YorvJSON.hpp"
#include "YorvNames.hpp"
#include "connections/AgentClientState.hpp"
#include "integrations/pane/ConnectionFindings.hpp"
#include "status/StatusMenuPlan.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace e2e;
using shelltest::lines;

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
  // What the views say from the step that starts now on.
  std::size_t step = 0;
  auto says = [&](const std::string& line) {
    // A bound against a watch that never hears; the views follow within a
    // few of its ticks.
    EXPECT_TRUE(waitForText(states.out, "states: " + line + "\n", 60, step))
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
  step = states.output().size();
  ASSERT_TRUE(GnomeKeyring::lock(session.address));
  says(locked + " | " + locked + " | Your keyring is locked | Keyring locked:" + wrapped(locked));

  // Refresh at the locked row, the pane's own model having last heard
  // Claude Code connected: the keyring is asked once, and its prompt, which
  // no one can answer on this bus, is said as not answered.
  {
    const std::size_t from = states.output().size();
    ASSERT_EQ(::write(states.input, "refresh claude-code\n", 20), 20);
    EXPECT_TRUE(waitForText(states.out,
                            "refresh claude-code: The keyring stayed locked: its password prompt was cancelled or not "
                            "answered.\n",
                            120, from))
        << states.output();
    EXPECT_EQ(keyring->promptsShown(), 1u) << keyring->monitor->output();
    // Every view still says locked.
    for (const std::string& line : lines(states.output().substr(from)))
      EXPECT_FALSE(line.starts_with("states: ")) << states.output();
  }

  // Unlocked again: served, and every view clears by itself; Integrations
  // says the library's words once the library has checked again, which
  // only the unlock can have asked for.
  step = states.output().size();
  ASSERT_TRUE(GnomeKeyring::unlock(session.address));
  says("Connected. | Connected. Waiting for Claude Code to use it. | All good | -");
  const std::string afterUnlock = states.output().substr(step);
  // On the way: the state's own sentence, never the library's words of the
  // locked moment under a Finish row that says connected.
  for (const std::string& line : lines(afterUnlock))
    if (line.starts_with("states: Connected. | "))
      EXPECT_TRUE(line.starts_with("states: Connected. | Connected.")) << afterUnlock;

  // An agent session starts: Claude Code's launcher connects through the
  // helper, which records the connection. The open pane says when, in its
  // registration line and in its times, with nothing pressed.
  {
    const std::size_t from = states.output().size();
    const Finished launched = run({world.appHome() + "/bin/vesk-mcp", "claude-code"}, world.environment(false), 120);
    EXPECT_EQ(launched.status, 0) << launched.out << launched.err << readAll(world.helperLog());
    const std::string recorded = readAll(world.appHome() + "/run/mcp-connects.json");
    const auto record = yorv::parseJson(recorded);
    ASSERT_TRUE(record && record->is_object() && record->contains("claude-code") &&
                record->at("claude-code").is_string())
        << recorded;
    const std::string at = record->at("claude-code").get<std::string>();
    EXPECT_TRUE(waitForText(states.out,
                            "last connect " + shell::ConnectionFindings::when(at, true) +
                                " | Launcher last started: " + shell::ConnectionFindings::when(at, true) + "\n",
                            60, from))
        << at << "\n" << states.output().substr(from) << readAll(world.helperLog());
    // The client used it: the library is asked again at once, and the
    // headline moves on from waiting for its first use, the other views
    // saying what they said.
    EXPECT_TRUE(waitForText(states.out, "states: Connected. | Connected, and Claude Code is using it. | All good | -\n",
                            20, from))
        << states.output().substr(from) << readAll(world.appHome() + "/logs/web.log");
  }

  // The client's item deleted, as in Passwords and Keys.
  step = states.output().size();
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
  EXPECT_EQ(keyring->promptsShown(), 1u) << "only the Refresh's own prompt\n" << keyring->monitor->output();

  // The library's ordinary check ran once, when the views opened; every
  // later one was asked for by a change.
  const std::string web = readAll(world.appHome() + "/logs/web.log");
  std::size_t ordinary = 0;
  for (const std::string& line : lines(web))
    if (line.starts_with("access GET /api/v1/health 200")) ++ordinary;
  EXPECT_EQ(ordinary, 1u) << web;
  EXPECT_NE(web.find("access GET /api/v1/health?fresh=1 200"), std::string::npos) << web;

  // Codex connected on the Finish page while Integrations is open.
  using shell::AgentClientState;
  const std::string codexOff =
      AgentClientState{yorv::YorvMCPClient::codex, AgentClientState::Kind::notConnected}.sentence();
  EXPECT_TRUE(waitForText(states.out, "codex: " + codexOff + " | " + codexOff + "\n", 60)) << states.output();
  const std::size_t beforeConnect = states.output().size();
  ASSERT_EQ(::write(states.input, "connect codex\n", 14), 14);
  EXPECT_TRUE(waitForText(states.out, "finish connect codex: ok: Codex connected", 600, beforeConnect))
      << states.output();
  EXPECT_TRUE(waitForText(states.out, "codex: Connected. | Connected. Waiting for Codex to use it.\n", 60, beforeConnect))
      << states.output() << readAll(world.appHome() + "/logs/web.log");
  for (const std::string& line : lines(states.output().substr(beforeConnect)))
    if (line.starts_with("codex: Connected. | "))
      EXPECT_TRUE(line.starts_with("codex: Connected. | Connected.")) << states.output();
  ::close(states.input);
  states.input = -1;
  EXPECT_EQ(waitFor(states.pid, 60), 0) << states.output();
  states.pid = -1;

  // The app quit and started again, Claude Code's credential still gone:
  // the views say what they said before, found without a prompt, and the
  // new shell logs the loss once.
  const std::string before = "states: " + missing + " | " + missing + " | 1 thing needs attention | Claude Code \u2014 not connected:" + wrapped(missing) + "\n";
  for (const auto& line : helper.end()) ADD_FAILURE() << "the helper's end: " << line;
  const std::size_t helperLogged = readAll(world.helperLog()).size();
  const std::string shellLog = world.appHome() + "/logs/shell.log";
  const std::size_t shellLogged = readAll(shellLog).size();
  ASSERT_FALSE(helper.start(world, {.environment = {"DBUS_SESSION_BUS_ADDRESS=" + session.address}}).has_value());
  ASSERT_TRUE(waitForText(world.helperLog(), "runtime ready:", 300, helperLogged)) << readAll(world.helperLog());
  TestProgram again({world.shell(), "client-states"}, world.environment(false), world.root() + "/states-again", true);
  again.awaitLine("watching");
  EXPECT_TRUE(waitForText(again.out, before, 60)) << again.output() << readAll(world.helperLog());
  // Never "not connected" in the plain words of a client never connected.
  EXPECT_EQ(again.output().find("states: " + AgentClientState{yorv::YorvMCPClient::claudeCode,
                                                              AgentClientState::Kind::notConnected}.sentence()),
            std::string::npos)
      << again.output();
  ::close(again.input);
  again.input = -1;
  EXPECT_EQ(waitFor(again.pid, 60), 0) << again.output();
  again.pid = -1;
  const std::string logged = readAll(shellLog).substr(shellLogged);
  EXPECT_EQ(occurrences(logged, "agent credentials: claude-code=missing\n"), 1u) << logged;
  EXPECT_EQ(keyring->promptsShown(), 1u) << "only the Refresh's own prompt\n" << keyring->monitor->output();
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
  const ShellWithKeyringEnd end{shell, helper, keyring};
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
