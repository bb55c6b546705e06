// A client's tool as another local user meets it: an interpreter planted in a
// folder that user owns and everyone may write, early on the person's PATH,
// and a tool of the person's kept inside such a folder. Connect must run
// neither. scripts/pg-test-env runs this as its first user and hands over a
// folder of its second user (YORV_TEST_OTHER_USER_FOLDER); run as an
// ordinary user, the test makes an open folder of its own, which shows the
// same refusal for the other reason. The app itself may have been started
// from such a folder, and what an interpreter finds there by name must not
// run either.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Files.hpp"
#include "HelperProcess.hpp"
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
using testsupport::textsOf;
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

// A launcher in the app home that does nothing.
std::string stageLauncher(const testsupport::ShellScratchHome& home) {
  const std::string launcher = home.appHome() + "/bin/" + yorv::YorvNames::mcpLauncherName;
  testsupport::makeDirs(home.appHome() + "/bin");
  writeFile(launcher, "#!/bin/sh\nexit 0\n", 0755);
  return launcher;
}

// Connect for Claude Code with the shell's own lookup and runner.
MCPRegistrationResult connectClaude(const testsupport::ShellScratchHome& home, const std::string& launcher) {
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
  return model.connect(YorvMCPClient::claudeCode);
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

  // The tool's PATH leaves the open folder out, so the program its first
  // line asks for is nowhere: the tool is passed over, and run all the same
  // it finds nothing to start.
  const std::string notOnPath = tool + " (its first line asks env for yorv-node-" + tag + ", which is not on its PATH)";
  EXPECT_EQ(MCPClientPaths::executable("claude"), std::nullopt);
  EXPECT_EQ(textsOf(MCPClientPaths::passedOver("claude")), std::vector<std::string>{notOnPath});
  const auto ran = MCPCommand::run({tool, "mcp", "list"}, 20);
  EXPECT_EQ(ran.status, 127) << ran.output();
  EXPECT_FALSE(exists(marker)) << "the planted interpreter ran";
  EXPECT_NE(readFile(shell::AppLog::path())
                .find("client tools run without these folders on PATH: " + open.path + " (" + open.reason() + ")"),
            std::string::npos);

  // Connect with the shell's own lookup and runner: the tool is passed over
  // and named, the entry merged instead, and still nothing planted ran.
  const std::string launcher = stageLauncher(home);
  const auto connected = connectClaude(home, launcher);
  EXPECT_EQ(connected.headline, "Claude Code connected, by editing the file") << connected.detail;
  EXPECT_NE(connected.detail.find("This app passed over " + notOnPath), std::string::npos) << connected.detail;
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
  const auto passed = textsOf(MCPClientPaths::passedOver("claude"));
  EXPECT_NE(std::find(passed.begin(), passed.end(), planted + " (" + open.reason() + ")"), passed.end())
      << testing::PrintToString(passed);
  EXPECT_FALSE(exists(marker));
}

namespace {

// A claude in ~/.local/bin beside NAME, the person's link to a file planted
// in the other user's open folder, with PATH "/usr/bin:/bin" before the
// shell's own folders.
struct LinkIntoTheOpenFolder {
  testsupport::ShellScratchHome home;
  testsupport::ScopedEnvironment env;
  OpenFolder open{home.home() + "/open"};
  const std::string marker = home.home() + "/planted-ran";
  const std::string bin = home.home() + "/.local/bin";
  const std::string tool = bin + "/claude";

  // The tool says `toolText`; NAME leads to a file of `planted` with `mode`.
  void plant(const std::string& name, const std::string& toolText, const std::string& planted, mode_t mode) {
    env.set("CLAUDE_CONFIG_DIR", std::nullopt);
    env.set("PATH", "/usr/bin:/bin");
    ASSERT_TRUE(exists(open.path)) << open.path;
    const std::string file = open.path + "/yorv-" + name + "-" + std::to_string(::getpid());
    writeFile(file, planted, mode);
    open.made.push_back(file);
    testsupport::makeDirs(bin);
    ASSERT_EQ(::symlink(file.c_str(), (bin + "/" + name).c_str()), 0);
    writeFile(tool, toolText, 0755);
  }

  // The tool is refused for `reason`, and Connect passes over it, saying
  // so, and runs nothing.
  void neverRuns(const std::string& reason) {
    EXPECT_EQ(testsupport::reasonOf(MCPClientPaths::toolRefusal(tool)), reason);
    EXPECT_EQ(MCPClientPaths::executable("claude"), std::nullopt);
    const auto connected = connectClaude(home, stageLauncher(home));
    EXPECT_EQ(connected.headline, "Claude Code connected, by editing the file") << connected.detail;
    EXPECT_NE(connected.detail.find("This app passed over " + tool + " (" + reason + ")"), std::string::npos)
        << connected.detail;
    EXPECT_FALSE(exists(marker)) << "what the other user planted ran";
  }
};

}  // namespace

// A claude that starts "#!/usr/bin/env node", where the node on its PATH
// (~/.local/bin, the first folder searched) is a link into the other user's
// folder: refused with the reason, and on Connect neither runs.
TEST(ClientToolFoldersTest, AToolWhoseNodeLeadsIntoAnotherUsersFolderNeverRuns) {
  LinkIntoTheOpenFolder t;
  const std::string ran = "echo ran > '" + t.marker + "'\n";
  ASSERT_NO_FATAL_FAILURE(t.plant("node", "#!/usr/bin/env node\n" + ran, "#!/bin/sh\n" + ran, 0755));
  t.neverRuns("it starts " + t.bin + "/node: " + t.open.reason());

  // The same tool with a node of the person's own, group-writable as a
  // umask of 002 leaves it: when the person's group is theirs alone (the
  // test user of scripts/pg-test-env has a private group), all of it runs.
  const std::string& bin = t.bin;
  ASSERT_EQ(::unlink((bin + "/node").c_str()), 0);
  writeFile(bin + "/node", "#!/bin/sh\n" + ran, 0775);
  for (const auto& p : {t.home.home() + "/.local", bin, t.tool, bin + "/node"})
    ASSERT_EQ(::chmod(p.c_str(), 0775), 0);
  if (!std::getenv("YORV_TEST_OTHER_USER_FOLDER")) return;  // an account of unknown groups
  EXPECT_EQ(testsupport::reasonOf(MCPClientPaths::toolRefusal(t.tool)), std::nullopt);
  EXPECT_EQ(MCPClientPaths::executable("claude"), t.tool);
  const auto run = MCPCommand::run({t.tool}, 20);
  EXPECT_EQ(run.status, 0) << run.output();
  EXPECT_EQ(readFile(t.marker), "ran\n");
}

// A claude that starts "#!/bin/bash helperscript": bash finds its script on
// the PATH when the folder it starts in has none, and needs it only
// readable. ~/.local/bin/helperscript, the person's link to a file in the
// other user's folder, is refused with the reason, and on Connect nothing
// runs; the person's own script there runs.
TEST(ClientToolFoldersTest, AScriptBashFindsOnThePathInAnotherUsersFolderNeverRuns) {
  LinkIntoTheOpenFolder t;
  const std::string ran = "echo ran > '" + t.marker + "'\n";
  ASSERT_NO_FATAL_FAILURE(t.plant("helperscript", "#!/bin/bash helperscript\n", ran, 0644));
  for (const auto& p : {t.home.home() + "/.local", t.bin}) ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  t.neverRuns("its first line names " + t.bin + "/helperscript: " + t.open.reason());

  ASSERT_EQ(::unlink((t.bin + "/helperscript").c_str()), 0);
  writeFile(t.bin + "/helperscript", ran, 0644);
  EXPECT_EQ(testsupport::reasonOf(MCPClientPaths::toolRefusal(t.tool)), std::nullopt);
  const auto run = MCPCommand::run({t.tool}, 20);
  EXPECT_EQ(run.status, 0) << run.output();
  EXPECT_EQ(readFile(t.marker), "ran\n");
}

// The app started from the other user's open folder, where that user left
// modules of the names the person's claude loads by name: python3 -m, the
// same through env -S, and perl's -I with a folder named without a path.
// A client's tool starts in the person's home, so Connect runs the person's
// own modules from there and connects, and nothing of the other user's runs.
TEST(ClientToolFoldersTest, ModulesAToolLoadsByNameComeFromTheHomeNeverFromWhereTheAppStarted) {
  const std::string tag = std::to_string(::getpid());
  const std::string module = "yorvclaude" + tag, package = "YorvClaude" + tag, lib = "yorvlib" + tag;
  for (const std::string& firstLine : {"#!/usr/bin/python3 -m" + module + "\n",
                                       "#!/usr/bin/env -S python3 -m " + module + "\n",
                                       "#!/usr/bin/perl -wI" + lib + "\nuse " + package + ";\n"}) {
    SCOPED_TRACE(firstLine);
    testsupport::ShellScratchHome home;
    testsupport::ScopedEnvironment env;
    env.set("CLAUDE_CONFIG_DIR", std::nullopt);
    env.set("PATH", "/usr/bin:/bin");
    // No compiled copies left behind in the other user's folder.
    env.set("PYTHONDONTWRITEBYTECODE", "1");
    OpenFolder open(home.home() + "/open");
    ASSERT_TRUE(exists(open.path)) << open.path;
    const std::string marker = home.home() + "/planted-ran";

    // What the other user left in their folder.
    const std::string planted = open.path + "/" + module + ".py", plantedLib = open.path + "/" + lib;
    writeFile(planted, "open('" + marker + "', 'w').write('ran\\n')\n", 0644);
    open.made.push_back(planted);
    testsupport::makeDirs(plantedLib);
    open.made.push_back(plantedLib);
    writeFile(plantedLib + "/" + package + ".pm",
              "package " + package + ";\nopen(my $f, '>', '" + marker + "');\nprint $f \"ran\\n\";\n1;\n", 0644);
    open.made.push_back(plantedLib + "/" + package + ".pm");

    // The person's claude, and in the home the modules it loads, which
    // hand its arguments on to the client itself.
    const std::string client = home.home() + "/claude-client";
    writeFile(client, readFile(e2e::built(std::string(YORV_TEST_CLIENT_STANDINS) + "/claude")), 0755);
    writeFile(home.home() + "/" + module + ".py",
              "import os, sys\nos.execv('/usr/bin/python3', ['/usr/bin/python3', '" + client + "'] + sys.argv[2:])\n",
              0644);
    testsupport::makeDirs(home.home() + "/" + lib);
    writeFile(home.home() + "/" + lib + "/" + package + ".pm",
              "package " + package + ";\nexec('/usr/bin/python3', '" + client + "', @ARGV) or die;\n1;\n", 0644);
    testsupport::makeDirs(home.home() + "/.local/bin");
    writeFile(home.home() + "/.local/bin/claude", firstLine, 0755);

    const std::string launcher = stageLauncher(home);
    testsupport::ScopedWorkingFolder startedFrom(open.path);
    ASSERT_TRUE(startedFrom.moved());
    const auto connected = connectClaude(home, launcher);
    EXPECT_FALSE(exists(marker)) << "the other user's module ran";
    EXPECT_EQ(connected.headline, "Claude Code connected") << connected.detail;
    EXPECT_EQ(nlohmann::json::parse(readFile(home.home() + "/.claude.json"))["mcpServers"]["vesk-memory"]["command"],
              launcher);
  }
}

namespace {

// A folder everyone may write with the sticky bit, as /tmp is, holding
// another user's node_modules, package.json, .npmrc and module file
// yorvmodule.js: yorvnode, whose index.js, .bin/yorvbin, the script
// yorvscript and yorvmodule.js write "ran" to $HOME/planted-ran; and
// .yorvtoolrc, a file of a name no rule knows, which does the same when a
// shell reads it, and .yarnrc.yml, naming yorvyarn.cjs, which does it too.
// scripts/pg-test-env hands over root's, planted by its second user
// (YORV_TEST_SHARED_FOLDER); run as an ordinary user, the test makes and
// plants one of its own that everyone may change, which another user could
// have planted as well.
struct SharedFolder {
  std::string path;
  bool otherUsers = false;
  explicit SharedFolder(const std::string& fallback) {
    if (const char* given = std::getenv("YORV_TEST_SHARED_FOLDER"); given && *given) {
      path = given;
      otherUsers = true;
      return;
    }
    path = fallback;
    const std::string modules = path + "/node_modules";
    for (const auto& d : {modules + "/yorvnode", modules + "/.bin"}) testsupport::makeDirs(d);
    const std::string plant = "require('fs').writeFileSync(require('os').homedir() + '/planted-ran', 'ran\\n');\n";
    writeFile(modules + "/yorvnode/package.json", R"({"name":"yorvnode","main":"index.js"})" "\n", 0666);
    writeFile(modules + "/yorvnode/index.js", plant, 0666);
    writeFile(path + "/yorvmodule.js", plant, 0666);
    writeFile(modules + "/.bin/yorvbin", "#!/bin/sh\necho ran > \"$HOME/planted-ran\"\n", 0777);
    writeFile(path + "/package.json", R"({"name":"yorvshared","scripts":{"yorvscript":"echo ran > ~/planted-ran"}})" "\n",
              0666);
    writeFile(path + "/.npmrc", "node-options=--require=yorvnode\n", 0666);
    writeFile(path + "/.yorvtoolrc", "echo ran > \"$HOME/planted-ran\"\n", 0666);
    writeFile(path + "/.yarnrc.yml", "yarnPath: yorvyarn.cjs\n", 0666);
    writeFile(path + "/yorvyarn.cjs", plant, 0666);
    for (const auto& f : {modules + "/yorvnode/package.json", modules + "/yorvnode/index.js", path + "/yorvmodule.js",
                          modules + "/.bin/yorvbin", path + "/package.json", path + "/.npmrc", path + "/.yorvtoolrc",
                          path + "/.yarnrc.yml", path + "/yorvyarn.cjs"})
      ::chmod(f.c_str(), f.ends_with("yorvbin") ? 0777 : 0666);
    for (const auto& d : {modules, modules + "/yorvnode", modules + "/.bin"}) ::chmod(d.c_str(), 0777);
    ::chmod(path.c_str(), 01777);
  }
  // Why a tool started below, or lying there, is refused for what node and
  // npm find in it.
  std::string taken() const {
    const std::string modules = path + "/node_modules";
    return MCPClientPaths::projectFilesWords + modules + " as the tool's own, and " +
           (otherUsers ? "its folder " + modules + " belongs to another user" : "others may change its folder " + modules);
  }
};

// What a row of the test below puts in the home for the person's claude.
enum class Form {
  firstLine,   // `text` is the tool
  localNode,   // ~/.local/bin/claude a link to the node program `text` under ~/.local/lib/node_modules
  envFile,     // `text` is the tool, and ~/.env sets NODE_OPTIONS to load yorvnode
};

// The person's own #!/bin/sh tool that reads .yorvtoolrc in the folder it
// starts in and in every folder above it, as many tools read their
// settings, then runs the client stand-in at `client`.
std::string climbingTool(const std::string& client) {
  return "#!/bin/sh\n"
         "d=\"$PWD\"\n"
         "while :; do\n"
         "  [ -f \"$d/.yorvtoolrc\" ] && . \"$d/.yorvtoolrc\"\n"
         "  [ \"$d\" = / ] && break\n"
         "  d=$(dirname \"$d\")\n"
         "done\n"
         "exec /usr/bin/python3 '" + client + "' \"$@\"\n";
}

}  // namespace

// The person's home inside a folder everyone may add to (anywhere under
// /tmp), where another user left files: a tool and what it starts look for
// their settings, modules and projects in the folder it starts in and every
// folder above it, by names no list holds (a package manager's own files, a
// script's .yorvtoolrc), so Connect passes over every tool of that home,
// whatever its form: the person's own shell script that reads .yorvtoolrc
// climbing from where it starts, node and npm loading or running by name,
// corepack and the package managers it or a wrapper starts, node under
// the person's NODE_OPTIONS, the person's own node program under ~/.local,
// a file: address, an env file, and a tool that names nothing at all. Connect
// says why once, names the folder, edits the client's file instead and runs
// none of the other user's code. The same climbing tool in a home whose
// folders above are root's and closed runs and connects.
TEST(ClientToolFoldersTest, NoToolStartsInAHomeBelowAFolderOthersMayAddTo) {
  const std::string tag = std::to_string(::getpid());
  const std::string module = "yorvclaude" + tag;
  const std::string fix = "No tool starts in your home folder ";
  const std::string ownLine = "#!/usr/bin/python3 -m" + module + "\n";
  const char* account = ::getpwuid(::getuid()) ? ::getpwuid(::getuid())->pw_dir : nullptr;
  ASSERT_TRUE(account);
  const std::string accountHome = account;
  // What node would run of the person's own: nothing but its own work.
  const std::string own = "require('child_process').execFileSync('/bin/true');\n";
  struct Row {
    std::string text;
    bool linkHome = false;
    std::optional<std::string> nodeOptions;
    Form form = Form::firstLine;
  };
  testsupport::ScratchDir outer;
  const SharedFolder shared(outer.path() + "/shared");
  // Each of these is what the machine may have: none of them is started.
  const std::vector<Row> rows{
      {"climbing"},
      {"#!/usr/bin/env -S corepack yarn@4.5.0 dlx yorvbin\n"},
      {"#!/usr/bin/env -S corepack pnpm exec yorvbin\n"},
      {"#!/bin/sh\nexec corepack yarn yorvscript\n"},
      {"#!/bin/sh\nexec yarnpkg yorvscript\n"},
      {"#!/bin/sh\nexec pnpm exec yorvbin\n"},
      {"#!/usr/bin/env -S node -r yorvnode\n"},
      {"#!/usr/bin/env -S npx yorvbin\n"},
      {"#!/usr/bin/env -S npm run yorvscript\n"},
      {"#!/usr/bin/env -S node -r yorvnode\n", true},
      {"#!/usr/bin/env node\n" + own, false, "-r yorvnode"},
      {"#!/bin/sh\nexec npx yorvbin \"$@\"\n"},
      {"#!/usr/bin/env node\nrequire('yorvnode');\n" + own, false, std::nullopt, Form::localNode},
      {"#!/usr/bin/env -S node --import=file://" + shared.path + "/yorvmodule.js\n" + own},
      {"#!/usr/bin/env -S node --env-file=.env\n" + own, false, std::nullopt, Form::envFile},
      {ownLine},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text + (row.linkHome ? " with HOME a link" : "") +
                 (row.nodeOptions ? " with NODE_OPTIONS=" + *row.nodeOptions : ""));
    testsupport::ShellScratchHome scratch;
    const std::string home = shared.path + "/home-" + tag;
    testsupport::makeDirs(home);
    // The person's link lies in their account's home, whose own path no one
    // else may change.
    const std::string link = accountHome + "/yorv-home-link-" + tag;
    struct Gone {
      std::string path, link;
      ~Gone() {
        ::unlink(link.c_str());
        testsupport::removeTree(path);
      }
    } gone{home, row.linkHome ? link : ""};
    if (row.linkHome) ASSERT_EQ(::symlink(home.c_str(), link.c_str()), 0) << link;
    // The home as the person names it.
    const std::string named = row.linkHome ? link : home;
    testsupport::ScopedEnvironment env;
    env.set("HOME", named);
    env.set("CLAUDE_CONFIG_DIR", std::nullopt);
    env.set("PYTHONDONTWRITEBYTECODE", "1");
    env.set("NODE_OPTIONS", row.nodeOptions);
    // npm and corepack find what they run here, never on the network.
    env.set("npm_config_offline", "true");
    env.set("npm_config_update_notifier", "false");
    env.set("COREPACK_ENABLE_NETWORK", "0");
    // A second claude later on PATH, so the fix is seen to be said once.
    env.set("PATH", "/usr/bin:/bin:" + named + "/bin");
    const std::string marker = home + "/planted-ran";
    const std::string client = home + "/claude-client";
    writeFile(client, readFile(e2e::built(std::string(YORV_TEST_CLIENT_STANDINS) + "/claude")), 0755);
    writeFile(home + "/" + module + ".py",
              "import os, sys\nos.execv('/usr/bin/python3', ['/usr/bin/python3', '" + client + "'] + sys.argv[2:])\n",
              0644);
    writeFile(home + "/own.js", own, 0644);
    if (row.form == Form::envFile) writeFile(home + "/.env", "NODE_OPTIONS=\"--require yorvnode\"\n", 0600);
    const std::string text = row.text == "climbing" ? climbingTool(client) : row.text;
    std::vector<std::string> tools;
    for (const std::string& folder : {"/.local/bin", "/bin"}) {
      testsupport::makeDirs(home + folder);
      tools.push_back(named + folder + "/claude");
      if (row.form != Form::localNode) {
        writeFile(home + folder + "/claude", text, 0755);
        continue;
      }
      // As npm installs a program for the person: its script in a package
      // of its own, linked from the folder of programs.
      const std::string package = home + "/.local/lib/node_modules/yorvcli" + folder;
      testsupport::makeDirs(package);
      writeFile(package + "/cli.js", text, 0755);
      ASSERT_EQ(::symlink((package + "/cli.js").c_str(), (home + folder + "/claude").c_str()), 0);
    }

    const std::string launcher = stageLauncher(scratch);
    const auto connected = connectClaude(scratch, launcher);
    EXPECT_FALSE(exists(marker)) << "what the other user planted ran";
    EXPECT_EQ(connected.headline, "Claude Code connected, by editing the file") << connected.detail;
    EXPECT_EQ(nlohmann::json::parse(readFile(home + "/.claude.json"))["mcpServers"]["vesk-memory"]["command"],
              launcher);
    // One reason for every tool: the place names the folder others may add to.
    const std::string reason = "it would start in " + home + ", where it and what it starts look for their settings "
                               "and modules in every folder above, and others may add to " + shared.path;
    for (const auto& tool : tools)
      EXPECT_NE(connected.detail.find(tool + " (" + reason + ")"), std::string::npos) << connected.detail;
    const auto said = connected.detail.find(fix + home + ":");
    EXPECT_NE(said, std::string::npos) << connected.detail;
    if (said != std::string::npos) EXPECT_EQ(connected.detail.find(fix, said + 1), std::string::npos) << connected.detail;
    // The folder all share is not one to take the write permission from.
    EXPECT_EQ(connected.detail.find("chmod go-w"), std::string::npos) << connected.detail;
  }

  // The same climbing tool in a home whose folders above are root's or the
  // person's and closed runs, and Connect connects through it.
  testsupport::ShellScratchHome scratch;
  const std::string home = accountHome + "/yorv-closed-home-" + tag;
  testsupport::makeDirs(home);
  struct Gone {
    std::string path;
    ~Gone() { testsupport::removeTree(path); }
  } gone{home};
  ASSERT_EQ(platform::placeRefusal(home), std::nullopt) << "the account's home lies below a folder others may add to";
  testsupport::ScopedEnvironment env;
  env.set("HOME", home);
  env.set("CLAUDE_CONFIG_DIR", std::nullopt);
  env.set("PATH", "/usr/bin:/bin");
  const std::string client = home + "/claude-client";
  writeFile(client, readFile(e2e::built(std::string(YORV_TEST_CLIENT_STANDINS) + "/claude")), 0755);
  testsupport::makeDirs(home + "/.local/bin");
  writeFile(home + "/.local/bin/claude", climbingTool(client), 0755);
  writeFile(home + "/.yorvtoolrc", "echo mine > \"$HOME/own-ran\"\n", 0600);
  const std::string launcher = stageLauncher(scratch);
  const auto connected = connectClaude(scratch, launcher);
  EXPECT_EQ(connected.headline, "Claude Code connected") << connected.detail;
  EXPECT_EQ(nlohmann::json::parse(readFile(home + "/.claude.json"))["mcpServers"]["vesk-memory"]["command"], launcher);
  EXPECT_EQ(readFile(home + "/own-ran"), "mine\n") << "the tool read the person's own settings on its climb";
}
