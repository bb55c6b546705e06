// The stand-ins of the MCP server and the wiki command that vesk-mcp hands
// over to, run by the bundle's interpreter link on a script of input lines.
#include "e2e/HelperProcess.hpp"

#include "Process.hpp"
#include "YorvJSON.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

using namespace e2e;

namespace {

Finished runScript(const std::string& script, std::vector<std::string> args, const std::string& input) {
  testsupport::ScratchDir dir;
  std::ofstream(dir.path() + "/in") << input;
  const std::string python = std::string(YORV_TEST_BUNDLE_DIR) + "/Contents/Resources/runtime/bin/python3";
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
  f.status = waitFor(*pid, 60);
  f.out = readAll(dir.path() + "/out");
  f.err = readAll(dir.path() + "/err");
  return f;
}

}  // namespace

TEST(PayloadStandInTest, TheMCPServerAnswersInitializeRefusesOtherRequestsAndIgnoresNotifications) {
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":"b","method":"tools/list"})"
      "\n";
  auto f = runScript("mcp_server.py", {"--settings-probe", "--client", "codex"}, input);
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.err, "");
  std::istringstream lines(f.out);
  std::string first, second, extra;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_FALSE(std::getline(lines, extra)) << f.out;
  auto init = yorv::parseJson(first);
  ASSERT_TRUE(init.has_value()) << first;
  EXPECT_EQ((*init)["id"], 1);
  EXPECT_EQ((*init)["result"]["protocolVersion"], "2025-03-26");
  EXPECT_TRUE((*init)["result"].contains("capabilities"));
  EXPECT_TRUE((*init)["result"]["serverInfo"].contains("name"));
  auto refused = yorv::parseJson(second);
  ASSERT_TRUE(refused.has_value()) << second;
  EXPECT_EQ((*refused)["id"], "b");
  EXPECT_EQ((*refused)["error"]["code"], -32601);

  EXPECT_NE(runScript("mcp_server.py", {}, "").status, 0) << "the client switch is required";
}

TEST(PayloadStandInTest, TheWikiCommandReadsItsInputAndExitsZero) {
  auto f = runScript("wiki_sync.py", {"pull", "--all"}, std::string(100000, 'x'));
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out, "");
}
