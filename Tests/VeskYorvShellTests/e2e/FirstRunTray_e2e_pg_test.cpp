// A new user's first run on a desktop with a tray (Xvfb, openbox and a tray
// host on a session bus), the real VeskYorvShell and the helper it starts:
// while the window asks which folders Ombrel Viraro may read, the tray's menu
// lists the services as they stand and neither puts them under "Needs
// attention" nor sends the person to Settings for what the window asks.
// And the Finish page while the tray stops the library and the page starts
// it again.
#include "e2e/ShellProcess.hpp"
#include "e2e/TrayDesktop.hpp"
#include "onboarding/FinishSetup.hpp"
#include "PgCluster.hpp"

#include <gtest/gtest.h>

using namespace e2e;

TEST(FirstRunTrayEndToEnd, WhileTheWindowAsksForFoldersTheTrayNeitherNeedsAttentionNorSendsToSettings) {
  pgtest::requireUnprivileged();
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/xprop", "/usr/bin/dbus-daemon"})
    ASSERT_TRUE(fs::exists(tool)) << tool << " is missing; run scripts/setup --tests";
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

// The Finish page kept on screen while the person stops the library from
// the tray: the page says so where it said the library is ready, in the
// stopped page's words, and offers Start; its rows keep their states. Start
// on the page runs the library again, and the page says it is ready.
TEST(FirstRunTrayEndToEnd, TheFinishPageSaysTheLibraryTheTrayStoppedAndStartsItAgain) {
  pgtest::requireUnprivileged();
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/xprop", "/usr/bin/dbus-daemon"})
    ASSERT_TRUE(fs::exists(tool)) << tool << " is missing; run scripts/setup --tests";
  World world;
  stageBuiltShell(world);
  // The sources are approved and the Finish page is still owed.
  writeTextFile(world.appHome() + "/approved_sources.json", R"({"version": 1, "roots": []})");
  writeTextFile(world.appHome() + "/" + shell::FinishSetup::relativeMarkerPath,
                "{\"state\":\"pending\",\"version\":1}\n");
  TrayDesktop desktop(world.root());
  const std::string log = world.appHome() + "/logs/shell.log";
  auto details = [&] { return shellDiagnostics(world, log) + desktop.tray->output(); };
  const int devtools = pgtest::freeLoopbackPort();
  auto environment = desktop.shellEnvironment(world);
  environment.push_back("QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:" + std::to_string(devtools));
  RunningShell shell;
  LoggedHelper helper;
  shell.pid = start({world.shell()}, environment, -1, world.root() + "/shell.out", world.root() + "/shell.err");
  ASSERT_TRUE(waitForText(log, " helper pid ", 120)) << details();
  EXPECT_TRUE(helper.find(world, log)) << details();
  ASSERT_TRUE(waitForText(log, "finish setup shown\n", 300)) << details();
  ASSERT_TRUE(waitForText(desktop.tray->out, "item ", 60)) << details();

  const std::string grabs = grabFolder("first-run-grabs");
  const std::string library = "document.getElementById('library').textContent";
  const std::string ready = library + ".indexOf('Your library is ready')===0";
  const std::string startShown = "!document.getElementById('startLine').hidden";
  const std::string states =
      "Array.from(document.querySelectorAll('ol.rows li')).map(function(l){return l.dataset.id+'='+"
      "l.dataset.state;}).join()";
  // The rows' states as the driver read them.
  auto valueOf = [](const std::string& lines) {
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);)
      if (const auto parsed = yorv::parseJson(line); parsed && parsed->contains("value"))
        return (*parsed)["value"].dump();
    return std::string();
  };
  auto driven = drive(world, devtools,
                      {{{"waitFor", "document.querySelectorAll('ol.rows li').length===4&&" + ready}, {"timeout", 120}},
                       {{"expect", startShown}, {"equals", false}},
                       {{"evaluate", states}},
                       {{"screenshot", grabs + "/finish-library-ready.png"}}});
  ASSERT_TRUE(driven.ok) << driven.lines << details();
  const std::string rows = valueOf(driven.lines);
  ASSERT_NE(rows.find("claude-code="), std::string::npos) << driven.lines;

  // Stop, from the tray's menu, once the menu offers it (the tray hears of
  // the ready library on its own poll).
  std::string menu;
  for (int i = 0; i < 600 && menu.find("Stop Ombrel Viraro|1|") == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    menu = desktop.menu();
  }
  ASSERT_NE(menu.find("Stop Ombrel Viraro|1|"), std::string::npos) << menu << details();
  ASSERT_NE(desktop.click("Stop Ombrel Viraro").find("clicked Stop Ombrel Viraro"), std::string::npos) << details();
  ASSERT_TRUE(waitForText(log, "stop -> ok=true", 120)) << details();
  driven = drive(world, devtools,
                 {{{"waitFor", library + "==='Ombrel Viraro is stopped. Nothing is running.'&&" + startShown},
                   {"timeout", 120}},
                  {{"expect", "document.getElementById('start').textContent"}, {"equals", "Start Ombrel Viraro"}},
                  {{"evaluate", states}},
                  {{"screenshot", grabs + "/finish-library-stopped.png"}}});
  ASSERT_TRUE(driven.ok) << driven.lines << details();
  expectDrawnGrabs(driven.lines);
  EXPECT_EQ(valueOf(driven.lines), rows);

  // Start, on the page.
  const std::size_t helperBefore = readAll(world.helperLog()).size();
  driven = drive(world, devtools,
                 {{{"click", "#start"}},
                  {{"waitFor", ready + "&&!(" + startShown + ")"}, {"timeout", 240}},
                  {{"evaluate", states}},
                  {{"screenshot", grabs + "/finish-library-started-again.png"}}});
  ASSERT_TRUE(driven.ok) << driven.lines << details();
  expectDrawnGrabs(driven.lines);
  EXPECT_EQ(valueOf(driven.lines), rows);
  const std::string text = readAll(log);
  for (const char* line : {"finish setup: the library is stopped; the page says so\n", "finish setup asked for start\n",
                           "start -> ok=true"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_TRUE(waitForText(world.helperLog(), "runtime ready:", 120, helperBefore)) << readAll(world.helperLog());

  shell.stop();
  for (const auto& left : helper.endWhatIsLeft(120)) ADD_FAILURE() << left;
}
