// The Integrations tab's logic against the real helper at ready, in a home
// with a Claude Code configuration of its own: Connect writes the entry and
// a backup beside it, the launcher test goes through the real vesk-mcp to
// the library, writes go off and on, Remove restores the file byte for byte,
// the wiki command is turned on, copied and off, the notify switch is
// written to its record, and Connect's choice is saved under this machine's
// identity. The world lies in the build folder, not in a
// temporary one, so the wiki command counts the copy as placed.
// And a first Connect whose keyring asks for a new keyring's password,
// answered long after the pane's ordinary wait: it ends connected, and after
// the keyring restarted the next Connect works as well. A prompt the person
// dismisses leaves the client unconnected and says so at its row; the
// Diagnostics round trip outlasts a late answer too.
#include "e2e/PrivateBus.hpp"
#include "e2e/ShellClientLibrary.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

using namespace e2e;

TEST(IntegrationsPaneEndToEnd, ConnectTestWritesRemoveTheWikiCommandAndTheNotifySwitch) {
  World world("net.ombrel.vesk.yorv", placedWorldParent());
  detail::copyWithTail(built(YORV_TEST_LAUNCHER), world.launcher(), "");
  const std::string config = world.home() + "/.claude.json";
  const std::string seeded = "{\n  \"numStartups\": 3,\n  \"mcpServers\": {\"other\": {\"command\": \"/bin/true\"}}\n}\n";
  std::ofstream(config, std::ios::binary) << seeded;
  RunningHelper helper;
  startReadyLibraryForShellClient(world, helper);
  if (HasFatalFailure() || IsSkipped()) return;
  const Finished pane = run({world.shell(), "integrations-pane"}, world.environment(false), 600);
  ASSERT_EQ(pane.status, 0) << pane.out << pane.err;
  const auto& out = pane.out;
  auto has = [&](const std::string& line) { return out.find(line) != std::string::npos; };
  EXPECT_TRUE(has("state: claude-code: registered")) << out;
  EXPECT_TRUE(has("skills: ")) << out;
  EXPECT_TRUE(has("entry: yes\n")) << out;
  EXPECT_TRUE(has("backups: 1\n")) << out;
  // The launcher the helper hands out is its link in the app home, to the
  // bundle's vesk-mcp.
  const std::string launcher = world.appHome() + "/bin/vesk-mcp";
  EXPECT_EQ(fs::canonical(launcher), fs::canonical(world.launcher()));
  EXPECT_TRUE(has("test: Launcher and library responded. viraro_search returned ")) << out;
  EXPECT_TRUE(has(" through " + launcher + ".")) << out;
  EXPECT_TRUE(has("connect: Claude Code connected")) << out;
  EXPECT_TRUE(has("remove: Claude Code removed.")) << out;
  // The wiki command: on through the helper, the launcher quoted, copied as
  // shown.
  const std::string command = "\"" + launcher + "\" wiki";
  EXPECT_TRUE(has("wiki on: Wiki command on. ")) << out;
  EXPECT_TRUE(has("command: " + command + "\n")) << out;
  EXPECT_TRUE(has("copied: " + command + "\n")) << out;
  EXPECT_TRUE(has("wiki off: Wiki command off.")) << out;
  EXPECT_TRUE(has("command: -\n")) << out;
  EXPECT_TRUE(has("write off: ")) << out;
  EXPECT_TRUE(has("switch: off\n")) << out;
  EXPECT_TRUE(has("switch: on\n")) << out;
  EXPECT_TRUE(has("notify: off\n")) << out;

  // Remove put the file back as it was, and Connect had taken a backup beside it.
  EXPECT_EQ(readAll(config), seeded);
  EXPECT_NE(readAll(world.appHome() + "/state/connection-notice.json").find("\"notify\":false"), std::string::npos);
  const std::string shellLog = readAll(world.appHome() + "/logs/shell.log");
  EXPECT_NE(shellLog.find("mcp settings claude-code: "), std::string::npos) << shellLog;
  EXPECT_NE(shellLog.find("wiki settings: "), std::string::npos) << shellLog;
  // The library's setup gave this machine its identity, so Connect's choice
  // was saved under it.
  std::string machineKey = readAll(world.appHome() + "/.machine_key");
  while (!machineKey.empty() && machineKey.back() == '\n') machineKey.pop_back();
  EXPECT_EQ(machineKey.size(), 36u) << machineKey;
  EXPECT_EQ(shellLog.find("the choice was not saved"), std::string::npos) << shellLog;
  const std::string intents = readAll(world.appHome() + "/state/connection-intent.json");
  EXPECT_NE(intents.find(machineKey), std::string::npos) << intents;
  EXPECT_NE(intents.find("claude-code"), std::string::npos) << intents;
}

namespace {

// A Secret Service on the session bus that has no keyring yet, as a desktop
// with no login keyring: the first write makes one behind a password prompt,
// which the person answers (or dismisses) as `options` say, e.g.
// "--answer-after", "40" (programs/prompting_secret_service.py, beside the
// DevTools driver).
std::unique_ptr<TestProgram> startKeyring(const World& world, const std::string& bus, const std::string& name,
                                          const std::vector<std::string>& options) {
  const std::string script =
      (fs::path(built(YORV_DEVTOOLS_DRIVER)).parent_path() / "prompting_secret_service.py").string();
  auto env = world.environment(false);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
  // Its standard input stays open (held by the test) for as long as it runs.
  std::vector<std::string> argv{"/usr/bin/python3", script};
  argv.insert(argv.end(), options.begin(), options.end());
  auto keyring = std::make_unique<TestProgram>(argv, env, world.root() + "/" + name, true);
  keyring->awaitLine("ready");
  return keyring;
}

}  // namespace

TEST(KeyringPromptEndToEnd, AConnectOutlastsALateKeyringAnswerAndTheNextConnectMeetsTheRestartedKeyring) {
  World world;
  const std::string home = world.home();
  placeClientStandIns(world);
  PrivateBus session(world, "session-bus");
  // Answered twice as late as the pane used to wait for the helper.
  auto keyring = startKeyring(world, session.address, "keyring", {"--answer-after", "40"});
  RunningHelper helper;
  startReadyLibraryForShellClient(world, helper, {.environment = {"DBUS_SESSION_BUS_ADDRESS=" + session.address}});
  if (HasFatalFailure() || IsSkipped()) return;
  auto connect = [&](const char* client) {
    return run({world.shell(), "connect-pane", client}, world.environment(false), 600);
  };

  // Connect waits out the prompt, saying what it waits for, and ends
  // connected with the entry written and the credential in the keyring.
  const Finished first = connect("claude-code");
  ASSERT_EQ(first.status, 0) << first.out << first.err << readAll(world.helperLog());
  EXPECT_NE(first.out.find("keyring note: yes\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("connect: Claude Code connected"), std::string::npos) << first.out << readAll(world.helperLog());
  EXPECT_EQ(first.out.find("did not answer"), std::string::npos) << first.out;
  EXPECT_NE(readAll(home + "/.claude.json").find("\"vesk-memory\""), std::string::npos) << readAll(home + "/.claude.json");
  std::string events = keyring->output();
  for (const char* event : {"prompt shown\n", "prompt answered\n", "item stored\n"})
    EXPECT_NE(events.find(event), std::string::npos) << event << events;

  // The keyring restarts (a new process, new sessions, no keyring again, its
  // prompt answered at once); Codex's Connect goes through it.
  keyring.reset();
  keyring = startKeyring(world, session.address, "keyring-again", {"--answer-after", "0"});
  const Finished second = connect("codex");
  ASSERT_EQ(second.status, 0) << second.out << second.err << readAll(world.helperLog());
  EXPECT_NE(second.out.find("connect: Codex connected"), std::string::npos) << second.out << readAll(world.helperLog());
  EXPECT_NE(readAll(home + "/.codex/config.toml").find("[mcp_servers.vesk-memory]"), std::string::npos)
      << readAll(home + "/.codex/config.toml");
  EXPECT_NE(keyring->output().find("item stored\n"), std::string::npos) << keyring->output();
  // Both credentials went to the Secret Service, none to the file kept when
  // there is none.
  EXPECT_FALSE(fs::exists(home + "/.local/share/" + world.bundleID() + ".keychain"));
}

// The person dismisses the keyring's prompt on Connect: the row says so in
// one sentence with what to do, and nothing of a connection is left: no
// entry in the client's file, no copy of it, no credential.
TEST(KeyringPromptEndToEnd, ADismissedPromptOnConnectSaysSoAtTheRowAndConnectsNothing) {
  World world;
  const std::string home = world.home();
  fs::create_directories(home + "/.local/bin");
  detail::copyWithTail(built(YORV_TEST_CLIENT_STANDINS) + "/claude", home + "/.local/bin/claude", "");
  detail::copyWithTail(built(YORV_TEST_LAUNCHER), world.launcher(), "");
  const std::string config = home + "/.claude.json";
  const std::string seeded = "{\n  \"numStartups\": 3\n}\n";
  std::ofstream(config, std::ios::binary) << seeded;
  PrivateBus session(world, "session-bus");
  auto keyring = startKeyring(world, session.address, "keyring", {"--dismiss-after", "4"});
  RunningHelper helper;
  startReadyLibraryForShellClient(world, helper, {.environment = {"DBUS_SESSION_BUS_ADDRESS=" + session.address}});
  if (HasFatalFailure() || IsSkipped()) return;

  const Finished connect = run({world.shell(), "connect-pane", "claude-code"}, world.environment(false), 600);
  ASSERT_EQ(connect.status, 0) << connect.out << connect.err << readAll(world.helperLog());
  EXPECT_NE(connect.out.find("keyring note: yes\n"), std::string::npos) << connect.out;
  EXPECT_NE(connect.out.find("connect: The keyring's password prompt was cancelled, so Claude Code is not connected; "
                             "press Connect again and answer the keyring to connect it.\n"),
            std::string::npos)
      << connect.out << readAll(world.helperLog());
  for (const char* blame : {"The helper refused", "previous one", "no keyring answers"})
    EXPECT_EQ(connect.out.find(blame), std::string::npos) << blame << "\n" << connect.out;
  EXPECT_NE(keyring->output().find("prompt refused\n"), std::string::npos) << keyring->output();
  EXPECT_EQ(keyring->output().find("item stored\n"), std::string::npos) << keyring->output();
  // Nothing of a connection: the file as it was, no backup beside it.
  EXPECT_EQ(readAll(config), seeded);
  for (const auto& entry : fs::directory_iterator(home))
    EXPECT_EQ(entry.path().filename().string().find(".claude.json."), std::string::npos) << entry.path();
  EXPECT_FALSE(fs::exists(home + "/.local/share/" + world.bundleID() + ".keychain"));
  // The helper said what happened in its log: a cancelled prompt, not a missing keyring.
  const std::string log = readAll(world.helperLog());
  EXPECT_NE(log.find("its password prompt was cancelled or not answered"), std::string::npos) << log;
}

// Diagnostics' keyring round trip waits on the keyring's prompt as Connect
// does: answered after half a minute, it ends "ok".
TEST(KeyringPromptEndToEnd, ARoundTripAnsweredAfterHalfAMinuteEndsOk) {
  World world;
  PrivateBus session(world, "session-bus");
  auto keyring = startKeyring(world, session.address, "keyring", {"--answer-after", "31"});
  RunningHelper helper;
  startReadyLibraryForShellClient(world, helper, {.environment = {"DBUS_SESSION_BUS_ADDRESS=" + session.address}});
  if (HasFatalFailure() || IsSkipped()) return;
  const Finished trip = run({world.shell(), "keyring-round-trip"}, world.environment(false), 600);
  ASSERT_EQ(trip.status, 0) << trip.out << trip.err;
  EXPECT_NE(trip.out.find("round trip: keyring: round-trip ok, digest "), std::string::npos)
      << trip.out << readAll(world.helperLog());
  EXPECT_NE(keyring->output().find("prompt answered\n"), std::string::npos) << keyring->output();
}

// A helper run with no Secret Service keeps Codex's credential in the file
// store and records that; the next run has a keyring on its bus, and the
// launcher test still goes through with the credential the file store holds
// (nothing was looked for in the keyring, nothing written there).
TEST(KeyringPromptEndToEnd, ACredentialKeptInTheFileStoreIsStillReadWhenAKeyringAppears) {
  World world;
  const std::string home = world.home();
  fs::create_directories(home + "/.local/bin");
  detail::copyWithTail(built(YORV_TEST_CLIENT_STANDINS) + "/codex", home + "/.local/bin/codex", "");
  fs::create_directories(home + "/.codex");
  detail::copyWithTail(built(YORV_TEST_LAUNCHER), world.launcher(), "");
  RunningHelper helper;
  startReadyLibraryForShellClient(world, helper);
  if (HasFatalFailure() || IsSkipped()) return;
  const Finished connect = run({world.shell(), "connect-pane", "codex"}, world.environment(false), 600);
  ASSERT_EQ(connect.status, 0) << connect.out << connect.err << readAll(world.helperLog());
  ASSERT_NE(connect.out.find("connect: Codex connected"), std::string::npos) << connect.out << readAll(world.helperLog());
  EXPECT_NE(readAll(world.appHome() + "/run/secret-store.json").find("\"store\":\"file-store\""), std::string::npos);
  ASSERT_TRUE(fs::exists(home + "/.local/share/" + world.bundleID() + ".keychain"));

  ASSERT_GE(helper.stop(SIGTERM), 0) << "the helper did not end after SIGTERM";
  PrivateBus session(world, "session-bus");
  auto keyring = startKeyring(world, session.address, "keyring", {"--answer-after", "0"});
  const std::size_t from = readAll(world.helperLog()).size();
  auto failed = helper.start(world, {.environment = {"DBUS_SESSION_BUS_ADDRESS=" + session.address}});
  ASSERT_FALSE(failed.has_value()) << *failed;
  ASSERT_TRUE(waitForText(world.helperLog(), "runtime ready:", 120, from)) << readAll(world.helperLog());
  const Finished test = run({world.shell(), "test-pane", "codex"}, world.environment(false), 600);
  ASSERT_EQ(test.status, 0) << test.out << test.err;
  EXPECT_NE(test.out.find("test: Launcher and library responded."), std::string::npos)
      << test.out << readAll(world.helperLog());
  const std::string events = keyring->output();
  EXPECT_EQ(events.find("item stored"), std::string::npos) << events;
  EXPECT_EQ(events.find("prompt shown"), std::string::npos) << events;
}
