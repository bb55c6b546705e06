// Claude Code's file as the scan and the registration model read it: one
// table of files, both readers, the same verdict; and nothing written back
// that this app could not read again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ModelSupport.hpp"
#include "YorvJSON.hpp"
#include "integrations/MCPClientPaths.hpp"
#include "integrations/scan/ConnectionProcess.hpp"
#include "integrations/scan/ConnectionScanner.hpp"
#include "support/SizedStack.hpp"

using shell::MCPBackups;
using shell::MCPClientJSON;
using shell::MCPConfigFile;
using shell::MCPRegistrationResult;
using yorv::YorvMCPClient;
using yorv::YorvOp;
using Kind = MCPRegistrationResult::Kind;
using namespace modeltest;

namespace {

// Puts Claude Code configuration texts in a scratch home, runs the connection scanner and the
// registration model over them, and compares verdicts, error sentences and what is left on disk.
// Each row gets a ModelHome of its own, so nothing one row writes reaches the next. scanInputs
// points the scanner at that home while registry answers the model's helper requests with the same
// home's launcher, so both readers meet one file. Scans, merges, connects and removals run inside
// onStackOf, and their results land in locals declared outside it, to be checked once it returns.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A helper that registers and revokes, reporting the scratch launcher.
Reply registry(const yorv::YorvRequest& r, const std::string& launcher) {
  const std::string client = r.client.value_or("");
  if (r.op == YorvOp::status) return statusReply(true);
  if (r.op == YorvOp::mcpRevoke) {
    auto reply = answered({entry(client, false, launcher)});
    reply.mcpRevocation = "absent";
    return reply;
  }
  // Every op but status and revoke gets an entry flagged true, whatever the request asked, so the
  // helper itself gives Connect no reason to fail.
  return answered({entry(client, true, launcher)});
}

shell::ConnectionScanInputs scanInputs(const ModelHome& home) {
  shell::ConnectionScanInputs in;
  in.home = home.scratch.home();
  in.appHome = home.scratch.appHome();
  in.scanRootsPath = in.appHome + "/state/connection-scan-roots.json";
  in.tempRoot = home.scratch.home() + "/tmp";
  in.classifier.client = "claude-code";
  in.classifier.home = in.home;
  // The launcher listed here is the path the merge writes as the entry's command; the second test
  // relies on that when it expects one user entry counted as "ours".
  in.classifier.owned = {home.launcher};
  // Copied only once home and owned are set, so that the client name is the sole difference; an
  // earlier copy would miss them.
  in.codexClassifier = in.classifier;
  in.codexClassifier.client = "codex";
  return in;
}

TEST(MCPClientJSONTest, TheScanAndTheModelTakeAndRefuseTheSameFiles) {
  struct Row {
    std::string name;
    std::string text;
    std::string refusal;  // the sentence's tail after the path; empty: readable
    std::string scanCode;
  };
  const std::string tooDeep =
      " nests its values more than 512 levels deep, deeper than any client writes, so this app does not read it";
  const std::string servers = R"("mcpServers":{"other":{"command":"/usr/bin/o"}})";
  const std::vector<Row> rows = {
      {"70 levels", "{" + servers + R"(,"history":)" + nested(70) + "}", "", ""},
      {"512 levels", "{" + servers + R"(,"history":)" + nested(511) + "}", "", ""},
      {"600 levels", "{" + servers + R"(,"history":)" + nested(600) + "}", tooDeep, "bad_shape"},
      {"100,000 levels", "{" + servers + R"(,"history":)" + nested(100000) + "}", tooDeep, "bad_shape"},
      {"a key twice", "{" + servers + R"(,"projects":{},"projects":{"/p":{}}})",
       R"( has the key "projects" twice in one object, so this app cannot tell which one the client uses and does )"
       R"(not read it)",
       "bad_shape"},
      {"a key twice, spelled apart", R"({"a":{"k\u0065y":1,"key":2}})",
       R"( has the key "key" twice in one object, so this app cannot tell which one the client uses and does not )"
       R"(read it)",
       "bad_shape"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ModelHome home;
    const std::string file = home.claudeFile();
    writeFile(file, row.text, 0600);
    MCPRegistrationModel model([&](const yorv::YorvRequest& r) { return registry(r, home.launcher); }, {},
                               home.tools({}));
    model.skillPlace = home.skills();

    nlohmann::json scanned;
    // A default-constructed expected holds a value, so read and merged look like successes until
    // the lambda assigns them. The ASSERT around onStackOf stops the test before those defaults
    // could be taken for results.
    std::expected<MCPRegistrationModel::IntegrationScan, std::string> read;
    MCPRegistrationResult connected, removed;
    std::expected<void, std::string> merged;
    ASSERT_TRUE(shelltest::onStackOf(shelltest::kWorkerStack, [&] {
      scanned = shell::ConnectionScanner::scan(scanInputs(home), false, shell::ConnectionProcess::runner(0.5));
      read = model.scanIntegration(YorvMCPClient::claudeCode);
      // The merge comes before Connect, so in a readable row Connect starts from a file already
      // merged; its kind is therefore only checked not to be a failure.
      merged = MCPRegistrationModel::mergeClaudeJSON(home.launcher);
      connected = model.connect(YorvMCPClient::claudeCode);
      removed = model.remove(YorvMCPClient::claudeCode);
    }));
    const nlohmann::json& claude = scanned["claude-code"];
    if (row.refusal.empty()) {
      EXPECT_EQ(claude["status"], "ok") << claude.dump();
      ASSERT_TRUE(read) << read.error();
      EXPECT_TRUE(merged) << merged.error();
      EXPECT_NE(connected.kind, Kind::failure) << connected.detail;
      EXPECT_EQ(removed.kind, Kind::ok) << removed.detail;
      continue;
    }
    // One sentence, path first, must turn up in every answer of the model: alone from the scan,
    // with advice added from the merge, at the start of Connect's detail and inside Remove's.
    const std::string sentence = file + row.refusal;
    EXPECT_EQ(claude["status"], "unknown");
    EXPECT_EQ(claude["error_code"], row.scanCode);
    // Calling error() on an expected that holds a value is undefined, so an unexpected success is
    // turned into an empty string, which cannot equal the sentence.
    EXPECT_EQ(read ? std::string() : read.error(), sentence);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error(),
              sentence + ". It has not been touched — copy the setup instructions and add the entry yourself.");
    EXPECT_EQ(connected.kind, Kind::failure);
    EXPECT_EQ(connected.headline, "Claude Code's configuration could not be read");
    EXPECT_TRUE(connected.detail.starts_with(sentence + ". Nothing was written")) << connected.detail;
    EXPECT_NE(removed.detail.find(file + " was not touched: " + sentence + "."), std::string::npos) << removed.detail;
    // Unset, neither true nor false; the next test expects true where the entry was really taken
    // out.
    EXPECT_EQ(removed.configurationRemoved, std::nullopt);
    // Checked after all the calls, so neither the merge, Connect nor Remove may have changed a
    // byte or left a backup.
    EXPECT_EQ(testsupport::readFile(file), row.text);
    EXPECT_TRUE(MCPBackups::list(file).empty());
  }
}

// What Node's JSON.stringify writes and a client keeps: half of a UTF-16 pair
// escaped on its own (a prompt cut inside an emoji), an integer beyond 64
// bits, the edges of a double. Each file is scanned, connected (the entry
// merged, the file then touched so Remove edits it rather than restoring
// it) and removed; every value but the entry stays equal, and a lone
// surrogate goes back as the same escape.
TEST(MCPClientJSONTest, EveryTextJSONAllowsIsConnectedAndRemovedWithItsValuesKept) {
  struct Row {
    std::string name;
    std::string value;    // the "history" member's text
    std::string escapes;  // what the text written back must hold
  };
  const std::vector<Row> rows = {
      {"a lone high surrogate", R"(["cut \ud83d", "\uD83D"])", R"(\ud83d)"},
      {"a lone low surrogate", R"({"\ude00 key": "\ude00x"})", R"(\ude00)"},
      {"a surrogate pair", R"("\ud83d\ude00")", ""},
      {"a pair then a lone half", R"("\ud83d\ude00\ud83d")", R"(\ud83d)"},
      {"U+FDD0 beside a lone half", R"(["\ufdd0d83d", "\ufdd0\udbff", "\ufdd0!"])", R"(\udbff)"},
      {"2**64 as Node writes it", "18446744073709552000", ""},
      {"2**64", "18446744073709551616", ""},
      {"-2**63-1", "-9223372036854775809", ""},
      {"1e308", "1e308", ""},
      {"an empty object", "{}", ""},
  };
  for (const auto& row : rows) {
    for (const bool compact : {true, false}) {
      SCOPED_TRACE(row.name + (compact ? ", compact" : ", indented"));
      ModelHome home;
      const std::string file = home.claudeFile();
      const std::string other = R"("mcpServers":{"other":{"command":"/usr/bin/o","args":["\ud83d"]}})";
      const std::string text = compact ? R"({"numStartups":7,"history":)" + row.value + "," + other + "}"
                                       : "{\n  \"numStartups\": 7,\n  \"history\": " + row.value + ",\n  " + other +
                                             "\n}\n";
      writeFile(file, text, 0600);
      const auto original = MCPClientJSON::parse(text);
      ASSERT_TRUE(original) << "the reader refused a text JSON allows";
      MCPRegistrationModel model([&](const yorv::YorvRequest& r) { return registry(r, home.launcher); }, {},
                                 home.tools({}));
      model.skillPlace = home.skills();

      nlohmann::json before, after;
      MCPRegistrationResult connected, removed;
      std::string written;
      ASSERT_TRUE(shelltest::onStackOf(shelltest::kWorkerStack, [&] {
        before = shell::ConnectionScanner::scan(scanInputs(home), false, shell::ConnectionProcess::runner(0.5));
        connected = model.connect(YorvMCPClient::claudeCode);
        after = shell::ConnectionScanner::scan(scanInputs(home), false, shell::ConnectionProcess::runner(0.5));
        // Read between Connect and Remove, because the checks below need the text as Connect left
        // it, without the line feed added next.
        written = testsupport::readFile(file);
        writeFile(file, written + "\n", 0600);  // the same values, another digest
        removed = model.remove(YorvMCPClient::claudeCode);
      }));
      // By default nlohmann's dump throws on invalid UTF-8; the replace handler lets a failing
      // check print the record instead.
      EXPECT_EQ(before["claude-code"]["status"], "ok") << before.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      EXPECT_TRUE(yorv::dumpJson(before)) << "the scan's record must stay writable";

      EXPECT_EQ(connected.kind, Kind::warning) << connected.detail;
      EXPECT_EQ(connected.headline, "Claude Code connected, by editing the file");
      EXPECT_EQ(after["claude-code"]["status"], "ok");
      EXPECT_EQ(after["claude-code"]["facts"]["kinds"]["user"]["ours"], 1) << after["claude-code"]["facts"].dump();
      auto merged = MCPClientJSON::parse(written);
      ASSERT_TRUE(merged) << "this app could not read what it wrote";
      // Starts from the values parsed before Connect and adds just the entry, so anything else
      // lost, changed or added makes the comparison fail.
      nlohmann::json expected = *original;
      expected["mcpServers"]["vesk-memory"] = {
          {"type", "stdio"}, {"command", home.launcher}, {"args", nlohmann::json::array({"claude-code"})}};
      EXPECT_EQ(*merged, expected);
      EXPECT_NE(written.find(R"(\ud83d)"), std::string::npos) << written;
      if (!row.escapes.empty()) {
        EXPECT_NE(written.find(row.escapes), std::string::npos) << written;
      }

      EXPECT_EQ(removed.kind, Kind::ok) << removed.detail;
      EXPECT_EQ(removed.configurationRemoved, true);
      // Shows that the added line feed was noticed, so this removal went through the edit and not
      // through restoring the earlier file.
      EXPECT_NE(removed.detail.find(" has changed since Connect"), std::string::npos) << removed.detail;
      const std::string left = testsupport::readFile(file);
      auto back = MCPClientJSON::parse(left);
      ASSERT_TRUE(back) << left;
      EXPECT_EQ(*back, *original);
      if (!row.escapes.empty()) {
        EXPECT_NE(left.find(row.escapes), std::string::npos) << left;
      }
    }
  }
}

TEST(MCPClientJSONTest, NothingIsWrittenBackThatCouldNotBeReadAgain) {
  // 40 chains 500 deep: 40 KB compact, some 20 MB once indented.
  std::string history;
  // Each chain sits inside the object and the array, 502 levels in all, so the limit of 512 does
  // not refuse it. Indented by two spaces a level, each chain's 1,000 brackets average about 500
  // bytes of indentation, some 500 KB a chain and 20 MB for 40, which leaves only the length to
  // object to.
  for (int i = 0; i < 40; ++i) history += (history.empty() ? "" : ",") + nested(500);
  const std::string text = R"({"history":[)" + history + "]}";
  ModelHome home;
  const std::string file = home.claudeFile();
  writeFile(file, text, 0600);
  std::expected<void, std::string> merged;
  ASSERT_TRUE(shelltest::onStackOf(shelltest::kWorkerStack,
                                   [&] { merged = MCPRegistrationModel::mergeClaudeJSON(home.launcher); }));
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error(),
            file + " would be longer than 16 MiB written back, more than this app reads, so it has not been touched.");
  EXPECT_EQ(testsupport::readFile(file), text);
  // A refused write must not leave a half-made temporary file beside the configuration either.
  for (const auto& name : testsupport::listNames(home.scratch.home()))
    EXPECT_FALSE(name.ends_with(".tmp")) << name;

  // The writer's bound on its own: a text of exactly the bound passes.
  const std::string fits(MCPConfigFile::readBound - 2, 'x');
  auto exact = MCPClientJSON::dump(nlohmann::ordered_json(fits), -1, file);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), MCPConfigFile::readBound);
  EXPECT_FALSE(MCPClientJSON::dump(nlohmann::ordered_json(fits + "x"), -1, file));
  EXPECT_FALSE(MCPClientJSON::dump(nlohmann::ordered_json(fits), 2, file)) << "the final line feed counts too";
}

}  // namespace
