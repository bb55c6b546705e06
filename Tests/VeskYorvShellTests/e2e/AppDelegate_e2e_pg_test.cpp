// The real VeskYorvShell as a person runs it, offscreen with no user service
// manager, with stand-ins for the desktop's services on private buses that it
// finds the way it finds the real ones (DBUS_SESSION_BUS_ADDRESS,
// DBUS_SYSTEM_BUS_ADDRESS): the application delegate logs where it came from,
// paints the window, starts the real helper, shows the library's health in
// the tray menu and keeps the computer awake as chosen; a second launch only
// brings the first forward; a library that stops for good is posted once;
// SIGTERM quits the way the Quit item does, asking the helper to stop, even
// when the helper no longer answers.
#include "e2e/PrivateBus.hpp"
#include "e2e/ShellProcess.hpp"
#include "ChildReaping.hpp"
#include "PgCluster.hpp"

#include "YorvJSON.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace e2e;

namespace {

std::vector<std::string> adShellEnvironment(const World& world, const std::string& session, const std::string& system) {
  auto env = world.environment(false);
  env.push_back("QT_QPA_PLATFORM=offscreen");
  env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
  env.push_back("QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu");
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + session);
  env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + system);
  return env;
}

// The world with the built shell and launcher in their slots, the keep-awake
// choice seeded, the desktop's services on private buses, and the shell
// started.
struct AdRun {
  World world;
  PrivateBus sessionBus{world, "session-bus"};
  PrivateBus systemBus{world, "system-bus"};
  TestProgram notifications{{built(YORV_NOTIFICATION_SERVER)}, services({}), world.root() + "/notification-server",
                          true};
  TestProgram power{{built(YORV_POWER_SERVICES)}, services({"DBUS_SYSTEM_BUS_ADDRESS=" + systemBus.address}),
                  world.root() + "/power-services", true};
  pid_t shell = -1;
  std::string log;

  // With `devtools`, the page engine's DevTools endpoint listens on that
  // loopback port.
  explicit AdRun(std::optional<int> devtools = {}) : devtools_(devtools) {
    notifications.awaitLine("ready");
    power.awaitLine("ready");
    detail::copyWithTail(builtBundle() + "/Contents/MacOS/VeskYorvShell", world.shell(), "");
    detail::copyWithTail(builtBundle() + "/Contents/MacOS/vesk-mcp", world.launcher(), "");
    linkBuiltResources(world, {"pgsql", "payload", "runtime"});
    fs::create_directories(world.appHome() + "/state");
    std::ofstream(world.appHome() + "/state/keep-awake.json") << R"({"mode":"never","screen_on":false})";
    // Sources approved before: the first run owes no page before the library.
    std::ofstream(world.appHome() + "/approved_sources.json") << R"({"version": 1, "roots": []})";
    log = world.appHome() + "/logs/shell.log";
    shell = start({world.shell()}, environment(), -1, world.root() + "/shell.out", world.root() + "/shell.err");
  }
  ~AdRun() {
    if (shell > 0) {
      ::kill(shell, SIGTERM);
      waitFor(shell, 60);
    }
  }

  // The environment of a desktop service: the user's, on the session bus.
  std::vector<std::string> services(std::vector<std::string> more) const {
    auto env = world.environment(false);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + sessionBus.address);
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  std::vector<std::string> environment() const {
    auto env = adShellEnvironment(world, sessionBus.address, systemBus.address);
    if (devtools_) env.push_back("QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:" + std::to_string(*devtools_));
    return env;
  }

  std::string diagnostics() const { return shellDiagnostics(world, log); }

  // The helper the shell started, once the log names it.
  LoggedHelper helper;

 private:
  std::optional<int> devtools_;
};

// The lines of `text` that begin with `prefix`.
std::vector<std::string> adLines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) lines.push_back(line);
  return lines;
}

// Never sleep with the screen left free to sleep, as seeded: one logind
// inhibitor against idle sleep, none for the screen (and, at start, the
// probe of each kind, let go at once).
const char* const kAdInhibitor = "inhibit sleep:idle|Ombrel Viraro|Ombrel Viraro: Sleep setting is Never sleep|block";
const char* const kAdProbe = "inhibit sleep:idle|Ombrel Viraro|Ombrel Viraro: checking the sleep settings|block";

}  // namespace

TEST(AppDelegateEndToEnd, LaunchHealthSecondLaunchAndQuitThatStopsTheHelper) {
  pgtest::requireUnprivileged();
  AdRun run;
  const std::regex loaded("webview loaded http://127.0.0.1:([0-9]+)/today\n");
  ASSERT_TRUE(waitForText(run.log, "webview loaded http://127.0.0.1:", 240)) << run.diagnostics();
  const std::regex health("tray: library health \u2014 All good \\(0 problem\\(s\\), ([0-9]+) clear\\)\n");
  ASSERT_TRUE(waitForText(run.log, "tray: library health \u2014 All good", 60)) << run.diagnostics();

  std::string text = readAll(run.log);
  std::smatch clear;
  ASSERT_TRUE(std::regex_search(text, clear, health)) << text;
  EXPECT_GT(std::stoi(clear[1].str()), 0);
  const auto launched = text.find("shell launched from " + run.world.bundle() + "\n");
  const auto build = text.find("shell build ");
  const auto home = text.find("app home resolves to " + run.world.appHome() + "\n");
  const auto shown = text.find("window shown (");
  std::smatch page;
  ASSERT_TRUE(std::regex_search(text, page, loaded)) << text;
  const auto webview = static_cast<std::size_t>(page.position(0));
  ASSERT_NE(launched, std::string::npos) << text;
  ASSERT_NE(build, std::string::npos) << text;
  ASSERT_NE(home, std::string::npos) << text;
  ASSERT_NE(shown, std::string::npos) << text;
  EXPECT_LT(launched, build);
  EXPECT_LT(build, home);
  EXPECT_LT(home, shown);
  EXPECT_LT(shown, webview);
  // The keep-awake choice is in force by then. Before it, at start, the
  // shell learnt what this session lets it hold: each kind taken once and
  // let go at once, so that the menu can say from the start what cannot
  // take effect.
  EXPECT_TRUE(waitForText(run.power.out, std::string(kAdInhibitor) + "\n", 60)) << run.power.output();
  EXPECT_EQ(adLines(run.power.output(), "inhibit "), (std::vector<std::string>{kAdProbe, kAdInhibitor}));
  EXPECT_TRUE(waitForText(run.power.out, "released 1\n", 30)) << run.power.output();
  EXPECT_EQ(adLines(run.power.output(), "released"), std::vector<std::string>{"released 1"});
  const auto screen = adLines(run.power.output(), "screensaver ");
  ASSERT_EQ(screen.size(), 2u) << run.power.output();
  const std::string cookie = screen[1].substr(std::string("screensaver uninhibit ").size());
  EXPECT_EQ(screen[0], "screensaver inhibit " + cookie + " Ombrel Viraro") << run.power.output();

  // A second shell finds the first, asks it forward and leaves.
  const std::size_t raisedBefore = occurrences(text, "window raised\n");
  const auto second = e2e::run({run.world.shell()}, run.environment(), 120);
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_TRUE(waitForText(run.log, "window raised\n", 30, text.size())) << run.diagnostics();
  EXPECT_EQ(occurrences(readAll(run.log), "window raised\n"), raisedBefore + 1);

  // SIGTERM quits as the Quit item does: the helper is asked to stop, and
  // ends; the shell exits 0.
  ASSERT_TRUE(run.helper.find(run.world, run.log)) << readAll(run.log);
  const std::size_t helperBefore = readAll(run.world.helperLog()).size();
  ::kill(run.shell, SIGTERM);
  EXPECT_EQ(waitFor(run.shell, 90), 0) << run.diagnostics();
  run.shell = -1;
  EXPECT_NE(readAll(run.log).find("shell terminating \u2014 asking the helper to stop the runtime\n"),
            std::string::npos)
      << readAll(run.log);
  EXPECT_TRUE(waitForText(run.world.helperLog(), "shutdown requested over ", 10, helperBefore))
      << readAll(run.world.helperLog()).substr(helperBefore);
  EXPECT_TRUE(run.helper.ended(60)) << readAll(run.world.helperLog()).substr(helperBefore);
  // The inhibitor went with the shell, and the second shell never took one.
  EXPECT_TRUE(waitForText(run.power.out, "released 2\n", 30)) << run.power.output();
  EXPECT_EQ(adLines(run.power.output(), "inhibit ").size(), 2u) << run.power.output();
}

TEST(AppDelegateEndToEnd, AQuitEndsWithinItsTimeOutWhenTheHelperNoLongerAnswers) {
  pgtest::requireUnprivileged();
  // The helper is held stopped while the shell quits. Handed to init when the
  // shell ends, its process group would be orphaned with a stopped member,
  // and the kernel would end it with SIGHUP before it could stop its
  // database. This test takes it in instead, as the person's session would
  // hold it, so that afterwards it ends as the product ends it.
  const testsupport::AdoptingOrphans adopting;
  AdRun run;
  ASSERT_TRUE(waitForText(run.log, "webview loaded http://127.0.0.1:", 240)) << run.diagnostics();
  ASSERT_TRUE(run.helper.find(run.world, run.log)) << readAll(run.log);
  ASSERT_TRUE(run.helper.signal(SIGSTOP));
  const auto began = std::chrono::steady_clock::now();
  ::kill(run.shell, SIGTERM);
  const int status = waitFor(run.shell, 90);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  run.shell = -1;
  EXPECT_TRUE(run.helper.signal(SIGCONT));
  EXPECT_EQ(status, 0) << run.diagnostics();
  // The shutdown request waits 30 s for its answer, and nothing longer.
  EXPECT_GE(took, 25) << took;
  EXPECT_LT(took, 60) << took;
  // The helper is this test's child now.
  EXPECT_TRUE(run.helper.signal(SIGTERM));
  EXPECT_GE(waitFor(run.helper.pid, 60), 0) << "the helper did not end within 60 s of its SIGTERM";
}

TEST(AppDelegateEndToEnd, ALibraryThatStopsForGoodIsPostedOnceHoweverManyPollsFollow) {
  pgtest::requireUnprivileged();
  const int devtools = pgtest::freeLoopbackPort();
  ASSERT_GT(devtools, 0);
  AdRun run(devtools);
  ASSERT_TRUE(waitForText(run.log, "tray: library health \u2014 All good", 240)) << run.diagnostics();
  std::smatch web;
  const std::string started = readAll(run.world.helperLog());
  ASSERT_TRUE(std::regex_search(started, web, std::regex("web ready: pid ([0-9]+)\n"))) << started;

  // From now on every web process exits at its first request, unanswered: the
  // one running is killed, and each restart dies at the helper's first check
  // until the helper gives up.
  std::ofstream(run.world.appHome() + "/run/payload-control.json") << R"({"yorv_app.py": {"exit_on_request": 3}})";
  const std::size_t from = readAll(run.log).size();
  // Killed through the helper's family, which proves the logged number is
  // still the web process the helper started.
  ASSERT_TRUE(run.helper.find(run.world, run.log)) << readAll(run.log);
  run.helper.family.look();
  ASSERT_TRUE(run.helper.family.signal(std::stoi(web[1].str()), SIGKILL)) << started;
  ASSERT_TRUE(waitForText(run.world.helperLog(), " \u2014 giving up rather than looping\n", 300))
      << run.diagnostics();
  ASSERT_TRUE(waitForText(run.log, "FAILED \u2014 ", 120, from)) << run.diagnostics();

  // The window shows the failed state, and keeps polling: each poll ticks the
  // page's "last checked" line. Five ticks are five polls after the failure.
  const std::string countTicks =
      "(function () {"
      "  if (typeof window.__veskRecoverTick !== 'function') return false;"
      "  if (window.__adTicks === undefined) {"
      "    window.__adTicks = 0;"
      "    var tick = window.__veskRecoverTick;"
      "    window.__veskRecoverTick = function (t) { window.__adTicks++; return tick(t); };"
      "  }"
      "  return window.__adTicks >= 5;"
      "})()";
  const std::string steps = yorv::Json::array({{{"waitFor", "document.body !== null && "
                                                            "document.body.innerText.indexOf('Search stopped.') >= 0"},
                                                {"timeout", 120}},
                                               {{"waitFor", countTicks}, {"timeout", 120}}})
                                .dump();
  std::ofstream(run.world.root() + "/devtools-steps.json") << steps;
  const auto driven = e2e::run({"/usr/bin/python3", built(YORV_DEVTOOLS_DRIVER), "--port", std::to_string(devtools),
                                "--steps", run.world.root() + "/devtools-steps.json", "--timeout", "150"},
                               {"PATH=/usr/bin:/bin", "HOME=" + run.world.root()}, 300);
  EXPECT_EQ(driven.status, 0) << driven.out << driven.err << run.diagnostics();

  // One post, on the failure's edge, titled with the model's state line.
  const std::string after = readAll(run.log).substr(from);
  std::vector<std::string> posted;
  for (const auto& line : adLines(after, "")) {
    const auto at = line.find(" notification: ");
    if (at != std::string::npos) posted.push_back(line.substr(at + 1));
  }
  EXPECT_EQ(posted, std::vector<std::string>{"notification: vesk-yorv.runtime-failed \u2014 Search stopped."})
      << after;
  // The main window is in front (offscreen nothing else is), where a runtime
  // notification is not presented: the server saw none, however many polls.
  EXPECT_TRUE(adLines(run.notifications.output(), "notify ").empty()) << run.notifications.output();
}
