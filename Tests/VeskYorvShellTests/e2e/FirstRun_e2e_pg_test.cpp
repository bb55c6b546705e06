// A new user's first run in the real VeskYorvShell, offscreen, against the
// helper it starts, driven through the web engine's DevTools endpoint with
// trusted clicks: the library setup stops at its migrations and "Try again"
// finishes it; the sources page leaves a project out and starts reading; the
// finish page turns Topics on and connects Claude Code (a stand-in `claude`);
// "Open Ombrel Viraro" marks the first run done and opens the library, and
// the next launch goes straight there. On a run of its own, the finish
// page's "Set up semantic search" opens Settings at Semantic Search.
#include "e2e/ShellProcess.hpp"
#include "onboarding/FinishSetup.hpp"
#include "PgCluster.hpp"

#include "YorvEntities.hpp"
#include "YorvJSON.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>

using namespace e2e;

namespace firstrune2e {

// The screenshots of this run, kept below the (staged) build folder.
std::string grabFolder() { return e2e::grabFolder("first-run-grabs"); }

std::size_t lineAt(const std::string& text, const std::string& line, std::size_t from = 0) {
  return text.find(line, from);
}

}  // namespace firstrune2e

using namespace firstrune2e;

TEST(FirstRunEndToEnd, SetupStopsAndIsRetriedThenSourcesFinishAndTheLibraryAndTheNextLaunchGoesStraightThere) {
  pgtest::requireUnprivileged();
  World world;
  stageBuiltShell(world);
  const std::string home = world.home();
  const std::string alpha = home + "/.claude/projects/alpha";
  const std::string hostile = "<img src=x onerror=document.title='x'>";
  writeTextFile(alpha + "/one.jsonl", "{}\n");
  writeTextFile(home + "/.claude/projects/" + hostile + "/two.jsonl", "{}\n");
  fs::create_directories(home + "/.codex/sessions");
  // Claude Code's tool, where the shell looks for it first.
  fs::create_directories(home + "/.local/bin");
  detail::copyWithTail(built(std::string(YORV_TEST_CLIENT_STANDINS) + "/claude"), home + "/.local/bin/claude", "");
  // Topics start off here, so the finish page offers to turn them on.
  writeTextFile(world.appHome() + "/" + yorv::YorvEntitiesSetting::fileName,
                yorv::YorvEntitiesSetting::encode(false, 1.7e9));
  const std::string control = world.appHome() + "/run/payload-control.json";
  writeTextFile(control, R"({"library_init": {"fail_at": "migrations"}})");
  const std::string log = world.appHome() + "/logs/shell.log";
  const std::string marker = world.appHome() + "/" + shell::FinishSetup::relativeMarkerPath;
  const std::string grabs = grabFolder();
  auto details = [&] { return shellDetails(world); };

  const int devtools = pgtest::freeLoopbackPort();
  RunningShell shell;
  shell.pid = startShell(world, devtools);

  // The setup page: the migrations failed and "Try again" is offered.
  ASSERT_TRUE(waitForText(log, "library setup page shown (state: ", 240)) << details();
  auto driven = drive(world, devtools,
                      {{{"waitFor", "!document.getElementById('retry').hidden && "
                                    "document.querySelectorAll('#phases li')[3].getAttribute('data-state') === 'failed'"},
                        {"timeout", 240}},
                       {{"expect", "document.getElementById('headline').textContent"}, {"equals", "Setup stopped."}},
                       {{"screenshot", grabs + "/first-run-setup-failed.png"}}});
  ASSERT_TRUE(driven.ok) << driven.lines << details();
  expectDrawnGrabs(driven.lines);

  // The control goes; "Try again" sets the library up, and the sources page
  // follows, owing the finish page.
  fs::remove(control);
  driven = drive(world, devtools, {{{"click", "#retry"}}});
  ASSERT_TRUE(driven.ok) << driven.lines;
  ASSERT_TRUE(waitForText(log, "source approval page shown\n", 300)) << details();
  EXPECT_TRUE(waitForText(world.helperLog(), "library.retry requested over ", 10)) << readAll(world.helperLog());
  // Over the first run's pages the library's health report is asked all the
  // same, with the token of the helper's page, so what reads it (the
  // Integrations rows, the tray) does not wait for the library's page.
  const std::string webLog = world.appHome() + "/logs/web.log";
  EXPECT_TRUE(waitForText(webLog, "access GET /api/v1/health 200 bearer=ok", 60)) << readAll(webLog) << details();
  EXPECT_EQ(readAll(log).find("webview loaded http://127.0.0.1:"), std::string::npos) << "on the first run's pages";
  EXPECT_EQ(readAll(marker), "{\"state\":\"pending\",\"version\":1}\n");
  EXPECT_EQ(readAll(marker).size(), 32u);

  // Untick alpha and Continue: the approval leaves it out, reading starts and
  // the page says so. The project named like markup shows as its text.
  const std::string findAlpha =
      "(function(){var li=[].slice.call(document.querySelectorAll('ul.projects li')).find(function(l){"
      "var t=l.querySelector('.label');return t&&t.textContent==='alpha';});if(!li)return false;"
      "li.querySelector('input').id='alpha-tick';return true;})()";
  driven = drive(world, devtools,
                 {{{"waitFor", findAlpha}, {"timeout", 120}},
                  {{"expect", "document.querySelectorAll('#roots img').length"}, {"equals", 0}},
                  {{"expect", "[].slice.call(document.querySelectorAll('ul.projects .label')).some(function(l){"
                              "return l.textContent===" + yorv::Json(hostile).dump() + ";})"},
                   {"equals", true}},
                  {{"click", "#alpha-tick"}},
                  {{"expect", "document.getElementById('alpha-tick').checked"}, {"equals", false}},
                  {{"screenshot", grabs + "/first-run-sources.png"}},
                  {{"click", "#continue"}},
                  {{"waitFor", "document.getElementById('resultDetail').textContent.indexOf('Reading new sessions') >= 0"},
                   {"timeout", 120}},
                  {{"screenshot", grabs + "/first-run-sources-saved.png"}},
                  {{"expect", "document.title === 'x'"}, {"equals", false}}});
  ASSERT_TRUE(driven.ok) << driven.lines << details();
  expectDrawnGrabs(driven.lines);
  const auto approval = yorv::parseJson(readAll(world.appHome() + "/approved_sources.json"));
  ASSERT_TRUE(approval && approval->contains("excluded_projects")) << readAll(world.appHome() + "/approved_sources.json");
  const auto excluded = (*approval)["excluded_projects"].dump();
  EXPECT_NE(excluded.find("/alpha\""), std::string::npos) << excluded;
  EXPECT_EQ(excluded.find("img"), std::string::npos) << excluded;
  EXPECT_TRUE(waitForText(world.helperLog(), "ingest.start", 30)) << readAll(world.helperLog());

  // The finish page: Topics on, Claude Code connected, then the library.
  ASSERT_TRUE(waitForText(log, "finish setup shown\n", 60)) << details();
  driven = drive(world, devtools,
                 {{{"waitFor", "(function(){var b=document.querySelector('li[data-id=topics] button');"
                               "return b!==null&&!b.disabled&&b.textContent==='Turn on Topics';})()"},
                   {"timeout", 120}},
                  {{"click", "li[data-id=topics] button"}},
                  {{"waitFor", "document.getElementById('resultHead').textContent === 'Topics are on'"},
                   {"timeout", 120}},
                  {{"waitFor", "document.querySelector('li[data-id=\"claude-code\"] button:not([disabled])') !== null"},
                   {"timeout", 60}},
                  {{"click", "li[data-id=\"claude-code\"] button"}},
                  {{"waitFor", "document.querySelector('li[data-id=\"claude-code\"]').getAttribute('data-state') === "
                               "'done'"},
                   {"timeout", 180}},
                  {{"screenshot", grabs + "/first-run-finish.png"}},
                  {{"click", "#done"}}});
  ASSERT_TRUE(driven.ok) << driven.lines << details();
  expectDrawnGrabs(driven.lines);
  const std::regex loaded("webview loaded http://127.0.0.1:[0-9]+/today\n");
  ASSERT_TRUE(waitForText(log, "finish setup left — opening Today\n", 60)) << details();
  ASSERT_TRUE(waitForText(log, "webview loaded http://127.0.0.1:", 120)) << details();
  EXPECT_EQ(readAll(marker), "{\"state\":\"done\",\"version\":1}\n");
  EXPECT_EQ(readAll(marker).size(), 29u);
  EXPECT_NE(readAll(home + "/.claude.json").find("vesk-memory"), std::string::npos) << readAll(home + "/.claude.json");

  // The log holds the road in order.
  std::string text = readAll(log);
  std::size_t at = 0;
  for (const std::string line :
       {"library setup page shown (state: ", "onboarding step sources before the application\n",
        "source approval page shown\n", "sources approved — leaving onboarding for the application\n",
        "onboarding step finish-setup before the application\n", "finish setup shown\n",
        "finish setup: connect claude-code → ", "finish setup left — opening Today\n", "opening /today\n",
        "webview loaded http://127.0.0.1:"}) {
    const auto found = lineAt(text, line, at);
    ASSERT_NE(found, std::string::npos) << "\"" << line << "\" after " << at << " in\n" << text;
    at = found + line.size();
  }
  EXPECT_TRUE(std::regex_search(text, loaded)) << text;
  shell.stop();

  // The next launch goes straight to the library.
  const std::size_t before = readAll(log).size();
  shell.pid = start({world.shell()}, offscreenShellEnvironment(world, pgtest::freeLoopbackPort()), -1, world.root() + "/shell2.out",
                    world.root() + "/shell2.err");
  ASSERT_TRUE(waitForText(log, "webview loaded http://127.0.0.1:", 240, before))
      << readAll(log).substr(before) << readAll(world.root() + "/shell2.err");
  text = readAll(log).substr(before);
  for (const char* line : {"library setup page shown", "onboarding step", "source approval page shown",
                           "finish setup shown"})
    EXPECT_EQ(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_TRUE(std::regex_search(text, loaded)) << text;
  shell.stop();
}

// The finish page's "Set up semantic search" opens Settings at Semantic
// Search: its OpenAI key section reads the helper's provider status (no key
// is stored here) and its indexing section the helper's embedding status;
// the finish page stays owed.
TEST(FirstRunEndToEnd, SetUpSemanticSearchOnTheFinishPageOpensSemanticSearch) {
  pgtest::requireUnprivileged();
  World world;
  stageBuiltShell(world);
  // The sources are approved and the finish page is still owed, so the shell
  // goes there once the library is set up.
  writeTextFile(world.appHome() + "/approved_sources.json", R"({"version": 1, "roots": []})");
  const std::string marker = world.appHome() + "/" + shell::FinishSetup::relativeMarkerPath;
  const std::string pending = "{\"state\":\"pending\",\"version\":1}\n";
  writeTextFile(marker, pending);
  const std::string log = world.appHome() + "/logs/shell.log";
  auto details = [&] { return shellDetails(world); };

  const int devtools = pgtest::freeLoopbackPort();
  RunningShell shell;
  shell.pid = startShell(world, devtools);
  ASSERT_TRUE(waitForText(log, "finish setup shown\n", 300)) << details();
  EXPECT_EQ(readAll(log).find("semantic settings: "), std::string::npos) << readAll(log);

  const std::string button = "li[data-id=semantic] button";
  const auto driven = drive(world, devtools,
                            {{{"waitFor", "(function(){var b=document.querySelector('" + button +
                                              "');return b!==null&&!b.disabled&&b.textContent==='Set up semantic "
                                              "search';})()"},
                              {"timeout", 120}},
                             {{"screenshot", grabFolder() + "/first-run-finish-semantic.png"}},
                             {{"click", button}}});
  ASSERT_TRUE(driven.ok) << driven.lines << details();
  expectDrawnGrabs(driven.lines);

  // The tab is made when it is first shown: the key section's refresh and
  // the indexing section's first reading, both answered by the helper.
  EXPECT_TRUE(waitForText(log, "provider settings: warning \u2014 No key is stored\n", 120)) << details();
  EXPECT_TRUE(waitForText(log, "semantic settings: warning \u2014 Off\n", 120)) << details();
  EXPECT_EQ(readAll(log).find("semantic settings: the helper did not answer"), std::string::npos) << readAll(log);
  EXPECT_EQ(readAll(marker), pending);
  shell.stop();
}
