/*
 * Checks how a search reply becomes either a summary or a one-sentence error, first on JSON built
 * in memory, then by running launchers as child processes. Both halves pass results through
 * `answer`, so success and failure compare as one string. A process test writes a launcher and its
 * control file to a scratch folder, calls `MCPStdioProbe::search`, and then checks the sentence
 * and that no child remains, in some cases also the time taken or files the launcher left. The
 * control file has to be in place before the search starts.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ChildReaping.hpp"
#include "IntegrationsSupport.hpp"
#include "System.hpp"
#include "integrations/MCPPipeDrain.hpp"
#include "integrations/MCPSearchAnswer.hpp"
#include "integrations/MCPStdioProbe.hpp"

using nlohmann::json;
using shell::MCPSearchAnswer;
using shell::MCPSearchSummary;
using shell::MCPStdioProbe;
using yorv::YorvMCPClient;

namespace {

const std::string kProbeStandIns = YORV_TEST_CLIENT_STANDINS;

// An error comes back unchanged. A summary is spelled out with "-" for an absent total or warning
// and "+" for a total that is only a floor: 3 rows, total 10, floor set and no warning give "rows
// 3 total 10+ warning -".
std::string answer(const std::expected<MCPSearchSummary, std::string>& r) {
  if (!r) return r.error();
  return "rows " + std::to_string(r->rows) + " total " + (r->total ? std::to_string(*r->total) : "-") +
         (r->totalIsFloor ? "+" : "") + " warning " + r->warning.value_or("-");
}

TEST(MCPSearchAnswerTest, ResultsTable) {
  // A summary that is accepted as it stands. Most rows change one key of it, so a refusal can be
  // traced to that key.
  const json ok = {{"version", 1},         {"rows", 3},        {"total", 10},         {"total_is_floor", false},
                   {"degraded", false},    {"keyword_only", false}, {"fallback", false}, {"lanes", json::object()}};
  auto with = [&](const char* key, json value) {
    json s = ok;
    // A discarded value means "remove the key". Null cannot serve for that, since a null total is
    // a case of its own.
    if (value.is_discarded())
      s.erase(key);
    else
      s[key] = value;
    return json{{"structuredContent", {{"search", s}}}};
  };
  auto failed = [](const std::string& text) {
    return json{{"isError", true}, {"content", json::array({json{{"text", text}}})}};
  };
  // Rows append the name of the part that was refused and the closing bracket.
  const std::string unknown = "viraro_search sent a summary this app does not recognise (";
  struct Row {
    std::string name;
    json result;
    std::string want;
  };
  // Numbers are judged by value, so version 1.0 passes as 1, while the text "1" does not. A null
  // or missing total is allowed, but 2.5 is refused. An `isError` that is not a boolean does not
  // count as a failure, and failed lanes give no warning while `degraded` is false. A failure text
  // loses its tool prefix and is cut to 300 characters.
  const std::vector<Row> rows = {
      {"plain", with("rows", 3), "rows 3 total 10 warning -"},
      {"version 1.0", with("version", 1.0), "rows 3 total 10 warning -"},
      {"version 2", with("version", 2), unknown + "version)"},
      {"version text", with("version", "1"), unknown + "version)"},
      {"rows -1", with("rows", -1), unknown + "rows)"},
      {"rows huge", with("rows", 1e15), unknown + "rows)"},
      {"total null", with("total", nullptr), "rows 3 total - warning -"},
      {"total missing", with("total", json(json::value_t::discarded)), "rows 3 total - warning -"},
      {"total 2.5", with("total", 2.5), unknown + "total)"},
      {"floor", with("total_is_floor", true), "rows 3 total 10+ warning -"},
      {"degraded 0", with("degraded", 0), unknown + "flags)"},
      {"fallback missing", with("fallback", json(json::value_t::discarded)), unknown + "flags)"},
      {"lane number", with("lanes", {{"a", 1}}), unknown + "lanes)"},
      {"lanes missing", with("lanes", json(json::value_t::discarded)), unknown + "lanes)"},
      {"failed lanes unreported", with("lanes", {{"z", "failed"}, {"b", "failed"}, {"c", "ok"}}),
       "rows 3 total 10 warning -"},
      {"error text", json{{"isError", "yes"}, {"structuredContent", {{"search", ok}}}}, "rows 3 total 10 warning -"},
      {"no summary", json{{"content", json::array()}},
       "viraro_search answered without its summary: the MCP bridge is older than this app, or not the app's own"},
      {"only the prefix", failed("Error executing tool viraro_search:   "),
       "viraro_search failed: the bridge gave no reason"},
      {"a reason", failed("Error executing tool viraro_search: no db"),
       "viraro_search failed: no db"},
      {"long", failed(std::string(1000, 'e')),
       "viraro_search failed: " + std::string(300, 'e')},
  };
  for (const auto& r : rows) EXPECT_EQ(answer(MCPSearchAnswer::read(r.result)), r.want) << r.name;

  // From here `summary` gets the inner object directly, without the `structuredContent` wrapper
  // that `read` unpacks.
  json degraded = ok;
  degraded["degraded"] = true;
  degraded["lanes"] = {{"z", "failed"}, {"b", "failed"}, {"c", "ok"}};
  // The lanes come out as "b, z" although z was written first, because nlohmann's default object
  // keeps its keys sorted. Lane c is "ok" and is left out.
  EXPECT_EQ(MCPSearchAnswer::summary(degraded)->warning, "the b, z lane failed");
  // Degraded with no lanes at all has its own wording. The three reasons are then joined with
  // semicolons in a fixed order: lanes, keyword-only, fallback.
  degraded["lanes"] = json::object();
  degraded["keyword_only"] = true;
  degraded["fallback"] = true;
  EXPECT_EQ(MCPSearchAnswer::summary(degraded)->warning,
            "no search lane ran; keyword-only: the search by meaning did not run; PostgreSQL is down; this came from "
            "the log file");
  // An object without text is skipped and the rest joined by newlines, but one entry that is not
  // an object makes the whole text empty.
  EXPECT_EQ(MCPSearchAnswer::textOf(json{{"content", json::array({json{{"text", "a"}}, json{{"x", 1}},
                                                                   json{{"text", "b"}}})}}),
            "a\nb");
  EXPECT_EQ(MCPSearchAnswer::textOf(json{{"content", json::array({json{{"text", "a"}}, "loose"})}}), "");
  // No conversion between booleans and numbers: true is not 1 and 1 is not true. This is why
  // `degraded` set to 0 is refused in the table above.
  EXPECT_EQ(MCPSearchAnswer::integer(json(true)), std::nullopt);
  EXPECT_EQ(MCPSearchAnswer::boolean(json(1)), std::nullopt);
  EXPECT_TRUE(MCPSearchAnswer::isBoolean(json(false)));
}

// A copy of the stand-in launcher whose mode is set in its control file.
struct Launcher {
  // Declared before `path`, whose initializer reads it. Each launcher has its own folder because
  // the control, log and grandchild files are named after the launcher's path and would otherwise
  // collide.
  testsupport::ScratchDir dir{testsupport::closedScratchParent()};
  std::string path = dir.path() + "/vesk-mcp";
  explicit Launcher(json control = json::object()) {
    testsupport::writeFile(path, testsupport::readFile(kProbeStandIns + "/vesk-mcp"), 0755);
    testsupport::writeFile(path + ".control.json", control.dump());
  }
};

// A launcher may exit before it has read its input. Writing to that pipe then raises SIGPIPE,
// which by default would end the whole test process; ignored, the write just fails with EPIPE.
class MCPStdioProbeTest : public ::testing::Test {
 protected:
  // The shell ignores SIGPIPE; so does the process that runs these tests.
  void SetUp() override { old_ = ::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { ::signal(SIGPIPE, old_); }

 private:
  sighandler_t old_ = SIG_DFL;
};

TEST_F(MCPStdioProbeTest, EachLauncherBehaviourGetsItsSentence) {
  struct Row {
    json control;
    double timeout;
    std::string want;
  };
  // Has a floor total and `keyword_only` set while `degraded` is false, so its row shows that the
  // keyword-only warning does not depend on `degraded`.
  const json summary = {
      {"structuredContent",
       {{"search",
         {{"version", 1}, {"rows", 2}, {"total", 7}, {"total_is_floor", true}, {"degraded", false},
          {"keyword_only", true}, {"fallback", false}, {"lanes", json::object()}}}}}};
  // Exit 143 is 128 + 15, the usual shell form of an end by SIGTERM. An error without a message is
  // shown as its compact JSON.
  const std::vector<Row> rows = {
      {json::object(), 10, "rows 0 total 0 warning -"},
      {{{"mode", "ok"}, {"result", summary}}, 10,
       "rows 2 total 7+ warning keyword-only: the search by meaning did not run"},
      // Long enough for the stand-in to start and log on a busy machine.
      {{{"mode", "string-id"}}, 5, "the launcher never answered `initialize` (exit 143)"},
      {{{"mode", "flood"}}, 20, "the launcher wrote more than 8 MB without the answer"},
      {{{"mode", "stderr-exit"}}, 10, "launcher: no helper here"},
      {{{"mode", "silent-exit"}}, 10, "the launcher never answered `initialize` (exit 5)"},
      {{{"mode", "error"}, {"error", {{"code", -1}, {"message", "no library"}}}}, 10, "viraro_search: no library"},
      {{{"mode", "error"}, {"error", {{"code", -1}, {"data", 5}}}}, 10, R"(viraro_search: {"code":-1,"data":5})"},
      {{{"mode", "no-result"}}, 10, "viraro_search answered without a result"},
  };
  for (const auto& r : rows) {
    Launcher launcher(r.control);
    const double start = platform::uptimeSeconds();
    EXPECT_EQ(answer(MCPStdioProbe::search(launcher.path, YorvMCPClient::codex, r.timeout)), r.want) << r.control;
    // The six seconds on top leave room for stopping a launcher that ran into its timeout: the row
    // with 5 s has to be back within 11 s.
    EXPECT_LT(platform::uptimeSeconds() - start, r.timeout + 6) << r.control;
    EXPECT_TRUE(testsupport::noChildLeft()) << r.control;
    // The log shows that the launcher really started, even in rows that end in an error, and which
    // client name and flag it was given.
    auto logged = json::parse(testsupport::readFile(launcher.path + ".log"));
    EXPECT_EQ(logged["argv"], json::array({launcher.path, "codex", "--settings-probe"})) << r.control;
  }
  EXPECT_EQ(answer(MCPStdioProbe::search("/no/such/vesk-mcp", YorvMCPClient::codex, 1)),
            "cannot run /no/such/vesk-mcp: No such file or directory");
}

TEST_F(MCPStdioProbeTest, WhatAStoppedLauncherLeftFloodingIsKeptToTheBound) {
  Launcher launcher(json{{"mode", "stderr-flood"}});
  const auto answered = MCPStdioProbe::search(launcher.path, YorvMCPClient::codex, 10);
  // Has to stop the test here: calling `error()` on an expected that holds a value is undefined.
  ASSERT_FALSE(answered);
  // Equality, not an upper limit: the flood fills the bound exactly, and the next check shows that
  // nothing but the flood was kept.
  EXPECT_EQ(answered.error().size(), shell::MCPPipeDrain::mostKept);
  EXPECT_EQ(answered.error().find_first_not_of('e'), std::string::npos);
  EXPECT_TRUE(testsupport::noChildLeft());
}

TEST_F(MCPStdioProbeTest, ALauncherIgnoringSIGTERMIsKilledAboutThreeSecondsLater) {
  Launcher launcher(json{{"mode", "ignore-term"}});
  const double start = platform::uptimeSeconds();
  // The answer still counts, although the launcher had to be killed after giving it.
  EXPECT_EQ(answer(MCPStdioProbe::search(launcher.path, YorvMCPClient::claudeCode, 10)), "rows 0 total 0 warning -");
  const double took = platform::uptimeSeconds() - start;
  // Slightly under three seconds to allow for timing; a SIGKILL sent at once, without the grace
  // period, would fail here.
  EXPECT_GE(took, 2.9);
  // Far below the 30 s the stand-in sleeps, with room for a busy machine.
  EXPECT_LT(took, 12.0);
  EXPECT_TRUE(testsupport::noChildLeft());
}

TEST_F(MCPStdioProbeTest, WhatTheLauncherLeftInItsGroupEndsWithIt) {
  // The launcher's child, orphaned when the launcher goes, comes to this
  // process, which can then see how it ended.
  const testsupport::AdoptingOrphans adopting;
  // The guard above must exist before the launcher runs, since an orphan goes to whichever process
  // is set to adopt it at the moment its parent dies.
  Launcher launcher(json{{"mode", "group-stays"}});
  EXPECT_EQ(answer(MCPStdioProbe::search(launcher.path, YorvMCPClient::claudeCode, 20)), "rows 0 total 0 warning -");
  const pid_t left = std::stoi(testsupport::readFile(launcher.path + ".grandchild"));
  // It ignores SIGTERM and sleeps for a minute: only the SIGKILL to the
  // group ends it, sent before the probe returned.
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child runs, its pid once it has ended and -1 on
  // failure. The loop polls every 20 ms for up to 20 s and leaves on either of the last two; the
  // later comparison with `left` catches the -1.
  pid_t collected = 0;
  const double until = platform::uptimeSeconds() + 20;
  while ((collected = ::waitpid(left, &status, WNOHANG)) == 0 && platform::uptimeSeconds() < until)
    ::usleep(20000);
  if (collected == 0) {
    ::kill(left, SIGKILL);  // this process's own child, so provably the stand-in's
    ::waitpid(left, &status, 0);
    FAIL() << "the launcher's child was still running";
  }
  ASSERT_EQ(collected, left);
  // WTERMSIG means something only when WIFSIGNALED holds, so the order matters. An ordinary exit
  // or an end by another signal fails here.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(testsupport::noChildLeft());
}

TEST_F(MCPStdioProbeTest, ALauncherWhoseEndCannotBeReadIsNoCleanExit) {
  Launcher launcher(json{{"mode", "silent-exit"}});
  std::expected<MCPSearchSummary, std::string> answered;
  {
    // While this guard lives, the probe's wait finds no child to collect and the exit status is
    // lost, so the sentence carries the system's error text instead of "exit 5". The block ends
    // the guard before the check for leftover children.
    const testsupport::ChildrenCollectedByTheKernel collecting;
    answered = MCPStdioProbe::search(launcher.path, YorvMCPClient::codex, 10);
  }
  EXPECT_EQ(answer(answered),
            "the launcher never answered `initialize` (how it ended could not be read: No child processes)");
  EXPECT_TRUE(testsupport::noChildLeft());
}

TEST_F(MCPStdioProbeTest, TheBundlesServerAnswersTheProbe) {
  testsupport::ScratchDir dir(testsupport::closedScratchParent());
  const std::string wrapper = dir.path() + "/vesk-mcp";
  // `exec` lets Python take over the shell's process, so the pid the probe started is the server
  // itself. The script passes on only its first argument, the client name, and supplies the probe
  // flag on its own.
  testsupport::writeFile(wrapper,
                         "#!/bin/sh\nexec /usr/bin/python3 '" + std::string(YORV_TEST_BUNDLE_DIR) +
                             "/Contents/Resources/payload/mcp_server.py' --settings-probe --client \"$1\"\n",
                         0755);
  auto result = MCPStdioProbe::search(wrapper, YorvMCPClient::codex, 20);
  ASSERT_TRUE(result) << result.error();
  // The total is a present 0, not an absent one, and there is no warning.
  EXPECT_EQ(*result, (MCPSearchSummary{0, 0, false, std::nullopt}));
  EXPECT_TRUE(testsupport::noChildLeft());
}

}  // namespace
