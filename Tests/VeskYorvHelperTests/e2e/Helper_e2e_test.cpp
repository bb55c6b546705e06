// The built helper, started from a copy of its bundle the way the user
// service manager starts it, with the test client in the roles of the app
// and the launcher.
#include "Files.hpp"
#include "YorvJSON.hpp"
#include "HelperProcess.hpp"
#include "YorvCoder.hpp"
#include "YorvCopy.hpp"
#include "YorvResponse.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>

using namespace e2e;

namespace {

struct HelperE2E : HelperE2EBase {
  HelperE2E() : HelperE2EBase("net.ombrel.vesk.yorv") {}
};

struct HarnessE2E : HelperE2EBase {
  HarnessE2E() : HelperE2EBase("net.ombrel.vesk.yorv.harness") {}
};

TEST_F(HelperE2E, AnswersPingAndStatusAndLinksTheLauncher) {
  startHelper();

  auto ping = ask(world.shell(), {"ping"});
  ASSERT_EQ(ping.status, 0) << ping.err;
  EXPECT_EQ(ping.out, "{\"ok\":true,\"v\":7}\n");

  // The start at boot fails in this scratch world, which has no database.
  ASSERT_TRUE(waitForText(world.helperLog(), "start failed: ", 20));
  auto status = ask(world.shell(), {"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  auto r = reply(status);
  EXPECT_TRUE(r.ok);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.status->phase, yorv::YorvPhase::failed);
  EXPECT_EQ(r.status->helperPID, helperProcess.pid);
  EXPECT_EQ(r.status->transport, "socket");
  EXPECT_EQ(r.status->appHome, world.appHome());
  EXPECT_EQ(r.status->helperBundlePath, world.bundle());
  EXPECT_EQ(r.status->services.size(), 4u);

  // The launcher is admitted as the launcher: it may not ask for status,
  // and mcp.connect reaches its family.
  auto launcherStatus = reply(ask(world.launcher(), {"status"}));
  EXPECT_EQ(launcherStatus.error, "status is not open to the MCP launcher, which may ask only for mcp.connect");
  auto connect = reply(ask(world.launcher(), {"--client", "codex", "mcp.connect"}));
  EXPECT_EQ(connect.error, "Codex is not connected. Open Ombrel Viraro and press Connect.");

  EXPECT_EQ(platform::readLink(world.appHome() + "/bin/vesk-mcp"), world.launcher());
  const std::string log = readAll(world.helperLog());
  EXPECT_NE(log.find("helper starting (service mode, build "), std::string::npos);
  EXPECT_NE(log.find("mcp launcher link " + world.appHome() + "/bin/vesk-mcp \u2192 " + world.launcher()),
            std::string::npos);
  EXPECT_NE(log.find("callers on the socket must run the exact program files of " + world.bundle()), std::string::npos);
  EXPECT_NE(log.find("refused status from the MCP launcher over socket"), std::string::npos);
}

TEST_F(HelperE2E, AStartWithoutTheDatabaseProgramsFailsAtInitdbAndAStopEndsStopped) {
  // The bundle carries its migration files, so the stamp the first start
  // leaves behind can be weighed by the second.
  fs::create_directories(world.bundle() + "/Contents/Resources/payload/migrations");
  std::ofstream(world.bundle() + "/Contents/Resources/payload/migrations/036_entries.sql") << "select 1;\n";
  startHelper();
  ASSERT_TRUE(waitForText(world.helperLog(), "start failed: ", 20));

  // This bundle carries no PostgreSQL programs, so the cluster cannot be made.
  auto started = reply(ask(world.shell(), {"start"}));
  EXPECT_FALSE(started.ok);
  ASSERT_TRUE(started.error);
  EXPECT_TRUE(started.error->starts_with("initdb failed: ")) << *started.error;

  auto status = reply(ask(world.shell(), {"status"}));
  ASSERT_TRUE(status.status);
  EXPECT_EQ(status.status->phase, yorv::YorvPhase::failed);
  const auto& lane = status.status->postgres;
  EXPECT_EQ(lane.health, yorv::YorvHealth::failed);
  EXPECT_EQ(lane.reason, yorv::YorvCopy::didNotStart(yorv::YorvRole::postgres));
  ASSERT_TRUE(lane.detail);
  EXPECT_TRUE(lane.detail->starts_with(*started.error + ". ")) << *lane.detail;
  EXPECT_EQ(status.status->libraryModeResolved, true);

  auto stopped = reply(ask(world.shell(), {"stop"}));
  EXPECT_TRUE(stopped.ok) << stopped.error.value_or("");
  ASSERT_TRUE(stopped.status);
  EXPECT_EQ(stopped.status->phase, yorv::YorvPhase::stopped);
  EXPECT_TRUE(waitForText(world.helperLog(), "start failed: initdb failed: ", 1));
}

TEST_F(HelperE2E, ACopyOutsideTheBundleIsRefused) {
  startHelper();
  std::string outsider = world.outsider();
  auto refused = ask(outsider, {"--socket", world.socketPath(), "--helper", world.helper(), "ping"});
  EXPECT_EQ(refused.status, 4) << refused.out << refused.err;
  EXPECT_TRUE(refused.out.empty());
  EXPECT_TRUE(waitForText(world.helperLog(), "a caller on the socket proves no role \u2014 refusing the connection", 10));
  // The helper keeps serving its own programs.
  EXPECT_EQ(ask(world.shell(), {"ping"}).out, "{\"ok\":true,\"v\":7}\n");
}

TEST_F(HelperE2E, GarbageAndOtherVersionsGetOneFailedReply) {
  startHelper();
  auto garbage = ask(world.shell(), {"--raw", "\x01\x02 not json at all"});
  ASSERT_EQ(garbage.status, 0) << garbage.err;
  EXPECT_EQ(garbage.out, "{\"error\":\"unparseable request\",\"ok\":false,\"v\":7}\n");

  auto old = reply(ask(world.shell(), {"--version", "6", "ping"}));
  EXPECT_FALSE(old.ok);
  EXPECT_EQ(old.error, yorv::YorvWire::incompatible(6));
  EXPECT_TRUE(waitForText(world.helperLog(), "refused a v6 request over socket", 10));
}

TEST_F(HelperE2E, ASecondHelperOnTheSameAppHomeRefuses) {
  startHelper();
  auto byHand = run({world.helper()}, world.environment(false));
  EXPECT_EQ(byHand.status, 75);
  EXPECT_NE(byHand.err.find("another helper already holds " + world.appHome() +
                            ". Refusing to start a second one on the same data directory.\n"),
            std::string::npos)
      << byHand.err;
  EXPECT_FALSE(std::filesystem::exists(world.appHome() + "/run/helper-refusal.json"));

  auto byManager = run({world.helper()}, world.environment(true));
  EXPECT_EQ(byManager.status, 0);
  auto record = yorv::parseJson(readAll(world.appHome() + "/run/helper-refusal.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["exit_code"], 75);
  EXPECT_EQ((*record)["reason"], "another helper already holds " + world.appHome() +
                                     ". Refusing to start a second one on the same data directory.");
  EXPECT_TRUE((*record)["at"].get<std::string>().ends_with("Z"));
  EXPECT_GT((*record)["pid"].get<int>(), 0);

  // The first helper is untouched and answers.
  EXPECT_EQ(ask(world.shell(), {"ping"}).out, "{\"ok\":true,\"v\":7}\n");
}

TEST_F(HelperE2E, AnEarlierRefusalRecordIsGoneOnceTheLockIsTaken) {
  std::filesystem::create_directories(world.appHome() + "/run");
  testsupport::writeFile(world.appHome() + "/run/helper-refusal.json", R"({"exit_code":75})");
  startHelper();
  EXPECT_FALSE(std::filesystem::exists(world.appHome() + "/run/helper-refusal.json"));
}

TEST_F(HelperE2E, TheLockIsHeldOnACloseOnExecDescriptor) {
  startHelper();
  const std::string fdDir = "/proc/" + std::to_string(helperProcess.pid) + "/fd";
  bool found = false;
  DIR* d = ::opendir(fdDir.c_str());
  ASSERT_NE(d, nullptr);
  while (auto* e = ::readdir(d)) {
    auto target = platform::readLink(fdDir + "/" + e->d_name);
    if (!target || *target != world.appHome() + "/run/helper.lock") continue;
    found = true;
    auto info = readAll("/proc/" + std::to_string(helperProcess.pid) + "/fdinfo/" + e->d_name);
    auto flags = info.substr(info.find("flags:") + 6);
    unsigned long value = std::stoul(flags, nullptr, 8);
    EXPECT_TRUE(value & 02000000) << info;  // O_CLOEXEC
  }
  ::closedir(d);
  EXPECT_TRUE(found);
}

// A helper whose stop leaves something of its own behind fails its test:
// here a child it started in a session of its own, holding a shared-memory
// file, as a PostgreSQL left running would.
TEST_F(HelperE2E, WhatTheHelperLeavesRunningIsFoundAndEnded) {
  const std::string script = world.root() + "/child.py";
  const std::string segment = "/dev/shm/yorv-e2e-left-" + std::to_string(::getpid()) + "-" +
                              fs::path(world.root()).filename().string();
  const std::string ready = world.root() + "/child.ready";
  std::ofstream(script) << "import mmap, sys, time\n"
                           "f = open(sys.argv[1], 'w+b'); f.truncate(4096)\n"
                           "m = mmap.mmap(f.fileno(), 4096); f.close()\n"
                           "open(sys.argv[2], 'w').close()\n"
                           "time.sleep(600)\n";
  // The child is started before the helper takes the process over, so it is
  // the helper's child.
  const auto failed = helperProcess.start(
      world, {.prefix = {"/bin/sh", "-c", "setsid python3 \"$0\" \"$1\" \"$2\" & shift 2; exec \"$@\"", script,
                         segment, ready}});
  ASSERT_FALSE(failed) << *failed;
  for (int look = 0; look < 6000 && !fs::exists(ready); ++look)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(ready));

  const auto left = helperProcess.end();
  std::string said;
  for (const auto& line : left) said += line + "\n";
  EXPECT_NE(said.find("left running: "), std::string::npos) << said;
  EXPECT_NE(said.find("child.py"), std::string::npos) << said;
  EXPECT_NE(said.find("left " + segment + "\n"), std::string::npos) << said;
  EXPECT_EQ(said.find("the helper did not end"), std::string::npos) << said;
  // And it was ended: nothing of it runs, its file is gone.
  EXPECT_FALSE(fs::exists(segment));
  for (const auto& e : allProcesses())
    EXPECT_EQ(commandLine(e.pid).find(script), std::string::npos) << e.pid << " " << commandLine(e.pid);
  // The helper itself was stopped by its stop request.
  EXPECT_NE(readAll(world.helperLog()).find("shutdown requested over socket"), std::string::npos);
}

// A helper that ends before it is ready is reported at once, with why.
TEST_F(HelperE2E, AStartThatEndsBeforeReadyIsReportedAtOnce) {
  // Another holds this app home's lock, so the helper refuses to start.
  fs::create_directories(world.appHome() + "/run");
  const int lock = ::open((world.appHome() + "/run/helper.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const auto failed = helperProcess.start(world);
  ::close(lock);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("the helper ended (status 0) before it was ready"), std::string::npos) << *failed;
  EXPECT_NE(failed->find("another helper already holds " + world.appHome()), std::string::npos) << *failed;
  EXPECT_EQ(helperProcess.pid, -1);
}

TEST_F(HelperE2E, SigtermAndSigintStopInOrder) {
  startHelper();
  EXPECT_EQ(stopHelper(SIGTERM), 0);
  EXPECT_NE(readAll(world.helperLog()).find("caught signal 15 \u2014 stopping runtime"), std::string::npos);

  helperProcess.closeSocket();
  startHelper();
  EXPECT_EQ(stopHelper(SIGINT), 0);
  EXPECT_NE(readAll(world.helperLog()).find("caught signal 2 \u2014 stopping runtime"), std::string::npos);
}

TEST_F(HelperE2E, ShutdownRepliesThenEndsAFifthOfASecondLater) {
  startHelper();
  auto done = ask(world.shell(), {"--watch", std::to_string(helperProcess.pid), "shutdown"});
  ASSERT_EQ(done.status, 0) << done.err;
  auto newline = done.out.find('\n');
  EXPECT_EQ(done.out.substr(0, newline), "{\"ok\":true,\"v\":7}");
  auto rest = done.out.substr(newline + 1);
  ASSERT_TRUE(rest.starts_with("ended after ")) << rest;
  // Counted from the request's sending: the helper stops, sets its end a
  // fifth of a second away and replies, so the end can come no sooner. (From
  // the reply's arrival the interval is shorter by however long the reply
  // took to reach this side, which a busy machine stretches.)
  double after = std::stod(rest.substr(12));
  EXPECT_GE(after, 0.2);
  EXPECT_EQ(waitFor(helperProcess.pid, 30), 0);
  helperProcess.pid = -1;
  EXPECT_NE(readAll(world.helperLog()).find("shutdown requested over socket"), std::string::npos);
}

TEST_F(HelperE2E, CommandLineWords) {
  auto print = run({world.helper(), "--direct", "--print-app-home"}, world.environment(false));
  EXPECT_EQ(print.status, 0);
  EXPECT_EQ(print.out, world.appHome() + "\n");
  auto direct = run({world.helper(), "extra", "--direct"}, world.environment(true));
  EXPECT_EQ(direct.status, 64);
  EXPECT_EQ(direct.err.size(), 152u);
  EXPECT_TRUE(direct.err.starts_with("--direct needs the control socket"));
  EXPECT_FALSE(std::filesystem::exists(world.appHome() + "/run/helper.lock"));
}

TEST_F(HelperE2E, AnAppHomeThatCannotBePreparedIsRecordedInTheTemporaryFolder) {
  std::filesystem::create_directories(world.home() + "/.local/share");
  testsupport::writeFile(world.appHome(), "a file where the app home belongs");

  auto byHand = run({world.helper()}, world.environment(false));
  EXPECT_EQ(byHand.status, 1);
  EXPECT_NE(byHand.err.find("cannot prepare app home: could not create " + world.appHome()), std::string::npos)
      << byHand.err;

  auto byManager = run({world.helper()}, world.environment(true));
  EXPECT_EQ(byManager.status, 0);
  auto record = yorv::parseJson(readAll(world.runtimeDir() + "/net.ombrel.vesk.yorv.helper.refusal.json"));
  ASSERT_TRUE(record) << byManager.err;
  EXPECT_EQ((*record)["exit_code"], 1);
  EXPECT_EQ((*record)["reason"].get<std::string>() + "\n", byManager.err.substr(byManager.err.rfind("cannot prepare")));
}

TEST_F(HelperE2E, TheOnboardingDriverIsRefusedInTheProductBundle) {
  startHelper();
  auto refused = ask(world.driver(), {"ping"});
  EXPECT_EQ(refused.status, 4) << refused.out << refused.err;
  EXPECT_TRUE(waitForText(world.helperLog(), "a caller on the socket proves no role \u2014 refusing the connection", 10));
}

TEST_F(HarnessE2E, TheOnboardingDriverIsAdmittedButNotToTheWindowsOperations) {
  startHelper();
  auto status = reply(ask(world.driver(), {"status"}));
  EXPECT_TRUE(status.ok) << status.error.value_or("");
  ASSERT_TRUE(status.status);
  EXPECT_EQ(status.status->appHome, world.appHome());
  auto grant = reply(ask(world.driver(), {"--client", "codex", "--value", "write", "mcp.grant"}));
  EXPECT_EQ(grant.error, "mcp.grant is for the app's own window only");
  auto wiki = reply(ask(world.driver(), {"--client", "wiki", "mcp.revoke"}));
  EXPECT_EQ(wiki.error, "mcp.revoke is for the app's own window only");
  auto codex = reply(ask(world.driver(), {"--client", "codex", "mcp.revoke"}));
  EXPECT_TRUE(codex.ok) << codex.error.value_or("");
  EXPECT_EQ(codex.mcpRevocation, "absent");
  EXPECT_TRUE(waitForText(world.helperLog(), "refused mcp.grant from the onboarding driver over socket", 10));
}

}  // namespace
