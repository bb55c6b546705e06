// Connect and Remove of Claude Code and Codex in a scratch home, through the
// stand-in tools, with only the helper scripted.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "ModelSupport.hpp"
#include "integrations/MCPClientPaths.hpp"
#include "integrations/MCPRegistrationStore.hpp"

using shell::MCPBackups;
using shell::MCPRegistrationResult;
using shell::MCPRegistrationStore;
using yorv::YorvMCPClient;
using yorv::YorvOp;
using Kind = MCPRegistrationResult::Kind;
using namespace modeltest;

namespace connecttest {

// The helper as Connect and Remove meet it: it registers, reports the
// launcher, and revokes as told.
struct RegistryScript {
  // Set by Bench to the scratch home's launcher path. The entries this script reports carry it, so
  // they name the same command that the tests look for in the clients' files.
  std::string launcher;
  std::optional<std::string> revocation = "absent";  // nothing: no answer
  // What "mcp.status" lists; nothing listed by default.
  std::vector<yorv::YorvMCPClientStatus> listed;
  std::vector<std::string> ops;
  // Bench's models reach this through a lambda that holds a reference, so a test can change
  // `revocation` or `listed` between Connect and Remove and the next request already sees it.
  Reply operator()(const yorv::YorvRequest& r) {
    ops.emplace_back(yorv::rawValue(r.op));
    // Some requests name no client; they get an empty name here instead of a throw from an empty
    // optional.
    const std::string client = r.client.value_or("");
    if (r.op == YorvOp::status) return statusReply(true);
    // Registering succeeds whatever was asked before, with the credential marked as present, so a
    // Connect that fails in these tests fails for a reason on the client's side.
    if (r.op == YorvOp::mcpRegister) return answered({entry(client, true, launcher)});
    if (r.op == YorvOp::mcpRevoke) {
      if (!revocation) return std::unexpected("the helper did not reply within 20s");
      // The entry, `ok` and `mcpRevocation` come from the one string, so they cannot contradict
      // each other. "absent" gives an entry without a credential and ok = true; "still-present"
      // gives an entry that still has one, ok = false and the error text that Remove is expected
      // to quote.
      auto reply = answered({entry(client, *revocation != "absent", launcher)});
      reply.ok = *revocation == "absent";
      if (!reply.ok) reply.error = "the keyring said no";
      reply.mcpRevocation = *revocation;
      return reply;
    }
    // Only "mcp.status" gets the list a test prepared. An operation not handled above is answered
    // with an empty list, not with an error.
    return answered(r.op == YorvOp::mcpStatus ? listed : std::vector<yorv::YorvMCPClientStatus>{});
  }
};

// One scratch home, one scripted helper and one set of shipped skills. Models made by `model()`
// keep a pointer to their Bench, so it has to outlive them and stay where it was built; the tests
// declare it first for that reason.
struct Bench {
  ModelHome home;
  RegistryScript script;
  std::string shipped;
  explicit Bench() {
    script.launcher = home.launcher;
    shipped = home.scratch.home() + "/shipped";
    // Connect copies skills out of this folder, so each name the installer knows needs a SKILL.md
    // here. The first test then looks for vesk-memory's copy below the client's own folder.
    for (const char* skill : shell::SkillInstall::skills) {
      testsupport::makeDirs(shipped + "/" + skill);
      writeFile(shipped + "/" + skill + "/SKILL.md", std::string(skill) + "\n");
    }
  }
  // `tools` names the commands the model can find. Leaving a name out is how a test plays a
  // machine without that tool: {"codex"} makes a Connect of Claude Code edit the file, and an
  // empty set does so too.
  MCPRegistrationModel model(std::set<std::string> tools = {"claude", "codex"}) {
    // The second argument is the place for a command runner and stays empty here. The test of an
    // edit made during Remove needs its own runner, so it builds the model by hand.
    MCPRegistrationModel m([this](const yorv::YorvRequest& r) { return script(r); }, {}, home.tools(tools));
    // HOME is given explicitly, so the skills are installed below the scratch home and not in the
    // home of whoever runs the tests.
    m.skillPlace = shell::SkillInstall::Place{home.scratch.appHome(), shipped, {{"HOME", home.scratch.home()}}};
    return m;
  }
  // Any client other than Claude Code gets Codex's file, so a third client would need a branch of
  // its own here.
  std::string file(YorvMCPClient client) const {
    return client == YorvMCPClient::claudeCode ? home.claudeFile() : home.codexFile();
  }
  std::vector<std::string> backups(YorvMCPClient client) const { return MCPBackups::list(file(client)); }
  void control(const std::string& tool, const nlohmann::json& settings) const {
    writeFile(home.bin + "/" + tool + ".control.json", settings.dump());
  }
  void clearControl(const std::string& tool) const { ::unlink((home.bin + "/" + tool + ".control.json").c_str()); }
  // Claude Code's tool refuses, and its file cannot be replaced (it has a
  // second name): a removal that fails. The file's text as it stands.
  std::string jamClaude() const {
    // Both ways of taking the entry out are blocked: the tool exits with 1, and the second link
    // raises the file's link count from 1 to 2, which the direct edit refuses. The file has to
    // exist for the link to succeed, so call this after Connect. The link is checked with EXPECT
    // because gtest's ASSERT macros work only in functions that return void.
    control("claude", {{"status", 1}});
    const std::string other = home.scratch.home() + "/second-name.json";
    EXPECT_EQ(::link(home.claudeFile().c_str(), other.c_str()), 0);
    return readFile(home.claudeFile());
  }
  // Every argument vector the stand-in ran, without its own path.
  std::vector<std::vector<std::string>> ran(const std::string& tool) const {
    // The log holds one JSON object a line. If the tool was not run there is no log, the stream
    // does not open, the loop ends at once and the result is empty; tests rely on that to show
    // that a tool was left alone.
    std::vector<std::vector<std::string>> out;
    std::ifstream log(home.bin + "/" + tool + ".log");
    for (std::string line; std::getline(log, line);) {
      std::vector<std::string> argv = nlohmann::json::parse(line)["argv"];
      // Drops the program's path, which differs with each scratch home. What is left starts with
      // "mcp", so index 1 holds the subcommand, such as "remove".
      argv.erase(argv.begin());
      out.push_back(argv);
    }
    return out;
  }
};

bool fileExists(const std::string& path) {
  // lstat does not follow a link, so a symbolic link counts as present even if its target is gone.
  // An error of another kind, such as a folder that cannot be searched, also reads as absent.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace connecttest

using namespace connecttest;

// Nothing touches the file between Connect and Remove, so Remove can put the backup back. The
// texts are chosen so that parsing and writing them again would show: 2.50 would come back as 2.5,
// and the TOML comments would be lost.
TEST(MCPConnectRemoveTest, RemoveRightAfterConnectPutsEachFileBackByteForByte) {
  Bench b;
  // Another server, keys in no order, written compactly; a commented TOML.
  const std::string claudeBefore = R"({"zeta":1,"mcpServers":{"other":{"command":"/usr/bin/o","args":["x"]}},"alpha":{"n":2.50}})";
  testsupport::makeDirs(b.home.scratch.home() + "/.codex");
  const std::string codexBefore = "# my settings\nmodel = \"o3\"  # the good one\n\n[mcp_servers.other]\ncommand = \"/o\"\n";
  writeFile(b.home.claudeFile(), claudeBefore);
  writeFile(b.home.codexFile(), codexBefore);
  // Both clients share the Bench but get a model each, so Remove for one client also runs while
  // the other's file and tool are around. The checks look at the one client's record and backups.
  for (auto client : {YorvMCPClient::claudeCode, YorvMCPClient::codex}) {
    const std::string name = yorv::YorvMCPClients::display(client);
    auto model = b.model();
    const auto connected = model.connect(client);
    EXPECT_EQ(connected.kind, Kind::ok) << connected.headline << ": " << connected.detail;
    EXPECT_EQ(connected.headline, name + " connected");
    ASSERT_EQ(b.backups(client).size(), 1u);
    EXPECT_NE(readFile(b.file(client)), client == YorvMCPClient::claudeCode ? claudeBefore : codexBefore);
    // The tier records how the entry got into the file: "cli" when the client's own tool wrote it,
    // "json" when this app merged it.
    EXPECT_EQ(MCPRegistrationStore::read().at(std::string(yorv::rawValue(client))).tier, "cli");
    EXPECT_TRUE(fileExists(b.home.scratch.home() + (client == YorvMCPClient::claudeCode ? "/.claude" : "/.codex") +
                           "/skills/vesk-memory/SKILL.md"));

    const auto removed = model.remove(client);
    EXPECT_EQ(removed.kind, Kind::ok) << removed.detail;
    EXPECT_EQ(removed.headline, name + " removed");
    // The order of the sentences is part of the check: the credential comes first, then the file,
    // and the deletion of the copy last.
    EXPECT_TRUE(removed.detail.starts_with("Credential revoked. Restored " + b.file(client) + " byte-for-byte from "))
        << removed.detail;
    EXPECT_TRUE(removed.detail.ends_with(" Deleted the copy of " + b.file(client) + " Connect had taken."))
        << removed.detail;
    EXPECT_EQ(removed.configurationRemoved, true);
    EXPECT_EQ(removed.credentialRevoked, true);
    // Instructions are for what the user must still do by hand; a complete removal leaves none.
    EXPECT_EQ(removed.instructions, std::nullopt);
    EXPECT_EQ(readFile(b.file(client)), client == YorvMCPClient::claudeCode ? claudeBefore : codexBefore);
    EXPECT_TRUE(b.backups(client).empty());
    EXPECT_FALSE(MCPRegistrationStore::read().contains(std::string(yorv::rawValue(client))));
  }
  // The backup was the removal: neither tool was asked to take anything out.
  for (const char* tool : {"claude", "codex"})
    for (const auto& argv : b.ran(tool)) EXPECT_NE(argv.at(1), "remove") << tool;
}

// Connect edits the person's file without Claude Code's tool: every object
// stays in the order it was written, with the same values, and only our entry
// is added (last among the servers) or repaired where it stands; Remove gives
// back the file as it was, byte for byte.
TEST(MCPConnectRemoveTest, TheMergedFileKeepsEveryKeyWhereItWasWritten) {
  struct Row {
    const char* name;
    std::string before;
    std::string after;  // compact; the file holds it indented by two
  };
  // OURS stands for this app's entry, EARLIER for a launcher it had before
  // the app moved.
  const std::vector<Row> rows = {
      {"top-level keys in no order", R"({"zeta":1,"alpha":{"n":2.5},"mcpServers":{},"beta":"b"})",
       R"({"zeta":1,"alpha":{"n":2.5},"mcpServers":{"vesk-memory":OURS},"beta":"b"})"},
      {"no servers yet: they come last", R"({"zeta":[3,1,2],"alpha":null})",
       R"({"zeta":[3,1,2],"alpha":null,"mcpServers":{"vesk-memory":OURS}})"},
      {"nested keys in no order, our entry added after the others",
       "{\n  \"projects\": {\"/z\": {\"allowedTools\": []}, \"/a\": {\"mcpServers\": {\"y\": {}, \"x\": {}}}},\n"
       "  \"mcpServers\": {\"other\": {\"type\": \"stdio\", \"command\": \"/o\", \"args\": [\"b\", \"a\"], "
       "\"env\": {\"Z\": \"1\", \"A\": \"\u00e9/\\u00e9\"}}},\n  \"numStartups\": 18446744073709551615\n}\n",
       R"({"projects":{"/z":{"allowedTools":[]},"/a":{"mcpServers":{"y":{},"x":{}}}},)"
       R"("mcpServers":{"other":{"type":"stdio","command":"/o","args":["b","a"],"env":{"Z":"1","A":"\u00e9/\u00e9"}},)"
       R"("vesk-memory":OURS},"numStartups":18446744073709551615})"},
      {"our entry from before the app moved, repaired where it stands",
       R"({"b":1,"mcpServers":{"z":{"command":"/z"},"vesk-memory":{"command":"EARLIER","args":["claude-code"]},)"
       R"("a":{"command":"/a"}},"a":2})",
       R"({"b":1,"mcpServers":{"z":{"command":"/z"},"vesk-memory":OURS,"a":{"command":"/a"}},"a":2})"},
  };
  // Replaces each occurrence of `mark`. The next search starts behind the inserted text (at +
  // with.size()), so a replacement that itself contained the mark could not make the loop run for
  // ever.
  const auto filled = [](std::string text, std::string_view mark, const std::string& with) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with.size()))
      text.replace(at, mark.size(), with);
    return text;
  };
  // The rows also cover values that a careless rewrite would change. 18446744073709551615 is the
  // largest unsigned 64-bit integer, and passing it through a double would turn it into
  // 18446744073709551616. The accented letter appears once as itself and once as an escape, and
  // both are expected back as the letter.
  for (const auto& row : rows) {
    Bench b;
    const std::string earlier = b.home.scratch.home() + "/Old/vesk-mcp";
    // An entry called vesk-memory counts as this app's own if its command is a launcher the app is
    // known to have had. Without this line the last row would be a taken name, which Connect
    // refuses, as ATakenNameIsLeftAloneWithNoCopyTaken shows.
    ASSERT_TRUE(shell::MCPLauncherHistory::remember(earlier));
    const std::string before = filled(row.before, "EARLIER", earlier);
    const std::string after = filled(
        row.after, "OURS", R"({"type":"stdio","command":")" + b.home.launcher + R"(","args":["claude-code"]})");
    writeFile(b.home.claudeFile(), before);
    auto model = b.model({"codex"});  // no `claude`: the file is edited
    const auto connected = model.connect(YorvMCPClient::claudeCode);
    EXPECT_EQ(connected.headline, "Claude Code connected, by editing the file") << row.name << ": " << connected.detail;
    // ordered_json keeps keys in the order they were read, where plain nlohmann::json sorts them,
    // so the comparison of texts also checks the order. The merged file is indented by two and
    // ends in a newline, whatever its layout was before.
    EXPECT_EQ(readFile(b.home.claudeFile()), nlohmann::ordered_json::parse(after).dump(2) + "\n") << row.name;

    const auto removed = model.remove(YorvMCPClient::claudeCode);
    // The merge changed the layout, so the compact rows can only match here if the backup's bytes
    // came back; taking the entry out of the indented text would not give this.
    EXPECT_EQ(readFile(b.home.claudeFile()), before) << row.name;
    // The earlier entry is back with the file, and Remove says so.
    const bool holdsEarlier = row.before.find("EARLIER") != std::string::npos;
    // In the EARLIER row the restored file names the old launcher again, so an entry of this app
    // is still in it: the result is a warning and the backup stays. In the other rows no such
    // entry is left and the backup goes.
    EXPECT_EQ(removed.kind, holdsEarlier ? Kind::warning : Kind::ok) << row.name << ": " << removed.detail;
    EXPECT_EQ(b.backups(YorvMCPClient::claudeCode).empty(), !holdsEarlier) << row.name;
  }
}

// Remove first finds the file as Connect left it, which would allow a restore, and then the file
// changes. Putting the backup back at that point would wipe out the server added in between, so
// only this app's entry may go.
TEST(MCPConnectRemoveTest, AnEditTheClientMakesWhileRemoveWorksIsKept) {
  Bench b;
  testsupport::makeDirs(b.home.scratch.home() + "/.codex");
  writeFile(b.home.codexFile(), "[mcp_servers.other]\ncommand = \"/o\"\n");
  // The client adds a server while Remove reads its entries, after the file
  // was found as Connect left it.
  bool removing = false, edited = false;
  // Built by hand for the runner in the second argument, which lets the test act at the moment the
  // tool is asked for its entries.
  MCPRegistrationModel model(
      [&b](const yorv::YorvRequest& r) { return b.script(r); },
      [&](const std::vector<std::string>& argv) {
        // `removing` keeps listings made during Connect from setting off the edit, and `edited`
        // limits it to one. The size is tested before argv[1] and argv[2] are read; argv[0] is the
        // program.
        if (removing && !edited && argv.size() > 2 && argv[1] == "mcp" && argv[2] == "list") {
          edited = true;
          // The stream is a temporary, so it is flushed and closed at the end of this statement.
          // The new server is therefore on disk before the listing below runs.
          std::ofstream(b.home.codexFile(), std::ios::app) << "\n[mcp_servers.added]\ncommand = \"/a\"\n";
        }
        // The command then runs for real, so the tool's answer already includes the added server.
        // 60 is the time-out in seconds and 3 the grace before the tool is killed.
        return shell::MCPCommand::run(argv, 60, std::nullopt, std::nullopt, 3);
      },
      b.home.tools());
  model.skillPlace = shell::SkillInstall::Place{b.home.scratch.appHome(), b.shipped, {{"HOME", b.home.scratch.home()}}};
  ASSERT_EQ(model.connect(YorvMCPClient::codex).kind, Kind::ok);
  removing = true;
  const auto removed = model.remove(YorvMCPClient::codex);
  // Shows that the edit did happen. If Remove stopped listing entries, the checks below would
  // otherwise be about a file nobody had touched.
  ASSERT_TRUE(edited);
  EXPECT_EQ(removed.kind, Kind::ok) << removed.detail;
  EXPECT_EQ(removed.detail.find("Restored"), std::string::npos) << removed.detail;
  const std::string after = readFile(b.home.codexFile());
  EXPECT_NE(after.find("[mcp_servers.added]"), std::string::npos) << after;
  EXPECT_NE(after.find("[mcp_servers.other]"), std::string::npos) << after;
  EXPECT_EQ(after.find("vesk-memory"), std::string::npos) << after;
  EXPECT_EQ(removed.configurationRemoved, true);
}

// Each row runs once for each set of tools, because the tool and the merge leave the file in
// different states and Remove has to undo both, permissions included.
TEST(MCPConnectRemoveTest, TheRestoreGivesBackTheFileAsItWasModeAndEmptinessIncluded) {
  struct Row {
    const char* name;
    YorvMCPClient client;
    std::string before;
    mode_t mode;
    std::vector<std::set<std::string>> tools;  // the tools Connect finds, one run each
  };
  const std::vector<Row> rows = {
      {"0644", YorvMCPClient::claudeCode, R"({"mcpServers":{}})", 0644, {{"claude"}, {}}},
      {"0400", YorvMCPClient::claudeCode, R"({"a":1})", 0400, {{"claude"}, {}}},
      {"empty", YorvMCPClient::codex, "", 0640, {{"codex"}}},
      {"0604", YorvMCPClient::codex, "model = \"o3\"\n", 0604, {{"codex"}}},
  };
  for (const auto& row : rows) {
    for (const auto& tools : row.tools) {
      SCOPED_TRACE(std::string(row.name) + (tools.empty() ? ", merged" : ", with the tool"));
      Bench b;
      testsupport::makeDirs(b.home.scratch.home() + "/.codex");
      writeFile(b.file(row.client), row.before, row.mode);
      // The mode given when a file is created is cut down by the umask; chmod sets exactly these
      // bits. Without it a row such as 0604 could start with fewer bits than the last check
      // expects.
      ASSERT_EQ(::chmod(b.file(row.client).c_str(), row.mode), 0);
      auto model = b.model(tools);
      const auto connected = model.connect(row.client);
      // A warning is accepted here: what matters is that an entry was written, so that there is
      // something for Remove to undo.
      ASSERT_NE(connected.kind, Kind::failure) << connected.detail;
      // The merge takes group and others away and never adds the owner's write.
      if (tools.empty()) {
        // For 0644 this is 0600, and for 0400 it stays 0400. The check of the mode after Remove
        // thus shows that the bits for group and others came back with the content.
        EXPECT_EQ(testsupport::modeOf(b.file(row.client)), row.mode & 0700);
      }
      const auto removed = model.remove(row.client);
      EXPECT_EQ(removed.kind, Kind::ok) << removed.detail;
      EXPECT_NE(removed.detail.find(" Restored "), std::string::npos) << removed.detail;
      // The "empty" row has to end with a file of no bytes, while
      // AFileThatConnectMadeIsGoneAfterRemove has to end with no file.
      ASSERT_TRUE(fileExists(b.file(row.client))) << "an empty file stays a file";
      EXPECT_EQ(readFile(b.file(row.client)), row.before);
      EXPECT_EQ(testsupport::modeOf(b.file(row.client)), row.mode);
    }
  }
}

// There is no file before Connect, so undoing it means deleting the file, although Remove still
// reports this as a restore.
TEST(MCPConnectRemoveTest, AFileThatConnectMadeIsGoneAfterRemove) {
  Bench b;
  for (auto client : {YorvMCPClient::claudeCode, YorvMCPClient::codex}) {
    auto model = b.model();
    ASSERT_FALSE(fileExists(b.file(client)));
    ASSERT_EQ(model.connect(client).kind, Kind::ok);
    EXPECT_TRUE(fileExists(b.file(client)));
    ASSERT_EQ(b.backups(client).size(), 1u);
    // The copy taken of a missing file is empty, just like the copy of an empty file. The copy's
    // content alone therefore cannot tell Remove whether to leave an empty file or none; this test
    // and the "empty" row of the one before hold it to both answers.
    EXPECT_EQ(readFile(b.backups(client)[0]), "");
    const auto removed = model.remove(client);
    EXPECT_EQ(removed.kind, Kind::ok) << removed.detail;
    EXPECT_NE(removed.detail.find(" Restored " + b.file(client) + " byte-for-byte"), std::string::npos);
    EXPECT_FALSE(fileExists(b.file(client))) << "no empty file left where there was none";
    EXPECT_TRUE(b.backups(client).empty());
  }
}

// The file differs from what Connect left, so restoring the backup would lose the server called
// "later". Remove has to fall back to taking out its own entry.
TEST(MCPConnectRemoveTest, AServerAddedSinceConnectStaysAndOnlyTheEntryGoes) {
  Bench b;
  writeFile(b.home.claudeFile(), R"({"mcpServers":{}})");
  auto model = b.model();
  ASSERT_EQ(model.connect(YorvMCPClient::claudeCode).kind, Kind::ok);
  // Parsed with the order kept and written back with the same indent, so the file stays what a
  // client might have saved; the added server is the change that counts.
  auto doc = nlohmann::ordered_json::parse(readFile(b.home.claudeFile()));
  doc["mcpServers"]["later"] = {{"command", "/usr/bin/later"}};
  writeFile(b.home.claudeFile(), doc.dump(2));

  const auto removed = model.remove(YorvMCPClient::claudeCode);
  EXPECT_EQ(removed.kind, Kind::ok) << removed.detail;
  EXPECT_NE(removed.detail.find(" has changed since Connect, so the backup was left alone"), std::string::npos)
      << removed.detail;
  // Compared as values, not as text, because this check is about which servers are left and not
  // about the layout.
  auto after = nlohmann::json::parse(readFile(b.home.claudeFile()));
  EXPECT_EQ(after["mcpServers"], (nlohmann::json{{"later", {{"command", "/usr/bin/later"}}}}));
  EXPECT_EQ(removed.configurationRemoved, true);
  EXPECT_TRUE(b.backups(YorvMCPClient::claudeCode).empty()) << "the file is clean, so the copies go";
}

// The name is looked up before anything is done: there is no backup, no record and no run of the
// tool, and the file keeps its bytes. The entry belongs to someone else because its command is not
// one of this app's launchers.
TEST(MCPConnectRemoveTest, ATakenNameIsLeftAloneWithNoCopyTaken) {
  Bench b;
  const std::string before = R"({"mcpServers":{"vesk-memory":{"command":"/usr/bin/someone-else"}}})";
  writeFile(b.home.claudeFile(), before);
  auto model = b.model();
  const auto r = model.connect(YorvMCPClient::claudeCode);
  EXPECT_EQ(r.kind, Kind::failure);
  EXPECT_EQ(r.headline, b.home.claudeFile() + " already has an entry called vesk-memory");
  // The user still gets the setup text, since the refusal leaves the entry for them to sort out by
  // hand.
  EXPECT_TRUE(r.instructions.has_value());
  EXPECT_EQ(readFile(b.home.claudeFile()), before);
  EXPECT_TRUE(b.backups(YorvMCPClient::claudeCode).empty());
  EXPECT_TRUE(MCPRegistrationStore::read().empty());
  EXPECT_TRUE(b.ran("claude").empty());
}

TEST(MCPConnectRemoveTest, AToolThatRefusesIsQuotedAndTheEntryMergedInstead) {
  Bench b;
  // The error text has 150 + 2 + 200 = 352 characters and the quote stops at 160, which leaves
  // room for 8 of the b's. Each accented letter takes two bytes in UTF-8, so a limit counted in
  // bytes would leave room for only 6 and could also cut a letter in half.
  b.control("claude", {{"status", 1}, {"stderr", std::string(150, 'a') + "\u00e9\u00e9" + std::string(200, 'b')}});
  auto model = b.model();
  const auto r = model.connect(YorvMCPClient::claudeCode);
  // The entry is in place, yet the result is a warning, because the tool's refusal is something
  // the user should hear of.
  EXPECT_EQ(r.kind, Kind::warning);
  EXPECT_EQ(r.headline, "Claude Code connected, by editing the file");
  // 160 characters, the two accented letters counting one each.
  EXPECT_NE(r.detail.find("`claude mcp add` refused (" + std::string(150, 'a') + "\u00e9\u00e9" + std::string(8, 'b') +
                          "), so the entry was merged into " + b.home.claudeFile() + ". Backup at "),
            std::string::npos)
      << r.detail;
  EXPECT_EQ(MCPRegistrationStore::read().at("claude-code").tier, "json");
  // The refusal is lifted before Remove, so this last check does not depend on how Remove copes
  // with a tool that fails.
  b.clearControl("claude");
  EXPECT_EQ(model.remove(YorvMCPClient::claudeCode).configurationRemoved, true);
}

// Codex's file is changed only through its own tool; there is no merge to fall back on as there is
// for Claude Code. Without the tool, Connect can offer no more than the setup text, and Remove no
// more than the revocation.
TEST(MCPConnectRemoveTest, CodexWithoutItsToolWritesNothingInstallsNoSkillAndKeepsItsCopyOnRemove) {
  Bench b;
  auto model = b.model({"claude"});
  const auto r = model.connect(YorvMCPClient::codex);
  EXPECT_EQ(r.kind, Kind::warning);
  EXPECT_EQ(r.headline, "No `codex` command on " + shell::MCPClientPaths::describeSearchPaths());
  EXPECT_TRUE(r.instructions.has_value());
  EXPECT_EQ(r.detail,
            "Ombrel Viraro could not register itself. Copy the setup instructions and paste them into your own session.");
  EXPECT_FALSE(fileExists(b.home.scratch.home() + "/.codex/skills"));
  EXPECT_TRUE(shell::SkillInstall::connectedClients(*model.skillPlace).empty());
  EXPECT_TRUE(MCPRegistrationStore::read().empty());
  // Unlike the case of a taken name, a copy is there although nothing was written: the user is
  // about to change the file by hand.
  ASSERT_EQ(b.backups(YorvMCPClient::codex).size(), 1u);

  // The user pasted the instructions in by hand; without the tool this app
  // cannot read the file back, so it touches nothing and keeps its copy.
  const std::string pasted = "# by hand\n[mcp_servers.vesk-memory]\ncommand = \"" + b.home.launcher + "\"\n";
  writeFile(b.home.codexFile(), pasted);
  const auto removed = model.remove(YorvMCPClient::codex);
  // No value means that the state of the file is not known. False would claim that the entry is
  // known to be still there, as in NoAnswerWithTheEntryLeftWarnsWithBothInstructions.
  EXPECT_EQ(removed.configurationRemoved, std::nullopt);
  // The credential is revoked even though the file could not be dealt with, so the pasted entry
  // stays behind without one.
  EXPECT_EQ(removed.credentialRevoked, true);
  EXPECT_EQ(removed.kind, Kind::warning);
  EXPECT_EQ(removed.headline, "Credential revoked, configuration not");
  EXPECT_TRUE(removed.detail.starts_with("this app could not verify " + b.home.codexFile() +
                                         ", so it did not edit it (there is no `codex` command on "))
      << removed.detail;
  EXPECT_EQ(removed.instructions, MCPRegistrationModel::removalInstructions(YorvMCPClient::codex));
  EXPECT_EQ(b.backups(YorvMCPClient::codex).size(), 1u);
  EXPECT_EQ(readFile(b.home.codexFile()), pasted);
}

// The entry is recognised by its command, the launcher, and not by its name. No Connect came
// before, so there is no backup and the tool has to do the removal.
TEST(MCPConnectRemoveTest, AnEntryNamedLikeAnOptionIsRemovedAsAName) {
  Bench b;
  writeFile(b.home.claudeFile(),
            nlohmann::ordered_json{{"mcpServers", {{"-x", {{"command", b.home.launcher}}}, {"keep", {{"command", "/k"}}}}}}
                .dump());
  auto model = b.model();
  const auto removed = model.remove(YorvMCPClient::claudeCode);
  EXPECT_EQ(removed.kind, Kind::ok) << removed.detail;
  EXPECT_NE(removed.detail.find(" There is no record of this app having written " + b.home.claudeFile()),
            std::string::npos);
  // The "--" ends the options; without it the tool could read "-x" as an option instead of a name.
  // The whole log is compared, so this also shows that the tool was run once and not asked about
  // "keep".
  EXPECT_EQ(b.ran("claude"), (std::vector<std::vector<std::string>>{{"mcp", "remove", "--scope", "user", "--", "-x"}}));
  EXPECT_EQ(nlohmann::json::parse(readFile(b.home.claudeFile()))["mcpServers"],
            (nlohmann::json{{"keep", {{"command", "/k"}}}}));
}

TEST(MCPConnectRemoveTest, ACredentialStillPresentFailsAndKeepsTheRecord) {
  Bench b;
  auto model = b.model();
  ASSERT_EQ(model.connect(YorvMCPClient::claudeCode).kind, Kind::ok);
  // Changed only after Connect; the model asks the same script again, so its next revocation is
  // refused.
  b.script.revocation = "still-present";
  const auto removed = model.remove(YorvMCPClient::claudeCode);
  EXPECT_EQ(removed.kind, Kind::failure);
  EXPECT_EQ(removed.headline, "The credential is still there");
  // False, because the helper answered and said that the credential is still there. With no answer
  // at all the field would be empty and the result a warning instead of a failure.
  EXPECT_EQ(removed.credentialRevoked, false);
  EXPECT_TRUE(removed.detail.starts_with("the keyring said no")) << removed.detail;
  EXPECT_TRUE(removed.credentialInstructions.has_value());
  EXPECT_TRUE(MCPRegistrationStore::read().contains("claude-code"));
}

// Both halves of Remove go wrong at once: the helper gives no answer, and neither the tool nor the
// direct edit can take the entry out. The headline speaks of the credential, and the instructions
// for each half are in a field of their own.
TEST(MCPConnectRemoveTest, NoAnswerWithTheEntryLeftWarnsWithBothInstructions) {
  Bench b;
  auto model = b.model();
  ASSERT_EQ(model.connect(YorvMCPClient::claudeCode).kind, Kind::ok);
  const std::string before = b.jamClaude();
  b.script.revocation = std::nullopt;

  const auto removed = model.remove(YorvMCPClient::claudeCode);
  EXPECT_EQ(removed.kind, Kind::warning);
  EXPECT_EQ(removed.headline, "The credential could not be revoked");
  EXPECT_TRUE(removed.detail.starts_with("the helper did not reply within 20s")) << removed.detail;
  EXPECT_EQ(removed.configurationRemoved, false);
  // No answer leaves it open whether the credential was revoked, so this has no value, while the
  // configuration, which was read, is known to be still there.
  EXPECT_EQ(removed.credentialRevoked, std::nullopt);
  EXPECT_EQ(removed.instructions, MCPRegistrationModel::removalInstructions(YorvMCPClient::claudeCode));
  EXPECT_EQ(removed.credentialInstructions,
            MCPRegistrationModel::credentialInstructions(YorvMCPClient::claudeCode, "the helper did not reply within 20s"));
  EXPECT_EQ(readFile(b.home.claudeFile()), before);
  // The entry is still in the file, so the copy and the record are kept; a later Remove can still
  // use them.
  EXPECT_EQ(b.backups(YorvMCPClient::claudeCode).size(), 1u);
  EXPECT_TRUE(MCPRegistrationStore::read().contains("claude-code"));
}

// Calls the direct edit on its own, without Connect, a backup or the tool. An entry is taken out
// if the launcher stands in its command or in a value of its environment, whatever the entry is
// called. Compact text stays compact, and indented text stays indented and gains a final newline.
TEST(MCPConnectRemoveTest, TheDirectEditTakesOutOnlyLauncherEntriesAndKeepsTheFileAsItWasWritten) {
  Bench b;
  const std::string L = b.home.launcher;
  struct Row {
    const char* name;
    std::string before;
    std::string after;       // "" : unchanged
    std::string refusal;     // after the path
  };
  const std::vector<Row> rows = {
      {"compact, keys in their order", R"({"z":1,"mcpServers":{"b":{"command":")" + L + R"("},"a":{"args":["x"]}},"m":2.5})",
       R"({"z":1,"mcpServers":{"a":{"args":["x"]}},"m":2.5})", ""},
      {"indented", "{\n  \"mcpServers\": {\"any-name\": {\"env\": {\"X\": \"" + L + "\"}}}\n}",
       "{\n  \"mcpServers\": {}\n}\n", ""},
      {"nothing of ours", R"({"mcpServers":{"o":{"command":"/o"}}})", "", ""},
      {"no servers", R"({"a":1})", "", ""},
      {"an integer beyond 64 bits, kept as the number Node reads",
       R"({"n":1180591620717411303424,"mcpServers":{"v":{"command":")" + L + R"("}}})",
       R"({"n":1.1805916207174113e+21,"mcpServers":{}})", ""},
      {"servers array", R"({"mcpServers":[")" + L + R"("]})", "",
       " has an `mcpServers` this app does not recognise — it has not been touched."},
  };
  auto model = b.model();
  for (const auto& row : rows) {
    // Each row replaces the whole file, so the rows do not depend on each other. The row with the
    // large number goes past 64 bits: 1180591620717411303424 is 2 to the power of 70, is read as a
    // double and is written as 1.1805916207174113e+21.
    writeFile(b.home.claudeFile(), row.before);
    auto edited = model.removeFromClaudeJSON();
    if (row.refusal.empty()) {
      // gtest evaluates the streamed message only if the check fails, so error() is not called on
      // a success.
      EXPECT_TRUE(edited) << row.name << ": " << edited.error();
    } else {
      EXPECT_EQ(failureOf(edited), b.home.claudeFile() + row.refusal) << row.name;
    }
    // An empty `after` stands for "unchanged", which covers the refused row as well: a refusal
    // must not leave a half-edited file.
    EXPECT_EQ(readFile(b.home.claudeFile()), row.after.empty() ? row.before : row.after) << row.name;
  }
  ::unlink(b.home.claudeFile().c_str());
  // A missing file has no entry to take out, so this is a success, and the edit must not create
  // the file on its way.
  EXPECT_TRUE(model.removeFromClaudeJSON());
  EXPECT_FALSE(fileExists(b.home.claudeFile()));
}

TEST(MCPConnectRemoveTest, AClaudeOthersMayChangeIsNeverRunAndIsNamed) {
  Bench b;
  const std::string shared = b.home.scratch.home() + "/shared-bin";
  testsupport::makeDirs(shared);
  writeFile(shared + "/claude", readFile(std::string(YORV_TEST_CLIENT_STANDINS) + "/claude"), 0755);
  // Write permission for everyone on the folder is enough to rule the tool out, because whoever
  // may write to a folder can replace the files in it, whatever their own modes are.
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  b.home.env.set("PATH", shared);
  // The default lookup, as the shell has it.
  MCPRegistrationModel model([&b](const yorv::YorvRequest& r) { return b.script(r); }, {}, {});
  model.skillPlace = shell::SkillInstall::Place{b.home.scratch.appHome(), b.shipped, {{"HOME", b.home.scratch.home()}}};
  const auto connected = model.connect(YorvMCPClient::claudeCode);
  EXPECT_EQ(connected.headline, "Claude Code connected, by editing the file") << connected.detail;
  EXPECT_NE(connected.detail.find(" This app passed over " + shared + "/claude (others may change its folder " +
                                  shared + "): it runs only a tool that you or the system own and that no one else "
                                           "may change."),
            std::string::npos)
      << connected.detail;
  // The sentence says what to change, not to wait.
  EXPECT_NE(connected.detail.find(" To let it run, take the write permission of group and others away: chmod go-w \"" +
                                  shared + "\"."),
            std::string::npos)
      << connected.detail;
  EXPECT_FALSE(fileExists(shared + "/claude.log")) << "the refused tool ran";
  EXPECT_EQ(MCPRegistrationStore::read().at("claude-code").tier, "json");
}

// A claude that starts "#!/usr/bin/env node", where the node its PATH finds
// first is a link to another user's file: neither runs.
TEST(MCPConnectRemoveTest, AClaudeWhoseNodeIsAnotherUsersFileIsNeverRunAndIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user (the pg test meets a real one)";
  Bench b;
  const std::string home = b.home.scratch.home(), bin = home + "/.local/bin", theirs = home + "/theirs";
  // The folders get modes that pass the check, so the owner of the node file is left as the one
  // reason for passing the tool over.
  for (const auto& d : {home + "/.local", bin, theirs}) {
    testsupport::makeDirs(d);
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  }
  const std::string marker = home + "/node-ran";
  // This node leaves a mark if it is started, by whatever route, which the last checks look for.
  writeFile(theirs + "/node", "#!/bin/sh\necho ran > '" + marker + "'\n", 0755);
  // A bare user number needs no account on the machine. The link and the claude script stay with
  // the user running the test, so the refusal can come only from following the link to its target.
  ASSERT_EQ(::chown((theirs + "/node").c_str(), 4242, 4242), 0);
  ASSERT_EQ(::symlink((theirs + "/node").c_str(), (bin + "/node").c_str()), 0);
  writeFile(bin + "/claude", "#!/usr/bin/env node\n", 0755);
  // The scratch home's .local/bin is not on this PATH, but the search folders come ahead of the
  // inherited ones, as the test of the tools' PATH in MCPCommandTest shows. So env would find this
  // node before one in /usr/bin.
  b.home.env.set("PATH", "/usr/bin:/bin");
  MCPRegistrationModel model([&b](const yorv::YorvRequest& r) { return b.script(r); }, {}, {});
  model.skillPlace = shell::SkillInstall::Place{b.home.scratch.appHome(), b.shipped, {{"HOME", home}}};
  const auto connected = model.connect(YorvMCPClient::claudeCode);
  EXPECT_EQ(connected.headline, "Claude Code connected, by editing the file") << connected.detail;
  EXPECT_NE(connected.detail.find(" This app passed over " + bin + "/claude (it starts " + bin +
                                  "/node: it belongs to another user): it runs only a tool that you or the system "
                                  "own and that no one else may change. To let it run, keep the tool and the "
                                  "program its first line starts in folders of your own, such as " + bin + "."),
            std::string::npos)
      << connected.detail;
  EXPECT_FALSE(fileExists(marker)) << "another user's node ran";
  EXPECT_EQ(MCPRegistrationStore::read().at("claude-code").tier, "json");
}

// An exit status of 0 is not taken as proof: Connect reads the file back. The two clients start
// differently so that both messages are met: Claude Code has no file at all, and Codex has one
// without the entry.
TEST(MCPConnectRemoveTest, AToolThatSaysItWroteTheEntryIsCheckedAgainstTheFile) {
  Bench b;
  b.control("claude", {{"writes", false}});
  b.control("codex", {{"writes", false}});
  testsupport::makeDirs(b.home.scratch.home() + "/.codex");
  writeFile(b.home.codexFile(), "[mcp_servers.notes]\ncommand = \"/usr/bin/notes-server\"\n");
  auto model = b.model();

  // Claude Code: the file is read back, found without the entry, and the
  // entry merged as when the tool refuses.
  const auto claude = model.connect(YorvMCPClient::claudeCode);
  EXPECT_EQ(claude.kind, Kind::warning) << claude.detail;
  EXPECT_EQ(claude.headline, "Claude Code connected, by editing the file");
  EXPECT_NE(claude.detail.find("`claude mcp add` reported success, but " + b.home.claudeFile() +
                               " does not exist, so the entry was merged into " + b.home.claudeFile() + ". Backup at "),
            std::string::npos)
      << claude.detail;
  // The sentence that credits the tool must not appear next to the one about the merge.
  EXPECT_EQ(claude.detail.find(" with claude."), std::string::npos) << claude.detail;
  EXPECT_EQ(MCPRegistrationStore::read().at("claude-code").tier, "json");
  EXPECT_EQ(nlohmann::json::parse(readFile(b.home.claudeFile()))["mcpServers"]["vesk-memory"]["command"],
            b.home.launcher);

  // Codex: nothing to merge into; a failure with the setup text, and nothing recorded.
  const auto codex = model.connect(YorvMCPClient::codex);
  EXPECT_EQ(codex.kind, Kind::failure);
  EXPECT_EQ(codex.headline, "Codex refused the entry");
  EXPECT_EQ(codex.detail,
            "`codex mcp add` reported success, but " + b.home.codexFile() + " has no entry called vesk-memory.");
  EXPECT_TRUE(codex.instructions.has_value());
  EXPECT_FALSE(MCPRegistrationStore::read().contains("codex"));

  // A tool that writes is believed once the file shows it.
  b.clearControl("codex");
  // The same model connects again, so the earlier failure must not leave anything behind that
  // stands in the way.
  const auto written = model.connect(YorvMCPClient::codex);
  EXPECT_EQ(written.kind, Kind::ok) << written.detail;
  EXPECT_NE(written.detail.find(" Wrote vesk-memory to " + b.home.codexFile() + " with codex."), std::string::npos);
}

// Here the helper does revoke the credential and only the file is stuck, so the result is a
// warning that tells the two apart.
TEST(MCPConnectRemoveTest, ARemovalThatFailsSaysWhichStepFailedOnceAndClaimsNothingElse) {
  Bench b;
  auto model = b.model();
  ASSERT_EQ(model.connect(YorvMCPClient::claudeCode).kind, Kind::ok);
  const std::string before = b.jamClaude();

  const auto removed = model.remove(YorvMCPClient::claudeCode);
  EXPECT_EQ(removed.kind, Kind::warning);
  EXPECT_EQ(removed.headline, "Credential revoked, configuration not");
  EXPECT_EQ(removed.configurationRemoved, false);
  const std::string refusal = b.home.claudeFile() +
                              " has 2 hard links, so replacing it would break it away from its other name(s) and "
                              "leave them on the old content. Nothing was written.";
  // The second search starts one character after the first match, so it finds only a repetition.
  // If there was no first match, at + 1 wraps to 0 and the search covers the whole text again; the
  // check in between has then already failed.
  const auto at = removed.detail.find(refusal);
  EXPECT_NE(at, std::string::npos) << removed.detail;
  EXPECT_EQ(removed.detail.find(refusal, at + 1), std::string::npos) << "named once: " << removed.detail;
  // A sentence saying that the entry was taken out would contradict the file, which still holds
  // it.
  EXPECT_EQ(removed.detail.find("taken out"), std::string::npos) << removed.detail;
  EXPECT_EQ(readFile(b.home.claudeFile()), before);
}

// A Connect that finds the entry in place says what it did: a credential the
// helper no longer held is made anew, and the file stays as it was.
TEST(MCPConnectRemoveTest, ConnectOverAnEntryInPlaceSaysWhenItMadeANewCredential) {
  Bench bench;
  auto model = bench.model();
  ASSERT_EQ(model.connect(YorvMCPClient::claudeCode).kind, Kind::ok);
  const std::string written = readFile(bench.file(YorvMCPClient::claudeCode));
  // Kept as a list of paths, so the last check notices a copy that was replaced as well as one
  // that was added.
  const auto backups = bench.backups(YorvMCPClient::claudeCode);

  // The helper still holds it: nothing new to say.
  bench.script.listed = {entry("claude-code", true, bench.home.launcher)};
  auto again = model.connect(YorvMCPClient::claudeCode);
  EXPECT_EQ(again.headline, "Claude Code is already connected");
  EXPECT_NE(again.detail.find("no second copy was taken"), std::string::npos) << again.detail;

  // Its credential was lost: Connect made a new one and says so.
  auto lost = entry("claude-code", false, bench.home.launcher);
  lost.credential = "missing";
  bench.script.listed = {lost};
  auto renewed = model.connect(YorvMCPClient::claudeCode);
  EXPECT_EQ(renewed.kind, Kind::ok);
  EXPECT_EQ(renewed.headline, "Claude Code connected");
  EXPECT_TRUE(renewed.detail.starts_with("Ombrel Viraro made a new credential for Claude Code. " +
                                         bench.file(YorvMCPClient::claudeCode) +
                                         " already invokes this app's launcher, so it was not touched"))
      << renewed.detail;
  EXPECT_EQ(renewed.detail.find("already connected"), std::string::npos) << renewed.detail;
  // Only the credential was renewed. The file already names the right launcher, so there is
  // nothing to write and no reason to take another backup.
  EXPECT_EQ(readFile(bench.file(YorvMCPClient::claudeCode)), written);
  EXPECT_EQ(bench.backups(YorvMCPClient::claudeCode), backups);
}
