// The built VeskYorvShell at the library page of the real web process,
// offscreen, driven through its DevTools endpoint with trusted input: the
// page receives its facts on load and again on "measure", a stale-lock click
// is answered from the real helper, ending statement 4242 comes back with the
// helper's own answer, and a click a script makes reaches nothing.
#include "HelperProcess.hpp"
#include "PgCluster.hpp"
#include "state/ShellState.hpp"

#include "YorvJSON.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace e2e;

namespace {

// Owns the shell's process id, so the process is ended even when a failed ASSERT returns from the
// test early.
struct LibraryShell {
  pid_t pid = -1;
  ~LibraryShell() { stop(); }
  void stop() {
    // The guard makes a second stop() harmless, since the first one resets pid to -1. It also
    // keeps kill() from ever getting 0 or -1, which would signal a whole process group or every
    // process the user may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // A negative result counts as not having ended after SIGTERM, and only then is SIGKILL sent.
    if (waitFor(pid, 30) < 0) ::kill(pid, SIGKILL);
    pid = -1;
  }
};

// Creates the parent folders first, because the callers write into the app home before the shell
// has run there, and replaces whatever the file held.
void writeLibraryText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// One element per action, statement 4242 and one without its pid; the two
// page functions keep what they receive on window.veskReceived.
std::string libraryPage() {
  std::string buttons;
  for (const char* raw : {"export", "measure", "migrate", "backup-folder", "backup-now", "recovery-key", "restore",
                          "switch", "backup-finish", "backup-clear-lock"})
    buttons += std::string("<button data-vesk-library-action=\"") + raw + "\" style=\"margin:6px;padding:10px\">" +
               raw + "</button>";
  // Each entry of veskReceived is a pair of kind and parsed object, in order of arrival. The steps
  // and the final checks rely on that shape: x[0] is 'facts' or 'result', x[1] the payload.
  return "<!doctype html><html><body style=\"background:#0b1020;color:#e6e9ef;font:16px sans-serif\">"
         "<h1>Library</h1><div>" +
         buttons +
         "</div><div><button id=end-4242 data-vesk-library-action=end-query data-pid=4242 data-session-start=7.5 "
         "style=\"margin:6px;padding:10px\">End 4242</button><button id=end-nopid "
         "data-vesk-library-action=end-query data-session-start=7.5 style=\"margin:6px;padding:10px\">End ?</button>"
         "</div><script>window.veskReceived = [];"
         "window.veskLibraryFacts = function (t) { window.veskReceived.push(['facts', JSON.parse(t)]); };"
         "window.veskLibraryResult = function (t) { window.veskReceived.push(['result', JSON.parse(t)]); };"
         "</script></body></html>";
}

// Returns JavaScript source, not a number: the steps splice it into larger expressions that the
// page evaluates. count("result", "end-query") counts only results for that action; without an
// action every entry of the kind counts. The arguments land unescaped between single quotes, so
// they must not contain one.
std::string count(const std::string& kind, const std::string& action = "") {
  return "window.veskReceived.filter(function (x) { return x[0] === '" + kind + "'" +
         (action.empty() ? "" : " && x[1].action === '" + action + "'") + "; }).length";
}

}  // namespace

TEST(LibraryPageEndToEnd, TrustedClicksOnTheLibraryPageReachTheHelperAndScriptedOnesDoNot) {
  pgtest::requireUnprivileged();
  World world;
  detail::copyWithTail(builtBundle() + "/Contents/MacOS/VeskYorvShell", world.shell(), "");
  detail::copyWithTail(builtBundle() + "/Contents/MacOS/vesk-mcp", world.launcher(), "");
  linkBuiltResources(world, {"pgsql", "payload", "runtime"});
  const std::string log = world.appHome() + "/logs/shell.log";
  // The control file and the saved location have to be on disk before the shell starts, or the run
  // would not begin at this page.
  yorv::Json control = {{"yorv_app.py", {{"page_html", libraryPage()}}}};
  writeLibraryText(world.appHome() + "/run/payload-control.json", control.dump());
  shell::ShellState saved;
  saved.location = *shell::AppLocation::of("/library", std::nullopt);
  writeLibraryText(world.appHome() + "/state/shell.json", shell::ShellStateStore::encode(saved));
  // Sources approved before: the first run owes no page before the library.
  writeLibraryText(world.appHome() + "/approved_sources.json", R"({"version": 1, "roots": []})");

  // Chosen before the start because both sides need the same number: the shell through its
  // environment, the driver through --port.
  const int devtools = pgtest::freeLoopbackPort();
  ASSERT_GT(devtools, 0);
  auto env = world.environment(false);
  env.push_back("QT_QPA_PLATFORM=offscreen");
  env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
  env.push_back("QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu");
  env.push_back("QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:" + std::to_string(devtools));
  LibraryShell shell;
  shell.pid = start({world.shell()}, env, -1, world.root() + "/shell.out", world.root() + "/shell.err");
  ASSERT_TRUE(waitForText(log, "/library\n", 240) && waitForText(log, "webview loaded http://127.0.0.1:", 60))
      << readAll(log) << readAll(world.root() + "/shell.err");

  // Kept in the (staged) build folder for a reviewer to open.
  const std::string shot = built(std::string(YORV_TEST_BUILD_DIR) + "/widget-grabs/library-page-e2e.png");
  fs::create_directories(fs::path(shot).parent_path());
  // Names a variable on the page's window, so a count stored by one step can be compared in a
  // later one: before("facts") is window.__before_facts.
  const auto before = [](const std::string& what) { return "window.__before_" + what; };
  // The steps depend on their order. Each baseline is stored before the click it measures,
  // otherwise a quick answer would already be in it and the wait for a larger count would never
  // end. The last step allows exactly one new facts entry since the scripted click; a second would
  // mean that click was answered too.
  yorv::Json steps = yorv::Json::array({
      {{"waitFor", count("facts") + " >= 1"}, {"timeout", 60}},
      {{"expect", "(function () { var f = window.veskReceived.filter(function (x) { return x[0] === 'facts'; })[0][1];"
                  " return 'facts' in f && 'backup' in f && typeof f.backupPrimary === 'string'; })()"},
       {"equals", true}},
      {{"evaluate", before("facts") + " = " + count("facts")}},
      {{"click", "[data-vesk-library-action=measure]"}},
      {{"waitFor", count("facts") + " > " + before("facts")}, {"timeout", 60}},
      {{"click", "[data-vesk-library-action=backup-clear-lock]"}},
      {{"waitFor", "window.veskReceived.some(function (x) { return x[0] === 'result' && "
                   "x[1].action === 'backup-clear-lock' && x[1].ok === true && "
                   "x[1].text === 'The lock is already clear.'; })"},
       {"timeout", 60}},
      {{"click", "#end-nopid"}},
      {{"click", "#end-4242"}},
      {{"waitFor", count("result", "end-query") + " >= 2"}, {"timeout", 90}},
      {{"evaluate", "JSON.stringify(window.veskReceived.filter(function (x) { return x[0] === 'result' && "
                    "x[1].action === 'end-query'; }))"}},
      // A scripted click, then a trusted one as the barrier: only the
      // barrier's facts come.
      {{"evaluate", "document.querySelector('[data-vesk-library-action=measure]').click(); " + before("facts") +
                        " = " + count("facts") + "; " + before("results") + " = " + count("result")}},
      {{"click", "[data-vesk-library-action=backup-clear-lock]"}},
      {{"waitFor", count("facts") + " > " + before("facts") + " && " + count("result") + " > " + before("results")},
       {"timeout", 60}},
      {{"screenshot", shot}},
      {{"expect", count("facts") + " - " + before("facts")}, {"equals", 1}},
  });
  const std::string stepsFile = world.root() + "/steps.json";
  writeLibraryText(stepsFile, steps.dump());
  // The limit of 400 seconds leaves room for every wait to use its full timeout: 60 + 60 + 60 + 90
  // + 60 = 330.
  const Finished driven = run({"/usr/bin/python3", built(YORV_DEVTOOLS_DRIVER), "--port",
                               std::to_string(devtools), "--url-prefix", "http://127.0.0.1:", "--steps", stepsFile},
                              world.environment(false), 400);
  EXPECT_EQ(driven.status, 0) << driven.out << driven.err << readAll(log);
  // The end-query exchange: checking first, then what the helper said of
  // 4242, and nothing for the element without a pid.
  const auto answers = driven.out.find("{\"value\": \"[[");
  // Only the end-query step yields a string starting with "[["; the other evaluate steps yield
  // numbers. An empty list would print as "[]" and fail here as well.
  ASSERT_NE(answers, std::string::npos) << driven.out;
  // Cuts out the one line the driver printed for that step, from the marker up to its newline.
  const auto printed = yorv::parseJson(driven.out.substr(answers, driven.out.find('\n', answers) - answers));
  ASSERT_TRUE(printed && (*printed)["value"].is_string()) << driven.out;
  // A second parse is needed because the page returned JSON.stringify's text, so the value is
  // itself JSON inside a string.
  const auto results = yorv::parseJson((*printed)["value"].get<std::string>());
  ASSERT_TRUE(results && results->is_array()) << driven.out;
  // Exactly two, both for 4242. The button without a pid was clicked first under the same action,
  // so any answer to it would show up here as an extra entry.
  ASSERT_EQ(results->size(), 2u) << results->dump();
  EXPECT_EQ((*results)[0][1]["text"], "Checking that statement\u2026");
  // The helper's wording is left open; it only has to be there and differ from the interim text.
  const std::string answer = (*results)[1][1]["text"].get<std::string>();
  EXPECT_FALSE(answer.empty());
  EXPECT_NE(answer, "Checking that statement\u2026");
  EXPECT_TRUE(fs::exists(shot));
  // Ends the shell while the world's folder still exists; the destructor's own call then finds pid
  // at -1 and does nothing.
  shell.stop();
}
