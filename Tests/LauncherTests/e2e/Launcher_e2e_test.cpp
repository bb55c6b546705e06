// The built vesk-mcp in a staged bundle, against the real helper (and, for a
// wire version no helper of this build sends, the stand-in helper), started
// with a caller environment full of values it must not pass on.
#include "e2e/GnomeKeyring.hpp"
#include "e2e/LauncherFixtures.hpp"
#include "e2e/PrivateBus.hpp"

#include <sys/inotify.h>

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

// A client connected while the keyring was open, and the keyring locked
// since (from its manager, or at the next login): the agent's start is
// refused in words the person can act on, and nothing asks to unlock it.
TEST_F(LauncherEndToEnd, WithTheKeyringLockedTheRefusalSaysToUnlockItAndTryAgain) {
  PrivateBus session{world, "session-bus"};
  GnomeKeyring keyring(world, session.address, "keyring", true);
  // Claude Code connected by an earlier run.
  ASSERT_TRUE(GnomeKeyring::store(
      session.address, yorv::YorvNames::mcpKeychainService(world.bundleID(), yorv::YorvNames::providerKeychainNamespace),
      "claude-code", "Ombrel Viraro \u2014 MCP credential for Claude Code",
      R"({"secret":"an-earlier-claude-code-credential-0000000000","write":false})"));
  auto failed = helper.start(world, {.environment = {"DBUS_SESSION_BUS_ADDRESS=" + session.address}});
  ASSERT_FALSE(failed.has_value()) << *failed;

  ASSERT_TRUE(GnomeKeyring::lock(session.address));
  const std::size_t from = readAll(world.helperLog()).size();
  expectFailure(launch(world.launcher(), {"claude-code"}), yorv::YorvCopy::mcpKeyringLocked);
  EXPECT_TRUE(waitForText(world.helperLog(), "mcp.connect claude-code refused: ", 10, from)) << readAll(world.helperLog());
  EXPECT_EQ(keyring.unlocksAsked(), 0u) << keyring.monitor->output();
  EXPECT_EQ(keyring.promptsShown(), 0u) << keyring.monitor->output();

  for (const auto& line : helper.end()) ADD_FAILURE() << "the helper's end: " << line;
  EXPECT_TRUE(keyring.stop()) << "the keyring daemon did not end";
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
// programs of the bundle need (Unicode, archives), nor libcrypto, which it
// loads only to compare a helper running from another file by digest.
TEST_F(LauncherEndToEnd, ItLoadsOnlyTheLibrariesItsWorkNeeds) {
  auto env = callerEnvironment();
  env.emplace_back("LD_TRACE_LOADED_OBJECTS=1");
  auto f = run({world.launcher(), "codex"}, env, 60);
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_NE(f.out.find("libc.so"), std::string::npos) << f.out;
  std::vector<std::string> unwanted{"libarchive", "libxml2", "liblzma", "libzstd", "libcurl", "libsecret"};
#if !defined(__SANITIZE_ADDRESS__)
  // A sanitized build keeps the type information of every class it checks,
  // and code reached only through it, so there ICU and libcrypto stay.
  unwanted.push_back("libicu");
  unwanted.push_back("libcrypto");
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

// The stand-in helper in the bundle's helper slot, answering from a script;
// with `runFrom`, the process that answers runs that file instead.
class LauncherWithStandIn : public LauncherEndToEnd {
 protected:
  void startStandIn(const std::string& script, const std::string& runFrom = "") {
    fs::remove(world.helper());
    detail::copyWithTail(YORV_TEST_FAKE_HELPER_PROGRAM, world.helper(), "");
    fs::create_directories(folder);
    std::ofstream(folder + "/script.json") << script;
    const std::string program = runFrom.empty() ? world.helper() : runFrom;
    helper.pid = start({program, world.socketPath(), folder}, world.environment(false), -1,
                       world.root() + "/fake.out", world.root() + "/fake.err");
    ASSERT_TRUE(waitForText(folder + "/requests.log", "listening\n", 30));
  }
  std::string requests() const { return readAll(folder + "/requests.log"); }

  // The launcher run while its bundle's program folder is watched; whether it
  // read the bundle's helper (for a digest: its checks of the file before
  // that only look it up).
  bool launchReadsTheHelper(const std::vector<std::string>& args, const std::string& failure) {
    const std::string folder = fs::path(world.helper()).parent_path();
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(::inotify_add_watch(watch, folder.c_str(), IN_OPEN | IN_ACCESS), 0) << folder;
    std::vector<std::string> argv{world.launcher()};
    argv.insert(argv.end(), args.begin(), args.end());
    expectFailure(run(argv, callerEnvironment(), 120), failure);
    bool read = false;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len && std::string(event->name) == fs::path(world.helper()).filename()) read = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    ::close(watch);
    return read;
  }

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

// A helper that runs from another file than the bundle's is compared with it
// by digest: the same bytes are the pinned helper; one byte more is another
// program, and nothing is sent to it.
TEST_F(LauncherWithStandIn, AHelperRunningFromACopyOfTheBundlesHelperIsAsked) {
  const std::string copy = world.root() + "/copy/vesk-yorv-helper";
  fs::create_directories(world.root() + "/copy");
  detail::copyWithTail(YORV_TEST_FAKE_HELPER_PROGRAM, copy, "");
  startStandIn(R"([{"ok": false, "error": "stop here"}])", copy);
  EXPECT_TRUE(launchReadsTheHelper({"codex"}, "stop here"));
  EXPECT_EQ(requests(), "listening\nmcp.connect\n");
}

// The bundle's helper running from its own file is asked without the file
// being read through for a digest.
TEST_F(LauncherWithStandIn, TheBundlesOwnHelperIsAskedWithoutReadingIt) {
  startStandIn(R"([{"ok": false, "error": "stop here"}])");
  EXPECT_FALSE(launchReadsTheHelper({"codex"}, "stop here"));
  EXPECT_EQ(requests(), "listening\nmcp.connect\n");
}

TEST_F(LauncherWithStandIn, AHelperRunningFromAnotherProgramIsNotAsked) {
  const std::string other = world.root() + "/other/vesk-yorv-helper";
  fs::create_directories(world.root() + "/other");
  detail::copyWithTail(YORV_TEST_FAKE_HELPER_PROGRAM, other, "another build");
  startStandIn(R"([{"ok": false, "error": "stop here"}])", other);
  auto f = launch(world.launcher(), {"codex"});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_TRUE(f.err.starts_with("vesk-mcp: Could not contact the Ombrel Viraro helper. (the server at ")) << f.err;
  EXPECT_NE(f.err.find(" is not the expected program: the code identity does not match the requirement"),
            std::string::npos)
      << f.err;
  EXPECT_EQ(requests(), "listening\n");
}

TEST_F(LauncherWithStandIn, AQuickAnswerShowsNoNotice) {
  startStandIn(R"([{"ok": false, "error": "stop here"}])");
  expectFailure(launch(world.launcher(), {"wiki"}), "stop here");
}
