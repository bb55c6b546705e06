// The built vesk-mcp in a staged bundle, against the real helper (and, for a
// wire version no helper of this build sends, the stand-in helper), started
// with a caller environment full of values it must not pass on.
#include "e2e/LauncherFixtures.hpp"

using namespace launchertest;

TEST_F(LauncherEndToEnd, ThroughTheAppHomeLinkWithoutACredentialTheHelperSaysSo) {
  startHelper();
  const std::string link = world.appHome() + "/bin/vesk-mcp";
  ASSERT_TRUE(fs::is_symlink(link));
  expectFailure(launch(link, {"codex"}),
                yorv::YorvCopy::mcpNotConnected(yorv::YorvMCPClients::display(yorv::YorvMCPClient::codex)));
  expectFailure(launch(link, {"--settings-probe", "wiki", "pull"}), yorv::YorvCopy::wikiNotOn);
  EXPECT_TRUE(waitForText(world.helperLog(), "mcp.connect codex refused: ", 10));
}

TEST_F(LauncherEndToEnd, ArgumentAndPlacementFailuresComeBeforeAnyHelperIsAsked) {
  expectFailure(launch(world.launcher(), {"cursor"}), "client unknown: cursor. Known clients: claude-code, codex, wiki");
  expectFailure(launch(world.launcher(), {"--settings-probe"}),
                "no client name. Ombrel Viraro writes this argument into the harness configuration; re-run Connect "
                "in Settings \u203a Integrations.");

  const std::string elsewhere = world.root() + "/elsewhere/vesk-mcp";
  fs::create_directories(world.root() + "/elsewhere");
  detail::copyWithTail(YORV_TEST_LAUNCHER, elsewhere, "");
  expectFailure(launch(elsewhere, {"codex"}),
                elsewhere +
                    " is not inside an application bundle I can identify. Re-run Connect in Ombrel Viraro's Settings "
                    "\u203a Integrations so the link points at the app again.");

  fs::remove(world.helper());
  expectFailure(launch(world.launcher(), {"codex"}),
                "no helper at " + world.helper() + " \u2014 open Ombrel Viraro once from where it is now.");
}

// The launcher runs at every agent start: the dynamic loader, asked to list
// what it would load for the built program, names no library that only other
// programs of the bundle need (Unicode, archives), and still the one its
// digest of the helper comes from.
TEST_F(LauncherEndToEnd, ItLoadsOnlyTheLibrariesItsWorkNeeds) {
  auto env = callerEnvironment();
  env.emplace_back("LD_TRACE_LOADED_OBJECTS=1");
  auto f = run({world.launcher(), "codex"}, env, 60);
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_NE(f.out.find("libc.so"), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("libcrypto.so"), std::string::npos) << f.out;
  std::vector<std::string> unwanted{"libarchive", "libxml2", "liblzma", "libzstd", "libcurl", "libsecret"};
#if !defined(__SANITIZE_ADDRESS__)
  // A sanitized build keeps the type information of every class it checks,
  // ICU's among them, so there ICU stays.
  unwanted.push_back("libicu");
#endif
  for (const auto& library : unwanted)
    EXPECT_EQ(f.out.find(library), std::string::npos) << library << " is loaded:\n" << f.out;
}

TEST_F(LauncherEndToEnd, NoHelperListeningCannotBeContacted) {
  auto f = launch(world.launcher(), {"claude-code"});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_TRUE(f.err.starts_with("vesk-mcp: Could not contact the Ombrel Viraro helper. (")) << f.err;
  EXPECT_TRUE(f.err.ends_with(") Open the app if it\u2019s closed. If it\u2019s open, check whether your client can "
                              "reach local services.\n"))
      << f.err;
}

namespace {

// The stand-in helper in the bundle's helper slot, answering from a script.
class LauncherWithStandIn : public LauncherEndToEnd {
 protected:
  void startStandIn(const std::string& script) {
    fs::remove(world.helper());
    detail::copyWithTail(YORV_TEST_FAKE_HELPER_PROGRAM, world.helper(), "");
    fs::create_directories(folder);
    std::ofstream(folder + "/script.json") << script;
    helper.pid = start({world.helper(), world.socketPath(), folder}, world.environment(false), -1,
                       world.root() + "/fake.out", world.root() + "/fake.err");
    ASSERT_TRUE(waitForText(folder + "/requests.log", "listening\n", 30));
  }
  std::string requests() const { return readAll(folder + "/requests.log"); }

  std::string folder = world.root() + "/fake";
};

}  // namespace

TEST_F(LauncherWithStandIn, AnotherWireVersionIsIncompatibleEvenWhenItSaysOk) {
  startStandIn(R"([{"v": 8, "ok": true}])");
  expectFailure(launch(world.launcher(), {"codex"}), yorv::YorvWire::incompatible(8));
  EXPECT_EQ(requests(), "listening\nmcp.connect\n");
}

TEST_F(LauncherWithStandIn, ASlowWikiAnswerShowsTheWaitingNoticeOnceAndStillOpeningIsAskedAgain) {
  const std::string opening = yorv::YorvCopy::mcpNotReady;
  startStandIn(R"([{"delay": 2.5, "ok": false, "error": ")" + opening + R"("}, {"ok": false, "error": ")" + opening +
               R"("}, {"ok": false, "error": "web not ready"}, {"ok": false, "error": "stop here"}])");
  auto start = std::chrono::steady_clock::now();
  auto f = launch(world.launcher(), {"wiki", "pull"});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, std::string(yorv::YorvCopy::wikiWaiting) + "\nvesk-mcp: stop here\n");
  EXPECT_EQ(requests(), "listening\nmcp.connect\nmcp.connect\nmcp.connect\nmcp.connect\n");
  // 2.5 s for the first answer, then a second's pause before each of three.
  EXPECT_GE(took, 5.4);
  EXPECT_LT(took, 15.0);
}

TEST_F(LauncherWithStandIn, AQuickAnswerShowsNoNotice) {
  startStandIn(R"([{"ok": false, "error": "stop here"}])");
  expectFailure(launch(world.launcher(), {"wiki"}), "stop here");
}
