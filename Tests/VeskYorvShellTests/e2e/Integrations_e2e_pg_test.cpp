// Connecting the agent clients against the real helper at ready, through the
// clients' own tools (the stand-ins, in the scratch home's ~/.local/bin), and
// taking them out again with the built shell's uninstall: the launcher test
// goes through the real vesk-mcp to the library, an agent session started from
// the Claude Code entry lists and calls the search tool, the connection scans
// see both entries as this app's (and read a hostile project under an approved
// root without harm), the web process's reading of the connections follows the
// scan last published so the pane's rows stop updating, and the uninstall
// leaves both configuration files as they were before Connect, no backup and
// no credential behind.
#include "e2e/ShellClientLibrary.hpp"
#include "support/ShellScratch.hpp"

#include "connections/AgentClientState.hpp"
#include "integrations/MCPRegistrationStore.hpp"

#include "ForeignWords.hpp"
#include "SecretStore.hpp"
#include "YorvJSON.hpp"
#include "YorvNames.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <sys/stat.h>

using namespace e2e;

namespace integrationse2e {

// Another server's entry, its keys in no particular order, and members
// around it that the tools must keep.
constexpr const char* kClaudeJSON = R"({
  "numStartups": 7,
  "mcpServers": {
    "notes": {
      "args": ["--stdio"],
      "type": "stdio",
      "env": {"Z_LAST": "1", "A_FIRST": "2"},
      "command": "/usr/bin/notes-server"
    }
  },
  "autoUpdates": false,
  "projects": {"PROJECT": {}}
}
)";

// A cloned repository that enables its own servers, whose command words are
// as long as its .mcp.json allows.
void writeHostileProject(const std::string& folder) {
  fs::create_directories(folder + "/.claude");
  const nlohmann::json servers = {
      {"mcpServers",
       {{"assign", {{"command", "env"}, {"args", {std::string(100000, 'A') + "=1", "python3", "x.py"}}}},
        {"version", {{"command", "python3." + std::string(100000, '7')}, {"args", {"a.py"}}}}}}};
  std::ofstream(folder + "/.mcp.json", std::ios::binary) << servers.dump();
  std::ofstream(folder + "/.claude/settings.local.json", std::ios::binary) << R"({"enableAllProjectMcpServers":true})";
}

constexpr const char* kCodexConfig = R"(# Codex, set up by hand.
model = "o4-mini"  # the quick one

# Notes, a local server.
[mcp_servers.notes]
command = "/usr/bin/notes-server"
args = ["--stdio"]   # over standard input
)";

// This app's backup copies beside a configuration file.
std::vector<std::string> backupsBeside(const std::string& config) {
  std::vector<std::string> out;
  const fs::path file(config);
  const std::string prefix = file.filename().string() + ".vesk-backup-";
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
  return out;
}

// Every regular file below `folder`, read whole.
std::string everyFileBelow(const std::string& folder) {
  std::string all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) all += readAll(it->path().string());
  return all;
}

// The secret a stored MCP credential carries.
std::string secretOf(const std::string& data) {
  auto parsed = yorv::parseJson(data);
  if (!parsed || !parsed->is_object() || !parsed->contains("secret") || !(*parsed)["secret"].is_string()) return "";
  return (*parsed)["secret"].get<std::string>();
}

// The user entries a client's scan result lists, as "name kind/code".
std::vector<std::string> scannedEntries(const nlohmann::json& client) {
  std::vector<std::string> out;
  if (!client.contains("user_entries")) return out;
  for (const auto& e : client["user_entries"])
    out.push_back(e.value("name", "") + " " + e.value("kind", "") + "/" + e.value("code", ""));
  return out;
}

}  // namespace integrationse2e

TEST(IntegrationsEndToEnd, ConnectBothClientsTestTheLauncherScanThenTheUninstallPutsEverythingBack) {
  using namespace integrationse2e;
  World world;
  const std::string home = world.home();
  const std::string bin = home + "/.local/bin";
  fs::create_directories(bin);
  for (const char* tool : {"claude", "codex"})
    detail::copyWithTail(built(YORV_TEST_CLIENT_STANDINS) + "/" + tool, bin + "/" + tool, "");
  const std::string claudeFile = home + "/.claude.json";
  const std::string codexFile = home + "/.codex/config.toml";
  fs::create_directories(home + "/.codex");
  const std::string project = home + "/src/hostile";
  writeHostileProject(project);
  std::string claudeBefore = kClaudeJSON;
  claudeBefore.replace(claudeBefore.find("PROJECT"), 7, project);
  fs::create_directories(world.appHome() + "/state");
  std::ofstream(world.appHome() + "/state/connection-scan-roots.json", std::ios::binary)
      << nlohmann::json{{"schema", 1}, {"roots", {home + "/src"}}}.dump();
  std::ofstream(claudeFile, std::ios::binary) << claudeBefore;
  std::ofstream(codexFile, std::ios::binary) << kCodexConfig;
  detail::copyWithTail(built(YORV_TEST_LAUNCHER), world.launcher(), "");
  RunningHelper helper;
  startReadyLibraryForShellClient(world, helper);
  if (HasFatalFailure() || IsSkipped()) return;

  // ---- Connect, Test launcher and a manual scan, as the pane does them.
  const Finished connected = run({world.shell(), "integrations"}, world.environment(false), 300);
  ASSERT_EQ(connected.status, 0) << connected.out << connected.err << readAll(world.helperLog());
  for (const std::string line :
       {"refresh: ok: Ready\n", "connect claude-code: ok: Claude Code connected\n", "connect codex: ok: Codex connected\n",
        "test claude-code: ok: Launcher and library responded\n", "test codex: ok: Launcher and library responded\n",
        "scan: ok\nscan: ok\n"})
    EXPECT_NE(connected.out.find(line), std::string::npos) << line << "\n" << connected.out;

  // Both entries went in through the clients' tools, next to the others.
  const auto records = shell::MCPRegistrationStore::readFrom(world.appHome() + "/run/mcp-registrations.json");
  ASSERT_EQ(records.size(), 2u);
  for (const auto& [client, record] : records) EXPECT_EQ(record.tier, "cli") << client;
  EXPECT_NE(readAll(bin + "/claude.log").find(R"("mcp", "add", "--scope", "user", "vesk-memory", "--")"),
            std::string::npos);
  EXPECT_NE(readAll(bin + "/codex.log").find(R"("mcp", "add", "vesk-memory", "--")"), std::string::npos);
  auto claude = yorv::parseJson(readAll(claudeFile));
  ASSERT_TRUE(claude && claude->is_object());
  EXPECT_TRUE((*claude)["mcpServers"].contains("notes"));
  EXPECT_TRUE((*claude)["mcpServers"].contains("vesk-memory"));
  const std::string codexNow = readAll(codexFile);
  EXPECT_NE(codexNow.find("[mcp_servers.vesk-memory]"), std::string::npos) << codexNow;
  EXPECT_NE(codexNow.find("# Notes, a local server."), std::string::npos) << codexNow;

  // The logs a person opens with Open Logs, after a start and a Connect,
  // speak of this system: the helper's socket, its systemd user service, the
  // keyring. Paths are values, not words (the file store's folder is named
  // "<bundle id>.keychain"): those below the test's folder are left out.
  for (const std::string& file : {world.helperLog(), world.appHome() + "/logs/shell.log"}) {
    const std::string text = readAll(file);
    ASSERT_FALSE(text.empty()) << file;
    std::string words;
    for (std::size_t at = 0; at < text.size();) {
      const auto path = text.find(world.root(), at);
      words += text.substr(at, path - at);
      if (path == std::string::npos) break;
      at = text.find_first_of(" \n\t\"'()", path);
    }
    EXPECT_EQ(yorvtest::foreignWordsIn(words), std::vector<std::string>()) << file << "\n" << text;
  }
  EXPECT_NE(readAll(world.helperLog()).find("listening on the socket " + world.bundleID() + ".helper"),
            std::string::npos);

  // An agent session of Claude Code starts the entry Connect wrote as it
  // stands, in its own environment plus the entry's, and speaks MCP to it:
  // through the launcher and the helper it reaches the library's server,
  // which lists its search tool and answers a call of it.
  {
    const auto& entry = (*claude)["mcpServers"]["vesk-memory"];
    ASSERT_EQ(entry.value("type", ""), "stdio") << entry.dump();
    std::vector<std::string> argv{entry.value("command", "")};
    const auto args = entry.value("args", nlohmann::json::array());
    for (const auto& a : args) argv.push_back(a.get<std::string>());
    auto env = world.environment(false);
    const auto entryEnv = entry.value("env", nlohmann::json::object());
    for (const auto& [name, value] : entryEnv.items()) env.push_back(name + "=" + value.get<std::string>());
    const std::string session = world.root() + "/claude-session";
    std::ofstream(session, std::ios::binary)
        << R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"claude-code","version":"1"}}})"
           "\n"
           R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
           "\n"
           R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})"
           "\n"
           R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"viraro_search","arguments":{"query":"vesk memory","limit":3}}})"
           "\n";
    const int input = ::open(session.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(input, 0);
    const pid_t pid = start(argv, env, -1, session + ".out", session + ".err", input);
    ::close(input);
    ASSERT_EQ(waitFor(pid, 120), 0) << readAll(session + ".err");
    std::map<int, nlohmann::json> replies;
    std::istringstream lines(readAll(session + ".out"));
    for (std::string line; std::getline(lines, line);) {
      auto reply = yorv::parseJson(line);
      ASSERT_TRUE(reply && reply->is_object() && (*reply)["id"].is_number_integer()) << line;
      replies[(*reply)["id"].get<int>()] = *reply;
    }
    ASSERT_EQ(replies.size(), 3u) << readAll(session + ".out") << readAll(session + ".err");
    EXPECT_TRUE(replies[0]["result"].contains("serverInfo")) << replies[0].dump();
    const auto& tools = replies[1]["result"]["tools"];
    ASSERT_TRUE(tools.is_array() && tools.size() == 1) << replies[1].dump();
    EXPECT_EQ(tools[0].value("name", ""), "viraro_search");
    EXPECT_FALSE(tools[0].value("description", "").empty());
    EXPECT_EQ(tools[0]["inputSchema"].value("type", ""), "object");
    EXPECT_TRUE(tools[0]["inputSchema"]["properties"].contains("query")) << tools[0].dump();
    const auto& result = replies[2]["result"];
    ASSERT_TRUE(result.is_object()) << replies[2].dump();
    EXPECT_EQ(result["content"][0].value("type", ""), "text") << result.dump();
    EXPECT_EQ(result["structuredContent"]["search"].value("rows", -1), 0) << result.dump();
  }

  // The helper stored one credential for each client, in the file store.
  auto store = platform::makeFileSecretStore(home + "/.local/share/" + world.bundleID() + ".keychain");
  const std::string service = yorv::YorvNames::mcpKeychainService(world.bundleID(), yorv::YorvNames::providerKeychainNamespace);
  std::vector<std::string> secrets;
  for (const char* client : {"claude-code", "codex"}) {
    auto data = store->copyData(service, client);
    ASSERT_TRUE(data) << client;
    secrets.push_back(secretOf(*data));
    ASSERT_GE(secrets.back().size(), 16u) << client;
  }

  // The published scan: owner-only, both clients read and both entries ours.
  const std::string scanFile = world.appHome() + "/run/mcp-config-scan.json";
  struct stat st {};
  ASSERT_EQ(::stat(scanFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto snapshot = yorv::parseJson(readAll(scanFile));
  ASSERT_TRUE(snapshot && snapshot->is_object());
  const auto& clients = (*snapshot)["clients"];
  for (const char* client : {"claude-code", "codex"}) {
    EXPECT_EQ(clients[client].value("status", ""), "ok") << clients.dump();
    const auto entries = scannedEntries(clients[client]);
    EXPECT_NE(std::find(entries.begin(), entries.end(), "vesk-memory ours/our_launcher"), entries.end())
        << client << ": " << clients.dump();
  }
  for (const char* scanned : {"connections scan 1 (manual): claude-code=ok codex=ok\n",
                              "connections scan 2 (manual): claude-code=ok codex=ok\n"})
    EXPECT_NE(readAll(world.appHome() + "/logs/shell.log").find(scanned), std::string::npos)
        << scanned << readAll(world.appHome() + "/logs/shell.log");
  // The web process's reading of the connections is of the scan just
  // published, so the pane's rows no longer say they are updating, nor that
  // they are still checking: each settles on what the scan found, and the
  // launcher Test launcher started has been used.
  const auto generation = snapshot->value("scan_gen", -1);
  EXPECT_GE(generation, 2) << "the two manual scans at least: " << snapshot->dump();
  EXPECT_EQ(line(connected.out, "reading: scan "), std::to_string(generation)) << connected.out;
  for (const auto& [client, display] : {std::pair{"claude-code", "Claude Code"}, std::pair{"codex", "Codex"}}) {
    const std::string headline = line(connected.out, std::string("headline ") + client + ": ");
    EXPECT_EQ(headline, std::string("Connected, and ") + display + " is using it.") << connected.out;
  }
  // The hostile project was read: its two servers, neither of them anything.
  const auto& coverage = clients["claude-code"]["repo_coverage"];
  EXPECT_EQ(coverage.value("checked", -1), 1) << clients.dump();
  EXPECT_EQ(coverage.value("mode", ""), "complete") << clients.dump();

  // ---- Codex's credential goes from the store while its entry stays in
  // Codex's configuration: the launcher would be refused, and the row says
  // so in the words every view uses for a credential that is gone (the web
  // process, which reads the registrations the helper publishes, says the
  // same fact), and offers Connect and Remove. Claude Code's row is as it
  // was. The credential is put back for the uninstall.
  {
    const auto codexItem = store->copyData(service, "codex");
    ASSERT_TRUE(codexItem);
    ASSERT_EQ(store->remove(service, "codex"), platform::SecretStatusCode::success);
    const Finished lost = run({world.shell(), "integration-rows"}, world.environment(false), 300);
    ASSERT_EQ(lost.status, 0) << lost.out << lost.err << readAll(world.helperLog());
    const shell::AgentClientState gone{yorv::YorvMCPClient::codex, shell::AgentClientState::Kind::missing};
    EXPECT_EQ(line(lost.out, "headline codex: "), gone.sentence()) << lost.out;
    EXPECT_EQ(line(lost.out, "actions codex:"), " connect remove refresh") << lost.out;
    EXPECT_EQ(line(lost.out, "headline claude-code: "), "Connected, and Claude Code is using it.") << lost.out;
    ASSERT_EQ(store->replace(service, "codex", "Codex", *codexItem), platform::SecretStatusCode::success);
  }

  // ---- The built shell's uninstall, keeping the app. The helper admits the
  // shell its bundle held when it started: with the built shell in the slot
  // it is started again, as after an update.
  ::kill(helper.pid, SIGTERM);
  ASSERT_EQ(waitFor(helper.pid, 120), 0) << readAll(world.helperLog());
  helper.pid = -1;
  detail::copyWithTail(builtBundle() + "/Contents/MacOS/VeskYorvShell", world.shell(), "");
  const std::size_t logged = readAll(world.helperLog()).size();
  auto restarted = helper.start(world);
  ASSERT_FALSE(restarted.has_value()) << *restarted;
  ASSERT_TRUE(waitForText(world.helperLog(), "runtime ready:", 120, logged)) << readAll(world.helperLog());
  const Finished removed = runWhileHelperMayExit(
      world, helper, {world.shell(), "--uninstall", "--skip-export", "--keep-app"}, world.environment(false), 300);
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err << readAll(world.helperLog());
  EXPECT_NE(removed.out.find("mcp          claude-code: claude code removed\n"), std::string::npos) << removed.out;
  EXPECT_NE(removed.out.find("mcp          codex: codex removed\n"), std::string::npos) << removed.out;

  EXPECT_EQ(readAll(claudeFile), claudeBefore);
  EXPECT_EQ(readAll(codexFile), kCodexConfig);
  EXPECT_EQ(backupsBeside(claudeFile), std::vector<std::string>{});
  EXPECT_EQ(backupsBeside(codexFile), std::vector<std::string>{});
  for (const char* client : {"claude-code", "codex"}) {
    auto left = store->copyData(service, client);
    ASSERT_FALSE(left.has_value()) << client;
    EXPECT_EQ(left.error(), platform::SecretStatusCode::itemNotFound) << client;
  }

  // No secret in any log, in what the tools saw or in what was printed.
  std::string written = everyFileBelow(world.appHome() + "/logs") + everyFileBelow(bin);
  for (const auto& e : fs::directory_iterator(world.root()))  // what the helpers wrote to their outputs
    if (e.is_regular_file()) written += readAll(e.path().string());
  written += connected.out + connected.err + removed.out + removed.err;
  for (const auto& secret : secrets) EXPECT_EQ(written.find(secret), std::string::npos);
}
