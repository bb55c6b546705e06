// A client's tool as another local user meets it: an interpreter planted in a
// folder that user owns and everyone may write, early on the person's PATH,
// and a tool of the person's kept inside such a folder. Connect must run
// neither. scripts/pg-test-env runs this as its first user and hands over a
// folder of its second user (YORV_TEST_OTHER_USER_FOLDER); run as an
// ordinary user, the test makes an open folder of its own, which shows the
// same refusal for the other reason.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "IntegrationsSupport.hpp"
#include "YorvNames.hpp"
#include "integrations/MCPClientPaths.hpp"
#include "integrations/MCPCommand.hpp"
#include "integrations/MCPRegistrationModel.hpp"
#include "log/AppLog.hpp"

using shell::MCPClientPaths;
using shell::MCPCommand;
using shell::MCPRegistrationModel;
using shell::MCPRegistrationResult;
using testsupport::readFile;
using testsupport::writeFile;
using yorv::YorvMCPClient;
using yorv::YorvOp;

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The other user's open folder, or one of this user's own left open.
struct OpenFolder {
  std::string path;
  std::vector<std::string> made;
  explicit OpenFolder(const std::string& fallback) {
    if (const char* given = std::getenv("YORV_TEST_OTHER_USER_FOLDER"); given && *given) {
      path = given;
    } else {
      path = fallback;
      testsupport::makeDirs(path);
      ::chmod(path.c_str(), 0777);
    }
  }
  // What this test put in it goes with the test.
  ~OpenFolder() {
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::remove(it->c_str());
  }
  std::string reason() const {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_uid != ::getuid() && st.st_uid != 0)
      return "its folder " + path + " belongs to another user";
    return "others may change its folder " + path;
  }
};

yorv::YorvResponse registered(const std::string& launcher) {
  yorv::YorvMCPClientStatus status;
  status.client = "claude-code";
  status.registered = true;
  status.launcherPath = launcher;
  yorv::YorvResponse reply;
  reply.ok = true;
  reply.mcpClients = std::vector<yorv::YorvMCPClientStatus>{status};
  return reply;
}

}  // namespace

TEST(ClientToolFoldersTest, AnInterpreterOrAToolInAnotherUsersOpenFolderNeverRuns) {
  testsupport::ShellScratchHome home;
  testsupport::ScopedEnvironment env;
  env.set("CLAUDE_CONFIG_DIR", std::nullopt);
  OpenFolder open(home.home() + "/open");
  ASSERT_TRUE(exists(open.path)) << open.path;
  const std::string tag = std::to_string(::getpid());
  const std::string marker = home.home() + "/planted-ran";

  // The planted interpreter, and the person's own tool that asks for it by name.
  const std::string interpreter = open.path + "/yorv-node-" + tag;
  writeFile(interpreter, "#!/bin/sh\necho ran > '" + marker + "'\n", 0755);
  open.made.push_back(interpreter);
  const std::string bin = home.home() + "/.local/bin";
  testsupport::makeDirs(bin);
  const std::string tool = bin + "/claude";
  writeFile(tool, "#!/usr/bin/env yorv-node-" + tag + "\n", 0755);
  env.set("PATH", open.path + ":/usr/bin:/bin");

  // The tool itself passes; its interpreter's folder is not on its PATH.
  ASSERT_EQ(MCPClientPaths::executable("claude"), tool);
  const auto ran = MCPCommand::run({tool, "mcp", "list"}, 20);
  EXPECT_EQ(ran.status, 127) << ran.output();
  EXPECT_FALSE(exists(marker)) << "the planted interpreter ran";
  EXPECT_NE(readFile(shell::AppLog::path())
                .find("client tools run without these folders on PATH: " + open.path + " (" + open.reason() + ")"),
            std::string::npos);

  // Connect with the shell's own lookup and runner: the tool fails to start,
  // so the entry is merged instead, and still nothing planted ran.
  const std::string launcher = home.appHome() + "/bin/" + yorv::YorvNames::mcpLauncherName;
  testsupport::makeDirs(home.appHome() + "/bin");
  writeFile(launcher, "#!/bin/sh\nexit 0\n", 0755);
  MCPRegistrationModel model(
      [&](const yorv::YorvRequest& r) -> std::expected<yorv::YorvResponse, std::string> {
        if (r.op == YorvOp::status) {
          yorv::YorvResponse reply;
          reply.ok = true;
          reply.status.emplace();
          reply.status->libraryModeResolved = true;
          return reply;
        }
        return registered(launcher);
      },
      {}, {});
  model.skillPlace = shell::SkillInstall::Place{home.appHome(), home.home() + "/no-skills", {{"HOME", home.home()}}};
  const auto connected = model.connect(YorvMCPClient::claudeCode);
  EXPECT_EQ(connected.headline, "Claude Code connected, by editing the file") << connected.detail;
  EXPECT_NE(connected.detail.find("`claude mcp add` refused ("), std::string::npos) << connected.detail;
  EXPECT_FALSE(exists(marker)) << "the planted interpreter ran during Connect";
  EXPECT_EQ(nlohmann::json::parse(readFile(home.home() + "/.claude.json"))["mcpServers"]["vesk-memory"]["command"],
            launcher);

  // A tool of the person's own, in a folder of theirs inside the open one:
  // passed over and named, never run.
  ASSERT_EQ(::unlink(tool.c_str()), 0);
  const std::string inside = open.path + "/yorv-mine-" + tag;
  testsupport::makeDirs(inside);
  ASSERT_EQ(::chmod(inside.c_str(), 0755), 0);
  const std::string planted = inside + "/claude";
  writeFile(planted, "#!/bin/sh\necho ran > '" + marker + "'\n", 0755);
  open.made.push_back(inside);
  open.made.push_back(planted);
  env.set("PATH", inside + ":/usr/bin:/bin");
  EXPECT_EQ(MCPClientPaths::executable("claude"), std::nullopt);
  const auto passed = MCPClientPaths::passedOver("claude");
  EXPECT_NE(std::find(passed.begin(), passed.end(), planted + " (" + open.reason() + ")"), passed.end())
      << testing::PrintToString(passed);
  EXPECT_FALSE(exists(marker));
}
