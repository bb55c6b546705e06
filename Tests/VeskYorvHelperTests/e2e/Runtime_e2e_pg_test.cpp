// The built helper bringing a managed library to ready against a real
// PostgreSQL, started from a scratch copy of the bundle with a scratch home
// and asked over its socket with the test client.
#include "YorvRequest.hpp"
#include "e2e/ServedHelper.hpp"
#include "postgres/PgTestCluster.hpp"

#include <gtest/gtest.h>

using namespace e2e;
using yorv::YorvOp;
using yorv::YorvPhase;
using yorv::YorvRequest;

namespace {

struct RuntimeE2EPg : ServedHelper {
  void SetUp() override { pgtest::requireUnprivileged(); }

  // The helper's status over its socket.
  yorv::YorvStatus status() {
    auto r = ask(YorvRequest(YorvOp::status));
    EXPECT_TRUE(r.ok) << r.error.value_or("");
    EXPECT_TRUE(r.status);
    return r.status.value_or(yorv::YorvStatus{});
  }
  // Waits until the helper log holds `text` after `from` bytes.
  void awaitLog(const std::string& text, std::size_t from = 0, double seconds = 120) {
    ASSERT_TRUE(waitForText(world.helperLog(), text, seconds, from))
        << "no \"" << text << "\" in the helper log:\n"
        << readAll(world.helperLog()).substr(from) << "\nstandard error:\n"
        << readAll(world.root() + "/helper.err");
  }
};

TEST_F(RuntimeE2EPg, AnEmptyHomeReachesReady) {
  serve({"pgsql", "runtime", "payload"});
  awaitLog("runtime ready:");
  const auto s = status();
  EXPECT_EQ(s.phase, YorvPhase::ready);
  EXPECT_EQ(s.appHome, world.appHome());
}

}  // namespace
