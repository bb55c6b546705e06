// A new user's first run on a desktop with a tray (Xvfb, openbox and a tray
// host on a session bus), the real VeskYorvShell and the helper it starts:
// while the window asks which folders Ombrel Viraro may read, the tray's menu
// lists the services as they stand and neither puts them under "Needs
// attention" nor sends the person to Settings for what the window asks.
#include "e2e/ShellProcess.hpp"
#include "e2e/TrayDesktop.hpp"
#include "PgCluster.hpp"

#include <gtest/gtest.h>

using namespace e2e;

TEST(FirstRunTrayEndToEnd, WhileTheWindowAsksForFoldersTheTrayNeitherNeedsAttentionNorSendsToSettings) {
  pgtest::requireUnprivileged();
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/xprop", "/usr/bin/dbus-daemon"})
    ASSERT_TRUE(fs::exists(tool)) << tool << " is missing; run scripts/setup";
  World world;
  detail::copyWithTail(builtBundle() + "/Contents/MacOS/VeskYorvShell", world.shell(), "");
  detail::copyWithTail(builtBundle() + "/Contents/MacOS/vesk-mcp", world.launcher(), "");
  linkBuiltResources(world, {"pgsql", "payload", "runtime"});
  writeTextFile(world.home() + "/.claude/projects/alpha/one.jsonl", "{}\n");
  TrayDesktop desktop(world.root());
  const std::string log = world.appHome() + "/logs/shell.log";
  RunningShell shell;
  shell.pid = start({world.shell()}, desktop.shellEnvironment(world), -1, world.root() + "/shell.out",
                    world.root() + "/shell.err");
  ASSERT_TRUE(waitForText(log, "source approval page shown\n", 300)) << shellDiagnostics(world, log);
  // The helper the shell started, and all it starts, end with the shell;
  // what is left is ended at the end, and fails the test.
  LoggedHelper helper;
  ASSERT_TRUE(waitForText(log, " helper pid ", 120)) << shellDiagnostics(world, log);
  EXPECT_TRUE(helper.find(world, log)) << shellDiagnostics(world, log);
  ASSERT_TRUE(waitForText(desktop.tray->out, "item ", 60)) << desktop.tray->output() << shellDiagnostics(world, log);

  // The menu once the window's status is in it: the reading service waits
  // for the person's folders.
  std::string menu;
  for (int i = 0; i < 600; ++i) {
    menu = desktop.menu();
    if (menu.find("Reading new sessions \u2014 Choose sources|") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(menu.find("Reading new sessions \u2014 Choose sources|"), std::string::npos)
      << menu << shellDiagnostics(world, log);
  EXPECT_EQ(menu.find("Needs attention"), std::string::npos) << menu;
  EXPECT_EQ(menu.find("Open Settings > Sources"), std::string::npos) << menu;
  EXPECT_EQ(readAll(log).find("webview loaded http://127.0.0.1:"), std::string::npos) << "still the first run";

  shell.stop();
  for (const auto& left : helper.endWhatIsLeft(120)) ADD_FAILURE() << left;
}
