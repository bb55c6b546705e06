// A managed library brought to ready in process against a real cluster: the
// payload's own setup script, the stand-in ingest worker and web process, the
// pgvector proof and the stamp, then supervision of a killed web process.
#include "Http.hpp"
#include "YorvCoder.hpp"
#include "core/AppHome.hpp"
#include "core/Spawn.hpp"
#include "library/PayloadFiles.hpp"
#include "postgres/PgTestCluster.hpp"
#include "runtime/RuntimeTesting.hpp"
#include "runtime/Supervision.hpp"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

using namespace helper;
using namespace yorv;
namespace fs = std::filesystem;

namespace {

struct WorkersPg : ::testing::Test, testsupport::RuntimeFixture {
  std::string resources = scratch.appHome() + "/Resources";

  void SetUp() override {
    // PostgreSQL refuses to run as root, so this check comes before anything is laid out.
    pgtest::requireUnprivileged();
    pgtest::makeAppHome(scratch);
    for (auto d : {resources + "/pgsql/bin", resources + "/pgsql/lib"}) testsupport::makeDirs(d);
    for (const char* tool : {"initdb", "postgres", "psql", "pg_isready", "pg_dump"})
      fs::create_symlink(std::string(YORV_PG_BINDIR) + "/" + tool, resources + "/pgsql/bin/" + tool);
    // PostgreSQL keeps its loadable modules in this folder, so it is linked whole and not file by
    // file.
    fs::create_directory_symlink(YORV_PG_PKGLIBDIR, resources + "/pgsql/lib/postgresql");
    payloadfiles::install(resources);
    // One approved scratch source.
    testsupport::makeDirs(scratch.home() + "/.codex/sessions");
    testsupport::writeFile(scratch.appHome() + "/approved_sources.json",
                           R"({"version":1,"roots":[{"kind":"codex","path":")" + scratch.home() +
                               R"(/.codex/sessions","enabled":true}]})");
  }
  std::shared_ptr<ServiceRuntime> runtime() {
    auto e = environment();
    // The lambda holds a pointer to the fixture, so the runtime must not outlive the test object.
    e.resources = [this] { return resources; };
    // The assignment replaces the whole table, which leaves only ingest and web with an entry.
    e.timing.stopGrace = {{YorvRole::ingest, 2}, {YorvRole::web, 2}};
    return ServiceRuntime::assemble(e);
  }
  // A pid of 0 or below counts as dead without asking the probe, so a role without a process is
  // not alive.
  static bool alive(pid_t pid) { return pid > 0 && ProcessProbe::system().running(pid); }
  // Gives the HTTP status of the web process's health page for this token, or -1 when no answer
  // came at all.
  long health(ServiceRuntime& rt, const std::string& token) {
    platform::HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(rt.core().port(YorvRole::web)) + "/healthz";
    r.headers = {{"X-Vesk-Yorv-Token", token}};
    r.timeoutSeconds = 5;
    auto answer = platform::httpSend(r);
    return answer ? answer->status : -1;
  }
};

TEST_F(WorkersPg, AnEmptyHomeReachesReadyAndAKilledWebComesBack) {
  auto rt = runtime();
  auto started = rt->start();
  ASSERT_TRUE(started) << started.error() << "\n" << testsupport::readFile(scratch.appHome() + "/logs/library-init.log");
  // Nothing polls between start() and these checks: it has to return with the library already up.
  EXPECT_EQ(rt->phase(), YorvPhase::ready);
  auto& core = rt->core();
  for (auto role : {YorvRole::postgres, YorvRole::ingest, YorvRole::web}) EXPECT_TRUE(alive(core.pid(role)));

  auto stamp = YorvCoder::decode<YorvStamp>(testsupport::readFile(scratch.appHome() + "/STAMP.json"));
  ASSERT_TRUE(stamp);
  EXPECT_GT(stamp->schemaVersion, 0);
  EXPECT_NE(stamp->pgvectorVersion, "unknown");
  const auto status = rt->status("xpc");
  EXPECT_EQ(status.postgres.health, YorvHealth::ready);
  EXPECT_EQ(status.web.health, YorvHealth::ready);
  EXPECT_TRUE(status.libraryState.isReady());

  // Copied out under withState, as a restart of the web process replaces the token.
  const std::string token = core.withState([](LockedState& s) { return s.sessionToken.value_or(""); });
  EXPECT_EQ(health(*rt, token), 200);
  // A -1 would pass here too; the 200 just before shows that the server was answering.
  EXPECT_NE(health(*rt, "wrong"), 200);

  // A killed web process is restarted by the next tick on its old port.
  const pid_t web = core.pid(YorvRole::web);
  const auto port = core.port(YorvRole::web);
  ::kill(web, SIGKILL);
  // Waits at most 200 times 10 ms, about two seconds, for the kill to take effect, so that the
  // tick below finds the process gone.
  for (int i = 0; i < 200 && alive(web); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The tick is run by hand on the runtime queue. sync returns once it is over, so the restart can
  // be checked straight away.
  core.queue().sync([&] { rt->family<Supervisor>()->superviseLocked(); });
  EXPECT_TRUE(saw("web pid " + std::to_string(web) + " exited \u2014 restart 1 of 2 in 1.0s"));
  EXPECT_EQ(rt->phase(), YorvPhase::ready);
  EXPECT_TRUE(alive(core.pid(YorvRole::web)));
  EXPECT_EQ(core.port(YorvRole::web), port);
  const std::string fresh = core.withState([](LockedState& s) { return s.sessionToken.value_or(""); });
  // The port survives a restart but the session token does not, so a client has to read the token
  // again.
  EXPECT_NE(fresh, token);
  EXPECT_EQ(health(*rt, fresh), 200);

  // Collected before the stop: a role that reports pid 0 afterwards would pass the alive() check
  // without proving that its process ended.
  std::vector<pid_t> pids;
  for (auto role : {YorvRole::postgres, YorvRole::ingest, YorvRole::web}) pids.push_back(core.pid(role));
  rt->stop();
  for (pid_t p : pids) EXPECT_FALSE(alive(p));
}

}  // namespace
