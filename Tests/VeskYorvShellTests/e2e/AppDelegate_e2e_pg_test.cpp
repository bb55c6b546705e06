// The real VeskYorvShell as a person runs it, offscreen with no user service
// manager: the application delegate logs where it came from, paints the
// window, starts the real helper and shows the library's health in the tray
// menu; a second launch only brings the first forward; SIGTERM quits the way
// the Quit item does, asking the helper to stop, even when the helper no
// longer answers.
#include "e2e/HelperProcess.hpp"
#include "postgres/PgTestCluster.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

using namespace e2e;

namespace {

std::vector<std::string> adShellEnvironment(const World& world) {
  auto env = world.environment(false);
  env.push_back("QT_QPA_PLATFORM=offscreen");
  env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
  env.push_back("QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu");
  return env;
}

// The world with the built shell and launcher in their slots, the keep-awake
// choice seeded, and the shell started.
struct AdRun {
  World world;
  pid_t shell = -1;
  std::string log;

  AdRun() {
    detail::copyWithTail(builtBundle() + "/Contents/MacOS/VeskYorvShell", world.shell(), "");
    detail::copyWithTail(builtBundle() + "/Contents/MacOS/vesk-mcp", world.launcher(), "");
    linkBuiltResources(world, {"pgsql", "payload", "runtime"});
    fs::create_directories(world.appHome() + "/state");
    std::ofstream(world.appHome() + "/state/keep-awake.json") << R"({"mode":"never","screen_on":false})";
    // Sources approved before: the first run owes no page before the library.
    std::ofstream(world.appHome() + "/approved_sources.json") << R"({"version": 1, "roots": []})";
    log = world.appHome() + "/logs/shell.log";
    shell = start({world.shell()}, adShellEnvironment(world), -1, world.root() + "/shell.out",
                  world.root() + "/shell.err");
  }
  ~AdRun() {
    if (shell > 0) {
      ::kill(shell, SIGTERM);
      waitFor(shell, 60);
    }
  }

  std::string diagnostics() const {
    return readAll(log) + "\n--- shell.err\n" + readAll(world.root() + "/shell.err") + "\n--- helper.log\n" +
           readAll(world.helperLog());
  }

  // The pid of the helper the shell started.
  pid_t helperPid() const {
    std::smatch m;
    const std::string text = readAll(log);
    if (!std::regex_search(text, m, std::regex("helper pid ([0-9]+) over "))) return -1;
    return std::stoi(m[1].str());
  }
};

bool adGone(pid_t pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::size_t adCount(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(AppDelegateEndToEnd, LaunchHealthSecondLaunchAndQuitThatStopsTheHelper) {
  pgtest::requireUnprivileged();
  AdRun run;
  const std::regex loaded("webview loaded http://localhost:([0-9]+)/today\n");
  ASSERT_TRUE(waitForText(run.log, "webview loaded http://localhost:", 240)) << run.diagnostics();
  const std::regex health("menu bar: library health \u2014 All good \\(0 problem\\(s\\), ([0-9]+) clear\\)\n");
  ASSERT_TRUE(waitForText(run.log, "menu bar: library health \u2014 All good", 60)) << run.diagnostics();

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

  // A second shell finds the first, asks it forward and leaves.
  const std::size_t raisedBefore = adCount(text, "window raised\n");
  const auto second = e2e::run({run.world.shell()}, adShellEnvironment(run.world), 120);
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_TRUE(waitForText(run.log, "window raised\n", 30, text.size())) << run.diagnostics();
  EXPECT_EQ(adCount(readAll(run.log), "window raised\n"), raisedBefore + 1);

  // SIGTERM quits as the Quit item does: the helper is asked to stop, and
  // ends; the shell exits 0.
  const pid_t helper = run.helperPid();
  ASSERT_GT(helper, 0) << readAll(run.log);
  const std::size_t helperBefore = readAll(run.world.helperLog()).size();
  ::kill(run.shell, SIGTERM);
  EXPECT_EQ(waitFor(run.shell, 90), 0) << run.diagnostics();
  run.shell = -1;
  EXPECT_NE(readAll(run.log).find("shell terminating \u2014 asking the helper to stop the runtime\n"),
            std::string::npos)
      << readAll(run.log);
  EXPECT_TRUE(waitForText(run.world.helperLog(), "shutdown requested over ", 10, helperBefore))
      << readAll(run.world.helperLog()).substr(helperBefore);
  EXPECT_TRUE(adGone(helper, 60)) << readAll(run.world.helperLog()).substr(helperBefore);
}

TEST(AppDelegateEndToEnd, AQuitEndsWithinItsTimeOutWhenTheHelperNoLongerAnswers) {
  pgtest::requireUnprivileged();
  AdRun run;
  ASSERT_TRUE(waitForText(run.log, "webview loaded http://localhost:", 240)) << run.diagnostics();
  const pid_t helper = run.helperPid();
  ASSERT_GT(helper, 0) << readAll(run.log);
  ::kill(helper, SIGSTOP);
  const auto began = std::chrono::steady_clock::now();
  ::kill(run.shell, SIGTERM);
  const int status = waitFor(run.shell, 90);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  run.shell = -1;
  ::kill(helper, SIGCONT);
  EXPECT_EQ(status, 0) << run.diagnostics();
  // The shutdown request waits 30 s for its answer, and nothing longer.
  EXPECT_GE(took, 25) << took;
  EXPECT_LT(took, 60) << took;
  ::kill(helper, SIGTERM);
  adGone(helper, 60);
}
