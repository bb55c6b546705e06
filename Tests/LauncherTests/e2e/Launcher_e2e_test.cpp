// The built vesk-mcp in a staged bundle, against the real helper (and, for a
// wire version no helper of this build sends, the stand-in helper), started
// with a caller environment full of values it must not pass on.
#include "e2e/HelperProcess.hpp"

#include "Files.hpp"
#include "SecretStore.hpp"
#include "YorvCopy.hpp"
#include "YorvJSON.hpp"
#include "YorvMCPClient.hpp"
#include "YorvNames.hpp"
#include "YorvOp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>

using namespace e2e;

namespace {

class LauncherEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { detail::copyWithTail(YORV_TEST_LAUNCHER, world.launcher(), ""); }
  void startHelper() {
    auto failed = helper.start(world);
    ASSERT_FALSE(failed.has_value()) << *failed;
  }

  // The caller's environment: the user service's plus what an agent client
  // may carry.
  std::vector<std::string> callerEnvironment() const {
    auto env = world.environment(false);
    for (const char* extra : {"VESK_API_TOKEN=from-the-caller", "PYTHONPATH=/nowhere", "TMPDIR=/tmp",
                              "VESK_API_URL=http://example.invalid", "LANG=de_DE.UTF-8", "EXTRA=1"})
      env.emplace_back(extra);
    return env;
  }

  Finished launch(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return run(args, callerEnvironment(), 120);
  }

  void expectFailure(const Finished& f, const std::string& sentence) {
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, "vesk-mcp: " + sentence + "\n");
  }

  World world;
  RunningHelper helper;
};

}  // namespace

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

namespace {

// The real helper with an attached existing installation recorded, so its
// start runs the web stand-in and reaches ready; credentials in the file
// store as a registration leaves them.
class LauncherWithLibrary : public LauncherEndToEnd {
 protected:
  void SetUp() override {
    LauncherEndToEnd::SetUp();
    linkBuiltResources(world, {"payload", "runtime"});
    recordExistingLibrary(world);
    testsupport::makeDirs(world.home() + "/.local/share");
    store = platform::makeFileSecretStore(world.home() + "/.local/share/" + world.bundleID() + ".keychain");
  }

  void seed(const std::string& client, const std::string& secret) {
    ASSERT_EQ(store->replace(yorv::YorvNames::mcpKeychainService(world.bundleID(),
                                                                 yorv::YorvNames::providerKeychainNamespace),
                             client, "Vesk Viraro \u2014 MCP credential", R"({"secret":")" + secret + R"(","write":true})"),
              platform::SecretStatusCode::success);
  }

  yorv::YorvStatus status() {
    auto f = run({world.shell(), "status"}, world.environment(false));
    auto r = yorv::YorvCoder::decode<yorv::YorvResponse>(f.out.substr(0, f.out.find('\n')));
    if (!r || !r->status) return {};
    return *r->status;
  }

  // Waits for the library to be ready; its web address.
  std::string readyWebURL() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (;;) {
      auto s = status();
      if (s.phase == yorv::YorvPhase::ready && s.webURL) return *s.webURL;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "never ready: " << yorv::YorvCoder::encode(s) << "\n" << readAll(world.helperLog());
        return "";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Every file the helper, its services and the launcher wrote.
  std::string everyLog() const {
    std::string all;
    for (const auto& folder : {world.appHome() + "/logs", world.root()})
      for (const auto& e : fs::directory_iterator(folder))
        if (e.is_regular_file()) all += readAll(e.path().string());
    return all;
  }

  std::unique_ptr<platform::SecretStore> store;
};

// vesk-mcp with its standard input and output on pipes, so the server it
// becomes can be asked and read while it runs.
struct Piped {
  pid_t pid = -1;
  int in = -1;   // the program's standard input
  int out = -1;  // its standard output
  std::string err;

  Piped(const std::vector<std::string>& argv, std::vector<std::string> env, const std::string& errFile) : err(errFile) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      int errFd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      ::dup2(errFd, 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in = toChild[1];
    out = fromChild[0];
  }
  ~Piped() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      waitFor(pid, 10);
    }
  }
  // Waits until the process runs `program` (it has been replaced by it, and
  // the new arguments are in place: the executable changes first).
  bool becomes(const std::string& program, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      auto exe = platform::readLink("/proc/" + std::to_string(pid) + "/exe");
      if (exe && *exe == program && !proc("cmdline").empty()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::vector<std::string> proc(const std::string& file) const {
    std::vector<std::string> out;
    const std::string all = readAll("/proc/" + std::to_string(pid) + "/" + file);
    for (std::size_t at = 0; at < all.size();) {
      auto end = all.find('\0', at);
      if (end == std::string::npos) end = all.size();
      out.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  std::string readLine() {
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  int finish() {
    ::close(in);
    in = -1;
    int status = waitFor(pid, 30);
    pid = -1;
    return status;
  }
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST_F(LauncherWithLibrary, WithTheLibraryReadyItBecomesTheServerWithExactlyItsArgumentsAndEnvironment) {
  const std::string codexSecret = "codex-credential-0123456789abcdef0123456789";
  const std::string wikiSecret = "wiki-credential-0123456789abcdef01234567890";
  seed("codex", codexSecret);
  seed("wiki", wikiSecret);
  startHelper();
  const std::string url = readyWebURL();
  ASSERT_FALSE(url.empty());
  const std::string port = url.substr(std::string("http://localhost:").size(), url.size() - 1 - 17);

  const std::string resources = world.bundle() + "/Contents/Resources";
  const std::string python = resources + "/runtime/bin/python3";
  const std::string interpreter = fs::canonical(python).string();
  const std::string certificates = resources + "/payload/certifi-cacert.pem";
  const std::vector<std::string> common{
      "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
      "HOME=" + world.home(),
      "LANG=C",
      "LC_ALL=C",
      "TMPDIR=" + world.runtimeDir(),
      "PYTHONNOUSERSITE=1",
      "PYTHONDONTWRITEBYTECODE=1",
      "PYTHONUNBUFFERED=1",
      "VESK_API_URL=http://127.0.0.1:" + port,
      "SSL_CERT_FILE=" + certificates,
      "REQUESTS_CA_BUNDLE=" + certificates,
  };

  {
    Piped codex({world.launcher(), "codex", "--settings-probe"}, callerEnvironment(), world.root() + "/codex.err");
    ASSERT_TRUE(codex.becomes(interpreter, 60)) << readAll(world.root() + "/codex.err");
    EXPECT_EQ(codex.proc("cmdline"),
              (std::vector<std::string>{python, resources + "/payload/mcp_server.py", "--settings-probe", "--client",
                                        "codex"}));
    auto env = common;
    for (const std::string extra : {"VESK_API_TOKEN=" + codexSecret, std::string("VESK_HARNESS=codex"),
                                    std::string("VESK_AGENT_NAME=codex")})
      env.push_back(extra);
    EXPECT_EQ(sorted(codex.proc("environ")), sorted(env));

    const std::string initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n";
    ASSERT_EQ(::write(codex.in, initialize.data(), initialize.size()), static_cast<ssize_t>(initialize.size()));
    auto reply = yorv::parseJson(codex.readLine());
    ASSERT_TRUE(reply && reply->is_object());
    EXPECT_EQ((*reply)["id"], 1);
    EXPECT_TRUE((*reply)["result"].contains("protocolVersion"));
    EXPECT_TRUE((*reply)["result"].contains("serverInfo"));
    EXPECT_EQ(codex.finish(), 0);
    EXPECT_EQ(readAll(world.root() + "/codex.err"), "");
  }
  {
    Piped wiki({world.launcher(), "wiki", "a", "b"}, callerEnvironment(), world.root() + "/wiki.err");
    ASSERT_TRUE(wiki.becomes(interpreter, 60)) << readAll(world.root() + "/wiki.err");
    EXPECT_EQ(wiki.proc("cmdline"), (std::vector<std::string>{python, resources + "/payload/wiki_sync.py", "a", "b"}));
    auto env = common;
    for (const std::string extra : {"VESK_API_TOKEN=" + wikiSecret, std::string("VESK_HARNESS=wiki"),
                                    std::string("VESK_AGENT_NAME=wiki"), std::string("PYTHONUTF8=1"),
                                    "VESK_WIKI_HOME=" + yorv::YorvNames::wikiHome(world.home())})
      env.push_back(extra);
    EXPECT_EQ(sorted(wiki.proc("environ")), sorted(env));
    EXPECT_EQ(wiki.finish(), 0);
  }

  const std::string logs = everyLog();
  EXPECT_NE(logs.find("mcp.connect"), std::string::npos);
  EXPECT_EQ(logs.find(codexSecret), std::string::npos);
  EXPECT_EQ(logs.find(wikiSecret), std::string::npos);
}

TEST_F(LauncherWithLibrary, WhileTheWebIsStillOpeningTheWikiWaitsAskingAboutOnceASecondThenGivesUp) {
  seed("wiki", "wiki-credential-0123456789abcdef01234567890");
  // The web stand-in answers its health check "not yet" for as long as this
  // test runs, so a start stays at the web step until the web's own deadline.
  fs::create_directories(world.appHome() + "/run");
  std::ofstream(world.appHome() + "/run/payload-control.json") << R"({"yorv_app.py": {"unusable": "warming up"}})";
  // The boot start ends at once on a record that names no installation;
  // the start that matters is asked for just before the launcher runs, so
  // the whole wait falls within the web's deadline.
  std::ofstream(world.appHome() + "/library.json")
      << R"({"mode":"existing","managedRoot":")" << world.appHome() << R"(","recordedAt":"2026-01-01T00:00:00Z"})";
  startHelper();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (status().phase != yorv::YorvPhase::failed)
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << readAll(world.helperLog());
  recordExistingLibrary(world);
  const std::size_t logged = readAll(world.helperLog()).size();
  const pid_t starter = start({world.shell(), "start"}, world.environment(false), -1, world.root() + "/start.out",
                              world.root() + "/start.err");
  // The web's launch has begun (this line comes just before it).
  ASSERT_TRUE(waitForText(world.helperLog(), "browser surface off: ", 60, logged)) << readAll(world.helperLog());
  auto began = std::chrono::steady_clock::now();
  auto f = launch(world.launcher(), {"wiki"});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, std::string(yorv::YorvCopy::wikiWaiting) + "\nvesk-mcp: " + yorv::YorvCopy::mcpNotReady + "\n");
  // Thirty seconds of asking.
  EXPECT_GE(took, 28.0);
  EXPECT_LT(took, 45.0);
  // Each ask was answered "still opening" by the helper.
  const std::string asked = readAll(world.helperLog()).substr(logged);
  const std::string stillOpening = "mcp.connect wiki refused: " + std::string(yorv::YorvCopy::mcpNotReady);
  std::size_t refusals = 0;
  for (auto at = asked.find(stillOpening); at != std::string::npos; at = asked.find(stillOpening, at + 1)) ++refusals;
  // A second's pause before each new ask: at most 31 in 30 s; asked again
  // and again, though an ask takes longer on a loaded machine.
  EXPECT_GE(refusals, 5u) << asked;
  EXPECT_LE(refusals, 31u) << asked;
  ::kill(starter, SIGKILL);
  waitFor(starter, 10);
}
