// The update hold against the real helper running a managed library, asked by
// a program on the shell's core staged in the bundle's shell slot.
#include "e2e/ShellClientLibrary.hpp"

#include <gtest/gtest.h>

#include <csignal>

using namespace e2e;

TEST(HelperRoundTripEndToEnd, TheUpdateHoldStopsTheHelperAndAReleaseAfterItsRestartSucceeds) {
  World world;
  RunningHelper helper;
  startReadyLibraryForShellClient(world, helper);
  if (HasFatalFailure() || IsSkipped()) return;

  const std::string go = world.root() + "/go";
  const std::string out = world.root() + "/client.out";
  pid_t client = start({world.shell(), "hold-release", go}, world.environment(false), -1, out,
                       world.root() + "/client.err");
  ASSERT_TRUE(waitForText(out, "hold: ", 60)) << readAll(world.root() + "/client.err");
  EXPECT_NE(readAll(out).find("hold: ok: runtime held and the helper exited ("), std::string::npos) << readAll(out);
  EXPECT_EQ(waitFor(helper.pid, 30), 0);

  // Started again (as the service manager would on the next connection).
  const std::size_t before = readAll(world.helperLog()).size();
  auto failed = helper.start(world);
  ASSERT_FALSE(failed.has_value()) << *failed;
  std::ofstream(go) << "go";
  waitFor(client, 120);
  // The release reaches the restarted helper over a new connection, which
  // starts the library again: the restarted helper stayed held until then.
  const std::string shellLog = readAll(world.appHome() + "/logs/shell.log");
  EXPECT_NE(shellLog.find("update seam: helper asked to exit\n"), std::string::npos) << shellLog;
  EXPECT_NE(shellLog.find("] hold for update: released, ok=true\n"), std::string::npos)
      << shellLog << readAll(world.helperLog());
  EXPECT_EQ(shellLog.find("release did not reach the helper"), std::string::npos) << shellLog;
  EXPECT_NE(readAll(world.helperLog()).find("update.release requested over", before), std::string::npos);
}
