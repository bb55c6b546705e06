#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AccountFiles.hpp"
#include "TestScratch.hpp"
#include "IntegrationsSupport.hpp"
#include "support/ShellScratch.hpp"
#include "Process.hpp"
#include "System.hpp"
#include "integrations/MCPClientPaths.hpp"
#include "integrations/MCPCommand.hpp"

using shell::MCPClientPaths;
using testsupport::ScopedEnvironment;
using testsupport::reasonOf;
using testsupport::textsOf;
using V = std::vector<std::string>;

namespace {

// The checks log what they pass over; the log's folder is fixed once a
// process has logged, so each test gives it an app home of its own rather
// than one under a scratch home it sets and then removes.
struct MCPClientPathsTest : ::testing::Test {
  shelltest::ScratchHome appHome;
};

TEST_F(MCPClientPathsTest, ConfigurationFilesFollowTheTrimmedEnvironment) {
  struct Row {
    std::optional<std::string> home, claudeDir, codexHome;
    std::string claude, codex;
  };
  const std::string account = platform::accountHomeDirectory();
  const std::vector<Row> rows = {
      {"/h", std::nullopt, std::nullopt, "/h/.claude.json", "/h/.codex/config.toml"},
      {"/h", " \t\n", "  ", "/h/.claude.json", "/h/.codex/config.toml"},
      {"/h", " /c/ \n", "/x", "/c//.claude.json", "/x/config.toml"},
      {"  ", std::nullopt, std::nullopt, account + "/.claude.json", account + "/.codex/config.toml"},
      {std::nullopt, std::nullopt, std::nullopt, account + "/.claude.json", account + "/.codex/config.toml"},
  };
  for (const auto& r : rows) {
    ScopedEnvironment env;
    env.set("HOME", r.home);
    env.set("CLAUDE_CONFIG_DIR", r.claudeDir);
    env.set("CODEX_HOME", r.codexHome);
    EXPECT_EQ(MCPClientPaths::claudeConfig(), r.claude);
    EXPECT_EQ(MCPClientPaths::codexConfig(), r.codex);
    EXPECT_EQ(MCPClientPaths::configPath(yorv::YorvMCPClient::claudeCode), r.claude);
    EXPECT_EQ(MCPClientPaths::configPath(yorv::YorvMCPClient::codex), r.codex);
  }
  EXPECT_EQ(MCPClientPaths::configPath(yorv::YorvMCPClient::wiki), "");
  EXPECT_EQ(MCPClientPaths::cliName(yorv::YorvMCPClient::claudeCode), "claude");
  EXPECT_EQ(MCPClientPaths::cliName(yorv::YorvMCPClient::codex), "codex");
  EXPECT_EQ(MCPClientPaths::cliName(yorv::YorvMCPClient::wiki), "");
}

TEST_F(MCPClientPathsTest, SearchPathsPutTheFixedFoldersFirstAndDropRelativeAndRepeatedPieces) {
  const V fixed = {"/h/.local/bin", "/usr/local/bin", "/usr/bin"};
  struct Row {
    std::optional<std::string> path;
    V extra;
  };
  const std::vector<Row> rows = {
      {std::nullopt, {}},
      {"", {}},
      {"/usr/bin:relative/bin::/mine/bin:/mine/bin:./x", {"/mine/bin"}},
      {"/b:/usr/local/bin:/a:/h/.local/bin", {"/b", "/a"}},
      {":/only:", {"/only"}},
  };
  for (const auto& r : rows) {
    ScopedEnvironment env;
    env.set("HOME", "/h");
    env.set("PATH", r.path);
    V want = fixed;
    want.insert(want.end(), r.extra.begin(), r.extra.end());
    EXPECT_EQ(MCPClientPaths::searchPaths(), want) << r.path.value_or("(unset)");
  }
  ScopedEnvironment env;
  env.set("HOME", "/h");
  EXPECT_EQ(MCPClientPaths::describeSearchPaths(),
            "/h/.local/bin, /usr/local/bin, /usr/bin, or anywhere on PATH");
}

TEST_F(MCPClientPathsTest, ExecutableTakesTheFirstRegularExecutableFile) {
  testsupport::ScratchDir dir(testsupport::closedScratchParent());
  const std::string home = dir.path() + "/home", early = dir.path() + "/early", late = dir.path() + "/late";
  for (const auto& d : {home + "/.local/bin", early, late}) testsupport::makeDirs(d);
  testsupport::writeFile(late + "/tool", "#!/bin/sh\n", 0755);
  testsupport::writeFile(early + "/tool", "not executable", 0644);
  testsupport::makeDirs(early + "/folder");  // a folder is never the tool
  testsupport::makeDirs(home + "/.local/bin/folder");
  testsupport::writeFile(late + "/folder", "#!/bin/sh\n", 0755);
  ScopedEnvironment env;
  env.set("HOME", home);
  env.set("PATH", early + ":" + late);
  EXPECT_EQ(MCPClientPaths::executable("folder"), late + "/folder");
  EXPECT_EQ(MCPClientPaths::executable("missing"), std::nullopt);
  EXPECT_EQ(MCPClientPaths::executable(""), std::nullopt);
  // A file without an execute bit is passed over (root too needs one).
  EXPECT_EQ(MCPClientPaths::executable("tool"), late + "/tool");
  // The home's own folder comes before PATH.
  testsupport::writeFile(home + "/.local/bin/tool", "#!/bin/sh\n", 0700);
  EXPECT_EQ(MCPClientPaths::executable("tool"), home + "/.local/bin/tool");
}

TEST_F(MCPClientPathsTest, AToolOthersCouldHaveChangedIsPassedOverAndNamed) {
  testsupport::ScratchDir dir(testsupport::closedScratchParent());
  const std::string home = dir.path() + "/home";
  struct Row {
    std::string folder;
    mode_t folderMode, toolMode;
    uid_t owner;  // of the tool
    std::string reason;  // empty: the tool that runs
    std::optional<gid_t> group = std::nullopt;  // of the folder and the tool, when not this user's
  };
  const uid_t me = ::getuid();
  std::vector<Row> rows = {
      {dir.path() + "/shared", 0777, 0755, me, "others may change its folder " + dir.path() + "/shared"},
      {dir.path() + "/sticky", 01777, 0755, me, "others may change its folder " + dir.path() + "/sticky"},
      {dir.path() + "/writable", 0755, 0777, me, "others may change it"},
  };
  if (::geteuid() == 0) {
    rows.push_back({dir.path() + "/foreign", 0755, 0755, 4242, "it belongs to another user"});
    // The group of the account "nobody" is that account's primary group:
    // what it may write, others may change (only root can give a file that
    // group).
    if (const passwd* nobody = ::getpwnam("nobody")) {
      rows.push_back({dir.path() + "/group", 0775, 0755, me, "others may change its folder " + dir.path() + "/group",
                      nobody->pw_gid});
      rows.push_back({dir.path() + "/group-writable", 0755, 0775, me, "others may change it", nobody->pw_gid});
    }
  }
  rows.push_back({dir.path() + "/good", 0755, 0755, me, ""});
  std::string path;
  for (const auto& d : {home, home + "/.local", home + "/.local/bin"}) {
    testsupport::makeDirs(d);
    ::chmod(d.c_str(), 0755);
  }
  for (const auto& row : rows) {
    testsupport::makeDirs(row.folder);
    testsupport::writeFile(row.folder + "/claude", "#!/bin/sh\n", 0755);
    ASSERT_EQ(::chmod((row.folder + "/claude").c_str(), row.toolMode), 0);
    if (row.owner != me) {
      ASSERT_EQ(::chown((row.folder + "/claude").c_str(), row.owner, static_cast<gid_t>(-1)), 0);
    }
    if (row.group) {
      for (const auto& p : {row.folder, row.folder + "/claude"})
        ASSERT_EQ(::chown(p.c_str(), static_cast<uid_t>(-1), *row.group), 0);
      ASSERT_EQ(::chmod((row.folder + "/claude").c_str(), row.toolMode), 0);
    }
    ASSERT_EQ(::chmod(row.folder.c_str(), row.folderMode), 0);
    path += (path.empty() ? "" : ":") + row.folder;
  }
  ScopedEnvironment env;
  env.set("HOME", home);
  env.set("PATH", path);
  V passed;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.folder);
    EXPECT_EQ(reasonOf(MCPClientPaths::toolRefusal(row.folder + "/claude")),
              row.reason.empty() ? std::nullopt : std::optional(row.reason));
    if (!row.reason.empty()) passed.push_back(row.folder + "/claude (" + row.reason + ")");
  }
  EXPECT_EQ(MCPClientPaths::executable("claude"), dir.path() + "/good/claude");
  EXPECT_EQ(textsOf(MCPClientPaths::passedOver("claude")), passed);

  // A link of this user to a good tool runs; a link that leads into a folder
  // others may change does not.
  testsupport::writeFile(dir.path() + "/shared/real", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::symlink((dir.path() + "/good/claude").c_str(), (home + "/.local/bin/claude").c_str()), 0);
  EXPECT_EQ(reasonOf(MCPClientPaths::toolRefusal(home + "/.local/bin/claude")), std::nullopt);
  ASSERT_EQ(::symlink((dir.path() + "/shared/real").c_str(), (home + "/.local/bin/other").c_str()), 0);
  EXPECT_EQ(reasonOf(MCPClientPaths::toolRefusal(home + "/.local/bin/other")),
            "others may change its folder " + dir.path() + "/shared");

  // A tool in a folder of this user's own inside a folder others may change
  // is refused too: they could swap the whole folder.
  testsupport::makeDirs(dir.path() + "/shared/mine");
  ASSERT_EQ(::chmod((dir.path() + "/shared/mine").c_str(), 0755), 0);
  testsupport::writeFile(dir.path() + "/shared/mine/claude", "#!/bin/sh\n", 0755);
  EXPECT_EQ(reasonOf(MCPClientPaths::toolRefusal(dir.path() + "/shared/mine/claude")),
            "others may change its folder " + dir.path() + "/shared");
  // Above the tool's own folder a shared folder with the sticky bit (as
  // /tmp) keeps each entry its owner's, but anyone may add one of their own
  // that what the tool starts finds on its climb: refused, without a fix.
  testsupport::makeDirs(dir.path() + "/sticky/mine");
  ASSERT_EQ(::chmod((dir.path() + "/sticky/mine").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir.path() + "/sticky").c_str(), 01777), 0);
  testsupport::writeFile(dir.path() + "/sticky/mine/claude", "#!/bin/sh\n", 0755);
  EXPECT_EQ(MCPClientPaths::toolRefusal(dir.path() + "/sticky/mine/claude"),
            (platform::TrustRefusal{"what it starts looks for its settings and modules in " + dir.path() +
                                        "/sticky/mine and every folder above it, and others may add to " + dir.path() +
                                        "/sticky",
                                    ""}));
}

}  // namespace

namespace {

// A link at `at` leading to `to`, owned by `owner` (root may give it away).
void link(const std::string& to, const std::string& at, uid_t owner) {
  ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0) << at;
  if (owner != ::getuid()) {
    ASSERT_EQ(::lchown(at.c_str(), owner, static_cast<gid_t>(-1)), 0) << at;
  }
}

}  // namespace

TEST_F(MCPClientPathsTest, EveryLinkOnTheWayToAToolIsCheckedAsTheToolIs) {
  testsupport::ScratchDir dir(testsupport::closedScratchParent());
  const std::string home = dir.path() + "/home";
  const std::string bin = home + "/.local/bin";
  const std::string sticky = dir.path() + "/sticky";
  const std::string open = dir.path() + "/open";
  const std::string tools = dir.path() + "/tools";
  for (const auto& d : {home, home + "/.local", bin, tools}) {
    testsupport::makeDirs(d);
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  }
  testsupport::makeDirs(sticky);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  testsupport::makeDirs(open);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  testsupport::writeFile(tools + "/claude", "#!/bin/sh\n", 0755);
  ScopedEnvironment env;
  env.set("HOME", home);
  env.set("PATH", "");

  struct Row {
    std::string name;
    uid_t owner;         // of the links in the sticky folder
    std::string reason;  // empty: accepted
  };
  const uid_t me = ::getuid();
  std::vector<Row> rows = {{"mine", me, ""}};
  // Only root can make a link another user owns.
  if (::geteuid() == 0) rows.push_back({"theirs", 4242, "it leads through " + sticky + "/theirs-"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A PATH folder reached through a link in a sticky folder (/tmp/tools ->
    // a folder of tools): its owner could point it anywhere at any time.
    const std::string folderLink = sticky + "/" + row.name + "-folder";
    link(tools, folderLink, row.owner);
    // A tool whose chain passes such a link: ~/.local/bin/claude -> the
    // link -> the tool.
    const std::string middle = sticky + "/" + row.name + "-middle";
    link(tools + "/claude", middle, row.owner);
    link(middle, bin + "/claude", me);
    if (row.reason.empty()) {
      EXPECT_EQ(reasonOf(MCPClientPaths::folderRefusal(folderLink)), std::nullopt);
      EXPECT_EQ(reasonOf(MCPClientPaths::toolRefusal(folderLink + "/claude")), std::nullopt);
      EXPECT_EQ(reasonOf(MCPClientPaths::toolRefusal(bin + "/claude")), std::nullopt);
      EXPECT_EQ(MCPClientPaths::executable("claude"), bin + "/claude");
    } else {
      const std::string folderReason = row.reason + "folder, a link another user owns";
      const std::string middleReason = row.reason + "middle, a link another user owns";
      EXPECT_EQ(reasonOf(MCPClientPaths::folderRefusal(folderLink)), folderReason);
      EXPECT_EQ(reasonOf(MCPClientPaths::toolRefusal(folderLink + "/claude")), folderReason);
      EXPECT_EQ(reasonOf(MCPClientPaths::toolRefusal(bin + "/claude")), middleReason);
      EXPECT_EQ(MCPClientPaths::executable("claude"), std::nullopt);
      EXPECT_EQ(textsOf(MCPClientPaths::passedOver("claude")), V{bin + "/claude (" + middleReason + ")"});
      // The tool's PATH keeps no folder reached through it.
      env.set("PATH", folderLink);
      EXPECT_EQ(MCPClientPaths::executable("claude"), std::nullopt);
      env.set("PATH", "");
    }
    ASSERT_EQ(::unlink((bin + "/claude").c_str()), 0);
  }

  // A link of this user's own in a folder others may write without the
  // sticky bit: they could replace it, so it counts as theirs.
  link(tools, open + "/folder", me);
  link(tools + "/claude", open + "/middle", me);
  link(open + "/middle", bin + "/claude", me);
  EXPECT_EQ(reasonOf(MCPClientPaths::folderRefusal(open + "/folder")), "others may change its folder " + open);
  EXPECT_EQ(reasonOf(MCPClientPaths::toolRefusal(bin + "/claude")), "others may change its folder " + open);

  // Links that loop end the walk with a refusal, not a hang.
  link(dir.path() + "/loop-b", dir.path() + "/loop-a", me);
  link(dir.path() + "/loop-a", dir.path() + "/loop-b", me);
  EXPECT_NE(reasonOf(MCPClientPaths::folderRefusal(dir.path() + "/loop-a")), std::nullopt);
}

// Ubuntu's user private groups with umask 002: ~/.local/bin and the tool an
// installer wrote there are group-writable, by the person's own group. The
// tool runs when that group is theirs alone; a second member, or a group
// that is another account's primary group, can change it.
TEST_F(MCPClientPathsTest, AToolAndFoldersThePersonsPrivateGroupMayWriteRun) {
  testsupport::ScratchDir dir(testsupport::closedScratchParent());
  testsupport::AccountFiles accounts;
  using testsupport::AccountFiles;
  const uid_t me = ::getuid();
  const gid_t g = ::getgid();
  const std::string home = dir.path() + "/home", bin = home + "/.local/bin", tool = bin + "/claude";
  testsupport::makeDirs(bin);
  testsupport::writeFile(tool, "#!/bin/sh\n", 0775);
  for (const auto& p : {home, home + "/.local", bin, tool}) {
    ASSERT_EQ(::chown(p.c_str(), static_cast<uid_t>(-1), g), 0) << p;
    ASSERT_EQ(::chmod(p.c_str(), 0775), 0) << p;
  }
  struct Row {
    const char* name;
    std::vector<std::string> passwd, group;
    bool runs;
  };
  const std::vector<Row> rows = {
      {"the person's private group", {AccountFiles::account("person", me, g)}, {AccountFiles::group(g, "")}, true},
      {"a second member", {AccountFiles::account("person", me, g)}, {AccountFiles::group(g, "person,guest")}, false},
      {"another account's primary group",
       {AccountFiles::account("person", me, g), AccountFiles::account("other", me + 1000, g)},
       {AccountFiles::group(g, "")},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto groups = accounts.view(row.passwd, row.group);
    const auto refusal = MCPClientPaths::toolRefusal(tool, "/usr/bin:/bin", groups);
    if (row.runs) {
      EXPECT_EQ(refusal, std::nullopt);
      EXPECT_EQ(MCPClientPaths::folderRefusal(bin, groups), std::nullopt);
    } else {
      EXPECT_EQ(refusal, (platform::TrustRefusal{"others may change its folder " + home, home}));
      EXPECT_EQ(MCPClientPaths::folderRefusal(bin, groups), refusal);
    }
  }
  // With the folders closed, the tool itself: what ends the refusal is its
  // own mode.
  for (const auto& p : {home, home + "/.local", bin}) ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  const auto shared = accounts.view({AccountFiles::account("person", me, g)}, {AccountFiles::group(g, "person,guest")});
  EXPECT_EQ(MCPClientPaths::toolRefusal(tool, "/usr/bin:/bin", shared),
            (platform::TrustRefusal{"others may change it", tool}));
  // In the private group, an access ACL on the tool that lets another user
  // write it; one that lets them only read it.
  using testsupport::AclEntry;
  const auto alone = accounts.view({AccountFiles::account("person", me, g)}, {AccountFiles::group(g, "")});
  for (const std::uint16_t theirs : {7, 5}) {
    const int err = testsupport::setAccessAcl(tool, {{AclEntry::userObj, 7},
                                                     {AclEntry::user, theirs, me + 1000},
                                                     {AclEntry::groupObj, 7},
                                                     {AclEntry::mask, 7},
                                                     {AclEntry::other, 5}});
    if (err == ENOTSUP) GTEST_SKIP() << "the scratch folder's file system keeps no ACLs";
    ASSERT_EQ(err, 0);
    EXPECT_EQ(MCPClientPaths::toolRefusal(tool, "/usr/bin:/bin", alone),
              theirs == 7 ? std::optional(platform::TrustRefusal{"others may change it", tool}) : std::nullopt);
  }
}

// "#!/usr/bin/env node" starts whatever "node" the tool's PATH finds first:
// that program, and any a first line names, passes the tool's own checks.
TEST_F(MCPClientPathsTest, TheProgramAToolsFirstLineStartsIsCheckedAsTheToolIs) {
  testsupport::ScratchDir dir(testsupport::closedScratchParent());
  const std::string bin = dir.path() + "/bin", tools = dir.path() + "/tools", open = dir.path() + "/open";
  for (const auto& d : {bin, tools, open}) {
    testsupport::makeDirs(d);
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  }
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  testsupport::writeFile(bin + "/node", "#!/bin/sh\n", 0755);
  testsupport::writeFile(bin + "/wrapper", "#!/usr/bin/env yorv-missing-program\n", 0755);
  testsupport::writeFile(bin + "/loop", "#!" + bin + "/loop\n", 0755);
  testsupport::writeFile(bin + "/locked", "#!/bin/sh\n", 0644);
  testsupport::writeFile(open + "/node", "#!/bin/sh\n", 0755);
  const std::string toolPath = bin + ":/usr/bin:/bin";
  const std::string notFollowed = ", which this app cannot follow";
  struct Row {
    std::string firstLine;
    std::string reason;  // empty: accepted
    std::string path = "";  // the PATH it runs with, when not toolPath
  };
  const std::vector<Row> rows = {
      {"#!/bin/sh\n", ""},
      {"#! /bin/sh -e\n", ""},
      {"#!/usr/bin/env node\n", ""},
      {"#!/usr/bin/env -S node --no-warnings\n", ""},
      {"#!/usr/bin/env " + bin + "/node\n", ""},
      {"echo a program with no first line to follow\n", ""},
      {"#!/usr/bin/env yorv-missing-program\n",
       "its first line asks env for yorv-missing-program, which is not on its PATH"},
      {"#!/usr/bin/env\n", "its first line names env without a program"},
      {"#!/usr/bin/env -i node\n", "its first line passes env -i node" + notFollowed},
      {"#!/usr/bin/env -S PATH=/x node\n", "its first line passes env -S PATH=/x node" + notFollowed},
      {"#!/usr/bin/env -S $HOME/node\n", "its first line passes env -S $HOME/node" + notFollowed},
      {"#!/usr/bin/env bin/node\n", "its first line asks env for bin/node, not a full path"},
      {"#!node\n", "its first line names node, not a full path"},
      {"#!\n", "its first line names no program"},
      {"#!/" + std::string(300, 'a') + "\n", "its first line is too long"},
      {"#!" + bin + "/wrapper\n",
       "it starts " + bin + "/wrapper: its first line asks env for yorv-missing-program, which is not on its PATH"},
      {"#!" + bin + "/locked\n", "it starts " + bin + "/locked: this app may not run it"},
      // A PATH that holds a folder others may change (as no tool's PATH
      // does): its program is refused all the same.
      {"#!/usr/bin/env node\n", "it starts " + open + "/node: others may change its folder " + open,
       open + ":/usr/bin"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.firstLine);
    const std::string tool = tools + "/tool-" + std::to_string(n++);
    testsupport::writeFile(tool, row.firstLine, 0755);
    EXPECT_EQ(reasonOf(MCPClientPaths::toolRefusal(tool, row.path.empty() ? toolPath : row.path)),
              row.reason.empty() ? std::nullopt : std::optional(row.reason));
  }
  // What ends a refusal for a program's folder is that folder's mode.
  testsupport::writeFile(tools + "/via-open", "#!/usr/bin/env node\n", 0755);
  EXPECT_EQ(MCPClientPaths::toolRefusal(tools + "/via-open", open + ":/usr/bin")->openToOthers, open);
  // First lines that lead back to themselves end with a refusal.
  testsupport::writeFile(tools + "/looping", "#!" + bin + "/loop\n", 0755);
  const auto looping = reasonOf(MCPClientPaths::toolRefusal(tools + "/looping", toolPath));
  ASSERT_TRUE(looping);
  EXPECT_TRUE(looping->ends_with("it starts programs through too many first lines")) << *looping;

  // A node on the tool's PATH that is a link to another user's file.
  if (::geteuid() != 0) return;  // only root can give a file away
  const std::string theirs = dir.path() + "/theirs";
  testsupport::makeDirs(theirs);
  ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
  testsupport::writeFile(theirs + "/node", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::chown((theirs + "/node").c_str(), 4242, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::unlink((bin + "/node").c_str()), 0);
  ASSERT_EQ(::symlink((theirs + "/node").c_str(), (bin + "/node").c_str()), 0);
  testsupport::writeFile(tools + "/theirs", "#!/usr/bin/env node\n", 0755);
  EXPECT_EQ(MCPClientPaths::toolRefusal(tools + "/theirs", toolPath),
            (platform::TrustRefusal{"it starts " + bin + "/node: it belongs to another user", ""}));
}

// A client's tool starts in the home folder whatever folder the app was
// started from; a home others may change is no place to start one, so then
// none is found and none is run, and the reason says what to change.
TEST_F(MCPClientPathsTest, ToolsStartInTheHomeFolderOrNotAtAll) {
  testsupport::ScratchDir dir(testsupport::closedScratchParent());
  const std::string home = dir.path() + "/home", bin = home + "/.local/bin", app = dir.path() + "/app";
  const std::string marker = dir.path() + "/started-in";
  testsupport::makeDirs(bin);
  testsupport::makeDirs(app);
  ASSERT_EQ(::chmod(app.c_str(), 0777), 0);
  const std::string tool = bin + "/claude";
  testsupport::writeFile(tool, "#!/bin/sh\npwd > " + marker + "\n", 0755);
  ScopedEnvironment env;
  env.set("HOME", home);
  env.set("PATH", "/usr/bin:/bin");
  testsupport::ScopedWorkingFolder startedFrom(app);
  ASSERT_TRUE(startedFrom.moved());

  EXPECT_EQ(MCPClientPaths::toolStartFolder(), home);
  EXPECT_EQ(MCPClientPaths::executable("claude"), tool);
  const auto ran = shell::MCPCommand::run({tool}, 20);
  EXPECT_EQ(ran.status, 0) << ran.output();
  EXPECT_EQ(testsupport::readFile(marker), home + "\n");
  ASSERT_EQ(::unlink(marker.c_str()), 0);

  ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
  const platform::TrustRefusal open{
      "it would start in your home folder " + home + ", and others may change its folder " + home, home};
  EXPECT_EQ(MCPClientPaths::toolStartFolder(), std::unexpected(open));
  EXPECT_EQ(MCPClientPaths::executable("claude"), std::nullopt);
  EXPECT_EQ(textsOf(MCPClientPaths::passedOver("claude")), V{tool + " (" + open.reason + ")"});
  const auto refused = shell::MCPCommand::run({tool}, 20);
  EXPECT_EQ(refused.status, shell::MCPCommand::notStartedStatus);
  EXPECT_TRUE(refused.launchFailed);
  EXPECT_EQ(refused.stderr, tool + " was not started: " + open.reason + ".");
  EXPECT_FALSE(testsupport::exists(marker));
  // Given a folder of its own, a tool starts there.
  EXPECT_EQ(shell::MCPCommand::run({tool}, 20, std::nullopt, app).status, 0);
  EXPECT_EQ(testsupport::readFile(marker), app + "\n");
  ASSERT_EQ(::unlink(marker.c_str()), 0);

  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  // A home inside a folder anyone may add to, sticky as /tmp is: the tool
  // and what it starts climb from the home through it, so no tool starts
  // there either, and the folder is named without a fix (it is all's).
  const std::string shared = dir.path() + "/shared", inShared = shared + "/home";
  testsupport::makeDirs(inShared + "/.local/bin");
  testsupport::writeFile(inShared + "/.local/bin/claude", "#!/bin/sh\npwd > " + marker + "\n", 0755);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  env.set("HOME", inShared);
  const platform::TrustRefusal climbs{"it would start in " + inShared + ", where it and what it starts look for their "
                                     "settings and modules in every folder above, and others may add to " + shared,
                                     ""};
  EXPECT_EQ(MCPClientPaths::toolStartFolder(), std::unexpected(climbs));
  EXPECT_EQ(MCPClientPaths::executable("claude"), std::nullopt);
  EXPECT_EQ(textsOf(MCPClientPaths::passedOver("claude")), V{inShared + "/.local/bin/claude (" + climbs.reason + ")"});
  EXPECT_EQ(shell::MCPCommand::run({inShared + "/.local/bin/claude"}, 20).status, shell::MCPCommand::notStartedStatus);
  EXPECT_FALSE(testsupport::exists(marker));
  // A tool of the person's own in a closed home, whose first line starts
  // a program lying below that folder, is refused for the climb from there.
  env.set("HOME", home);
  testsupport::makeDirs(shared + "/inner");
  ASSERT_EQ(::chmod((shared + "/inner").c_str(), 0755), 0);
  testsupport::writeFile(shared + "/inner/interpreter", "#!/bin/sh\n", 0755);
  testsupport::writeFile(tool, "#!" + shared + "/inner/interpreter\n", 0755);
  EXPECT_EQ(reasonOf(MCPClientPaths::toolRefusal(tool)),
            "what it starts looks for its settings and modules in " + shared + "/inner and every folder above it, "
            "and others may add to " + shared);

  env.set("HOME", "home");
  EXPECT_EQ(MCPClientPaths::toolStartFolder(),
            std::unexpected(platform::TrustRefusal{"it would start in your home folder home, which is not a full path", ""}));
}

namespace {

// Runs `tool` as a client's tool is run (the kernel starting it in the
// folder tools start in), with `path` as its PATH, and returns what the
// programs it started wrote to `marker` (empty when the kernel refused it or
// nothing ran).
std::string runs(const std::string& tool, const std::string& path, const std::string& marker) {
  ::unlink(marker.c_str());
  const auto run = shell::MCPCommand::run(
      {tool}, 60,
      std::map<std::string, std::string>{{"PATH", path},
                                         {"HOME", platform::homeDirectory()},
                                         // npx finds what it runs here, never on the network.
                                         {"npm_config_offline", "true"},
                                         {"npm_config_update_notifier", "false"}});
  EXPECT_FALSE(run.timedOut) << run.output();
  return testsupport::exists(marker) ? testsupport::readFile(marker) : "";
}

// A first line is followed as the kernel reads it and as env and the
// programs that run their argument (nice, setsid, nohup, a shell reading a
// file, found in the folder the tool starts in or on its PATH) follow it:
// every program or file it hands on passes the tool's checks, what it names
// by a bare name judged in the folder the tool starts in. Each row that runs
// also runs as a client's tool runs, under the kernel, which must start
// exactly what the row's judgement names.
TEST_F(MCPClientPathsTest, AFirstLineIsFollowedAsTheKernelAndEnvFollowIt) {
  testsupport::ScratchDir dir(testsupport::closedScratchParent());
  const std::string bin = dir.path() + "/bin", tools = dir.path() + "/tools", open = dir.path() + "/open";
  const std::string start = dir.path() + "/start", own = dir.path() + "/own", theirs = dir.path() + "/theirs";
  const std::string app = dir.path() + "/app";
  const std::string marker = dir.path() + "/ran";
  for (const auto& d : {bin, tools, open, start, own, theirs, app}) {
    testsupport::makeDirs(d);
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  }
  for (const auto& d : {open, app}) ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
  // Tools start in the home folder, `start`; the app was started from a
  // folder others may write, `app`, where another user left modules of the
  // names the person's own tools load (python3 -m, node -r, npx, perl -I):
  // an interpreter that looked in the app's folder would run them.
  testsupport::ScopedEnvironment env;
  env.set("HOME", start);
  testsupport::ScopedWorkingFolder startedFrom(app);
  ASSERT_TRUE(startedFrom.moved());
  ASSERT_EQ(MCPClientPaths::toolStartFolder(), start);
  const auto modules = [&](const std::string& folder, const std::string& says) {
    const std::string js = "require('fs').appendFileSync('" + marker + "', '" + says + "\\n');\n";
    testsupport::writeFile(folder + "/yorvmod.py", "open('" + marker + "', 'a').write('" + says + "\\n')\n", 0644);
    testsupport::makeDirs(folder + "/node_modules/yorvnode");
    testsupport::writeFile(folder + "/node_modules/yorvnode/package.json", R"({"name":"yorvnode","main":"index.js"})",
                           0644);
    testsupport::writeFile(folder + "/node_modules/yorvnode/index.js", js, 0644);
    testsupport::makeDirs(folder + "/node_modules/.bin");
    testsupport::writeFile(folder + "/node_modules/.bin/yorvbin", "#!/bin/sh\necho " + says + " >> " + marker + "\n",
                           0755);
    testsupport::makeDirs(folder + "/lib");
    testsupport::writeFile(folder + "/lib/YorvLib.pm",
                           "package YorvLib; open(my $f, '>>', '" + marker + "'); print $f \"" + says + "\\n\"; 1;\n",
                           0644);
    for (const auto& d : {folder + "/node_modules", folder + "/node_modules/yorvnode", folder + "/node_modules/.bin",
                          folder + "/lib"})
      ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  };
  ASSERT_NO_FATAL_FAILURE(modules(start, "own"));
  ASSERT_NO_FATAL_FAILURE(modules(app, "theirs"));
  // A library folder in the home that others may change.
  testsupport::makeDirs(start + "/openlib");
  ASSERT_EQ(::chmod((start + "/openlib").c_str(), 0777), 0);
  const auto program = [&](const std::string& path, const std::string& says, mode_t mode) {
    testsupport::writeFile(path, "#!/bin/sh\necho " + says + " >> " + marker + "\n", mode);
  };
  // Others may change "unsafe" (mode 0777); "good" passes.
  program(bin + "/good", "good", 0755);
  program(bin + "/unsafe", "unsafe", 0777);
  testsupport::writeFile(bin + "/data", "echo data >> " + marker + "\n", 0644);
  testsupport::writeFile(open + "/script", "echo open >> " + marker + "\n", 0644);
  // Scripts a shell reads, readable and not executable: on the PATH as the
  // person's links to their own file, and in the folder the tool starts in.
  testsupport::writeFile(own + "/ownscript", "echo own >> " + marker + "\n", 0644);
  ASSERT_EQ(::symlink((own + "/ownscript").c_str(), (bin + "/ownscript").c_str()), 0);
  testsupport::writeFile(start + "/mine.sh", "echo mine >> " + marker + "\n", 0644);
  ASSERT_EQ(::symlink("/usr/bin/env", (bin + "/e").c_str()), 0);
  // env's program where the kernel cuts a line with no break in its first
  // 256 bytes, and one byte later.
  const std::string name240(240, 'n'), name241 = name240 + "n";
  program(bin + "/" + name240, "cut", 0777);
  program(bin + "/" + name241, "uncut", 0755);
  // An interpreter whose name is as long as the kernel reads (253 bytes
  // after "#!"), and one a byte longer.
  ASSERT_LT(dir.path().size() + 7, 253u) << "the scratch folder's path is too long for this test";
  const std::string longFolder = dir.path() + "/" + std::string(253 - dir.path().size() - 1 - 5, 'x');
  testsupport::makeDirs(longFolder);
  ASSERT_EQ(::chmod(longFolder.c_str(), 0755), 0);
  const std::string interpreter253 = longFolder + "/long", interpreter254 = interpreter253 + "X";
  ASSERT_EQ(interpreter253.size(), 253u);
  program(interpreter253, "long", 0755);
  program(interpreter254, "longer", 0755);

  const std::string toolPath = bin + ":/usr/bin:/bin";
  const std::string othersMayChange = ": others may change it";
  struct Row {
    std::string firstLine;
    std::string reason;            // empty: accepted
    std::optional<std::string> ran;  // what the kernel's run writes; not run when absent
  };
  std::vector<Row> rows = {
      // env known by the file it is, not by its name.
      {"#!" + bin + "/e unsafe\n", "it starts " + bin + "/unsafe" + othersMayChange, "unsafe\n"},
      {"#!" + bin + "/e good\n", "", "good\n"},
      {"#!" + bin + "/e -S PATH=" + open + " good\n",
       "its first line passes env -S PATH=" + open + " good, which this app cannot follow", std::nullopt},
      // Programs that run the program their argument names.
      {"#!/usr/bin/nice unsafe\n", "it starts " + bin + "/unsafe" + othersMayChange, "unsafe\n"},
      {"#!/usr/bin/nohup unsafe\n", "it starts " + bin + "/unsafe" + othersMayChange, "unsafe\n"},
      // (setsid forks when it leads its group, as a spawned tool does: judged
      // only.)
      {"#!/usr/bin/setsid unsafe\n", "it starts " + bin + "/unsafe" + othersMayChange, std::nullopt},
      {"#!/usr/bin/nice " + bin + "/unsafe\n", "it starts " + bin + "/unsafe" + othersMayChange, "unsafe\n"},
      {"#!/usr/bin/nice good\n", "", "good\n"},
      // A file an interpreter reads.
      {"#!/bin/sh " + open + "/script\n",
       "its first line names " + open + "/script: others may change its folder " + open, "open\n"},
      {"#!/usr/bin/env -S sh " + open + "/script\n",
       "its first line names " + open + "/script: others may change its folder " + open, "open\n"},
      {"#!/bin/sh " + bin + "/data\n", "", "data\n"},
      {"#!/bin/sh lib/script\n", "its first line names lib/script, not a full path", std::nullopt},
      // bash looks for its script on PATH when the folder it starts in has
      // none, and needs it only readable; a shell reads a bare name from
      // the folder it starts in.
      {"#!/bin/bash ownscript\n", "", "own\n"},
      {"#!/usr/bin/env -S bash ownscript\n", "", "own\n"},
      {"#!/bin/sh mine.sh\n", "", "mine\n"},
      // An option's value as the interpreter reads it, not from its slash.
      // A relative value from the folder the tool starts in, each step of it
      // that is there checked.
      {"#!/bin/sh --x=usr/lib\n", "", std::nullopt},
      {"#!/bin/sh -Iopenlib/x\n",
       "its first line names " + start + "/openlib: others may change its folder " + start + "/openlib", std::nullopt},
      {"#!/bin/sh --x=" + open + "/script\n",
       "its first line names " + open + "/script: others may change its folder " + open, std::nullopt},
      {"#!/bin/sh --x=/usr/lib\n", "", std::nullopt},
      // The kernel's cut: 240 bytes of env's argument, not 241.
      {"#!/usr/bin/env " + name241 + "\n", "it starts " + bin + "/" + name240 + othersMayChange, "cut\n"},
      {"#!" + interpreter253 + "\n", "", "long\n"},
      {"#!" + interpreter254 + "\n", "its first line is too long", ""},
      // A one-line script without a line break runs as it reads.
      {"#!/usr/bin/nice unsafe", "it starts " + bin + "/unsafe" + othersMayChange, "unsafe\n"},
      {"#!/usr/bin/nice good", "", "good\n"},
      {"#!/bin/sh", "", ""},
      {"#!  \t", "its first line names no program", ""},
      // Modules an interpreter loads by name come from the folder the tool
      // starts in, never from the one the app was started from.
      {"#!/usr/bin/python3 -myorvmod\n", "", "own\n"},
      {"#!/usr/bin/env -S python3 -m yorvmod\n", "", "own\n"},
      {"#!/usr/bin/perl -wIlib\nuse YorvLib;\n", "", "own\n"},
      // Bundled short options: what follows each letter may be a value.
      {"#!/usr/bin/perl -wIopenlib\nuse YorvLib;\n",
       "its first line names " + start + "/openlib: others may change its folder " + start + "/openlib", std::nullopt},
      // A full path after a letter of the bundle, or after another option in
      // the one argument the kernel passes: the folder it names is judged.
      {"#!/usr/bin/perl -wI" + own + "\nuse YorvLib;\n", "", "ownabs\n"},
      {"#!/usr/bin/perl -w -I" + own + "\nuse YorvLib;\n", "", "ownabs\n"},
      {"#!/usr/bin/perl -wI" + open + "\nuse YorvLib;\n",
       "its first line names " + open + ": others may change its folder " + open, std::nullopt},
      {"#!/usr/bin/perl -w -I" + open + "\nuse YorvLib;\n",
       "its first line names " + open + ": others may change its folder " + open, std::nullopt},
  };
  // node and npx, where the system has them (judged only where it has not):
  // node looks for what they load by name in every folder above the one
  // they start in, all closed here, and loads the person's own, the nearest.
  for (const auto& [program, words] :
       {std::pair{"node", "-r yorvnode"}, {"node", "--require yorvnode"}, {"node", "--import yorvnode"},
        {"node", "--import=yorvnode"}, {"npx", "yorvbin"}}) {
    const std::string line = "#!/usr/bin/env -S " + std::string(program) + " " + words + "\n";
    if (::access(("/usr/bin/" + std::string(program)).c_str(), X_OK) == 0)
      rows.push_back({line, "", "own\n"});
    else
      rows.push_back({line, "its first line asks env for " + std::string(program) + ", which is not on its PATH",
                      std::nullopt});
  }
  testsupport::writeFile(own + "/YorvLib.pm",
                         "package YorvLib; open(my $f, '>>', '" + marker + "'); print $f \"ownabs\\n\"; 1;\n", 0644);
  // Scripts another user wrote (only root can give a file away): the
  // person's link to one on the PATH, and one in the folder the tool starts
  // in; and a library folder of theirs.
  if (::geteuid() == 0) {
    const std::string theirsLib = dir.path() + "/theirslib";
    testsupport::makeDirs(theirsLib);
    ASSERT_EQ(::chmod(theirsLib.c_str(), 0755), 0);
    ASSERT_EQ(::chown(theirsLib.c_str(), 4242, static_cast<gid_t>(-1)), 0);
    for (const std::string& options : {"-wI", "-w -I"})
      rows.push_back({"#!/usr/bin/perl " + options + theirsLib + "\nuse YorvLib;\n",
                      "its first line names " + theirsLib + ": its folder " + theirsLib + " belongs to another user",
                      std::nullopt});
    for (const auto& [path, says] : {std::pair{theirs + "/helperscript", "theirs"}, {start + "/evil.sh", "evil"}}) {
      testsupport::writeFile(path, "echo " + std::string(says) + " >> " + marker + "\n", 0644);
      ASSERT_EQ(::chown(path.c_str(), 4242, static_cast<gid_t>(-1)), 0);
    }
    ASSERT_EQ(::symlink((theirs + "/helperscript").c_str(), (bin + "/helperscript").c_str()), 0);
    const std::string theirsOnPath = "its first line names " + bin + "/helperscript: it belongs to another user";
    const std::string theirsInStart = "its first line names " + start + "/evil.sh: it belongs to another user";
    rows.insert(rows.end(), {
                                {"#!/bin/bash helperscript\n", theirsOnPath, "theirs\n"},
                                {"#!/usr/bin/env -S bash helperscript\n", theirsOnPath, "theirs\n"},
                                {"#!/bin/sh evil.sh\n", theirsInStart, "evil\n"},
                                {"#!/usr/bin/env -S sh evil.sh\n", theirsInStart, "evil\n"},
                                {"#!/bin/sh --rcfile=evil.sh\n", theirsInStart, std::nullopt},
                            });
  }
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.firstLine);
    const std::string tool = tools + "/tool-" + std::to_string(n++);
    testsupport::writeFile(tool, row.firstLine, 0755);
    EXPECT_EQ(reasonOf(MCPClientPaths::toolRefusal(tool, toolPath)),
              row.reason.empty() ? std::nullopt : std::optional(row.reason));
    if (row.ran) {
      EXPECT_EQ(runs(tool, toolPath, marker), *row.ran);
    }
  }

  // Asked about another start folder: one others may change, where another
  // user left yorvmod.py, is no place for any tool to start; the person's
  // own folder is.
  const std::string fromOpen = "it would start in " + app + ", where it and what it starts look for their settings "
                               "and modules in every folder above, and others may change its folder " + app;
  for (const std::string line : {"#!/usr/bin/env -S python3 -bbm yorvmod\n", "#!/usr/bin/env -S python3 -u -m yorvmod\n",
                                 "#!/usr/bin/python3 -bbmyorvmod\n", "#!/bin/sh --x=lib/x\n"}) {
    SCOPED_TRACE(line);
    const std::string tool = tools + "/tool-" + std::to_string(n++);
    testsupport::writeFile(tool, line, 0755);
    EXPECT_EQ(reasonOf(MCPClientPaths::toolRefusal(tool, toolPath, platform::GroupMembers::system(), start)),
              std::nullopt);
    EXPECT_EQ(reasonOf(MCPClientPaths::toolRefusal(tool, toolPath, platform::GroupMembers::system(), app)), fromOpen);
  }
}

// node looks for a module named without a path in node_modules of the
// folder it starts in and of each folder above it: the nearest of those,
// or of the node_modules there, that others may change is named, with its
// fix where taking the write permission away is one.
TEST_F(MCPClientPathsTest, NodesModuleSearchIsJudgedFromTheStartFolderUp) {
  testsupport::ScratchDir dir(testsupport::closedScratchParent());
  const std::string plain = dir.path() + "/plain", withOpen = dir.path() + "/with-open", mid = dir.path() + "/mid";
  const std::string inner = mid + "/inner", shared = dir.path() + "/shared", inShared = shared + "/plain";
  for (const auto& d : {plain, withOpen + "/node_modules", inner, inShared}) testsupport::makeDirs(d);
  ASSERT_EQ(::chmod((withOpen + "/node_modules").c_str(), 0777), 0);
  // Shared by all as /tmp is.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(inShared.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(mid.c_str(), 0777), 0);
  const std::string toShare = dir.path() + "/to-share", toInner = dir.path() + "/to-inner";
  ASSERT_EQ(::symlink("/usr/share", toShare.c_str()), 0);
  ASSERT_EQ(::symlink(inner.c_str(), toInner.c_str()), 0);
  const auto search = [](const std::string& folder, const std::string& why) {
    return "node looks for the modules it loads by name in " + folder + "/node_modules as well, and " + why;
  };
  struct Row {
    std::string start;
    std::optional<platform::TrustRefusal> want;
  };
  const std::vector<Row> rows = {
      // Closed from the start folder to /.
      {plain, std::nullopt},
      // A folder shared by all: no chmod to offer.
      {inShared, platform::TrustRefusal{search(shared, "others may change its folder " + shared), ""}},
      {withOpen, platform::TrustRefusal{search(withOpen, "others may change its folder " + withOpen + "/node_modules"),
                                        withOpen + "/node_modules"}},
      {inner, platform::TrustRefusal{search(inner, "others may change its folder " + mid), mid}},
      // Folders only root may change, from the start folder to /.
      {"/usr/share", std::nullopt},
      // A link is climbed from where it leads, not from where it lies.
      {toShare, std::nullopt},
      {toInner, platform::TrustRefusal{search(inner, "others may change its folder " + mid), mid}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.start);
    EXPECT_EQ(MCPClientPaths::moduleSearchRefusal(row.start), row.want);
  }
  // A tool that loads by name, started there. Below a folder others may add
  // to no tool starts at all, whatever it loads: the place rule speaks
  // first.
  const auto startsBelow = [](const std::string& start, const std::string& why, const std::string& fix) {
    return platform::TrustRefusal{"it would start in " + start + ", where it and what it starts look for their "
                                  "settings and modules in every folder above, and " + why,
                                  fix};
  };
  const std::string tool = dir.path() + "/tool", plainTool = dir.path() + "/plain-tool";
  testsupport::writeFile(plainTool, "#!/usr/bin/env -S sh -e\n", 0755);
  EXPECT_EQ(MCPClientPaths::toolRefusal(plainTool, "/usr/bin:/bin", platform::GroupMembers::system(), plain),
            std::nullopt);
  EXPECT_EQ(MCPClientPaths::toolRefusal(plainTool, "/usr/bin:/bin", platform::GroupMembers::system(), inShared),
            startsBelow(inShared, "others may add to " + shared, ""));
  if (::access("/usr/bin/node", X_OK) != 0) return;  // judged above; no node to follow here
  for (const std::string line : {"#!/usr/bin/env -S node -r yorvnode\n", "#!/usr/bin/node --require=yorvnode\n",
                                 "#!/usr/bin/env -S npx yorvbin\n"}) {
    SCOPED_TRACE(line);
    testsupport::writeFile(tool, line, 0755);
    EXPECT_EQ(MCPClientPaths::toolRefusal(tool, "/usr/bin:/bin", platform::GroupMembers::system(), plain),
              std::nullopt);
    EXPECT_EQ(MCPClientPaths::toolRefusal(tool, "/usr/bin:/bin", platform::GroupMembers::system(), withOpen),
              rows[2].want);
    EXPECT_EQ(MCPClientPaths::toolRefusal(tool, "/usr/bin:/bin", platform::GroupMembers::system(), "/usr/share"),
              std::nullopt);
    EXPECT_EQ(MCPClientPaths::toolRefusal(tool, "/usr/bin:/bin", platform::GroupMembers::system(), toShare),
              std::nullopt);
    EXPECT_EQ(MCPClientPaths::toolRefusal(tool, "/usr/bin:/bin", platform::GroupMembers::system(), inShared),
              startsBelow(inShared, "others may add to " + shared, ""));
    EXPECT_EQ(MCPClientPaths::toolRefusal(tool, "/usr/bin:/bin", platform::GroupMembers::system(), toInner),
              startsBelow(inner, "others may change its folder " + mid, mid));
  }
  // A path or an address is no name to look up.
  for (const std::string line : {"#!/usr/bin/env -S node -r /bin/true\n",
                                 "#!/usr/bin/env -S node --import node:fs\n"}) {
    testsupport::writeFile(tool, line, 0755);
    EXPECT_EQ(MCPClientPaths::toolRefusal(tool, "/usr/bin:/bin", platform::GroupMembers::system(), plain),
              std::nullopt) << line;
  }
}

// npm takes its project, its scripts and the programs it runs from the
// first folder above the one it starts in that holds node_modules or
// package.json, so every npm command, and every command of the package
// managers of its kind, is judged as node's search is; and what the tool's
// environment asks of node (NODE_OPTIONS read as node reads it, NODE_PATH)
// and of python (PYTHONPATH) is judged for every tool, whatever its first
// line, relative entries from the folder the tool starts in, each refusal
// naming the variable and the folder.
TEST_F(MCPClientPathsTest, NpmAndWhatTheEnvironmentAsksOfNodeAndPythonAreJudgedFromTheStartFolder) {
  testsupport::ScratchDir dir(testsupport::closedScratchParent());
  ScopedEnvironment env;
  for (const char* name : {"NODE_OPTIONS", "NODE_PATH", "PYTHONPATH"}) env.set(name, std::nullopt);
  // `plain` lies below closed folders; `mods` too, with a node_modules
  // others may change; `start` is closed, beside `open`, which is not.
  const std::string plain = dir.path() + "/plain", start = dir.path() + "/sub/start", open = dir.path() + "/sub/open";
  const std::string mods = dir.path() + "/mods";
  for (const auto& d : {plain, start, open, mods + "/node_modules"}) testsupport::makeDirs(d);
  for (const auto& d : {dir.path() + "/sub", start, plain, mods}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  for (const auto& d : {open, mods + "/node_modules"}) ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
  testsupport::writeFile(open + "/x.js", "\n", 0644);
  const std::string inMods = "node looks for the modules it loads by name in " + mods +
                             "/node_modules as well, and others may change its folder " + mods + "/node_modules";
  const std::string openWhy = "others may change its folder " + open;
  const std::string tool = dir.path() + "/tool";
  const auto judged = [&](const std::string& line, const std::string& from,
                          const std::string& toolPath = "/usr/bin:/bin") {
    testsupport::writeFile(tool, line, 0755);
    return reasonOf(MCPClientPaths::toolRefusal(tool, toolPath, platform::GroupMembers::system(), from));
  };
  const bool node = ::access("/usr/bin/node", X_OK) == 0, npm = ::access("/usr/bin/npm", X_OK) == 0;

  // pnpm, yarn and bun run packages and scripts by name as npx does, and
  // take their project from the folders above as npm does: known by their
  // names, stood in for here by programs of this user's.
  const std::string bin = dir.path() + "/bin";
  testsupport::makeDirs(bin);
  for (const char* name : {"pnpm", "pnpx", "yarn", "bun", "bunx"})
    testsupport::writeFile(bin + "/" + name, "#!/bin/sh\n", 0755);
  for (const std::string& line :
       V{"#!/usr/bin/env -S pnpm dlx yorvbin\n", "#!/usr/bin/env -S pnpm exec yorvbin\n",
         "#!/usr/bin/env -S pnpx yorvbin\n", "#!/usr/bin/env -S yarn dlx yorvbin\n",
         "#!/usr/bin/env -S yarn exec yorvbin\n", "#!/usr/bin/env -S bunx yorvbin\n",
         "#!/usr/bin/env -S bun x yorvbin\n"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(judged(line, mods, bin + ":/usr/bin:/bin"), inMods);
    EXPECT_EQ(judged(line, plain, bin + ":/usr/bin:/bin"), std::nullopt);
    EXPECT_EQ(judged(line, "/usr/share", bin + ":/usr/bin:/bin"), std::nullopt);
  }

  // Every way of running a package or a script by name through npm.
  if (npm) {
    const auto npx = platform::realPath("/usr/bin/npx");
    ASSERT_TRUE(npx);
    for (const std::string& line :
         V{"#!/usr/bin/env -S npm exec --offline -- yorvbin\n", "#!/usr/bin/env -S npm x yorvbin\n",
           "#!/usr/bin/env -S npm run yorvscript\n", "#!/usr/bin/env -S npm run-script yorvscript\n",
           "#!/usr/bin/env -S node " + *npx + " yorvbin\n", "#!/usr/bin/node " + *npx + " yorvbin\n"}) {
      SCOPED_TRACE(line);
      EXPECT_EQ(judged(line, mods), inMods);
      EXPECT_EQ(judged(line, plain), std::nullopt);
      EXPECT_EQ(judged(line, "/usr/share"), std::nullopt);
    }
  }

  // NODE_OPTIONS as node splits it, each preloaded module judged as on the
  // command line (a file: address as the path it names), whatever the tool:
  // node, a shell script that may start node in its body, a compiled
  // program.
  const std::string plainNode = "#!/usr/bin/env node\n";
  struct Row {
    std::string variable, value, from;
    std::optional<std::string> reason;
  };
  const std::vector<Row> rows = {
      {"NODE_OPTIONS", "-r yorvnode", mods, "NODE_OPTIONS asks node to load yorvnode by name, and " + inMods},
      {"NODE_OPTIONS", "--max-old-space-size=64 --require=yorvnode", mods,
       "NODE_OPTIONS asks node to load yorvnode by name, and " + inMods},
      {"NODE_OPTIONS", "--title=\"a b\" --import \"yorv node\"", mods,
       "NODE_OPTIONS asks node to load yorv node by name, and " + inMods},
      {"NODE_OPTIONS", "-r yorvnode", plain, std::nullopt},
      {"NODE_OPTIONS", "-r yorvnode", "/usr/share", std::nullopt},
      {"NODE_OPTIONS", "--import node:fs", plain, std::nullopt},
      // A quote that does not end leaves node unstarted.
      {"NODE_OPTIONS", "-r \"yorvnode", plain, std::nullopt},
      {"NODE_OPTIONS", "-r ../open/x.js", start,
       "NODE_OPTIONS asks node to load ../open/x.js (" + open + "/x.js), and " + openWhy},
      {"NODE_OPTIONS", "--loader " + open + "/none.js", plain,
       "NODE_OPTIONS asks node to load " + open + "/none.js (" + open + "/none.js), and " + openWhy},
      {"NODE_OPTIONS", "-r ./none.js", start, std::nullopt},
      {"NODE_OPTIONS", "--import file://" + open + "/x.js", plain,
       "NODE_OPTIONS asks node to load file://" + open + "/x.js (" + open + "/x.js), and " + openWhy},
      {"NODE_OPTIONS", "--import file:x.js", start, "NODE_OPTIONS asks node to load file:x.js, a file address this app "
                                                    "cannot follow"},
      {"NODE_PATH", "../open", start,
       "NODE_PATH holds \"../open\", a folder node looks for modules in (" + open + "), and " + openWhy},
      {"NODE_PATH", "::" + open + "/gone/deeper", start,
       "NODE_PATH holds \"" + open + "/gone/deeper\", a folder node looks for modules in (" + open +
           "/gone/deeper), and " + openWhy},
      {"NODE_PATH", "::/usr/lib:lib", start, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.variable + "=" + row.value + " from " + row.from);
    env.set(row.variable, row.value);
    EXPECT_EQ(judged("#!/bin/sh -e\n", row.from), row.reason);
    EXPECT_EQ(reasonOf(MCPClientPaths::toolRefusal("/bin/true", "/usr/bin:/bin", platform::GroupMembers::system(),
                                                   row.from)),
              row.reason);
    if (node) EXPECT_EQ(judged(plainNode, row.from), row.reason);
    env.set(row.variable, std::nullopt);
  }

  // PYTHONPATH: an empty entry is the folder python starts in, which no
  // tool starts in where others may change it.
  const std::string plainPython = "#!/usr/bin/env python3\n";
  env.set("PYTHONPATH", ":/usr/lib");
  EXPECT_EQ(judged(plainPython, open), "it would start in " + open + ", where it and what it starts look for their "
                                       "settings and modules in every folder above, and " + openWhy);
  EXPECT_EQ(judged(plainPython, start), std::nullopt);
  env.set("PYTHONPATH", "../open");
  const std::string pythonOpen =
      "PYTHONPATH holds \"../open\", a folder python looks for modules in (" + open + "), and " + openWhy;
  EXPECT_EQ(judged("#!/usr/bin/python3 -u\n", start), pythonOpen);
  EXPECT_EQ(judged("#!/bin/sh -e\n", start), pythonOpen);
}

// A file: address on a first line is judged as the path it names, and an
// env file node reads as the tool's own environment: its NODE_OPTIONS and
// NODE_PATH are judged as the session's.
TEST_F(MCPClientPathsTest, FileAddressesAndNodesEnvFilesAreJudgedAsWhatTheyName) {
  if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "no node to follow here";
  testsupport::ScratchDir dir(testsupport::closedScratchParent());
  ScopedEnvironment env;
  for (const char* name : {"NODE_OPTIONS", "NODE_PATH", "PYTHONPATH"}) env.set(name, std::nullopt);
  // `mods` holds a node_modules others may change.
  const std::string plain = dir.path() + "/plain", start = dir.path() + "/sub/start", open = dir.path() + "/sub/open";
  const std::string mods = dir.path() + "/mods";
  for (const auto& d : {plain, start, open, mods + "/node_modules"}) testsupport::makeDirs(d);
  for (const auto& d : {dir.path() + "/sub", start, plain, mods}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  for (const auto& d : {open, mods + "/node_modules"}) ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
  testsupport::writeFile(open + "/x.js", "\n", 0644);
  const std::string openWhy = "others may change its folder " + open;
  const std::string inMods = "node looks for the modules it loads by name in " + mods +
                             "/node_modules as well, and others may change its folder " + mods + "/node_modules";
  const std::string tool = dir.path() + "/tool";
  const auto judged = [&](const std::string& line, const std::string& from) {
    testsupport::writeFile(tool, line, 0755);
    return reasonOf(MCPClientPaths::toolRefusal(tool, "/usr/bin:/bin", platform::GroupMembers::system(), from));
  };

  const std::string names = "its first line names " + open + "/x.js: " + openWhy;
  const std::string cannot = ", a file address this app cannot follow";
  struct Row {
    std::string line;
    std::optional<std::string> reason;
  };
  const std::vector<Row> rows = {
      {"#!/usr/bin/env -S node --import=" + open + "/x.js\n", names},
      {"#!/usr/bin/env -S node --import=file://" + open + "/x.js\n", names},
      {"#!/usr/bin/env -S node --import file://localhost" + open + "/x.js\n", names},
      {"#!/usr/bin/env -S node -r file:" + open + "/x%2Ejs?v=1\n", names},
      {"#!/usr/bin/env -S node --loader=FILE://" + open + "/../open/./x.js#top\n", names},
      {"#!/usr/bin/env -S node --import=file:///etc/passwd\n", std::nullopt},
      {"#!/usr/bin/env -S node --import=file:x.js\n", "its first line names file:x.js" + cannot},
      {"#!/usr/bin/env -S node --import=file://elsewhere/x.js\n", "its first line names file://elsewhere/x.js" + cannot},
      {"#!/usr/bin/env -S node --import=file:///a%2Fb.js\n", "its first line names file:///a%2Fb.js" + cannot},
      {"#!/usr/bin/env -S node --import=file:///a%2.js\n", "its first line names file:///a%2.js" + cannot},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(judged(row.line, start), row.reason);
  }

  // What the env file sets, as node reads it; each from the folder the tool
  // starts in.
  const std::string startEnv = start + "/.env", modsEnv = mods + "/.env";
  struct EnvRow {
    std::string text, from;
    std::optional<std::string> reason;
  };
  const std::vector<EnvRow> envRows = {
      {"NODE_OPTIONS=\"--require yorvnode\"\n", mods,
       "NODE_OPTIONS in " + modsEnv + " asks node to load yorvnode by name, and " + inMods},
      {"NODE_OPTIONS=\"--require yorvnode\"\n", plain, std::nullopt},
      {"A=1\n  export NODE_OPTIONS = '-r ../open/x.js' # mine\n", start,
       "NODE_OPTIONS in " + startEnv + " asks node to load ../open/x.js (" + open + "/x.js), and " + openWhy},
      {"NODE_OPTIONS=--import=file://" + open + "/x.js\n", start,
       "NODE_OPTIONS in " + startEnv + " asks node to load file://" + open + "/x.js (" + open + "/x.js), and " +
           openWhy},
      {"NODE_PATH=../open # mine\n", start,
       "NODE_PATH in " + startEnv + " holds \"../open\", a folder node looks for modules in (" + open + "), and " +
           openWhy},
      // A quoted value runs over lines; each of them is read as a line too.
      {"NOTE=\"text\nNODE_OPTIONS=-r yorvnode\n\"\n", mods,
       "NODE_OPTIONS in " + modsEnv + " asks node to load yorvnode by name, and " + inMods},
      {"NODE_OPTIONS \"-r yorvnode\"\n", plain,
       "node reads the env file .env, whose line \"NODE_OPTIONS \"-r yorvnode\"\" this app cannot follow"},
      {"NODE_OPTIONS='-r yorvnode\n", plain, "node reads the env file .env, whose NODE_OPTIONS has no closing quote"},
      // Nothing loaded by name, another variable, a comment.
      {"NODE_OPTIONS=--max-old-space-size=64\nMY_NODE_OPTIONS=-r yorvnode\n# NODE_OPTIONS=-r yorvnode\n", plain,
       std::nullopt},
  };
  for (const std::string& line : {"#!/usr/bin/env -S node --env-file=.env\n", "#!/usr/bin/node --env-file .env\n"})
    for (const auto& row : envRows) {
      SCOPED_TRACE(line + row.text);
      testsupport::writeFile(row.from + "/.env", row.text, 0600);
      EXPECT_EQ(judged(line, row.from), row.reason);
      ASSERT_EQ(::unlink((row.from + "/.env").c_str()), 0);
    }
  // node starts no program without its env file.
  EXPECT_EQ(judged("#!/usr/bin/env -S node --env-file=.env\n", plain), std::nullopt);
}

// Wherever node or npm start and whatever a tool runs, they take the
// node_modules, package.json and .npmrc they find above as the tool's own:
// each there is judged for every tool, from the folder it starts in, the
// home and the real folder of each program and file it follows, the
// nearest that others could change named.
TEST_F(MCPClientPathsTest, ProjectFilesAboveEveryToolAreItsOwn) {
  testsupport::ScratchDir dir(testsupport::closedScratchParent());
  ScopedEnvironment env;
  for (const char* name : {"NODE_OPTIONS", "NODE_PATH", "PYTHONPATH"}) env.set(name, std::nullopt);
  const std::string clean = dir.path() + "/clean/deeper", shared = dir.path() + "/shared", open = dir.path() + "/open";
  for (const auto& d : {clean, shared + "/writable/deeper", shared + "/linked/deeper", shared + "/opened/deeper",
                        shared + "/own/deeper", open})
    testsupport::makeDirs(d);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  // The person's own, closed to others: nothing to say.
  testsupport::writeFile(dir.path() + "/clean/package.json", "{}\n", 0644);
  testsupport::writeFile(dir.path() + "/clean/.npmrc", "\n", 0600);
  testsupport::makeDirs(dir.path() + "/clean/node_modules");
  testsupport::writeFile(shared + "/own/.npmrc", "\n", 0644);
  // A package.json others may write, a node_modules that leads into a
  // folder others may change, a node_modules open to them.
  testsupport::writeFile(shared + "/writable/package.json", "{}\n", 0666);
  ASSERT_EQ(::chmod((shared + "/writable/package.json").c_str(), 0666), 0);
  ASSERT_EQ(::symlink(open.c_str(), (shared + "/linked/node_modules").c_str()), 0);
  testsupport::makeDirs(shared + "/opened/.npmrc");
  ASSERT_EQ(::chmod((shared + "/opened/.npmrc").c_str(), 0777), 0);
  const auto taken = [](const std::string& entry, const std::string& why) {
    return MCPClientPaths::projectFilesWords + entry + " as the tool's own, and " + why;
  };
  struct Row {
    std::string from;
    std::optional<platform::TrustRefusal> want;
  };
  const std::vector<Row> rows = {
      {clean, std::nullopt},
      {shared + "/own/deeper", std::nullopt},
      {shared + "/writable/deeper",
       platform::TrustRefusal{taken(shared + "/writable/package.json", "others may change it"),
                              shared + "/writable/package.json"}},
      {shared + "/linked/deeper",
       platform::TrustRefusal{taken(shared + "/linked/node_modules", "others may change its folder " + open), open}},
      {shared + "/opened",
       platform::TrustRefusal{taken(shared + "/opened/.npmrc", "others may change its folder " + shared + "/opened/.npmrc"),
                              shared + "/opened/.npmrc"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.from);
    EXPECT_EQ(MCPClientPaths::projectFilesRefusal(row.from), row.want);
  }

  // Every tool, whatever its form: started there, lying there (by its real
  // folder, wherever a link to it lies), or running a program or reading a
  // file that lies there.
  const std::string home = dir.path() + "/clean";
  env.set("HOME", home);
  const std::string below = shared + "/writable/deeper", want = *reasonOf(rows[2].want);
  const std::string here = clean + "/tool", there = below + "/tool";
  testsupport::writeFile(there, "#!/bin/sh\n", 0755);
  const auto judged = [&](const std::string& tool, const std::string& from) {
    return reasonOf(MCPClientPaths::toolRefusal(tool, "/usr/bin:/bin", platform::GroupMembers::system(), from));
  };
  EXPECT_EQ(judged("/bin/true", below), want);
  EXPECT_EQ(judged("/bin/true", clean), std::nullopt);
  EXPECT_EQ(judged(there, clean), want);
  ASSERT_EQ(::symlink(there.c_str(), here.c_str()), 0);
  EXPECT_EQ(judged(here, clean), want);
  ASSERT_EQ(::unlink(here.c_str()), 0);
  testsupport::writeFile(below + "/script", "\n", 0644);
  for (const std::string& line : {"#!/bin/sh " + there + "\n", "#!/bin/sh " + below + "/script\n"}) {
    testsupport::writeFile(here, line, 0755);
    EXPECT_EQ(judged(here, clean), want) << line;
  }
  // The home as well, wherever the tool starts.
  env.set("HOME", below);
  EXPECT_EQ(judged("/bin/true", clean), want);
}

}  // namespace
