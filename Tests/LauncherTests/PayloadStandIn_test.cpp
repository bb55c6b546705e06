// The stand-ins of the MCP server and the wiki command that vesk-mcp hands
// over to, run by the bundle's interpreter link on a script of input lines.
#include "HelperProcess.hpp"

#include "Process.hpp"
#include "YorvJSON.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <sstream>
#include <vector>

using namespace e2e;

namespace {

// Runs one payload script to its end and hands back its status, output and errors. All three
// standard streams are files, so nothing has to feed or drain a pipe while the script runs: one
// that ignores its input or prints a lot cannot stall the test. If the spawn fails, the result is
// returned as constructed, with nothing waited for or read.
Finished runScript(const std::string& script, std::vector<std::string> args, const std::string& input) {
  testsupport::ScratchDir dir;
  // The temporary stream closes at the end of this statement, so the whole input is on disk before
  // the child opens it.
  std::ofstream(dir.path() + "/in") << input;
  const std::string python = std::string(YORV_TEST_BUNDLE_DIR) + "/Contents/Resources/runtime/bin/python3";
  // The interpreter goes in as the first argument and the script as the second, ahead of the
  // caller's own: {"pull", "--all"} becomes python3, wiki_sync.py, pull, --all.
  args.insert(args.begin(), {python, std::string(YORV_TEST_BUNDLE_DIR) + "/Contents/Resources/payload/" + script});
  platform::SpawnRequest request;
  request.executable = python;
  request.arguments = args;
  request.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  request.actions = {platform::SpawnAction::openFile(0, dir.path() + "/in", O_RDONLY),
                     platform::SpawnAction::openFile(1, dir.path() + "/out", O_WRONLY | O_CREAT | O_TRUNC, 0600),
                     platform::SpawnAction::openFile(2, dir.path() + "/err", O_WRONLY | O_CREAT | O_TRUNC, 0600)};
  auto pid = platform::spawnProcess(request);
  Finished f;
  if (!pid) return f;
  // The output files are read only after this wait, so that they hold what the script wrote up to
  // its end.
  f.status = waitFor(*pid, 60);
  f.out = readAll(dir.path() + "/out");
  f.err = readAll(dir.path() + "/err");
  return f;
}

}  // namespace

TEST(PayloadStandInTest, TheMCPServerAnswersWhatItHasRefusesWhatItHasNotAndIgnoresNotifications) {
  // Each request line with the reply's id and either the result's first key
  // or the error code; a notification gets no line.
  struct Case {
    const char* request;
    // Null has two meanings: with error 0 the row is a notification, and with an error it is the
    // id the reply itself must carry, as for the line that is not JSON.
    nlohmann::json id;
    // Empty on a successful row means only that the result must be an object; on an error row it
    // is not looked at.
    std::string resultKey;
    int error;
  };
  // The order matters. Replies are matched by position, and the checks at the end use indexes 0 to
  // 3 for initialize, tools/list, ping and the first search. The notification takes no index, so a
  // row added near the top shifts them.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})", 1,
       "protocolVersion", 0},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr, "", 0},
      {R"({"jsonrpc":"2.0","id":"b","method":"tools/list"})", "b", "tools", 0},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping"})", 2, "", 0},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"viraro_search","arguments":{"query":"q","limit":3}}})",
       3, "content", 0},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"viraro_search","arguments":{"limit":3}}})", 4,
       "", -32602},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"viraro_search","arguments":{"query":"q","limit":"3"}}})",
       5, "", -32602},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"viraro_search","arguments":["q"]}})", 6, "",
       -32602},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"viraro_search","arguments":{"query":"q","limit":1000}}})",
       7, "", -32602},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"other_tool","arguments":{}}})", 8, "", -32602},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":"nonsense"})", 9, "", -32602},
      {R"({"jsonrpc":"2.0","id":10,"method":"resources/list"})", 10, "", -32601},
      {"not json", nullptr, "", -32700},
  };
  std::string input;
  for (const auto& c : cases) input += std::string(c.request) + "\n";
  // One process gets all the lines, so the replies after a refused call also show that a refusal
  // does not end the server.
  auto f = runScript("mcp_server.py", {"--settings-probe", "--client", "codex"}, input);
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.err, "");
  std::vector<nlohmann::json> replies;
  std::istringstream lines(f.out);
  for (std::string line; std::getline(lines, line);) {
    auto reply = yorv::parseJson(line);
    // Stops the test here, because the lines below dereference the reply and index it by key.
    ASSERT_TRUE(reply && reply->is_object()) << line;
    EXPECT_EQ((*reply)["jsonrpc"], "2.0") << line;
    replies.push_back(*reply);
  }
  std::size_t next = 0;
  for (const auto& c : cases) {
    // `next` stays where it is, so a reply wrongly sent for the notification would be compared
    // with the tools/list row and fail on its id.
    if (c.id.is_null() && c.error == 0) continue;  // a notification
    ASSERT_LT(next, replies.size()) << "no reply to " << c.request;
    const auto& reply = replies[next++];
    EXPECT_EQ(reply["id"], c.id) << c.request;
    if (c.error != 0) {
      EXPECT_EQ(reply["error"]["code"], c.error) << c.request;
      EXPECT_TRUE(reply["error"]["message"].is_string()) << c.request;
      EXPECT_FALSE(reply.contains("result")) << c.request;
    } else {
      ASSERT_TRUE(reply["result"].is_object()) << c.request;
      if (!c.resultKey.empty()) {
        EXPECT_TRUE(reply["result"].contains(c.resultKey)) << reply.dump();
      }
    }
  }
  // Thirteen rows less one notification make twelve replies; a surplus line at the end leaves
  // `next` short of the size.
  EXPECT_EQ(next, replies.size()) << f.out;

  // What a client reads of them: the version it asked for, the one tool with
  // the schema of its arguments, an empty ping, and the search summary.
  EXPECT_EQ(replies[0]["result"]["protocolVersion"], "2025-03-26");
  EXPECT_TRUE(replies[0]["result"]["capabilities"].contains("tools"));
  const auto& tools = replies[1]["result"]["tools"];
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["name"], "viraro_search");
  EXPECT_FALSE(tools[0]["description"].get<std::string>().empty());
  EXPECT_EQ(tools[0]["inputSchema"]["type"], "object");
  EXPECT_EQ(tools[0]["inputSchema"]["required"], nlohmann::json::array({"query"}));
  EXPECT_EQ(tools[0]["inputSchema"]["properties"]["limit"]["type"], "integer");
  EXPECT_EQ(replies[2]["result"], nlohmann::json::object());
  EXPECT_EQ(replies[3]["result"]["structuredContent"]["search"]["rows"], 0);

  // With no input there is no request to fail on, so the status can only come from the missing
  // arguments.
  EXPECT_NE(runScript("mcp_server.py", {}, "").status, 0) << "the client switch is required";
}

TEST(PayloadStandInTest, TheWikiCommandReadsItsInputAndExitsZero) {
  // The input is 100000 bytes without a line end, so a script reading by lines gets a single long,
  // unterminated one. It must still exit with 0 and print nothing.
  auto f = runScript("wiki_sync.py", {"pull", "--all"}, std::string(100000, 'x'));
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out, "");
}
