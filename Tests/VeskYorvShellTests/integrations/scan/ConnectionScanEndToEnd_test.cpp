// A scan of a scratch home, encoded as the snapshot, read back and planned;
// the copyable commands it offers are then run by /bin/sh against the
// stand-in tools, which must each receive the entry's name as one argument.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "integrations/scan/ConnectionProcess.hpp"
#include "integrations/scan/ConnectionRecords.hpp"
#include "integrations/scan/ConnectionRowPlan.hpp"
#include "integrations/scan/ConnectionScanner.hpp"
#include "support/ScanWorld.hpp"

using shell::ConnectionRowPlan;
using shelltest::ScanWorld;
using yorv::Json;

namespace {

// Every command between backquotes, in order.
std::vector<std::string> commands(const std::string& instructions) {
  std::vector<std::string> out;
  // Backquotes pair off from left to right: "run `a`, then `b`" gives a and b. The search resumes
  // after the closing one, and an opening one without a partner ends the loop.
  for (std::size_t at = instructions.find('`'); at != std::string::npos;) {
    auto end = instructions.find('`', at + 1);
    if (end == std::string::npos) break;
    out.push_back(instructions.substr(at + 1, end - at - 1));
    at = instructions.find('`', end + 1);
  }
  return out;
}

TEST(ConnectionScanEndToEndTest, PlannedCommandsDeliverEachNameAsOneArgument) {
  ScanWorld w;
  // Each name defeats a different careless quoting: the space splits a word, the apostrophe closes
  // a single-quoted string, $(touch x) would create a file x, and -dash reads as an option.
  const std::vector<std::string> odd = {"with space", "it's", "$(touch x)", "-dash"};
  const std::string tab = "tab\tname";
  const Json legacy = Json{{"command", "python3"}, {"args", {w.checkout + "/mcp_server.py"}}};
  Json user = Json::object();
  for (const auto& name : odd) user[name] = legacy;
  user[tab] = legacy;
  const std::string project = w.home + "/work/my app";
  std::filesystem::create_directories(project);
  w.writeJSON("home/.claude.json",
              Json{{"mcpServers", user}, {"projects", {{project, {{"mcpServers", {{"it's", legacy}}}}}}}});
  std::string toml;
  for (const auto& name : odd) {
    // For these names the JSON string form is also a valid TOML quoted key.
    toml += "[mcp_servers." + Json(name).dump() + "]\ncommand = \"python3\"\nargs = [\"" + w.checkout +
            "/mcp_server.py\"]\n\n";
  }
  w.write("home/.codex/config.toml", toml);

  auto clients = shell::ConnectionScanner::scan(w.inputs(true), true, shell::ConnectionProcess::runner(0.5));
  auto bytes = shell::ConnectionSnapshot::encode(clients, 1, "2025-12-15T12:00:00Z", "7");
  ASSERT_TRUE(bytes);

  // The shell starts here, so a substitution that ran would leave its x in a folder the test can
  // check.
  const std::string scratch = w.s / "paste-here";
  std::filesystem::create_directories(scratch);
  std::size_t expectedClaude = 0, expectedCodex = 0;
  for (const auto& [client, display] : {std::pair{"claude-code", "Claude Code"}, std::pair{"codex", "Codex"}}) {
    SCOPED_TRACE(client);
    auto found = ConnectionRowPlan::Found::from(bytes, client);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->status, "ok");
    auto text = ConnectionRowPlan::instructions(std::nullopt, found, client, display, w.home);
    ASSERT_TRUE(text);
    auto list = commands(*text);
    const bool claude = std::string(client) == "claude-code";
    // Claude Code has the four odd user entries plus the project's "it's", so five commands; Codex
    // has four. The tab entry offers none and is covered only by the bullet checked below.
    EXPECT_EQ(list.size(), claude ? odd.size() + 1 : odd.size()) << *text;
    if (claude) {
      EXPECT_NE(text->find("• An entry whose name or folder holds hidden characters"), std::string::npos);
      EXPECT_EQ(text->find(tab), std::string::npos);
    }
    for (const auto& command : list) {
      auto run = shell::ConnectionProcess::run({"/bin/sh", "-c", command}, {{"PATH", w.bin + ":/usr/bin:/bin"}},
                                               scratch, 30, 0.5, 65536, 65536);
      EXPECT_EQ(run.status, 0) << command;
    }
    (claude ? expectedClaude : expectedCodex) = list.size();
  }

  // What each stand-in received: the name whole, after "--".
  std::multiset<std::string> claudeNames, codexNames;
  for (const auto& r : w.runs("claude")) {
    auto argv = r["argv"].get<std::vector<std::string>>();
    // argv[3], argv[4] and the last two arguments are read below, so a shorter record has to stop
    // the test first.
    ASSERT_GE(argv.size(), 6u);
    EXPECT_EQ(argv[argv.size() - 2], "--");
    claudeNames.insert(argv.back());
    if (argv[3] == "--scope" && argv[4] == "local") {
      // The shell began in the scratch folder, so a local-scope command has to change into the
      // project, whose path holds a space, before it starts the tool.
      EXPECT_EQ(r["cwd"], project);
    }
  }
  for (const auto& r : w.runs("codex")) {
    auto argv = r["argv"].get<std::vector<std::string>>();
    if (argv[1] == "mcp" && argv[2] == "list") continue;  // the scan's own listing
    EXPECT_EQ(argv.size(), 5u);
    EXPECT_EQ(argv[3], "--");
    codexNames.insert(argv.back());
  }
  // Multisets keep repeats, so these sizes show one tool start for each command offered.
  EXPECT_EQ(claudeNames.size(), expectedClaude);
  EXPECT_EQ(codexNames.size(), expectedCodex);
  for (const auto& name : odd) {
    EXPECT_EQ(codexNames.count(name), 1u) << name;
    // "it's" is both a user entry and a project entry, hence two.
    EXPECT_EQ(claudeNames.count(name), name == "it's" ? 2u : 1u) << name;
  }
  EXPECT_EQ(claudeNames.count(tab), 0u);
  EXPECT_FALSE(std::filesystem::exists(scratch + "/x"));
  // The local-scope command runs in the project folder, so a stray substitution could have written
  // there instead.
  EXPECT_FALSE(std::filesystem::exists(project + "/x"));
}

}  // namespace
