// The Integrations tab's logic against the real helper at ready, in a home
// with a Claude Code configuration of its own: Connect writes the entry and
// a backup beside it, the launcher test goes through the real vesk-mcp to
// the library, writes go off and on, Remove restores the file byte for byte,
// the wiki command is turned on, copied and off, the notify switch is
// written to its record, and Connect's choice is saved under this machine's
// identity. The world lies in the build folder, not in a
// temporary one, so the wiki command counts the copy as placed.
#include "e2e/ShellClientLibrary.hpp"

#include <gtest/gtest.h>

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
