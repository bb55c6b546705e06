// vesk-mcp against the real helper running a managed library on PostgreSQL:
// it becomes the MCP server, or the wiki tool, once the library is ready, and
// waits while the web process is still opening.
#include "e2e/LauncherFixtures.hpp"
#include "YorvJSON.hpp"
#include "PgCluster.hpp"

using namespace launchertest;

namespace {

// The real helper with a managed library of its own, which its first start
// sets up and brings to ready; credentials in the file store as a
// registration leaves them.
class LauncherWithLibrary : public LauncherEndToEnd {
 protected:
  void SetUp() override {
    pgtest::requireUnprivileged();
    LauncherEndToEnd::SetUp();
    linkBuiltResources(world, {"pgsql", "payload", "runtime"});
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
    for (const std::string& extra : {"VESK_API_TOKEN=" + codexSecret, std::string("VESK_HARNESS=codex"),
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
    for (const std::string& extra : {"VESK_API_TOKEN=" + wikiSecret, std::string("VESK_HARNESS=wiki"),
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
  startHelper();
  // The web's launch has begun (this line comes just before it), after the
  // first start set the library up.
  ASSERT_TRUE(waitForText(world.helperLog(), "browser surface off: ", 120)) << readAll(world.helperLog());
  auto began = std::chrono::steady_clock::now();
  auto f = launch(world.launcher(), {"wiki"});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, std::string(yorv::YorvCopy::wikiWaiting) + "\nvesk-mcp: " + yorv::YorvCopy::mcpNotReady + "\n");
  // Thirty seconds of asking, then it gives up (the upper bound is a hang
  // guard: the web here never becomes ready).
  EXPECT_GE(took, 28.0);
  EXPECT_LT(took, 120.0);
  // Each ask was answered "still opening" by the helper.
  const std::string asked = readAll(world.helperLog());
  const std::string stillOpening = "mcp.connect wiki refused: " + std::string(yorv::YorvCopy::mcpNotReady);
  std::size_t refusals = 0;
  for (auto at = asked.find(stillOpening); at != std::string::npos; at = asked.find(stillOpening, at + 1)) ++refusals;
  // A second's pause before each new ask: at most 31 in 30 s; asked again
  // and again, though an ask takes longer on a loaded machine.
  EXPECT_GE(refusals, 5u) << asked;
  EXPECT_LE(refusals, 31u) << asked;
}
