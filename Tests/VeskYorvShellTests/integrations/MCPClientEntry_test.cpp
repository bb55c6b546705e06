/*
 * Exercises how a `vesk-memory` entry gets into and out of a client's settings file, and the
 * wording shown to the user along the way. The merge and undo tests put real files in a scratch
 * folder, call `MCPRegistrationModel`, then compare bytes, permission bits and error text. The
 * text tests pin whole messages with the home folder set to a fixed value. The last test feeds the
 * copied instructions to a real shell, a JSON parser and a TOML parser, so quoting is judged by
 * what those read back. Environment variables steer which file the model picks, so they must be
 * set before the model is called.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "IntegrationsSupport.hpp"
#include "SecretStore.hpp"
#include "YorvNames.hpp"
#include "integrations/MCPCommand.hpp"
#include "integrations/MCPRegistrationModel.hpp"
#include "integrations/SecretRemoval.hpp"

using shell::MCPCommand;
using shell::MCPRegistrationModel;
using testsupport::readFile;
using testsupport::writeFile;
using yorv::YorvMCPClient;

namespace {

// The build supplies this folder through a macro. It must hold a script named `claude`, which the
// last test copies and runs in place of the real command.
const std::string kStandIns = YORV_TEST_CLIENT_STANDINS;

// A scratch home whose Claude Code file lives in its own folder.
struct ClaudeHome {
  // Declared before `env`, so it is built first and destroyed last: the scratch home still exists
  // while `env` is being torn down.
  testsupport::ShellScratchHome scratch;
  testsupport::ScopedEnvironment env;
  std::string file;
  ClaudeHome() {
    // A `CLAUDE_CONFIG_DIR` inherited from the caller would send the merge to another folder. With
    // it unset, the tests expect the file directly under the scratch home.
    env.set("CLAUDE_CONFIG_DIR", std::nullopt);
    file = scratch.home() + "/.claude.json";
  }
};

// The launcher path in here must match the one handed to `mergeClaudeJSON` in the table loop,
// because the rows splice this text into the object they expect.
const std::string kEntry = R"({"type":"stdio","command":"/opt/v/vesk-mcp","args":["claude-code"]})";

// Each row runs in a fresh home. The first character of `want` selects the branch: "{" means the
// merge must succeed with that object, anything else is the end of a refusal message and the file
// must stay as it was.
TEST(MCPClientEntryTest, TheMergeAddsOnlyTheEntryAndRefusesWhatItCannotKeep) {
  struct Row {
    const char* name;
    // An absent value and an empty string are different inputs, no file against a file of zero
    // bytes, yet both must yield a new object holding just the entry.
    std::optional<std::string> before;  // nothing: no file
    std::string want;                   // the merged object, or the refusal's tail after the path
  };
  const std::string notObject = " is not a JSON object this app can merge into — refusing to guess at its shape.";
  // Starts with the closing bracket because the row supplies the opening one with the type found,
  // for example "(array" or "(null".
  const std::string unknown =
      "). It has not been touched — copy the setup instructions and add the entry yourself.";
  // The third row checks three things at once: foreign keys survive, the old entry is replaced in
  // its place rather than moved to the end, and the largest unsigned and smallest signed 64-bit
  // integers keep their digits, which a double would round. The big-number row holds 2^70, which
  // no 64-bit integer can hold, so it is compared as a double.
  const std::vector<Row> rows = {
      {"missing", std::nullopt, R"({"mcpServers":{"vesk-memory":)" + kEntry + "}}"},
      {"empty", "", R"({"mcpServers":{"vesk-memory":)" + kEntry + "}}"},
      {"others kept, ours replaced",
       R"({"z":{"b":[1,2.5,"x/y"],"a":null},"mcpServers":{"other":{"command":"/x"},"vesk-memory":{"command":"/old"}},"n":18446744073709551615,"m":-9223372036854775808})",
       R"({"z":{"b":[1,2.5,"x/y"],"a":null},"mcpServers":{"other":{"command":"/x"},"vesk-memory":)" + kEntry +
           R"(},"n":18446744073709551615,"m":-9223372036854775808})"},
      {"array", "[]", notObject},
      {"string", "\"text\"", notObject},
      {"number", "42", notObject},
      {"broken", "{\"a\":", notObject},
      {"beyond 64 bits, kept as the number Node reads", R"({"big":1180591620717411303424})",
       R"({"big":1180591620717411303424,"mcpServers":{"vesk-memory":)" + kEntry + "}}"},
      {"servers array", R"({"mcpServers":[]})", " has an `mcpServers` this app does not recognise (array" + unknown},
      {"servers null", R"({"mcpServers":null})", " has an `mcpServers` this app does not recognise (null" + unknown},
  };
  for (const auto& r : rows) {
    ClaudeHome home;
    // 0644 differs from the 0600 a successful merge leaves, so the mode checks below can tell a
    // rewritten file from an untouched one.
    if (r.before) writeFile(home.file, *r.before, 0644);
    auto merged = MCPRegistrationModel::mergeClaudeJSON("/opt/v/vesk-mcp");
    if (r.want.starts_with("{")) {
      // The streamed text is evaluated only when the assertion fails, so `error()` is read only
      // when there is one.
      ASSERT_TRUE(merged) << r.name << ": " << merged.error();
      const std::string after = readFile(home.file);
      // `nlohmann::json` sorts its keys, so this comparison ignores order and layout. The byte
      // comparison after it uses `ordered_json` and catches a merge that reorders keys or changes
      // the indent.
      EXPECT_EQ(nlohmann::json::parse(after), nlohmann::json::parse(r.want)) << r.name;
      // In the order it was written, pretty and with "/" as it is.
      EXPECT_EQ(after, nlohmann::ordered_json::parse(r.want).dump(2) + "\n") << r.name;
      // A writer that escaped the slashes as `\/` would still parse to an equal value, so the raw
      // text is searched for the plain path.
      EXPECT_NE(after.find("\"/opt/v/vesk-mcp\""), std::string::npos) << r.name;
      // Holds for new files and for those that began as 0644: a merge narrows the file to its
      // owner instead of keeping the old bits.
      EXPECT_EQ(testsupport::modeOf(home.file), 0600u) << r.name;
    } else {
      ASSERT_FALSE(merged) << r.name;
      EXPECT_EQ(merged.error(), home.file + r.want) << r.name;
      // Reading through `before` needs a value there. The refusal rows all have one, and a new
      // refusal row must have one too.
      EXPECT_EQ(readFile(home.file), *r.before) << r.name;
      EXPECT_EQ(testsupport::modeOf(home.file), 0644u) << r.name;
    }
    // Runs after both branches, since a refusal must not leave a staging file behind any more than
    // a success may.
    for (const auto& name : testsupport::listNames(home.scratch.home()))
      EXPECT_FALSE(name.ends_with(".tmp")) << r.name << ": " << name;
  }
}

// The two refusals come from different stages: the link is turned down when the current settings
// are read, the missing folder when the new file is about to be created beside the old one.
TEST(MCPClientEntryTest, TheMergeRefusesALinkAndAMissingFolder) {
  ClaudeHome home;
  writeFile(home.scratch.home() + "/real.json", "{}");
  // The target holds a valid empty object, so the link itself is the only ground for refusing.
  ASSERT_EQ(::symlink((home.scratch.home() + "/real.json").c_str(), home.file.c_str()), 0);
  auto linked = MCPRegistrationModel::mergeClaudeJSON("/l");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), home.file +
                                " could not be read as a bounded regular file — it is over 16 MiB, not a regular "
                                "file, or a symbolic link. It has not been touched — copy the setup instructions and "
                                "add the entry yourself.");
  EXPECT_EQ(readFile(home.scratch.home() + "/real.json"), "{}");

  // With the variable set, the settings file is `.claude.json` inside that folder. The folder is
  // left missing on purpose, and the merge reports that instead of creating it.
  home.env.set("CLAUDE_CONFIG_DIR", home.scratch.home() + "/not-yet");
  auto nowhere = MCPRegistrationModel::mergeClaudeJSON("/l");
  ASSERT_FALSE(nowhere);
  // The staging name is a dot, the file's own name, a dot and a tag, hence the two dots in front
  // of "claude". The comparison stops before the tag, which this test does not know.
  EXPECT_TRUE(nowhere.error().starts_with("cannot create " + home.scratch.home() + "/not-yet/..claude.json."));
}

// The cases share one config file and run in order. The first restores it to "before", and the
// hard link comes last because it stays in place and would make any later replacement fail too.
TEST(MCPClientEntryTest, UndoPutsTheBackupBackOnlyOverAnUnchangedFile) {
  testsupport::ScratchDir dir(testsupport::closedScratchParent());
  const std::string config = dir.path() + "/c.json", backup = dir.path() + "/c.json.bak";
  writeFile(config, "with entry");
  writeFile(backup, "before");
  // The returned sentence begins with a space, so it can follow directly on another sentence.
  EXPECT_EQ(MCPRegistrationModel::undoConnect(YorvMCPClient::codex, config, backup),
            " " + config + " was put back from " + backup + ".");
  EXPECT_EQ(readFile(config), "before");

  // Here the backup is what is missing. The system's reason goes in brackets, and the user is told
  // to remove the entry by hand because the config still holds it.
  EXPECT_EQ(MCPRegistrationModel::undoConnect(YorvMCPClient::codex, config, dir.path() + "/gone"),
            " " + config +
                " still holds the entry and could not be put back (No such file or directory) — remove vesk-memory "
                "by hand.");

  const std::string linked = dir.path() + "/linked.json";
  // The link leads to a readable file, but the undo does not look through it, so it cannot
  // establish that the content is unchanged and stops there.
  ASSERT_EQ(::symlink(config.c_str(), linked.c_str()), 0);
  EXPECT_EQ(MCPRegistrationModel::undoConnect(YorvMCPClient::codex, linked, backup),
            " " + linked +
                " still holds the entry and could not be put back: it could not be read to check it had not changed "
                "— remove vesk-memory by hand.");

  // A second name raises the link count to 2. The bracketed reason is the same wording
  // `MCPAtomicWrite::publish` gives for a hard-linked target, so a change there also changes this
  // text.
  ASSERT_EQ(::link(config.c_str(), (dir.path() + "/second").c_str()), 0);
  EXPECT_EQ(MCPRegistrationModel::undoConnect(YorvMCPClient::codex, config, backup),
            " " + config + " still holds the entry and could not be put back (" + config +
                " has 2 hard links, so replacing it would break it away from its other name(s) and leave them on the "
                "old content. Nothing was written.) — remove vesk-memory by hand.");
}

// Compares complete messages, so any change of wording must be made here as well. The paths in
// them derive from the environment set first: with HOME as /h they become /h/.claude.json and
// /h/.codex/config.toml.
TEST(MCPClientEntryTest, TheTextsReadAsWritten) {
  testsupport::ScopedEnvironment env;
  env.set("HOME", "/h");
  env.set("CLAUDE_CONFIG_DIR", std::nullopt);
  // Unset for the same reason as the Claude variable: the expected text names the default folder
  // `.codex` under HOME.
  env.set("CODEX_HOME", std::nullopt);
  EXPECT_EQ(MCPRegistrationModel::instructions(YorvMCPClient::claudeCode, "/opt/v/vesk-mcp"),
            "Add Ombrel Viraro to Claude Code at user scope. There is no secret in this — the launcher asks the app "
            "for its credential when it starts.\n\n"
            "    claude mcp add --scope user vesk-memory -- \"/opt/v/vesk-mcp\" claude-code\n\n"
            "If the `claude` command is not available, add this to the `mcpServers` object in /h/.claude.json and "
            "change nothing else:\n\n"
            "    \"vesk-memory\": {\n      \"type\": \"stdio\",\n      \"command\": \"/opt/v/vesk-mcp\",\n"
            "      \"args\": [\"claude-code\"]\n    }\n\n"
            "Then start a new session and run the `viraro_search` tool to check it.");
  EXPECT_EQ(MCPRegistrationModel::instructions(YorvMCPClient::codex, "/opt/v/vesk-mcp"),
            "Add Ombrel Viraro to Codex. There is no secret in this — the launcher asks the app for its credential "
            "when it starts.\n\n    codex mcp add vesk-memory -- \"/opt/v/vesk-mcp\" codex\n\n"
            "If the `codex` command is not available, add this to /h/.codex/config.toml:\n\n"
            "    [mcp_servers.vesk-memory]\n    command = \"/opt/v/vesk-mcp\"\n    args = [\"codex\"]\n\n"
            "Then start a new session and run the `viraro_search` tool to check it.");
  // The wiki line is wrapped in single quotes, where a quote cannot be escaped directly. The text
  // closes the string, adds an escaped quote and reopens it, so /it's/vesk-mcp becomes
  // '/it'\''s/vesk-mcp'.
  EXPECT_EQ(MCPRegistrationModel::instructions(YorvMCPClient::wiki, "/it's/vesk-mcp"),
            "Run the wiki command in a terminal. There is no secret in this \u2014 the launcher asks the app for its "
            "credential when it starts.\n\n    '/it'\\''s/vesk-mcp' wiki pull");
  EXPECT_EQ(MCPRegistrationModel::removalInstructions(YorvMCPClient::claudeCode),
            "Ombrel Viraro did not change your Claude Code configuration. Take its entry out yourself:\n\n"
            "    claude mcp remove --scope user vesk-memory\n\nIf the `claude` command is not available, open "
            "/h/.claude.json and delete the \"vesk-memory\" key from the \"mcpServers\" object. Leave every other key "
            "exactly as it is.");
  EXPECT_EQ(MCPRegistrationModel::removalInstructions(YorvMCPClient::codex),
            "Ombrel Viraro did not change your Codex configuration. Take its entry out yourself:\n\n"
            "    codex mcp remove vesk-memory\n\nIf the `codex` command is not available, open /h/.codex/config.toml "
            "and delete the [mcp_servers.vesk-memory] table. Leave every other table exactly as it is.");
  EXPECT_EQ(MCPRegistrationModel::removalInstructions(YorvMCPClient::wiki),
            "The wiki command has no configuration file to change. Turn it off in Ombrel Viraro's Settings › "
            "Integrations.");
  EXPECT_EQ(MCPRegistrationModel::newSessionNote(YorvMCPClient::codex),
            "Start a new Codex session to use it — sessions already open will not see it. Then press Test launcher.");
  EXPECT_EQ(MCPRegistrationModel::testLauncherCaveat(YorvMCPClient::claudeCode),
            "This tests Ombrel Viraro's launcher directly — it does not check Claude Code's config file or sandbox. "
            "Start a new Claude Code session and ask it to search memory to verify end to end.");
  // The line carries its own four-space indent. It is kept in a variable because the credential
  // instructions further down must contain exactly the same line.
  const std::string line = shell::SecretRemoval::keyringLine(yorv::YorvNames::mcpKeychainService(), "codex");
  EXPECT_EQ(line, "    secret-tool clear service " + yorv::YorvNames::mcpKeychainService() + " account codex");
  EXPECT_EQ(shell::SecretRemoval::fileLine(yorv::YorvNames::mcpKeychainService(), "codex"),
            "    rm \"" +
                platform::fileSecretStoreItemPath(yorv::YorvNames::bundleID(), yorv::YorvNames::mcpKeychainService(),
                                                  "codex") +
                "\"");
  // No record names a store here, and the file store holds no such file:
  // the keyring's line alone.
  EXPECT_EQ(MCPRegistrationModel::credentialInstructions(YorvMCPClient::codex, "the helper did not answer"),
            "Ombrel Viraro could not check whether its Codex credential is still in your keyring: the helper "
            "did not answer\n\nIf it is there, it is a generic password. Take it out yourself:\n\n" +
                line +
                "\n\nNothing else can use it. It is accepted only by this app's own web process, so once the app is "
                "gone the item opens nothing. If it is there, it stays until you delete it.");
  // The wiki has no configuration to add an entry to, so it gets an empty argument list; a caller
  // must check for that before running it.
  EXPECT_TRUE(MCPRegistrationModel::addArgv("/c", YorvMCPClient::wiki, "/l").empty());
  // The "--" ends the client's own options, so whatever follows is taken as the launcher command
  // and its argument.
  EXPECT_EQ(MCPRegistrationModel::addArgv("/c", YorvMCPClient::codex, "/l"),
            (std::vector<std::string>{"/c", "mcp", "add", "vesk-memory", "--", "/l", "codex"}));

  // The first argument decides the outcome: "still-present" is a definite failure, while "unknown"
  // is only a warning. The second argument is passed on as the detail.
  auto still = MCPRegistrationModel::wikiNotRevoked("still-present", "it answered no");
  EXPECT_EQ(still.kind, shell::MCPRegistrationResult::Kind::failure);
  EXPECT_EQ(still.headline, "The wiki command is still on");
  EXPECT_EQ(still.detail, "it answered no");
  EXPECT_EQ(still.credentialRevoked, false);
  EXPECT_EQ(still.configurationRemoved, true);
  EXPECT_EQ(still.instructions, std::nullopt);
  // With `instructions` absent, the hand-over text is the credential part alone, without a leading
  // blank line.
  EXPECT_EQ(still.handOver(), still.credentialInstructions);
  auto unknown = MCPRegistrationModel::wikiNotRevoked("unknown", "no answer");
  EXPECT_EQ(unknown.kind, shell::MCPRegistrationResult::Kind::warning);
  EXPECT_EQ(unknown.headline, "The wiki command could not be turned off");
  // The field has three states: false says the credential is known to remain, an absent value says
  // nobody could tell. Collapsing them would claim more than was learned.
  EXPECT_EQ(unknown.credentialRevoked, std::nullopt);
  shell::MCPRegistrationResult both;
  both.instructions = "a";
  both.credentialInstructions = "b";
  EXPECT_EQ(both.handOver(), "a\n\nb");
  // With neither part present the result is absent rather than an empty string, so a caller can
  // tell that there is nothing to show.
  EXPECT_EQ(shell::MCPRegistrationResult{}.handOver(), std::nullopt);
}

// The line of the instructions that begins with `head`, without its indent.
std::string lineOf(const std::string& text, const std::string& head) {
  // The four-space indent is part of the search, which keeps `head` from matching inside a
  // sentence. A line indented deeper is found by putting the extra spaces in `head`.
  auto at = text.find("    " + head);
  // The ASSERT macros need a function returning void, so this one records the failure and returns
  // an empty string instead of computing an offset from `npos`.
  EXPECT_NE(at, std::string::npos) << head;
  if (at == std::string::npos) return "";
  // With the match at 10 and the newline at 30, this takes 16 characters from position 14. If the
  // text ends without a newline the length becomes huge, and `substr` cuts it at the end.
  return text.substr(at + 4, text.find('\n', at) - at - 4);
}

// The instructions are meant to be pasted, so the test runs them rather than comparing quotes: the
// path must come out of the shell and both parsers exactly as it went in.
TEST(MCPClientEntryTest, CopiedInstructionsCarryAnyLauncherPathIntact) {
  testsupport::ScratchDir dir(testsupport::closedScratchParent());
  // The stand-in logs beside where it really is: a copy of its own.
  const std::string bin = dir.path() + "/bin";
  testsupport::makeDirs(bin);
  writeFile(bin + "/claude", readFile(kStandIns + "/claude"), 0755);
  testsupport::ScopedEnvironment env;
  env.set("HOME", dir.path());
  env.set("CLAUDE_CONFIG_DIR", std::nullopt);

  // Each path carries something a shell treats specially: a space splits words, a double quote
  // ends the string, a dollar sign expands, a backtick runs a command, and a backslash escapes the
  // next character.
  const std::vector<std::string> paths = {"/Apps/Vesk Yorv/vesk-mcp", "/a\"b/vesk-mcp", "/a$HOME/vesk-mcp",
                                          "/it's/vesk-mcp",           "/a`id`/v",        "/a\\b!c/v"};
  // The old log is deleted at the start of each round, so a run that logs nothing fails at the
  // read instead of passing on the previous path's record.
  for (const auto& path : paths) {
    ::unlink((bin + "/claude.log").c_str());
    const std::string text = MCPRegistrationModel::instructions(YorvMCPClient::claudeCode, path);
    auto ran = MCPCommand::run({"/bin/sh", "-c", lineOf(text, "claude mcp add")}, 20,
                               std::map<std::string, std::string>{{"PATH", bin + ":/usr/bin:/bin"}});
    ASSERT_EQ(ran.status, 0) << path << ": " << ran.output();
    auto logged = nlohmann::json::parse(readFile(bin + "/claude.log"));
    std::vector<std::string> argv = logged["argv"];
    // The first logged element is dropped so that the comparison begins at "mcp", the first
    // argument after the program.
    argv.erase(argv.begin());
    EXPECT_EQ(argv, (std::vector<std::string>{"mcp", "add", "--scope", "user", "vesk-memory", "--", path,
                                              "claude-code"}))
        << path;
  }

  // The snippets parse back to the path, control characters included.
  std::vector<std::string> snippetPaths = paths;
  // Tab and newline are added for the snippets only. The shell check works on a single line of
  // text, and a newline in the path would cut it short.
  snippetPaths.push_back("/tab\there/v");
  snippetPaths.push_back("/line\nbreak/v");
  for (const auto& path : snippetPaths) {
    const std::string claude = MCPRegistrationModel::instructions(YorvMCPClient::claudeCode, path);
    // This line is indented by six spaces in the snippet. `lineOf` accounts for four, so the head
    // brings the other two.
    const std::string commandLine = lineOf(claude, "  \"command\": ");
    // The last character is the comma before "args"; it is removed so that the one member can be
    // wrapped in braces and parsed alone.
    auto snippet = nlohmann::json::parse("{" + commandLine.substr(0, commandLine.size() - 1) + "}");
    EXPECT_EQ(snippet["command"], path);

    const std::string codex = MCPRegistrationModel::instructions(YorvMCPClient::codex, path);
    const std::string toml = "[mcp_servers.vesk-memory]\n" + lineOf(codex, "command = ") + "\n" +
                             lineOf(codex, "args = ") + "\n";
    writeFile(dir.path() + "/config.toml", toml);
    // An independent parser reads the TOML, which therefore needs the `tomlkit` module for
    // /usr/bin/python3. `str` turns its special string type into a plain one, and printing JSON
    // carries tabs and newlines back without loss.
    auto parsed = MCPCommand::run(
        {"/usr/bin/python3", "-c",
         "import json,sys,tomlkit\nd=tomlkit.parse(open(sys.argv[1]).read())['mcp_servers']['vesk-memory']\n"
         "print(json.dumps([str(d['command'])]+[str(a) for a in d['args']]))",
         dir.path() + "/config.toml"},
        20);
    ASSERT_EQ(parsed.status, 0) << parsed.output();
    EXPECT_EQ(nlohmann::json::parse(parsed.stdout), nlohmann::json::array({path, "codex"})) << toml;
  }
}

}  // namespace
