/*
 * Checks the launcher's path from its command line to the server it starts: picking the client and
 * arguments, building the environment, waiting for the helper, judging its answer and checking
 * that the payload exists. Most tests compare whole results, so a reworded sentence or an extra
 * variable fails them. The wait runs on ScriptedWorld, whose clock moves only when the code sleeps
 * or asks, so thirty seconds pass without real delay. Only the notice test depends on real time,
 * and its margins matter.
 */
#include "LauncherCore.hpp"

#include "YorvCopy.hpp"
#include "YorvOp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace launcher;
using yorv::YorvMCPClient;

namespace {

using Args = std::vector<std::string>;

// These values reappear in the environment test: port 48123 inside VESK_API_URL and the credential
// as VESK_API_TOKEN. Change them in both places. Wiki cases that should succeed must pass a
// wiki_sync.py path, since the default names the MCP server.
yorv::YorvMCPConnection connection(std::string client, std::string server = "/app/Contents/Resources/payload/mcp_server.py") {
  yorv::YorvMCPConnection c;
  c.port = 48123;
  c.credential = "tok-secret";
  c.python = "/app/Contents/Resources/runtime/bin/python3";
  c.server = std::move(server);
  c.client = std::move(client);
  return c;
}

// The reply carries no connection until a test sets mcp, so reply(true) alone stands for a helper
// that agrees but hands nothing over.
yorv::YorvResponse reply(bool ok, std::optional<std::string> error = std::nullopt) {
  return yorv::YorvResponse(ok, std::move(error));
}

}  // namespace

TEST(LauncherArgumentsTest, ClientChoiceAndServerArgumentLists) {
  struct Row {
    Args args;
    std::optional<YorvMCPClient> client;  // nothing: a failure sentence
    Args serverArgs;
  };
  // The first argument without leading dashes names the client. For codex and claude-code, an
  // exact --settings-probe on either side of the name is passed once, ahead of --client, and other
  // arguments are dropped; "--settings-probe=1" does not count. For wiki, everything after the
  // name is passed as it stands, and what came before it, such as --verbose, is left out.
  const Row rows[] = {
      {{"codex", "--settings-probe"}, YorvMCPClient::codex, {"PY", "SRV", "--settings-probe", "--client", "codex"}},
      {{"--settings-probe", "claude-code"}, YorvMCPClient::claudeCode,
       {"PY", "SRV", "--settings-probe", "--client", "claude-code"}},
      {{"claude-code"}, YorvMCPClient::claudeCode, {"PY", "SRV", "--client", "claude-code"}},
      {{"codex", "--settings-probe", "--settings-probe", "--other"}, YorvMCPClient::codex,
       {"PY", "SRV", "--settings-probe", "--client", "codex"}},
      {{"--settings-probe=1", "codex"}, YorvMCPClient::codex, {"PY", "SRV", "--client", "codex"}},
      {{"wiki", "pull", "--all"}, YorvMCPClient::wiki, {"PY", "SRV", "pull", "--all"}},
      {{"--verbose", "wiki", "a b", "c"}, YorvMCPClient::wiki, {"PY", "SRV", "a b", "c"}},
      {{"wiki"}, YorvMCPClient::wiki, {"PY", "SRV"}},
  };
  for (const auto& r : rows) {
    auto c = requestedClient(r.args);
    // The first argument labels a failing row, so each row needs at least one. The empty list is
    // covered in the next test.
    ASSERT_TRUE(c.has_value()) << r.args[0];
    EXPECT_EQ(*c, *r.client);
    EXPECT_EQ(bridgeArguments("PY", "SRV", *c, r.args), r.serverArgs) << r.args[0];
  }
}

TEST(LauncherArgumentsTest, MissingAndUnknownClientSentences) {
  EXPECT_EQ(requestedClient({}).error(),
            "no client name. Ombrel Viraro writes this argument into the harness configuration; re-run Connect in "
            "Settings \u203a Integrations.");
  // A flag is not taken for a client name, so a lone probe flag fails just like an empty command
  // line.
  EXPECT_EQ(requestedClient({"--settings-probe"}).error(), requestedClient({}).error());
  // The first name decides: "cursor" is refused even though a known client follows it.
  EXPECT_EQ(requestedClient({"cursor", "codex"}).error(),
            "client unknown: cursor. Known clients: claude-code, codex, wiki");
  EXPECT_EQ(failureLine("x"), "vesk-mcp: x\n");
  // The bundle is found by cutting the path back to the .app directory, and a space in its name
  // must survive.
  EXPECT_EQ(bundleOf("/opt/A B.app/Contents/MacOS/vesk-mcp"), "/opt/A B.app");
}

TEST(LauncherEnvironmentTest, ExactlyTheTableAndTheWikiExtras) {
  const Environment base{
      {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
      {"HOME", "/home/u"},
      {"LANG", "C"},
      {"LC_ALL", "C"},
      {"TMPDIR", "/run/user/1000"},
      {"PYTHONNOUSERSITE", "1"},
      {"PYTHONDONTWRITEBYTECODE", "1"},
      {"PYTHONUNBUFFERED", "1"},
      {"VESK_API_URL", "http://127.0.0.1:48123"},
      {"VESK_API_TOKEN", "tok-secret"},
      {"SSL_CERT_FILE", "/app/Contents/Resources/payload/certifi-cacert.pem"},
      {"REQUESTS_CA_BUNDLE", "/app/Contents/Resources/payload/certifi-cacert.pem"},
  };
  // Builds the expected map from the shared table, with the client's name under two keys; an extra
  // with the same key would replace the table's value.
  auto with = [&](std::string client, Environment extra) {
    Environment e = base;
    e["VESK_HARNESS"] = client;
    e["VESK_AGENT_NAME"] = client;
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  };
  EXPECT_EQ(serverEnvironment(connection("codex"), YorvMCPClient::codex, "/home/u", "/run/user/1000"),
            with("codex", {}));

  auto wiki = connection("wiki", "/app/Contents/Resources/payload/wiki_sync.py");
  EXPECT_EQ(serverEnvironment(wiki, YorvMCPClient::wiki, "/home/u", "/run/user/1000"),
            with("wiki", {{"PYTHONUTF8", "1"}}));
  wiki.wikiHome = "";
  EXPECT_EQ(serverEnvironment(wiki, YorvMCPClient::wiki, "/home/u", "/run/user/1000"),
            with("wiki", {{"PYTHONUTF8", "1"}}));
  // The folder is handed over with its space intact and without quotes, since it is an environment
  // value and not shell text.
  wiki.wikiHome = "/home/u/.local/share/Ombrel Wiki";
  EXPECT_EQ(serverEnvironment(wiki, YorvMCPClient::wiki, "/home/u", "/run/user/1000"),
            with("wiki", {{"PYTHONUTF8", "1"}, {"VESK_WIKI_HOME", "/home/u/.local/share/Ombrel Wiki"}}));
}

TEST(LauncherJudgementTest, EachAnswerGivesItsSentenceOrTheConnection) {
  // The transport's own error appears in brackets inside the longer sentence. The apostrophes are
  // typographic ones, so a plain ASCII apostrophe would not compare equal.
  const std::string contact =
      "Could not contact the Ombrel Viraro helper. (no reply within 20s) Open the app if it\u2019s closed. If it\u2019s "
      "open, check whether your client can reach local services.";
  auto good = reply(true);
  good.mcp = connection("codex");
  // Apart from its version this answer is a full success, so the row shows that the version is
  // checked before a connection is handed over.
  auto goodV8 = good;
  goodV8.v = 8;
  auto wikiGood = reply(true);
  wikiGood.mcp = connection("wiki", "/x/wiki_sync.py");
  // For wiki an ok reply is not enough: this one names the right client but the wrong script, and
  // the next one the reverse. Both must end in the quit-and-reopen sentence.
  auto wikiWrongServer = reply(true);
  wikiWrongServer.mcp = connection("wiki", "/x/mcp_server.py");
  auto wikiWrongClient = reply(true);
  wikiWrongClient.mcp = connection("codex", "/x/wiki_sync.py");

  struct Row {
    Answer answer;
    YorvMCPClient client;
    std::string failure;  // empty: the connection is handed over
  };
  // Some refusals are translated and others passed through. "web not ready" becomes the
  // mcpNotReady sentence, and "client unknown: wiki" becomes the quit-and-reopen sentence only
  // when wiki was the client asked for; asked for codex, the same text comes back unchanged.
  const Row rows[] = {
      {std::unexpected("no reply within 20s"), YorvMCPClient::codex, contact},
      {goodV8, YorvMCPClient::codex, yorv::YorvWire::incompatible(8)},
      {good, YorvMCPClient::codex, ""},
      {reply(true), YorvMCPClient::codex, "the helper refused, with no reason given"},
      {reply(false), YorvMCPClient::codex, "the helper refused, with no reason given"},
      {reply(false, "codex is not connected."), YorvMCPClient::codex, "codex is not connected."},
      {reply(false, yorv::YorvCopy::mcpNotReady), YorvMCPClient::codex, yorv::YorvCopy::mcpNotReady},
      {reply(false, "web not ready"), YorvMCPClient::claudeCode, yorv::YorvCopy::mcpNotReady},
      {reply(false, "client unknown: wiki. Known clients: claude-code, codex"), YorvMCPClient::wiki,
       yorv::YorvCopy::wikiQuitAndReopen},
      {reply(false, "client unknown: wiki"), YorvMCPClient::codex, "client unknown: wiki"},
      {wikiGood, YorvMCPClient::wiki, ""},
      {wikiWrongServer, YorvMCPClient::wiki, yorv::YorvCopy::wikiQuitAndReopen},
      {wikiWrongClient, YorvMCPClient::wiki, yorv::YorvCopy::wikiQuitAndReopen},
  };
  for (const auto& r : rows) {
    auto j = judge(r.answer, r.client);
    if (r.failure.empty()) {
      ASSERT_TRUE(j.has_value()) << j.error();
      // A success must return the helper's connection unchanged, so a row that expects one needs
      // mcp set in its answer.
      EXPECT_EQ(*j, *r.answer->mcp);
    } else {
      ASSERT_FALSE(j.has_value());
      EXPECT_EQ(j.error(), r.failure);
    }
  }
}

TEST(LauncherJudgementTest, MissingInterpreterOrServer) {
  auto c = connection("codex");
  auto yes = [](const std::string&) { return true; };
  auto no = [](const std::string&) { return false; };
  // The two predicates stand in for the file checks: the third argument answers for the
  // interpreter, the fourth for the server script. No file has to exist for this test.
  EXPECT_EQ(missingPayload(c, YorvMCPClient::codex, yes, yes), std::nullopt);
  EXPECT_EQ(missingPayload(c, YorvMCPClient::codex, no, yes), "the app's interpreter is missing at " + c.python);
  EXPECT_EQ(missingPayload(c, YorvMCPClient::codex, yes, no), "the app's MCP server is missing at " + c.server);
  // A missing wiki script gives the quit-and-reopen sentence, where codex is told the missing
  // path.
  EXPECT_EQ(missingPayload(c, YorvMCPClient::wiki, yes, no), std::string(yorv::YorvCopy::wikiQuitAndReopen));
}

namespace {

// A fake world on an injected clock: each ask takes `askCost` seconds and
// answers from the script (the last entry repeats).
struct ScriptedWorld {
  // Asks are recorded relative to this starting value, so the 1000 subtracted in connect has to
  // change with it.
  double clock = 1000;
  double askCost = 0;
  std::vector<Answer> script;
  std::vector<std::pair<double, double>> asks;  // (time asked, time-out)
  std::vector<double> sleeps;

  // The functions hold a pointer to this object, so it must stay in place and outlive the
  // WaitWorld it returns.
  WaitWorld world() {
    return {
        .uptime = [this] { return clock; },
        .sleep =
            [this](double s) {
              sleeps.push_back(s);
              clock += s;
            },
        .connect =
            [this](double timeout) {
              // The time is noted before the cost is added: with a cost of 28, the first ask is
              // recorded at 0 and answered at 28.
              asks.emplace_back(clock - 1000, timeout);
              clock += askCost;
              // The current ask is already in the list, hence the minus one. The script must hold
              // at least one answer, because the size of an empty one minus one would wrap round.
              return script[std::min(asks.size() - 1, script.size() - 1)];
            },
    };
  }
};

}  // namespace

TEST(LauncherWaitTest, StillOpeningIsAskedAgainAboutOnceASecondForThirtySeconds) {
  ScriptedWorld w;
  w.script = {reply(false, yorv::YorvCopy::mcpNotReady)};
  auto a = waitForConnection(w.world());
  // Running out of time is not an error of its own: the last "not ready" reply comes back as a
  // value, for judge to turn into a sentence.
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->error, yorv::YorvCopy::mcpNotReady);
  // Asked at 0, 1, …, 29: at 29 the remaining second is "at most 1.0" and the
  // wait stops before sleeping.
  ASSERT_EQ(w.asks.size(), 30u);
  // Each time-out is the smaller of 20 seconds and what is left of the 30: at 1 there are 29 left,
  // so 20; at 15 it is 15; at 29 it is 1.
  EXPECT_EQ(w.asks[0], std::make_pair(0.0, 20.0));
  EXPECT_EQ(w.asks[1], std::make_pair(1.0, 20.0));
  EXPECT_EQ(w.asks[15], std::make_pair(15.0, 15.0));
  EXPECT_EQ(w.asks[29], std::make_pair(29.0, 1.0));
  EXPECT_EQ(w.sleeps.size(), 29u);
}

TEST(LauncherWaitTest, TheWaitStopsAtTheRightMomentAndOnAnyOtherAnswer) {
  {  // A slow first answer leaves less than a second: no second ask.
    ScriptedWorld w;
    w.askCost = 29.2;
    w.script = {reply(false, "web not ready")};
    waitForConnection(w.world());
    // After 29.2 seconds 0.8 remain, so the check before the sleep ends the wait.
    EXPECT_EQ(w.asks.size(), 1u);
    EXPECT_TRUE(w.sleeps.empty());
  }
  {  // 1.5 s left: sleeps, then 0.5 s remain, which is below 1.0: stop.
    ScriptedWorld w;
    w.askCost = 28.5;
    w.script = {reply(false, "web not ready")};
    waitForConnection(w.world());
    EXPECT_EQ(w.asks.size(), 1u);
    // The one sleep tells this case from the one above: here the check after the sleep ends the
    // wait.
    EXPECT_EQ(w.sleeps.size(), 1u);
  }
  {  // 2.0 s left: sleeps, 1.0 remains (not below 1.0), asks with 1.0.
    ScriptedWorld w;
    w.askCost = 28.0;
    w.script = {reply(false, "web not ready")};
    waitForConnection(w.world());
    ASSERT_EQ(w.asks.size(), 2u);
    // Exact comparison works because 1000, 28 and 1 are whole numbers, which a double holds
    // without rounding.
    EXPECT_EQ(w.asks[1].second, 1.0);
  }
  {  // A failure ends it at once, even after waiting.
    ScriptedWorld w;
    w.script = {reply(false, "web not ready"), std::unexpected("no reply within 20s")};
    auto a = waitForConnection(w.world());
    EXPECT_FALSE(a.has_value());
    // The script's last entry repeats, so a wait that carried on past the failure would show more
    // than two asks.
    EXPECT_EQ(w.asks.size(), 2u);
  }
  {  // Any other refusal or a success ends it.
    // The success here has no connection in it and still ends the wait; judging what an ok reply
    // contains is left to judge.
    for (Answer end : {Answer(reply(false, "codex is not connected.")), Answer(reply(true))}) {
      ScriptedWorld w;
      w.script = {reply(false, "web not ready"), end};
      waitForConnection(w.world());
      EXPECT_EQ(w.asks.size(), 2u);
    }
  }
}

TEST(LauncherWaitTest, TheNoticeIsPrintedOnceAndNeverAfterTheWaitEnds) {
  // The counter is atomic because the notice may print from another thread, and it is declared
  // outside the block so that it outlives the notice that refers to it.
  std::atomic<int> printed{0};
  {
    WaitNotice n([&] { ++printed; });
    n.arm(0.01);
    // Arming again must not lead to a second print.
    n.arm(0.01);
    // Waits up to about a second (200 times 5 ms) for the first print, so a slow machine does not
    // fail the test. The 30 ms after it give a wrong second print, due after 10 ms, time to show.
    for (int i = 0; i < 200 && printed.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    n.end();
  }
  EXPECT_EQ(printed.load(), 1);

  std::atomic<int> late{0};
  {
    WaitNotice n([&] { ++late; });
    n.arm(0.05);
    n.end();
  }
  // The wait is more than twice the 50 ms delay, so a print that end failed to stop would be
  // counted before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(late.load(), 0);
}
