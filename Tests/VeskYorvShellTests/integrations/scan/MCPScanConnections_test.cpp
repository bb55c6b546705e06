// One connection scan in a scratch home: which Codex tool a manual scan runs
// (the first candidate that verifies, the connect path before the usual
// install folders), that a background scan runs none, and the one line each
// scan writes to the shell's log.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "../IntegrationsSupport.hpp"
#include "integrations/MCPRegistrationModel.hpp"
#include "integrations/scan/ConnectionProcess.hpp"
#include "integrations/scan/MCPConnectionScanScheduler.hpp"

#include "Files.hpp"

namespace scanconnectionstest {

struct ScanBench : ::testing::Test {
  testsupport::ShellScratchHome scratch;
  testsupport::ScopedEnvironment env;
  std::optional<std::string> connectPath;  // what the model's lookup finds for "codex"
  std::vector<std::string> ran;            // the program of every tool run
  shell::MCPRegistrationModel model{
      [](const yorv::YorvRequest&) -> std::expected<yorv::YorvResponse, std::string> {
        return std::unexpected(shell::MCPConnectionScanScheduler::noHelper);
      },
      {}, [this](const std::string& name) { return name == "codex" ? connectPath : std::nullopt; }};

  void SetUp() override {
    env.set("CLAUDE_CONFIG_DIR", std::nullopt);
    env.set("CODEX_HOME", std::nullopt);
    testsupport::makeDirs(scratch.home() + "/.codex");
    testsupport::writeFile(scratch.home() + "/.codex/config.toml",
                           "[mcp_servers.notes]\ncommand = \"/usr/bin/notes-server\"\n");
    // The usual folder outside the home must hold no codex here, or the
    // candidates below are not the ones the scan meets.
    for (const char* folder : {"/usr/local/bin"}) {
      struct stat st {};
      ASSERT_NE(::lstat((std::string(folder) + "/codex").c_str(), &st), 0) << folder << "/codex exists on this machine";
    }
  }

  // The Codex stand-in at `path` with `mode`.
  void placeCodex(const std::string& path, mode_t mode) {
    testsupport::makeDirs(path.substr(0, path.rfind('/')));
    testsupport::writeFile(path, testsupport::readFile(std::string(YORV_TEST_CLIENT_STANDINS) + "/codex"));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  nlohmann::json scan(bool manual) {
    auto runner = shell::ConnectionProcess::runner(0.5);
    auto recording = [&](const std::vector<std::string>& argv, const shell::ConnectionProcess::Environment& e,
                         const std::string& cwd, double timeout) {
      ran.push_back(argv.at(0));
      return runner(argv, e, cwd, timeout);
    };
    auto done = model.scanConnections(manual, recording, 1797115898);
    EXPECT_TRUE(done) << done.error();
    return nlohmann::json::parse(testsupport::readFile(scratch.appHome() + "/run/mcp-config-scan.json"))["clients"];
  }

  // The messages of the shell's log, without time and process.
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    const std::string all = testsupport::readFile(scratch.appHome() + "/logs/shell.log");
    for (std::size_t at = 0; at < all.size();) {
      auto end = all.find('\n', at);
      const std::string line = all.substr(at, end - at);
      auto mark = line.find("] ");
      out.push_back(mark == std::string::npos ? line : line.substr(mark + 2));
      at = end == std::string::npos ? all.size() : end + 1;
    }
    return out;
  }

  std::string real(const std::string& path) const { return platform::realPath(path).value_or(path); }
};

}  // namespace scanconnectionstest

using scanconnectionstest::ScanBench;

TEST_F(ScanBench, AManualScanRunsTheFirstKnownFolderCandidateThatVerifiesPassingOverOnesThatDoNot) {
  const std::string local = scratch.home() + "/.local/bin/codex";
  const std::string npm = scratch.home() + "/.npm-global/bin/codex";
  placeCodex(local, 0777);  // anyone could change it: refused
  placeCodex(npm, 0755);
  auto clients = scan(true);
  EXPECT_EQ(ran, std::vector<std::string>{real(npm)});
  EXPECT_EQ(clients["codex"]["status"], "ok") << clients.dump();
  EXPECT_EQ(clients["codex"]["profile"]["cli_path"], npm);

  // None verifies: nothing runs, and the first that was found and refused is named.
  ran.clear();
  ASSERT_EQ(::chmod(npm.c_str(), 0777), 0);
  clients = scan(true);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(clients["codex"]["status"], "unknown");
  EXPECT_EQ(clients["codex"]["error_code"], "cli_unverified");
  EXPECT_EQ(clients["codex"]["profile"]["cli_path"], local);
}

TEST_F(ScanBench, TheToolConnectFoundComesFirstEvenOutsideTheKnownFolders) {
  const std::string own = scratch.home() + "/tools/codex";
  placeCodex(own, 0755);
  placeCodex(scratch.home() + "/.local/bin/codex", 0755);
  connectPath = own;
  auto clients = scan(true);
  EXPECT_EQ(ran, std::vector<std::string>{real(own)});
  EXPECT_EQ(clients["codex"]["profile"]["cli_path"], own);

  // Without Connect's path that tool is no candidate: the known folder's runs.
  ran.clear();
  connectPath.reset();
  clients = scan(true);
  EXPECT_EQ(ran, std::vector<std::string>{real(scratch.home() + "/.local/bin/codex")});
  EXPECT_EQ(clients["codex"]["profile"]["cli_path"], scratch.home() + "/.local/bin/codex");
}

TEST_F(ScanBench, ABackgroundScanRunsNoToolAndEachScanLogsOneLine) {
  placeCodex(scratch.home() + "/.local/bin/codex", 0755);
  auto clients = scan(false);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(clients["codex"]["error_code"], "not_checked");
  (void)scan(true);
  EXPECT_EQ(ran.size(), 1u);

  // A file in the way of run/: the scan that would have been the third says so.
  testsupport::removeTree(scratch.appHome() + "/run");
  testsupport::writeFile(scratch.appHome() + "/run", "not a folder");
  auto failed = model.scanConnections(false, {}, 1797115898);
  ASSERT_FALSE(failed);
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "connections scan 1 (background): claude-code=ok codex=unknown/not_checked",
                          "connections scan 2 (manual): claude-code=ok codex=ok",
                          // The previous file went with run/: numbering starts again.
                          "connections scan 1: claude-code=ok codex=unknown/not_checked; the snapshot was not published",
                      }));
}
