// The registration model's helper-facing actions with a scripted helper,
// launcher probe and clock, and its reading of a client's entries from real
// files and the stand-in `codex`.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ModelSupport.hpp"
#include "YorvCopy.hpp"
#include "YorvNames.hpp"
#include "integrations/MCPClientPaths.hpp"
#include "integrations/MCPRegistrationModel.hpp"
#include "integrations/MCPRegistrationStore.hpp"
#include "connections/AgentClientState.hpp"
#include "onboarding/FinishSetup.hpp"
#include "product/ProductName.hpp"

using shell::MCPRegistrationModel;
using shell::MCPRegistrationResult;
using testsupport::readFile;
using testsupport::writeFile;
using yorv::YorvMCPClient;
using yorv::YorvOp;
using yorv::YorvResponse;
using Kind = MCPRegistrationResult::Kind;


using namespace modeltest;

// A refresh succeeds only if the reply is ok and also carries a list of registrations. An empty
// list is a valid answer and reads as Ready with no detail, whereas ok without a list is reported
// as a refusal.
TEST(MCPRegistrationModelTest, RefreshReadsTheRegistrationsOrSaysWhyNot) {
  struct Row {
    const char* name;
    Reply reply;
    Kind kind;
    std::string headline, detail;
  };
  const std::vector<Row> rows = {
      {"no answer", std::unexpected("the helper did not reply within 5s"), Kind::failure, "Ombrel Viraro's helper did not answer",
       "the helper did not reply within 5s"},
      {"refused", refusedReply("library busy"), Kind::failure, "The helper refused", "library busy"},
      {"refused without a reason", refusedReply(std::nullopt), Kind::failure, "The helper refused", "no reason given"},
      {"ok without registrations", [] { auto r = refusedReply(std::nullopt); r.ok = true; return r; }(), Kind::failure,
       "The helper refused", "no reason given"},
      {"empty list", answered({}), Kind::ok, "Ready", ""},
      {"two clients", answered({entry("claude-code", true), entry("codex", false)}), Kind::ok, "Ready",
       "claude-code: registered \u00b7 codex: not registered"},
  };
  for (const auto& row : rows) {
    ScriptedHelper helper;
    helper.answer = [&](const yorv::YorvRequest&) { return row.reply; };
    MCPRegistrationModel model(helper.send());
    const auto r = model.refresh();
    EXPECT_EQ(r.kind, row.kind) << row.name;
    EXPECT_EQ(r.headline, row.headline) << row.name;
    EXPECT_EQ(r.detail, row.detail) << row.name;
    // One request per refresh, also after a failure: the model does not retry by itself.
    EXPECT_EQ(helper.ops(), std::vector<std::string>{"mcp.status"}) << row.name;
  }
}

// The person's Refresh at a row the app knows locked may unlock the keyring
// whatever this model last heard (here: a list of its own with nothing
// locked); a plain refresh never may.
TEST(MCPRegistrationModelTest, OnlyTheUnlockingRefreshMayAskTheKeyringAndItDoesWhateverTheModelsOwnListSaid) {
  ScriptedHelper helper;
  helper.answer = [](const yorv::YorvRequest&) { return answered({entry("claude-code", true)}); };
  MCPRegistrationModel model(helper.send());
  ASSERT_EQ(model.refresh().kind, Kind::ok);
  // An empty credential field means that this model has heard of nothing locked. The check keeps
  // the case honest: if the field were set, the unlocking request below could be explained by the
  // model's own list.
  ASSERT_FALSE(model.clients.front().credential.has_value());
  EXPECT_EQ(model.refresh(true).kind, Kind::ok);
  ASSERT_EQ(helper.sent.size(), 2u);
  EXPECT_EQ(helper.sent[0].value, std::nullopt);
  EXPECT_EQ(helper.sent[1].value, std::optional<std::string>(yorv::YorvMCPStatusValue::unlock));
}

// The model takes the list from a reply before it judges whether the reply was a success. Here a
// refused grant fails with its headline and still fills a model that had heard nothing until then.
TEST(MCPRegistrationModelTest, EveryReplyCarryingRegistrationsReplacesThemAndTheLauncherIsTheFirstNonEmpty) {
  ScriptedHelper helper;
  helper.answer = [](const yorv::YorvRequest&) {
    auto r = answered({entry("claude-code", true), entry("wiki", true, "/b/vesk-mcp"), entry("codex", true, "/c")});
    r.ok = false;  // a refusal still tells what is registered
    r.error = "no";
    return r;
  };
  MCPRegistrationModel model(helper.send());
  EXPECT_EQ(model.launcherPath(), std::nullopt);
  EXPECT_EQ(model.setWrite(YorvMCPClient::codex, true).headline, "The setting was not changed");
  EXPECT_EQ(model.clients.size(), 3u);
  // The claude-code row comes first but names no launcher, so the search goes on to the wiki row.
  // status() below does not search; it gives codex its own path, /c.
  EXPECT_EQ(model.launcherPath(), "/b/vesk-mcp");
  EXPECT_EQ(model.status(YorvMCPClient::codex)->launcherPath, "/c");
}

// Only an explicit "not resolved" holds Connect back. No answer, no status and a status without
// the field all let it go on, so a helper that does not report the mode cannot block Connect for
// good.
TEST(MCPRegistrationModelTest, ConnectHoldsOnlyWhileTheHelperSaysTheLibraryModeIsUnknown) {
  struct Row {
    const char* name;
    Reply status;
    bool held;
  };
  const std::vector<Row> rows = {
      {"no answer", std::unexpected("down"), false},
      {"no status", answered({}), false},
      {"field absent", statusReply(std::nullopt), false},
      {"resolved", statusReply(true), false},
      {"not resolved", statusReply(false), true},
  };
  for (const auto& row : rows) {
    ScriptedHelper helper;
    helper.answer = [&](const yorv::YorvRequest&) { return row.status; };
    MCPRegistrationModel model(helper.send());
    // An empty result means go ahead; a filled one is the finished answer for Connect to return.
    // It is a warning and not a failure, since nothing was attempted and pressing again is enough.
    auto hold = model.holdUntilModeKnown(YorvMCPClient::codex);
    EXPECT_EQ(hold.has_value(), row.held) << row.name;
    if (hold) {
      EXPECT_EQ(hold->kind, Kind::warning);
      EXPECT_EQ(hold->headline, "Ombrel Viraro is still opening your library");
      EXPECT_EQ(hold->detail,
                "Connect waits until it knows which library it is on, so Codex gets the right permission. Nothing was "
                "saved. Press Connect again in a few seconds.");
    }
  }
}

TEST(MCPRegistrationModelTest, AHeldConnectSendsNothingMoreWritesNothingAndInstallsNoSkill) {
  ModelHome home;
  // A shipped skill that an unheld Connect would install.
  const std::string shipped = home.scratch.home() + "/shipped";
  testsupport::makeDirs(shipped + "/vesk-memory");
  writeFile(shipped + "/vesk-memory/SKILL.md", "skill\n");
  for (auto client : {YorvMCPClient::claudeCode, YorvMCPClient::codex, YorvMCPClient::wiki}) {
    ScriptedHelper helper;
    helper.answer = [](const yorv::YorvRequest&) -> Reply { return statusReply(false); };
    MCPRegistrationModel model(helper.send(), {}, home.tools());
    // Gives the model a real source and destination for skills. Without it the missing skill at
    // the end would prove nothing, because there would have been nothing to install.
    model.skillPlace = shell::SkillInstall::Place{home.scratch.appHome(), shipped, {{"HOME", home.scratch.home()}}};
    // Clears the wiki's placement check, so that the wiki too gets as far as the question about
    // the library mode.
    model.wikiPlacementRefusal = [] { return std::nullopt; };
    const auto r = model.connect(client);
    EXPECT_EQ(r.headline, "Ombrel Viraro is still opening your library");
    EXPECT_EQ(r.detail.find("skill"), std::string::npos) << r.detail;
    // The mode question is the one request sent. A registration sent before the hold was decided
    // would show up here as a second op.
    EXPECT_EQ(helper.ops(), std::vector<std::string>{"status"});
  }
  // Checked after all three clients have been tried: no configuration file, no installed skill and
  // no skills ledger may exist.
  EXPECT_FALSE(std::filesystem::exists(home.claudeFile()));
  EXPECT_FALSE(std::filesystem::exists(home.scratch.home() + "/.claude/skills/vesk-memory"));
  EXPECT_FALSE(std::filesystem::exists(home.scratch.appHome() + "/state/skills.json"));
}

// An ok reply does not by itself turn the wiki on: the list it carries must contain a wiki entry
// marked registered. Otherwise the reason is the entry's own unknownReason, or a fixed sentence if
// it has none.
TEST(MCPRegistrationModelTest, TurningTheWikiOnAnswersEachWayTheHelperCan) {
  struct Row {
    const char* name;
    Reply reply;
    Kind kind;
    std::string headline, detail;
  };
  const std::string notOn = "The wiki command was not turned on";
  // An error that begins with "client unknown" is not shown as it stands but replaced by the
  // advice to quit and reopen. The last three rows differ only in the final argument to entry:
  // left out, true and false select three different sentences under the same headline.
  const std::vector<Row> rows = {
      {"no answer", std::unexpected("down"), Kind::failure, shell::ProductName::visible() + " did not answer", "down"},
      {"too old a helper", refusedReply("client unknown: wiki"), Kind::failure, notOn,
       yorv::YorvCopy::wikiQuitAndReopen},
      {"refused", refusedReply("busy"), Kind::failure, notOn, "busy"},
      {"no wiki entry", answered({entry("codex", true)}), Kind::failure, notOn, "The app did not keep its credential."},
      {"not registered", answered({entry("wiki", false)}), Kind::failure, notOn, "The app did not keep its credential."},
      {"not registered, with why", [] { auto r = answered({entry("wiki", false)}); (*r.mcpClients)[0].unknownReason = "keyring locked"; return r; }(),
       Kind::failure, notOn, "keyring locked"},
      {"attached", answered({entry("wiki", true)}), Kind::ok, "Wiki command on", yorv::YorvCopy::wikiOnAttached},
      {"may push", answered({entry("wiki", true, "", true)}), Kind::ok, "Wiki command on", yorv::YorvCopy::wikiOnManaged},
      {"push off", answered({entry("wiki", true, "", false)}), Kind::ok, "Wiki command on", yorv::YorvCopy::wikiOnPushOff},
  };
  for (const auto& row : rows) {
    ScriptedHelper helper;
    helper.answer = [&](const yorv::YorvRequest& r) -> Reply {
      // The status request has to be answered as resolved, or Connect would stop at the hold and
      // never send the registration this test is about.
      if (r.op == YorvOp::status) return statusReply(true);
      EXPECT_EQ(r.client, "wiki");
      return row.reply;
    };
    MCPRegistrationModel model(helper.send());
    model.wikiPlacementRefusal = [] { return std::nullopt; };
    const auto r = model.connect(YorvMCPClient::wiki);
    EXPECT_EQ(r.kind, row.kind) << row.name;
    EXPECT_EQ(r.headline, row.headline) << row.name;
    EXPECT_EQ(r.detail, row.detail) << row.name;
    EXPECT_EQ(helper.ops(), (std::vector<std::string>{"status", "mcp.register"})) << row.name;
  }

  // The placement check comes before any traffic: with a refusal set, the model answers from that
  // sentence alone and the helper hears nothing.
  ScriptedHelper helper;
  MCPRegistrationModel model(helper.send());
  model.wikiPlacementRefusal = [] { return std::optional<std::string>(yorv::YorvCopy::wikiMoveFirst); };
  const auto refused = model.turnOnWiki();
  EXPECT_EQ(refused.headline, "Move " + shell::ProductName::visible() + " first");
  EXPECT_EQ(refused.detail, yorv::YorvCopy::wikiMoveFirst);
  EXPECT_TRUE(helper.sent.empty());
}

// The result weighs three things in order. A wiki entry still listed as registered beats the
// reported state, and the state beats the ok flag: "absent" with ok false is a success, while
// "absent" with the entry still listed is a failure.
TEST(MCPRegistrationModelTest, TurningTheWikiOffReportsTheRevocationAsTheHelperSawIt) {
  struct Row {
    const char* name;
    Reply reply;
    Kind kind;
    std::string headline, detail;
    // Three-valued on purpose: true for gone, false for known to be still there, and empty when
    // the reply does not settle it. A caller must not read empty as false.
    std::optional<bool> revoked;
  };
  auto revoke = [](bool ok, std::optional<std::string> state, std::vector<yorv::YorvMCPClientStatus> clients,
                   std::optional<std::string> error = std::nullopt) {
    YorvResponse r;
    r.ok = ok;
    r.mcpRevocation = std::move(state);
    r.mcpClients = std::move(clients);
    r.error = std::move(error);
    return r;
  };
  const std::string notOff = "The wiki command could not be turned off";
  // A state the model does not know, such as "gone?", is treated like "unknown" and gives a
  // warning, so a new word from the helper can never pass as a completed revocation.
  const std::vector<Row> rows = {
      {"no answer", std::unexpected("down"), Kind::warning, notOff, "down", std::nullopt},
      {"absent", revoke(true, "absent", {}), Kind::ok, "Wiki command off", yorv::YorvCopy::wikiOff, true},
      {"absent but not ok", revoke(false, "absent", {}, "store write failed"), Kind::ok, "Wiki command off",
       yorv::YorvCopy::wikiOff, true},
      {"absent yet still listed", revoke(true, "absent", {entry("wiki", true)}), Kind::failure,
       "The wiki command is still on", "the app still lists the wiki command's credential", false},
      {"still present", revoke(false, "still-present", {}, "keyring refused"), Kind::failure,
       "The wiki command is still on", "keyring refused", false},
      {"unknown", revoke(false, "unknown", {}), Kind::warning, notOff, "no reason given", std::nullopt},
      {"unrecognised state", revoke(false, "gone?", {}, "x"), Kind::warning, notOff, "x", std::nullopt},
      {"too old a helper", revoke(false, std::nullopt, {}, "client unknown"), Kind::warning, notOff,
       yorv::YorvCopy::wikiQuitAndReopen, std::nullopt},
  };
  for (const auto& row : rows) {
    ScriptedHelper helper;
    helper.answer = [&](const yorv::YorvRequest&) { return row.reply; };
    MCPRegistrationModel model(helper.send());
    const auto r = model.remove(YorvMCPClient::wiki);
    EXPECT_EQ(r.kind, row.kind) << row.name;
    EXPECT_EQ(r.headline, row.headline) << row.name;
    EXPECT_EQ(r.detail, row.detail) << row.name;
    EXPECT_EQ(r.credentialRevoked, row.revoked) << row.name;
    // True in all rows, even when the helper is silent, because the wiki command has no
    // configuration file that could be left behind.
    EXPECT_EQ(r.configurationRemoved, true) << row.name;
    // Instructions for dealing with the credential come with each outcome other than success,
    // warnings included.
    EXPECT_EQ(r.credentialInstructions.has_value(), row.kind != Kind::ok) << row.name;
    EXPECT_EQ(helper.ops(), std::vector<std::string>{"mcp.revoke"}) << row.name;
  }
}

TEST(MCPRegistrationModelTest, TheLauncherTestCountsResultsInWordsAndTimesItselfOnTheUptime) {
  ModelHome home;
  struct Row {
    const char* name;
    std::expected<shell::MCPSearchSummary, std::string> answer;
    Kind kind;
    std::string headline, detail;
  };
  // The scripted clock gives 101.2349 - 100.0 = 1.2349 s, that is 1234.9 ms. The expected 1234
  // shows that the time is cut to whole milliseconds, not rounded, which would give 1235.
  const std::string through = " in 1234 ms, through " + home.launcher + ".";
  const std::string caveat = " " + MCPRegistrationModel::testLauncherCaveat(YorvMCPClient::codex);
  // The total is named only when it adds something: 10 of 10 reads "10 results", 2 of 5 reads "2
  // results of 5", and the flag for more turns 10 into "10+". A partial search gives its reason in
  // place of the caveat, and a failed one keeps just the error and the time.
  const std::vector<Row> rows = {
      {"one", shell::MCPSearchSummary{1, 1, false, {}}, Kind::ok, "Launcher and library responded",
       "viraro_search returned 1 result" + through + caveat},
      {"three of ten or more", shell::MCPSearchSummary{3, 10, true, {}}, Kind::ok, "Launcher and library responded",
       "viraro_search returned 3 results of 10+" + through + caveat},
      {"all ten", shell::MCPSearchSummary{10, 10, false, {}}, Kind::ok, "Launcher and library responded",
       "viraro_search returned 10 results" + through + caveat},
      {"no total", shell::MCPSearchSummary{0, std::nullopt, false, {}}, Kind::ok, "Launcher and library responded",
       "viraro_search returned 0 results" + through + caveat},
      {"partial", shell::MCPSearchSummary{2, 5, false, "embeddings are off"}, Kind::warning,
       "Launcher and library responded, partly",
       "viraro_search returned 2 results of 5" + through + " The search was partial: embeddings are off."},
      {"failed", std::unexpected("the launcher closed its output"), Kind::failure, "The launcher test failed",
       "the launcher closed its output (1234 ms)"},
  };
  for (const auto& row : rows) {
    ScriptedHelper helper;
    helper.answer = [&](const yorv::YorvRequest&) -> Reply { return answered({entry("codex", true, home.launcher)}); };
    MCPRegistrationModel model(helper.send());
    // The refresh must come first, because test() takes the launcher path from the registrations
    // the model last received.
    ASSERT_TRUE(model.refresh().kind == Kind::ok);
    // Two readings, one for the start and one for the end. Each call uses one up, so test() may
    // read the uptime no more than twice; a further call would find the vector empty.
    std::vector<double> clock = {100.0, 101.2349};
    model.uptime = [&] {
      const double t = clock.front();
      clock.erase(clock.begin());
      return t;
    };
    // Starts at 0, so the 45 expected below also proves that the probe was run, in the failing row
    // as well.
    double timeout = 0;
    model.probe = [&](const std::string& launcher, YorvMCPClient client, double t) {
      EXPECT_EQ(launcher, home.launcher);
      EXPECT_EQ(client, YorvMCPClient::codex);
      timeout = t;
      return row.answer;
    };
    const auto r = model.test(YorvMCPClient::codex);
    EXPECT_EQ(r.kind, row.kind) << row.name;
    EXPECT_EQ(r.headline, row.headline) << row.name;
    EXPECT_EQ(r.detail, row.detail) << row.name;
    EXPECT_EQ(timeout, 45) << row.name;
  }

  // This model has never been refreshed and knows no launcher, so the test must end before the
  // probe. The wiki is not probed either; the person is told to run the command in a terminal.
  ScriptedHelper helper;
  MCPRegistrationModel model(helper.send());
  model.probe = [](const std::string&, YorvMCPClient, double) -> std::expected<shell::MCPSearchSummary, std::string> {
    ADD_FAILURE() << "probed without a launcher";
    return std::unexpected("x");
  };
  EXPECT_EQ(model.test(YorvMCPClient::claudeCode).headline, "The launcher link does not resolve");
  EXPECT_EQ(model.test(YorvMCPClient::wiki).detail, "Run the command with ping in a terminal.");
}

// The client's configuration decides whether there is something to rotate, not the helper's list.
// The helper reports claude-code as registered throughout, yet rotation is refused until the file
// itself starts the launcher.
TEST(MCPRegistrationModelTest, RotateAsksOnlyForAClientItsConfigurationShowsConnected) {
  ModelHome home;
  ScriptedHelper helper;
  helper.answer = [&](const yorv::YorvRequest&) -> Reply { return answered({entry("claude-code", true, home.launcher)}); };
  // The empty tool list leaves this model without a codex command, which the unreadable case below
  // depends on.
  MCPRegistrationModel model(helper.send(), {}, home.tools({}));
  ASSERT_EQ(model.refresh().kind, Kind::ok);
  // Drops the refresh from the log, so that an empty log later on means the refusals sent nothing.
  helper.sent.clear();

  EXPECT_EQ(model.rotate(YorvMCPClient::wiki).detail, "Turn the wiki command off and on again for a new credential.");
  auto notConnected = model.rotate(YorvMCPClient::claudeCode);
  EXPECT_EQ(notConnected.headline, "Claude Code is not connected");
  EXPECT_EQ(notConnected.detail, "Nothing in " + home.claudeFile() +
                                     " invokes this app's launcher, so there is no registration to rotate. Press "
                                     "Connect first.");
  // With a codex file present but no tool to list it, the model cannot tell whether the launcher
  // is in use. It treats that as a reason to stop, and says so differently from a client known not
  // to be connected.
  testsupport::makeDirs(home.scratch.home() + "/.codex");
  writeFile(home.codexFile(), "[mcp_servers.x]\ncommand = \"/x\"\n");
  auto unread = model.rotate(YorvMCPClient::codex);
  EXPECT_EQ(unread.headline, "Codex's configuration could not be read");
  EXPECT_TRUE(unread.detail.starts_with("there is no `codex` command on ")) << unread.detail;
  EXPECT_TRUE(unread.detail.ends_with(". Nothing was rotated — a credential is only worth replacing while something is using it."));
  EXPECT_TRUE(helper.sent.empty());

  // The entry is called "mine": what counts is the launcher it starts, not the name it has.
  writeFile(home.claudeFile(), nlohmann::json{{"mcpServers", {{"mine", {{"command", home.launcher}}}}}}.dump());
  auto rotated = model.rotate(YorvMCPClient::claudeCode);
  EXPECT_EQ(rotated.kind, Kind::ok);
  EXPECT_EQ(rotated.headline, "Claude Code credential rotated");
  ASSERT_EQ(helper.ops(), std::vector<std::string>{"mcp.rotate"});
  EXPECT_EQ(helper.sent[0].client, "claude-code");
}

// One op, mcp.grant, serves all clients, with "write" or "read" as its value. Only the wording
// differs: for the wiki the same permission is described as pushing.
TEST(MCPRegistrationModelTest, TheWriteSwitchSendsItsValueAndNamesWhatChanged) {
  struct Row {
    YorvMCPClient client;
    bool write;
    std::string value, headline, detail;
  };
  const std::vector<Row> rows = {
      {YorvMCPClient::codex, true, "write", "Codex may write", yorv::YorvCopy::mcpGrantOnDetail},
      {YorvMCPClient::claudeCode, false, "read", "Claude Code may only read", yorv::YorvCopy::mcpGrantOffDetail},
      {YorvMCPClient::wiki, true, "write", "Push allowed", yorv::YorvCopy::wikiPushOn},
      {YorvMCPClient::wiki, false, "read", "Push off", yorv::YorvCopy::wikiPushOff},
  };
  for (const auto& row : rows) {
    ScriptedHelper helper;
    // The reply lists no clients, and the change still counts as made: here ok is enough, unlike
    // when the wiki is turned on.
    helper.answer = [](const yorv::YorvRequest&) -> Reply { return answered({}); };
    MCPRegistrationModel model(helper.send());
    const auto r = model.setWrite(row.client, row.write);
    EXPECT_EQ(r.kind, Kind::ok);
    EXPECT_EQ(r.headline, row.headline);
    EXPECT_EQ(r.detail, row.detail);
    ASSERT_EQ(helper.ops(), std::vector<std::string>{"mcp.grant"});
    EXPECT_EQ(helper.sent[0].value, row.value);
    EXPECT_EQ(helper.sent[0].client, std::string(yorv::rawValue(row.client)));
  }
  // No answer is scripted, so the send fails, and its error text becomes the detail.
  ScriptedHelper silent;
  MCPRegistrationModel model(silent.send());
  const auto r = model.setWrite(YorvMCPClient::codex, true);
  EXPECT_EQ(r.headline, "Ombrel Viraro did not answer");
  EXPECT_EQ(r.detail, "no script");
}

TEST(MCPRegistrationModelTest, ReadingClaudeCodeEntriesSortsThemByTheLauncherTheyStart) {
  ModelHome home;
  // Nothing is created at this path. An entry is stale because its command is in the launcher
  // history, whether or not a file is still there.
  const std::string earlier = home.scratch.home() + "/Old.app/Contents/MacOS/vesk-mcp";
  ASSERT_TRUE(shell::MCPLauncherHistory::remember(earlier));
  ScriptedHelper helper;
  MCPRegistrationModel model(helper.send(), {}, home.tools());
  // A link to the launcher counts as the launcher.
  const std::string link = home.scratch.home() + "/link-to-launcher";
  ASSERT_EQ(::symlink(home.launcher.c_str(), link.c_str()), 0);

  struct Row {
    const char* name;
    std::optional<std::string> file;
    std::string ours, nameTaken, stale;  // names joined by ","
    std::string error = "";
  };
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
  };
  const std::string L = home.launcher;
  // An entry falls into one group at most. The current launcher wins over an earlier one, and
  // either wins over nameTaken, which is left for a vesk-memory entry that starts something else.
  // Command, arguments and environment values are searched, but keys are not, and servers listed
  // under a project are ignored. "a,b" shows names come back sorted, since the file has b first.
  const std::vector<Row> rows = {
      {"missing", std::nullopt, "", "", ""},
      {"no servers", R"({"projects":{"/p":{"mcpServers":{"vesk-memory":{"command":"/other"}}}}})", "", "", ""},
      {"ours by command", R"({"mcpServers":{"vesk-memory":{"command":")" + L + R"("}}})", "vesk-memory", "", ""},
      {"ours in args, through a link, in env", R"({"mcpServers":{"b":{"command":"/bin/sh","args":["-c",")" + link +
           R"("]},"a":{"command":"x","env":{"L":")" + L + R"("}}}})",
       "a,b", "", ""},
      {"stale", R"({"mcpServers":{"vesk-memory":{"command":")" + earlier + R"("}}})", "", "", "vesk-memory"},
      {"taken", R"({"mcpServers":{"vesk-memory":{"command":"/usr/bin/other"}}})", "", "vesk-memory", ""},
      {"current beats earlier", R"({"mcpServers":{"x":{"command":")" + L + R"(","args":[")" + earlier + R"("]}}})", "x",
       "", ""},
      {"names are not paths", R"({"mcpServers":{"x":{")" + L + R"(":1}}})", "", "", ""},
      {"servers array", R"({"mcpServers":[]})", "", "", "",
       home.claudeFile() + " has an `mcpServers` this app does not recognise (array)"},
      {"not an object", "[1]", "", "", "", home.claudeFile() + " is not a JSON object this app can read"},
  };
  // The file of the row before is removed first, so a row without content really scans a missing
  // file, which is an empty result and not an error.
  for (const auto& row : rows) {
    ::unlink(home.claudeFile().c_str());
    if (row.file) writeFile(home.claudeFile(), *row.file);
    auto scan = model.scanIntegration(YorvMCPClient::claudeCode);
    // A row with an error has no scan to look into, so the three lists are checked only for the
    // others.
    if (!row.error.empty()) {
      EXPECT_EQ(failureOf(scan), row.error) << row.name;
      continue;
    }
    ASSERT_TRUE(scan) << row.name << ": " << scan.error();
    EXPECT_EQ(join(scan->ours), row.ours) << row.name;
    EXPECT_EQ(join(scan->nameTaken), row.nameTaken) << row.name;
    EXPECT_EQ(join(scan->stale), row.stale) << row.name;
  }
  EXPECT_EQ(failureOf(model.scanIntegration(YorvMCPClient::wiki)), "the wiki command has no configuration file");
}

TEST(MCPRegistrationModelTest, ReadingCodexGoesThroughItsToolAndRefusesAListingItCannotTellApart) {
  ModelHome home;
  ScriptedHelper helper;
  MCPRegistrationModel model(helper.send(), {}, home.tools());
  const std::string control = home.bin + "/codex.control.json";
  const std::string log = home.bin + "/codex.log";

  // No configuration: nothing to read, and no command started.
  auto none = model.scanIntegration(YorvMCPClient::codex);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->ours.empty() && none->stale.empty() && none->nameTaken.empty());
  EXPECT_FALSE(std::filesystem::exists(log));

  testsupport::makeDirs(home.scratch.home() + "/.codex");
  // Entries b and a both start the launcher and come back sorted as a, b; the extra argument on a
  // makes no difference. The vesk-memory entry starts /x, so its name is taken by something else.
  writeFile(home.codexFile(), "# mine\n[mcp_servers.b]\ncommand = \"" + home.launcher + "\"\n[mcp_servers.a]\ncommand = \"" +
                                  home.launcher + "\"\nargs = [\"codex\"]\n[mcp_servers.vesk-memory]\ncommand = \"/x\"\n");
  auto both = model.scanIntegration(YorvMCPClient::codex);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->ours, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(both->nameTaken, std::vector<std::string>{"vesk-memory"});

  const std::string shape =
      "`codex mcp list --json` answered in a shape this app does not recognise, so its entries could not be told apart";
  struct Row {
    const char* name;
    nlohmann::json control;
    std::string error;
  };
  // One row without a name spoils the whole listing, even beside a good one, since a partial
  // answer could hide an entry. When the command fails, its error output is quoted up to 160 of
  // the 500 characters here, and the exit status stands in when it printed nothing.
  const std::vector<Row> rows = {
      {"object", {{"stdout", "{\"name\":\"a\"}"}}, shape},
      {"row without a name", {{"stdout", "[{\"name\":\"a\"},{\"command\":\"b\"}]"}}, shape},
      {"empty row", {{"stdout", "[{}]"}}, shape},
      {"not JSON", {{"stdout", "Error"}}, shape},
      {"exit 1, silent", {{"status", 1}, {"stdout", ""}}, "`codex mcp list --json` failed (exit 1)"},
      {"long error", {{"status", 2}, {"stdout", ""}, {"stderr", std::string(500, 'e')}},
       "`codex mcp list --json` failed: " + std::string(160, 'e')},
  };
  for (const auto& row : rows) {
    writeFile(control, row.control.dump());
    EXPECT_EQ(failureOf(model.scanIntegration(YorvMCPClient::codex)), row.error) << row.name;
  }
  // The configuration file still has its three servers, but the tool's listing is what counts, so
  // an empty array gives a scan with no entries.
  writeFile(control, R"({"stdout":"[]"})");
  EXPECT_TRUE(model.scanIntegration(YorvMCPClient::codex)) << "an empty listing is an answer";

  // Only claude can be found by this model. The codex file exists by now, so the scan cannot end
  // early as it did for a missing configuration and has to report the missing tool.
  MCPRegistrationModel toolless(helper.send(), {}, home.tools({"claude"}));
  EXPECT_EQ(failureOf(toolless.scanIntegration(YorvMCPClient::codex)),
            "there is no `codex` command on " + shell::MCPClientPaths::describeSearchPaths() + ", so " +
                home.codexFile() + " could not be read the only way Codex documents — this app does not parse TOML");
}

// A Connect whose keyring prompt is cancelled, from each state a client can
// be in, read as the Finish page's row shows it afterwards: the row keeps
// the state's own sentence, the row and the cancel together say one thing
// to do at most, and a client whose entry and credential are in place is
// never said to be not connected.
TEST(MCPRegistrationModelTest, ACancelledConnectLeavesTheClientsStateAndSaysOneThingToDo) {
  using shell::AgentClientState;
  using State = AgentClientState::Kind;
  // Builds the helper's row for codex. Only the locked state carries a reason, and the write
  // permission follows registered, so a client that is not registered has none.
  auto codex = [](bool registered, std::optional<std::string> credential) {
    auto status = entry("codex", registered, "/opt/vesk/vesk-mcp", registered);
    status.credential = credential;
    if (credential == std::optional<std::string>("locked"))
      status.unknownReason = "the keyring would not return the codex credential: the keyring is locked";
    return status;
  };
  struct Row {
    const char* name;
    yorv::YorvMCPClientStatus codex;
    State state;
    // Can be true while the helper says not registered: a locked keyring hides the credential
    // without removing it.
    bool inPlace;      // the entry and the credential are where Connect left them
    int instructions;  // what the row and the cancel ask of the person, together
  };
  const std::vector<Row> rows = {
      {"not connected", codex(false, std::nullopt), State::notConnected, false, 1},
      {"connected, keyring locked", codex(false, "locked"), State::locked, true, 1},
      {"connected, readable", codex(true, std::nullopt), State::connected, true, 0},
      {"credential gone", codex(false, "missing"), State::missing, false, 1},
  };
  // The ways a sentence here asks the person for something.
  const std::vector<std::string> asks = {"press ", "Unlock it", "until you connect"};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedHelper helper;
    // Answers the three requests of a Connect in turn: the mode is known, the registrations are
    // those of the row, and the registration is refused with the text of a cancelled prompt.
    helper.answer = [&](const yorv::YorvRequest& r) -> Reply {
      if (r.op == YorvOp::status) return statusReply(true);
      if (r.op == YorvOp::mcpStatus) return answered({row.codex});
      if (r.op == YorvOp::mcpRegister)
        return refusedReply("the keyring would not return the codex credential: " +
                            std::string(yorv::YorvCopy::keyringPromptCancelled));
      return std::unexpected("not in this test");
    };
    MCPRegistrationModel model(helper.send());
    const auto result = model.connect(YorvMCPClient::codex);
    // The order matters: the mode is settled and the client's present state read before the
    // request that can raise the keyring prompt.
    EXPECT_EQ(helper.ops(), (std::vector<std::string>{"status", "mcp.status", "mcp.register"}));
    ASSERT_EQ(result.kind, Kind::failure);

    // Feeds the page the same codex status the model saw, with the cancelled Connect as its note.
    // The facts stay the same from row to row apart from that status, so a difference in the codex
    // sentence comes from it.
    shell::FinishSetup::Facts facts;
    facts.clients = std::vector<yorv::YorvMCPClientStatus>{row.codex};
    facts.connected = {YorvMCPClient::codex};
    facts.modeKnown = true;
    const auto reply = shell::FinishSetup::reply(1, facts, shell::FinishSetup::Note{"bad", result.headline, result.detail});
    // Stays null if the page has no codex row, which the check after the loop turns into a failure
    // showing the whole reply.
    nlohmann::json shown;
    for (const auto& r : reply["rows"])
      if (r["id"] == "codex") shown = r;
    ASSERT_TRUE(shown.is_object()) << reply.dump();
    EXPECT_EQ(shown["status"], (AgentClientState{YorvMCPClient::codex, row.state}.sentence()));
    const std::string words = shown["status"].get<std::string>() + " " + reply["note"]["line"].get<std::string>();
    // Counts each occurrence over the row's sentence and the note joined together, so the same
    // request made once in both places counts as 2 and fails a row that allows 1.
    int instructions = 0;
    for (const auto& ask : asks)
      for (auto at = words.find(ask); at != std::string::npos; at = words.find(ask, at + 1)) ++instructions;
    EXPECT_EQ(instructions, row.instructions) << words;
    // Keeping the instructions down must not silence the note: it still has to say that the prompt
    // was cancelled.
    EXPECT_NE(words.find("password prompt was cancelled"), std::string::npos) << words;
    if (row.inPlace) {
      EXPECT_EQ(words.find("not connected"), std::string::npos) << words;
    }
  }
}
