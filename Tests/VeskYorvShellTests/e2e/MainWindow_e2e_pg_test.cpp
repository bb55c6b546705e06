// The real VeskYorvShell in a bundle's shell slot, offscreen, with no user
// service manager: it paints its window before any helper call, starts the
// real helper, which sets a managed library up, and opens the library's
// page from the real web process with the token header and a fresh session
// cookie. A page that posts where it must not, forges a link click and
// moves to another loopback port gets nowhere; a remembered page that is gone
// falls back to Today; a helper that stops answering is noticed.
#include "e2e/ShellProcess.hpp"
#include "postgres/PgTestCluster.hpp"
#include "state/ShellState.hpp"

#include "YorvJSON.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace e2e;

namespace {

std::size_t at(const std::string& text, const std::string& line) { return text.find(line); }

}  // namespace

TEST(MainWindowEndToEnd, TheShellPaintsFirstThenOpensTheLibraryPageWithTheTokenAndKeepsPagesInTheirPlace) {
  pgtest::requireUnprivileged();
  World world;
  detail::copyWithTail(builtBundle() + "/Contents/MacOS/VeskYorvShell", world.shell(), "");
  detail::copyWithTail(builtBundle() + "/Contents/MacOS/vesk-mcp", world.launcher(), "");
  linkBuiltResources(world, {"pgsql", "payload", "runtime"});
  const std::string log = world.appHome() + "/logs/shell.log";
  const std::string webLog = world.appHome() + "/logs/web.log";
  // Sources approved before: the first run owes no page before the library.
  writeTextFile(world.appHome() + "/approved_sources.json", R"({"version": 1, "roots": []})");

  RunningShell shell;
  shell.pid = start({world.shell()}, offscreenShellEnvironment(world), -1, world.root() + "/shell.out",
                    world.root() + "/shell.err");
  const std::regex loadedToday("webview loaded http://localhost:([0-9]+)/today\n");
  ASSERT_TRUE(waitForText(log, "webview loaded http://localhost:", 240) && std::regex_search(readAll(log), loadedToday))
      << readAll(log) << readAll(world.root() + "/shell.err") << readAll(world.appHome() + "/logs/web.log");
  std::string text = readAll(log);
  std::smatch port;
  ASSERT_TRUE(std::regex_search(text, port, loadedToday));

  // The window came first: no helper ran before it was painted.
  const auto shown = at(text, "window shown (visible=true, before any helper call)\n");
  const auto started = at(text, "no user service manager answers; this shell starts the helper on ");
  ASSERT_NE(shown, std::string::npos) << text;
  ASSERT_NE(started, std::string::npos) << text;
  EXPECT_LT(shown, started);
  const auto opening = at(text, "opening /today\n");
  const auto rotated = at(text, "session cookie rotated: 0 removed, 1 set\n");
  const auto loaded = at(text, "webview loaded http://localhost:" + port[1].str() + "/today\n");
  EXPECT_LT(started, opening);
  EXPECT_LT(opening, rotated);
  EXPECT_LT(rotated, loaded);
  EXPECT_TRUE(waitForText(webLog, "access GET /today 200 bearer=none header=ok cookie=ok\n", 20)) << readAll(webLog);
  EXPECT_TRUE(waitForText(webLog, "access GET /app.css 200 bearer=none header=none cookie=ok\n", 20))
      << readAll(webLog);
  shell.stop();

  // A page that posts to the recovery handler, forges a link click and moves
  // to another loopback port; the remembered page answers 404.
  const int other = std::stoi(port[1].str()) == 9 ? 10 : 9;
  const std::string script =
      "<!doctype html><html><body><h1>Planted</h1><script>"
      "window.webkit.messageHandlers.veskRecover.postMessage({action: 'reopen'});"
      "try { window.webkit.messageHandlers.veskLinkClick.postMessage('https://example.com/'); } catch (e) {}"
      "document.dispatchEvent(new CustomEvent('vesk-relay', {detail: JSON.stringify({name: 'veskLinkClick', "
      "body: JSON.stringify('https://example.com/')})}));"
      "setTimeout(function () { location.href = 'http://localhost:" +
      std::to_string(other) + "/elsewhere'; }, 50);"
      "</script></body></html>";
  yorv::Json control = {{"yorv_app.py", {{"page_status", {{"/wiki", 404}}}, {"page_html", script}}}};
  writeTextFile(world.appHome() + "/run/payload-control.json", control.dump());
  shell::ShellState saved;
  saved.location = *shell::AppLocation::of("/wiki", std::nullopt);
  writeTextFile(world.appHome() + "/state/shell.json", shell::ShellStateStore::encode(saved));
  const std::size_t before = readAll(log).size();
  shell.pid = start({world.shell()}, offscreenShellEnvironment(world), -1, world.root() + "/shell2.out",
                    world.root() + "/shell2.err");
  ASSERT_TRUE(waitForText(log, "saved page unavailable — opening Today\n", 180, before))
      << readAll(log).substr(before) << readAll(world.root() + "/shell2.err");
  ASSERT_TRUE(waitForText(log, "webview loaded http://localhost:" + port[1].str() + "/today\n", 60, before))
      << readAll(log).substr(before);
  EXPECT_TRUE(waitForText(log, "a page message to veskRecover came from a page that does not own it — dropped\n", 30,
                          before))
      << readAll(log).substr(before);
  EXPECT_TRUE(waitForText(log,
                          "blocked navigation to http://localhost:" + std::to_string(other) +
                              " (pinned to loopback port " + port[1].str() + ")\n",
                          30, before))
      << readAll(log).substr(before);
  EXPECT_TRUE(waitForText(webLog, "access GET /wiki 404 bearer=none header=ok cookie=ok\n", 20)) << readAll(webLog);
  text = readAll(log).substr(before);
  EXPECT_EQ(text.find("opening https://example.com"), std::string::npos) << text;
  EXPECT_EQ(shell::ShellStateStore::load(world.appHome()).location, shell::AppLocation::defaultLocation());

  // The helper stops answering: the poll says so.
  std::smatch pid;
  const std::string all = readAll(log);
  ASSERT_TRUE(std::regex_search(all, pid, std::regex("helper pid ([0-9]+) over "))) << all;
  const pid_t helperPid = std::stoi(pid[1].str());
  const std::size_t beforeStop = all.size();
  ::kill(helperPid, SIGSTOP);
  EXPECT_TRUE(waitForText(log, "UNKNOWN — the helper did not answer — ", 60, beforeStop)) << readAll(log);
  ::kill(helperPid, SIGCONT);
  shell.stop();
}
