// A managed library brought to ready in process against a real cluster: the
// payload's own setup script, the stand-in ingest worker and web process, the
// pgvector proof and the stamp, then supervision of a killed web process.
#include "Http.hpp"
#include "YorvCoder.hpp"
#include "core/AppHome.hpp"
#include "core/Spawn.hpp"
#include "library/PayloadFiles.hpp"
#include "postgres/PgTestCluster.hpp"
#include "service/ManagedRuntimePg.hpp"
#include "service/Supervisor.hpp"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

using namespace helper;
using namespace yorv;
namespace fs = std::filesystem;

namespace {

struct WorkersPg : testsupport::ManagedRuntimePg {};

TEST_F(WorkersPg, AnEmptyHomeReachesReadyAndAKilledWebComesBack) {
  auto rt = runtime();
  auto started = rt->start();
  ASSERT_TRUE(started) << started.error() << "\n" << testsupport::readFile(scratch.appHome() + "/logs/library-init.log");
  EXPECT_EQ(rt->phase(), YorvPhase::ready);
  auto& core = rt->core();
  for (auto role : {YorvRole::postgres, YorvRole::ingest, YorvRole::web}) EXPECT_TRUE(alive(core.pid(role)));

  auto stamp = YorvCoder::decode<YorvStamp>(testsupport::readFile(scratch.appHome() + "/STAMP.json"));
  ASSERT_TRUE(stamp);
  EXPECT_GT(stamp->schemaVersion, 0);
  EXPECT_NE(stamp->pgvectorVersion, "unknown");
  const auto status = rt->status("socket");
  EXPECT_EQ(status.postgres.health, YorvHealth::ready);
  EXPECT_EQ(status.web.health, YorvHealth::ready);
  EXPECT_TRUE(status.libraryState.isReady());

  const std::string token = core.withState([](LockedState& s) { return s.sessionToken.value_or(""); });
  EXPECT_EQ(health(*rt, token), 200);
  EXPECT_NE(health(*rt, "wrong"), 200);

  // A killed web process is restarted by the next tick on its old port.
  const pid_t web = core.pid(YorvRole::web);
  const auto port = core.port(YorvRole::web);
  ::kill(web, SIGKILL);
  for (int i = 0; i < 200 && alive(web); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  core.queue().sync([&] { rt->family<Supervisor>()->superviseLocked(); });
  EXPECT_TRUE(saw("web pid " + std::to_string(web) + " exited \u2014 restart 1 of 2 in 1.0s"));
  EXPECT_EQ(rt->phase(), YorvPhase::ready);
  EXPECT_TRUE(alive(core.pid(YorvRole::web)));
  EXPECT_EQ(core.port(YorvRole::web), port);
  const std::string fresh = core.withState([](LockedState& s) { return s.sessionToken.value_or(""); });
  EXPECT_NE(fresh, token);
  EXPECT_EQ(health(*rt, fresh), 200);

  std::vector<pid_t> pids;
  for (auto role : {YorvRole::postgres, YorvRole::ingest, YorvRole::web}) pids.push_back(core.pid(role));
  rt->stop();
  for (pid_t p : pids) EXPECT_FALSE(alive(p));
}

}  // namespace
