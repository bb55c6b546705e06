// The built helper bringing a managed library to ready against a real
// PostgreSQL, started from a scratch copy of the bundle with a scratch home
// and asked over its socket with the test client; then its supervision of
// the services it started, killed from outside.
#include "Http.hpp"
#include "YorvCoder.hpp"
#include "YorvJSON.hpp"
#include "YorvCopy.hpp"
#include "YorvRequest.hpp"
#include "YorvSources.hpp"
#include "e2e/ServedHelper.hpp"
#include "../../PlatformTests/support/LoopbackHttpServer.hpp"
#include "postgres/PgTestCluster.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>

using namespace e2e;
using yorv::YorvHealth;
using yorv::YorvOp;
using yorv::YorvPhase;
using yorv::YorvRequest;
using yorv::YorvRole;

namespace {

// Running and not a zombie.
bool alive(pid_t pid) {
  if (pid <= 0) return false;
  const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The live children of `parent` whose command line holds `part`.
std::vector<pid_t> childrenOf(pid_t parent, const std::string& part) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string base = std::string("/proc/") + e->d_name;
    const std::string stat = readAll(base + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size() || stat[close + 2] == 'Z') continue;
    if (std::strtol(stat.c_str() + close + 4, nullptr, 10) != parent) continue;
    std::string cmdline = readAll(base + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(part) != std::string::npos) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

struct RuntimeE2EPg : ServedHelper {
  std::set<pid_t> seen;  // every service pid the helper reported

  void SetUp() override { pgtest::requireUnprivileged(); }

  // The helper's status over its socket; records the services' pids.
  yorv::YorvStatus status() {
    auto r = ask(YorvRequest(YorvOp::status));
    EXPECT_TRUE(r.ok) << r.error.value_or("");
    EXPECT_TRUE(r.status);
    auto s = r.status.value_or(yorv::YorvStatus{});
    for (const auto& service : s.services)
      if (service.lane.pid && *service.lane.pid > 0) seen.insert(*service.lane.pid);
    return s;
  }
  static yorv::YorvLane lane(const yorv::YorvStatus& s, YorvRole role) {
    for (const auto& service : s.services)
      if (service.role == role) return service.lane;
    ADD_FAILURE() << "no " << yorv::rawValue(role) << " in the status";
    return {};
  }
  // GET /healthz on loopback with the token the helper hands out.
  long health(const yorv::YorvStatus& s, std::optional<std::string> token = std::nullopt) {
    if (!token) {
      auto r = ask(YorvRequest(YorvOp::sessionToken));
      EXPECT_TRUE(r.ok && r.sessionToken) << r.error.value_or("");
      token = r.sessionToken.value_or("");
    }
    platform::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(lane(s, YorvRole::web).port.value_or(0)) + "/healthz";
    request.headers = {{"X-Vesk-Yorv-Token", *token}};
    request.timeoutSeconds = 10;
    auto answer = platform::httpSend(request);
    return answer ? answer->status : -1;
  }
  // Kills the service with SIGKILL and waits until it is gone.
  void kill9(pid_t pid) {
    ASSERT_TRUE(alive(pid));
    ASSERT_TRUE(signalStarted(pid, SIGKILL)) << pid;
    for (int i = 0; i < 500 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  static std::string restartLine(YorvRole role, pid_t pid, int n, const char* delay) {
    return std::string(yorv::rawValue(role)) + " pid " + std::to_string(pid) + " exited \u2014 restart " +
           std::to_string(n) + " of 2 in " + delay + "s";
  }
  // Whether anyone can bind the web port: a squatter's best try, with
  // SO_REUSEADDR, on the loopback address and on every address.
  static void expectPortHeld(std::int64_t port) {
    for (const in_addr_t host : {htonl(INADDR_LOOPBACK), htonl(INADDR_ANY)}) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      address.sin_addr.s_addr = host;
      const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      const int error = errno;
      ::close(fd);
      EXPECT_NE(bound, 0) << "port " << port << " was free while no web process ran";
      EXPECT_TRUE(bound == 0 || error == EADDRINUSE) << std::strerror(error);
    }
  }
  // Kills the web process and waits for its restart; the new pid. Between
  // the two the port stays the helper's.
  pid_t killWebAndAwaitRestart(int n, const char* delay, int browserPort = 0) {
    const auto before = lane(status(), YorvRole::web);
    const pid_t web = before.pid.value_or(0);
    const std::size_t from = logSize();
    kill9(web);
    awaitLog(restartLine(YorvRole::web, web, n, delay), from);
    // The restart waits its delay (a second at least) after this line.
    expectPortHeld(before.port.value_or(0));
    if (browserPort > 0) expectPortHeld(browserPort);
    awaitLog("web restarted: pid ", from);
    const auto s = status();
    EXPECT_EQ(s.phase, YorvPhase::ready);
    const auto now = lane(s, YorvRole::web);
    EXPECT_EQ(now.health, YorvHealth::ready);
    EXPECT_NE(now.pid.value_or(web), web);
    EXPECT_TRUE(alive(now.pid.value_or(0)));
    EXPECT_EQ(now.port, before.port);
    EXPECT_EQ(health(s), 200);
    return now.pid.value_or(0);
  }
};

// Without approved sources the library gets ready and the ingest worker
// waits for an approval.
TEST_F(RuntimeE2EPg, AnEmptyHomeReachesReady) {
  serve({"pgsql", "runtime", "payload"});
  awaitLog("runtime ready:");
  // The approval's state was asked of the payload's script before ready (each
  // run of it leaves a line in the alert log): the first status after ready
  // finds that answer and runs nothing.
  const std::string alerts = world.appHome() + "/logs/source-alerts.log";
  auto statusRuns = [&] {
    const std::string text = readAll(alerts);
    std::size_t n = 0;
    for (auto at = text.find("sources.py status "); at != std::string::npos; at = text.find("sources.py status ", at + 1))
      ++n;
    return n;
  };
  const std::size_t runsAtReady = statusRuns();
  EXPECT_GE(runsAtReady, 1u);
  const auto s = status();
  EXPECT_EQ(statusRuns(), runsAtReady);
  EXPECT_EQ(s.phase, YorvPhase::ready);
  EXPECT_EQ(s.appHome, world.appHome());
  EXPECT_EQ(s.sourcesApproval, "absent");
  EXPECT_EQ(s.postgres.health, YorvHealth::ready) << s.postgres.reason.value_or("");
  EXPECT_EQ(s.web.health, YorvHealth::ready) << s.web.reason.value_or("");
  EXPECT_FALSE(lane(s, YorvRole::ingest).pid);
  EXPECT_TRUE(childrenOf(helperProcess.pid, "ingest_worker.py").empty());
}

// The first supervisor tick after ready runs the derive stand-in in the
// workers' environment; its summary turns the derive lane ready. An index
// check report 40 hours old makes a check due at once: its stand-in queries
// the library as the runtime role and publishes a newer report.
TEST_F(RuntimeE2EPg, TheDerivePassTurnsItsLaneReadyAndAnOverdueIndexCheckRuns) {
  fs::create_directories(world.appHome() + "/run");
  std::ofstream(world.appHome() + "/run/payload-control.json")
      << R"({"derive":{"summary":"completed=sessions,topics skipped=-","show_database":true}})";
  const long long old = static_cast<long long>(::time(nullptr)) - 40 * 3600;
  std::ofstream(world.appHome() + "/.amcheck.json") << R"({"finished_at":)" << old << "}";
  serve({"pgsql", "runtime", "payload"});
  awaitLog("runtime ready:");
  awaitLog("derive pass started: pid ");
  yorv::YorvLane derive;
  for (int i = 0; i < 300; ++i) {
    derive = lane(status(), YorvRole::derive);
    if (derive.health != YorvHealth::starting) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(derive.health, YorvHealth::ready) << derive.reason.value_or("");
  EXPECT_EQ(derive.reason, "derived sessions, topics");
  EXPECT_FALSE(derive.pid);
  EXPECT_FALSE(fs::exists(world.appHome() + "/run/derive.pid"));
  const std::string log = readAll(world.appHome() + "/logs/derive.log");
  const auto postgres = lane(status(), YorvRole::postgres);
  EXPECT_NE(log.find("DB_PORT=" + std::to_string(postgres.port.value_or(0)) + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DB_PASSWORD_FILE=" + world.appHome() + "/run/role.pw\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DB_PASSWORD unset\n"), std::string::npos) << log;
  EXPECT_NE(log.find("derive-summary: completed=sessions,topics skipped=-\n"), std::string::npos) << log;

  awaitLog("index check started (scheduled): pid ");
  awaitLog("index check finished: every checkable index passed");
  auto report = yorv::parseJson(readAll(world.appHome() + "/.amcheck.json"));
  ASSERT_TRUE(report && report->is_object());
  EXPECT_GT(report->value("finished_at", 0.0), static_cast<double>(old));
  EXPECT_FALSE(fs::exists(world.appHome() + "/run/amcheck.pid"));
}

TEST_F(RuntimeE2EPg, ReadyWithAnApprovedSourceThenSupervisedThroughKillsAndStopped) {
  // One approved scratch source, the only thing in the app home.
  const std::string sessions = world.home() + "/.codex/sessions";
  fs::create_directories(sessions);
  fs::create_directories(world.appHome());
  std::ofstream(world.appHome() + "/approved_sources.json")
      << yorv::YorvCoder::encode(yorv::YorvSourcesDocument::make(
             {yorv::YorvSourceRoot::make(yorv::YorvSourceKind::codex, sessions, true)}, {}));

  // The person's browser surface on a port of their choosing.
  const int browserPort = testsupport::freeLoopbackPort();
  ASSERT_GT(browserPort, 0);
  fs::create_directories(world.appHome() + "/state");
  std::ofstream(world.appHome() + "/state/pages.json") << "{\"browser_port\": " << browserPort << "}";

  serve({"pgsql", "runtime", "payload"});
  awaitLog("runtime ready:");
  awaitLog("browser surface on 127.0.0.1:" + std::to_string(browserPort));
  const pid_t helper = helperProcess.pid;

  // Ready, with postgres, ingest and web running, the library stamped and
  // the postgres lane green.
  auto s = status();
  EXPECT_EQ(s.phase, YorvPhase::ready);
  EXPECT_EQ(s.sourcesApproval, "ok");
  for (auto role : {YorvRole::postgres, YorvRole::ingest, YorvRole::web}) {
    const auto l = lane(s, role);
    EXPECT_EQ(l.health, YorvHealth::ready) << yorv::rawValue(role) << ": " << l.reason.value_or("");
    EXPECT_TRUE(alive(l.pid.value_or(0))) << yorv::rawValue(role);
  }
  EXPECT_EQ(s.postgres.health, YorvHealth::ready) << s.postgres.reason.value_or("");
  EXPECT_EQ(s.web.health, YorvHealth::ready) << s.web.reason.value_or("");
  EXPECT_TRUE(s.libraryState.isReady());
  const auto stamp = yorv::YorvCoder::decode<yorv::YorvStamp>(readAll(world.appHome() + "/STAMP.json"));
  ASSERT_TRUE(stamp);
  EXPECT_GT(stamp->schemaVersion, 0);
  EXPECT_NE(stamp->pgvectorVersion, yorv::YorvStamp::unknownVector);
  EXPECT_EQ(s.stamp, stamp);
  const auto webPort = lane(s, YorvRole::web).port.value_or(0);
  EXPECT_EQ(s.webURL, "http://localhost:" + std::to_string(webPort) + "/");
  EXPECT_EQ(health(s), 200);
  EXPECT_NE(health(s, std::string("not the session token")), 200);

  // A killed web process comes back on its port, which nobody else could
  // take meanwhile; two more kills within the restart window exhaust the
  // budget.
  // The browser surface's port stays the helper's as well.
  killWebAndAwaitRestart(1, "1.0", browserPort);
  EXPECT_EQ(lane(status(), YorvRole::web).port, webPort);
  const pid_t third = killWebAndAwaitRestart(2, "2.0", browserPort);
  std::size_t from = logSize();
  kill9(third);
  awaitLog("web pid " + std::to_string(third) + " exited", from);
  awaitLog("giving up rather than looping", from);
  s = status();
  EXPECT_EQ(s.phase, YorvPhase::failed);
  EXPECT_EQ(s.web.health, YorvHealth::failed);
  EXPECT_EQ(s.web.reason, yorv::YorvCopy::keptCrashing(YorvRole::web, 3));
  expectPortHeld(webPort);

  // "start" brings it back, on the same port, without a second worker or
  // postmaster.
  from = logSize();
  auto started = ask(YorvRequest(YorvOp::start));
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  awaitLog("runtime ready:", from);
  s = status();
  EXPECT_EQ(s.phase, YorvPhase::ready);
  const auto postmasters = childrenOf(helper, "pgsql/bin/postgres");
  const auto workers = childrenOf(helper, "ingest_worker.py");
  ASSERT_EQ(postmasters.size(), 1u);
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(lane(s, YorvRole::postgres).pid, postmasters[0]);
  EXPECT_EQ(lane(s, YorvRole::ingest).pid, workers[0]);
  EXPECT_EQ(lane(s, YorvRole::web).health, YorvHealth::ready);
  EXPECT_EQ(lane(s, YorvRole::web).port, webPort);
  EXPECT_EQ(readAll(world.helperLog()).find("was taken; now on"), std::string::npos);
  EXPECT_EQ(health(s), 200);

  // A killed postmaster restarts its chain, and the restarted cluster is
  // proved again before the phase is ready.
  from = logSize();
  kill9(postmasters[0]);
  awaitLog(restartLine(YorvRole::postgres, postmasters[0], 1, "1.0"), from);
  awaitLog("postgres restarted: pid ", from);
  const std::string after = readAll(world.helperLog()).substr(from);
  const auto proof = after.find("answered a live query");
  EXPECT_NE(proof, std::string::npos) << after;
  EXPECT_LT(proof, after.find("postgres restarted: pid ")) << after;
  s = status();
  EXPECT_EQ(s.phase, YorvPhase::ready);
  EXPECT_EQ(s.postgres.health, YorvHealth::ready) << s.postgres.reason.value_or("");
  for (auto role : {YorvRole::postgres, YorvRole::ingest, YorvRole::web}) {
    const auto l = lane(s, role);
    EXPECT_EQ(l.health, YorvHealth::ready) << yorv::rawValue(role) << ": " << l.reason.value_or("");
    EXPECT_TRUE(alive(l.pid.value_or(0))) << yorv::rawValue(role);
  }
  EXPECT_NE(lane(s, YorvRole::postgres).pid, postmasters[0]);
  const auto restamped = yorv::YorvCoder::decode<yorv::YorvStamp>(readAll(world.appHome() + "/STAMP.json"));
  ASSERT_TRUE(restamped);
  EXPECT_EQ(restamped->createdAt, stamp->createdAt);
  EXPECT_EQ(health(s), 200);

  // SIGTERM: the helper stops everything it started and exits 0.
  EXPECT_EQ(helperProcess.stop(SIGTERM, 60), 0) << readAll(RunningHelper::errFile(world));
  for (auto role : {YorvRole::postgres, YorvRole::ingest, YorvRole::web})
    EXPECT_TRUE(seen.contains(lane(s, role).pid.value_or(0)));
  for (pid_t pid : seen) EXPECT_FALSE(alive(pid)) << "pid " << pid << " outlived the helper";
}

// The person's browser port held by another program when the library
// starts: the web process still serves, and the web lane carries the
// helper's sentence for it, so the shell can show it where the port is set.
// Once that program has gone, the next start of the web process opens the
// port and the sentence goes.
TEST_F(RuntimeE2EPg, ABrowserPortAnotherProgramHoldsIsSaidOnTheWebLane) {
  std::optional<testsupport::LoopbackHttpServer> other;
  other.emplace(AF_INET, testsupport::freeLoopbackPort());
  const int browserPort = other->port();
  ASSERT_GT(browserPort, 0);
  fs::create_directories(world.appHome() + "/state");
  std::ofstream(world.appHome() + "/state/pages.json") << "{\"browser_port\": " << browserPort << "}";

  serve({"pgsql", "runtime", "payload"});
  awaitLog("runtime ready:");
  const std::string taken = "Port " + std::to_string(browserPort) +
                            " is in use by another program, so Open in browser is off. Quit that program, or choose "
                            "another port in Settings > General, then quit and reopen Ombrel Viraro. (";
  awaitLog("browser surface off: " + taken);
  auto s = status();
  EXPECT_EQ(s.phase, YorvPhase::ready);
  EXPECT_EQ(s.web.health, YorvHealth::ready) << s.web.reason.value_or("");
  ASSERT_TRUE(s.web.detail);
  EXPECT_TRUE(s.web.detail->starts_with(taken)) << *s.web.detail;
  EXPECT_TRUE(s.web.detail->ends_with(")")) << *s.web.detail;
  EXPECT_EQ(lane(s, YorvRole::web).detail, s.web.detail);
  EXPECT_FALSE(s.postgres.detail) << *s.postgres.detail;
  EXPECT_EQ(health(s), 200);
  EXPECT_TRUE(other->requests().empty());

  other.reset();
  const pid_t web = s.web.pid.value_or(0);
  const std::size_t from = logSize();
  kill9(web);
  awaitLog("browser surface on 127.0.0.1:" + std::to_string(browserPort), from);
  awaitLog("web restarted: pid ", from);
  s = status();
  EXPECT_EQ(s.web.health, YorvHealth::ready) << s.web.reason.value_or("");
  EXPECT_FALSE(s.web.detail) << *s.web.detail;
  EXPECT_EQ(health(s), 200);
}

}  // namespace
