// The web process as the main window meets it, against the real helper
// running a managed library: the page and token from "open.page", the health
// poller's readings, and Open in Browser's one-time link, asked by a program
// on the shell's core staged in the bundle's shell slot.
#include "e2e/ShellClientLibrary.hpp"
#include "../../PlatformTests/support/LoopbackHttpServer.hpp"

#include "Http.hpp"
#include "web/BrowserLink.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <vector>

using namespace e2e;

namespace {

// Every file under `dir`, read whole.
std::string everyLog(const std::string& dir) {
  std::string all;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") all += readAll(dir + "/" + name);
    }
    ::closedir(d);
  }
  return all;
}

}  // namespace

TEST(WebProcessEndToEnd, HealthReadingsAndTheBrowserLinkFromTheRealWebProcess) {
  World world;
  RunningHelper helper;
  startReadyLibraryForShellClient(world, helper);
  if (HasFatalFailure() || IsSkipped()) return;
  auto client = [&](std::vector<std::string> args) {
    args.insert(args.begin(), world.shell());
    return run(args, world.environment(false), 120);
  };
  const std::string webLog = world.appHome() + "/logs/web.log";

  const Finished page = client({"page"});
  ASSERT_EQ(page.status, 0) << page.out << page.err;
  const std::string address = line(page.out, "page: ");
  const std::string token = line(page.out, "token: ");
  ASSERT_TRUE(address.starts_with("http://localhost:") || address.starts_with("http://127.0.0.1:")) << page.out;
  ASSERT_EQ(token.size(), 43u) << page.out;

  // The first reading, and the agent connections taken from the same body.
  Finished health = client({"health", address, token});
  EXPECT_EQ(health.out, "reading: report: All good\nhasRed: 0\nagent-connections: stored\n") << health.err;
  EXPECT_TRUE(waitForText(webLog, "access GET /api/v1/health 200 bearer=ok header=none cookie=none\n", 10))
      << readAll(webLog);
  health = client({"health", address, token, "fresh"});
  EXPECT_EQ(line(health.out, "reading: "), "report: All good");
  EXPECT_TRUE(waitForText(webLog, "access GET /api/v1/health?fresh=1 200 bearer=ok header=none cookie=none\n", 10))
      << readAll(webLog);

  // The web process reads the body a test gives it at every request.
  pgtest::writeFile(world.appHome() + "/run/payload-control.json",
                    R"({"yorv_app.py": {"health_body": {"success": true, "data": {"checks": {)"
                    R"("database": {"status": "red", "label": "Database", "reason": "It stopped."},)"
                    R"("agent_connections": {"status": "red", "fault_count": 1}}}}}})");
  health = client({"health", address, token});
  EXPECT_EQ(health.out, "reading: report: Needs a look\nhasRed: 1\nagent-connections: stored\n") << health.err;
  pgtest::writeFile(world.appHome() + "/run/payload-control.json", R"({"yorv_app.py": {"health_body": ""}})");
  health = client({"health", address, token});
  EXPECT_EQ(line(health.out, "reading: "), "unavailable: The library sent no answer.");
  EXPECT_EQ(line(health.out, "agent-connections: "), "none");
  ::unlink((world.appHome() + "/run/payload-control.json").c_str());

  health = client({"health", address, "not-the-token"});
  EXPECT_EQ(health.out, "reading: unavailable: The health check was refused.\nhasRed: 0\nagent-connections: none\n");
  EXPECT_TRUE(waitForText(webLog, "access GET /api/v1/health 401 bearer=bad header=none cookie=none\n", 10))
      << readAll(webLog);

  // No browser port chosen: the web process says why.
  Finished link = client({"link", address, token});
  EXPECT_EQ(link.out, "link: refused: Open in browser is off. Turn it on in Settings > General.\n") << link.err;
  link = client({"link", address, "not-the-token"});
  EXPECT_NE(link.out.find("link: refused: Sign in again"), std::string::npos) << link.out;

  // Stopped: nothing answers.
  ASSERT_EQ(client({"op", "stop"}).out, "op: ok\n");
  health = client({"health", address, token});
  EXPECT_TRUE(line(health.out, "reading: ").starts_with("unavailable: The library did not answer (")) << health.out;
  EXPECT_TRUE(health.out.find(").\nhasRed: 0\nagent-connections: none\n") != std::string::npos) << health.out;

  // A browser port chosen, and the web process started again with it.
  const int port = testsupport::freeLoopbackPort();
  ASSERT_GT(port, 0);
  ::mkdir((world.appHome() + "/state").c_str(), 0700);
  pgtest::writeFile(world.appHome() + "/state/pages.json", "{\"browser_port\": " + std::to_string(port) + "}");
  const std::size_t before = readAll(world.helperLog()).size();
  ASSERT_EQ(client({"op", "start"}).out, "op: ok\n");
  ASSERT_TRUE(waitForText(world.helperLog(), "runtime ready:", 120, before)) << readAll(world.helperLog());
  EXPECT_TRUE(waitForText(world.helperLog(), "browser surface on 127.0.0.1:" + std::to_string(port), 1, before));
  const Finished again = client({"page"});
  const std::string address2 = line(again.out, "page: ");
  const std::string token2 = line(again.out, "token: ");
  link = client({"link", address2, token2});
  const std::string prefix = "link: ok: http://127.0.0.1:" + std::to_string(port) + "/login?code=";
  ASSERT_TRUE(link.out.starts_with(prefix)) << link.out << link.err;
  const std::string url = line(link.out, "link: ok: ");
  const std::string code = url.substr(url.find("code=") + 5);
  EXPECT_EQ(code.size(), 43u);

  // Whether the code was used, as the window asks while it offers the link:
  // not before the browser signs in with it, and after.
  const auto used = [&](const std::string& ofLink) -> std::optional<bool> {
    const auto ask = shell::BrowserLink::stateRequest(address2, token2, ofLink);
    if (!ask) return std::nullopt;
    const auto answer = platform::httpSend(*ask);
    return answer ? shell::BrowserLink::parseState(answer->status, answer->body) : std::nullopt;
  };
  EXPECT_EQ(used(url), std::optional<bool>(false));
  platform::HttpRequest get;
  get.url = url;
  get.timeoutSeconds = 10;
  auto first = platform::httpSend(get);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(used(url), std::optional<bool>(true));
  // A code never issued can sign nothing in: it counts as used.
  EXPECT_EQ(used(url.substr(0, url.find("code=") + 5) + std::string(43, 'x')), std::optional<bool>(true));
  auto second = platform::httpSend(get);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->status, 403);
  EXPECT_TRUE(waitForText(webLog, "access GET /login 403 bearer=none header=none cookie=none\n", 10)) << readAll(webLog);
  EXPECT_TRUE(waitForText(webLog, "access POST /api/v1/browser/link 200 bearer=ok header=none cookie=none\n", 10));
  EXPECT_TRUE(
      waitForText(webLog, "access POST /api/v1/browser/link/state 200 bearer=ok header=none cookie=none\n", 10));

  // Another port chosen that another program holds at the start: the surface
  // is off, and Open in Browser tells the person why and what to do, not a
  // log line alone.
  testsupport::LoopbackHttpServer taken(AF_INET, testsupport::freeLoopbackPort());
  ASSERT_EQ(client({"op", "stop"}).out, "op: ok\n");
  pgtest::writeFile(world.appHome() + "/state/pages.json", "{\"browser_port\": " + std::to_string(taken.port()) + "}");
  const std::size_t before3 = readAll(world.helperLog()).size();
  ASSERT_EQ(client({"op", "start"}).out, "op: ok\n");
  ASSERT_TRUE(waitForText(world.helperLog(), "runtime ready:", 120, before3)) << readAll(world.helperLog());
  const std::string inUse = "Port " + std::to_string(taken.port()) + " is in use by another program, so Open in "
                            "browser is off. Quit that program, or choose another port in Settings > General, then "
                            "quit and reopen Ombrel Viraro.";
  EXPECT_TRUE(waitForText(world.helperLog(), "browser surface off: " + inUse, 1, before3));
  const Finished third = client({"page"});
  link = client({"link", line(third.out, "page: "), line(third.out, "token: ")});
  EXPECT_TRUE(link.out.starts_with("link: refused: " + inUse)) << link.out << link.err;
  EXPECT_TRUE(taken.requests().empty());

  // Neither token nor code reached a log.
  const std::string logs = everyLog(world.appHome() + "/logs");
  ASSERT_FALSE(logs.empty());
  for (const std::string& secret : {token, token2, code}) EXPECT_EQ(logs.find(secret), std::string::npos);
}
