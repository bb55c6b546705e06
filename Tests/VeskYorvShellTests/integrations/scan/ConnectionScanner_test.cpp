#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "System.hpp"
#include "integrations/scan/ConnectionProcess.hpp"
#include "integrations/scan/ConnectionScanner.hpp"
#include "support/ScanWorld.hpp"

using shell::ConnectionScanCode;
using shell::ConnectionScanner;
using shelltest::ScanWorld;
using yorv::Json;

namespace {

const auto kRunner = shell::ConnectionProcess::runner(0.5);

// Seconds that pass only when they are read: every reading is `step` later.
struct TickingClock {
  double now = 1000;
  double step = 0;
  // The closure holds a pointer to this object, so the TickingClock must outlive the scan that
  // reads it.
  ConnectionScanner::Clock fn() {
    return [this] {
      // The value before the step is returned: {1000, 7} reads 1000 first, then 1007.
      double t = now;
      now += step;
      return t;
    };
  }
};

// Flattens entries to "name:kind" in list order, so a comparison also pins the order the scanner
// chose.
std::vector<std::string> names(const Json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["name"].get<std::string>() + ":" + e["kind"].get<std::string>());
  return out;
}

Json server(const std::string& command, std::vector<std::string> args = {}) {
  return Json{{"command", command}, {"args", args}};
}

// Entries of every kind; `client` is the launcher argument that makes ours.
Json everyKind(const ScanWorld& w, const std::string& client) {
  // By the results below, the launcher with the client argument is ours and without it stale-ours;
  // mcp_server.py in the known checkout is proven-legacy, and the same file name under another
  // folder only possible-legacy. "notes" matches nothing and holds an ordinary name, so it is left
  // out of the lists altogether.
  return Json{{"vesk-memory", server(w.launcher, {client})},
              {"stale", server(w.launcher)},
              {"legacy", server("python3", {w.checkout + "/mcp_server.py"})},
              {"clue", server("python3", {"/opt/x/mcp_server.py"})},
              {"notes", server("/usr/bin/notes")}};
}

TEST(ConnectionScannerTest, ClaudeCodeEntriesOfEveryKindInUserProjectAndApprovedRepoScope) {
  ScanWorld w;
  const std::string work = w.home + "/work/app";
  std::filesystem::create_directories(work + "/.claude");
  // Approval for the repo's servers is split over two places: this record enables "legacy" and
  // "off", and the local settings file enables the other four but disables "off".
  Json projects = Json{{work, {{"mcpServers", everyKind(w, "claude-code")}, {"enabledMcpjsonServers", {"legacy", "off"}}}},
                       {w.home + "/elsewhere", {{"mcpServers", Json::object()}}},
                       {w.home + "/work/no-servers", Json::object()}};
  Json user = everyKind(w, "claude-code");
  user["vesk-memory"] = "a string";  // not an object: another program on our name
  w.writeJSON("home/.claude.json", Json{{"mcpServers", user}, {"projects", projects}});
  Json repo = everyKind(w, "claude-code");
  repo["off"] = server("python3", {w.checkout + "/mcp_server.py"});
  w.writeJSON("home/work/app/.mcp.json", Json{{"mcpServers", repo}});
  w.writeJSON("home/work/app/.claude/settings.local.json",
              Json{{"enabledMcpjsonServers", {"vesk-memory", "stale", "clue", "notes"}}, {"disabledMcpjsonServers", {"off"}}});
  w.approveRoots({w.home + "/work"});

  auto result = ConnectionScanner::scan(w.inputs(false), false, kRunner);
  const Json& claude = result["claude-code"];
  ASSERT_EQ(claude["status"], "ok") << claude.dump();
  EXPECT_EQ(claude["via_symlink"], false);
  // The string stored under vesk-memory in the user scope sets this; the entries of that name in
  // the other scopes are ours.
  EXPECT_EQ(claude["conflicts_our_name"], true);
  EXPECT_EQ(claude["profile"], (Json{{"config_path", w.home + "/.claude.json"}, {"env_source", "default"},
                                      {"cli_path", w.bin + "/claude"}}));
  // Entries come ordered by kind, not by name: sorting by name would put "clue" first. Ours leads
  // when present and foreign comes last.
  EXPECT_EQ(names(claude["user_entries"]),
            (std::vector<std::string>{"stale:stale-ours", "legacy:proven-legacy", "clue:possible-legacy",
                                      "vesk-memory:foreign"}));
  EXPECT_EQ(names(claude["project_entries"]),
            (std::vector<std::string>{"vesk-memory:ours", "stale:stale-ours", "legacy:proven-legacy",
                                      "clue:possible-legacy"}));
  EXPECT_EQ(claude["project_entries"][0]["project"], work);
  // Both approval lists count together, and a disable wins over an enable, which is why "off" is
  // absent although the project record enables it.
  EXPECT_EQ(names(claude["repo_entries"]),
            (std::vector<std::string>{"vesk-memory:ours", "stale:stale-ours", "legacy:proven-legacy",
                                      "clue:possible-legacy"}));
  EXPECT_EQ(claude["repo_entries"][0]["config_path"], work + "/.mcp.json");
  EXPECT_EQ(claude["repo_entries"][0]["repo"], work);
  // Of three projects, app and no-servers lie under the approved work folder and elsewhere does
  // not. The no-servers folder is never created here, yet it counts as checked.
  EXPECT_EQ(claude["repo_coverage"],
            (Json{{"mode", "partial"}, {"checked", 2}, {"skipped", 1}, {"skip_codes", {"outside_approved_roots"}}}));
  EXPECT_EQ(claude["facts"]["kinds"]["repo"]["ours"], 1);
  EXPECT_EQ(claude["facts"]["kinds"]["user"]["foreign"], 1);
  EXPECT_EQ(claude["facts"]["complete"], true);
  // Partial coverage does not clear this flag: a folder left out for lying outside the approved
  // roots is not a stage cut short. The deadline test below shows the false case.
  EXPECT_EQ(claude["facts"]["repo_complete"], true);
  EXPECT_FALSE(claude.contains("truncated"));
}

TEST(ConnectionScannerTest, TheClaudeFileIsFollowedThroughALinkInsideHomeOnly) {
  ScanWorld w;
  w.writeJSON("home/dotfiles/claude.json", Json{{"mcpServers", {{"vesk-memory", server(w.launcher, {"claude-code"})}}}});
  std::filesystem::create_directories(w.home + "/profile");
  // A relative link target resolves from the link's own folder, so this leads to
  // home/dotfiles/claude.json.
  std::filesystem::create_symlink("../dotfiles/claude.json", w.home + "/profile/.claude.json");
  auto in = w.inputs(false);
  in.claudeConfigDir = w.home + "/profile";
  auto claude = ConnectionScanner::scan(in, false, kRunner)["claude-code"];
  EXPECT_EQ(claude["status"], "ok");
  EXPECT_EQ(claude["via_symlink"], true);
  EXPECT_EQ(claude["profile"]["env_source"], "env_override");
  // The reported path is the link itself, not the file it leads to.
  EXPECT_EQ(claude["profile"]["config_path"], w.home + "/profile/.claude.json");
  EXPECT_EQ(names(claude["user_entries"]), std::vector<std::string>{"vesk-memory:ours"});
  EXPECT_EQ(claude["repo_coverage"]["mode"], "not_configured");

  // A link out of home is refused, and then no project folder is looked at.
  w.writeJSON("outside.json", Json::object());
  // The old link has to go first, because create_symlink fails when the path already exists.
  std::filesystem::remove(w.home + "/profile/.claude.json");
  std::filesystem::create_symlink(w.s / "outside.json", w.home + "/profile/.claude.json");
  claude = ConnectionScanner::scan(in, false, kRunner)["claude-code"];
  // Comparing the whole object also proves that no entry lists, facts or repo coverage come with a
  // refused file.
  EXPECT_EQ(claude, (Json{{"status", "unknown"}, {"error_code", "symlink_in_path"}, {"via_symlink", false},
                          {"profile", {{"config_path", w.home + "/profile/.claude.json"}, {"env_source", "env_override"},
                                       {"cli_path", w.bin + "/claude"}}}}));
}

TEST(ConnectionScannerTest, UnusableFilesAndShapes) {
  ScanWorld w;
  struct Row {
    std::string text, status, code;
  };
  // A bare 42 is well-formed JSON but is still reported as invalid_json, while an array gets
  // bad_shape. One malformed project is enough to make the whole file unknown.
  const std::vector<Row> rows = {
      {"{not json", "unknown", "invalid_json"},
      {"42", "unknown", "invalid_json"},
      {"[1]", "unknown", "bad_shape"},
      {R"({"mcpServers":[]})", "unknown", "bad_shape"},
      {R"({"projects":{"/p":"x"}})", "unknown", "bad_shape"},
      {R"({"projects":{"/p":{"mcpServers":1}}})", "unknown", "bad_shape"},
      {"{}", "ok", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    w.write("home/.claude.json", row.text);
    auto claude = ConnectionScanner::scan(w.inputs(false), false, kRunner)["claude-code"];
    EXPECT_EQ(claude["status"], row.status);
    if (!row.code.empty()) {
      EXPECT_EQ(claude["error_code"], row.code);
    }
    // Coverage accompanies only a file that could be read, so a reader must look at the status
    // before using it.
    EXPECT_EQ(claude.contains("repo_coverage"), row.status == "ok");
  }
  std::filesystem::remove(w.home + "/.claude.json");
  auto missing = ConnectionScanner::scan(w.inputs(false), false, kRunner)["claude-code"];
  // A missing file counts as a readable configuration with nothing in it, unlike the unusable
  // files above.
  EXPECT_EQ(missing["status"], "ok");
  EXPECT_EQ(missing["user_entries"], Json::array());
  EXPECT_EQ(missing["conflicts_our_name"], false);
}

TEST(ConnectionScannerTest, ProjectFoldersAreCappedAndCounted) {
  ScanWorld w;
  Json projects = Json::object();
  // Numbering from 100 gives every name three digits, p100 to p229, so text order and number order
  // agree.
  for (int i = 0; i < 130; ++i) projects[w.home + "/work/p" + std::to_string(100 + i)] = Json::object();
  projects["/elsewhere/q"] = Json::object();
  w.writeJSON("home/.claude.json", Json{{"projects", projects}});
  std::filesystem::create_directories(w.home + "/work");
  std::filesystem::create_directories(w.home + "/Library/CloudStorage/Drive");
  w.approveRoots({w.home + "/work", w.home + "/Library/CloudStorage/Drive"});
  auto coverage = ConnectionScanner::scan(w.inputs(false), false, kRunner)["claude-code"]["repo_coverage"];
  // The 131 projects split into 100 checked, 30 beyond the cap and 1 outside the roots, so 31 are
  // skipped. No project lies under the CloudStorage root: unsupported_location comes from the root
  // itself and adds nothing to the count.
  EXPECT_EQ(coverage, (Json{{"mode", "partial"}, {"checked", 100}, {"skipped", 31},
                            {"skip_codes", {"cap_reached", "outside_approved_roots", "unsupported_location"}}}));

  // A project file over its cap (its .mcp.json, its local settings) skips
  // that project alone: the walk goes on to the next.
  Json three = Json{{w.home + "/work/a", Json::object()}, {w.home + "/work/b", Json::object()},
                    {w.home + "/work/c", Json::object()}};
  w.writeJSON("home/.claude.json", Json{{"projects", three}});
  w.approveRoots({w.home + "/work"});
  // This is 256 × 1024 + 1 bytes. Spaces alone would not parse as JSON either, so the cap_reached
  // code below shows that size is what gets reported.
  w.write("home/work/a/.mcp.json", std::string(262145, ' '));
  const std::string server = R"({"mcpServers":{"notes":{"command":"/usr/bin/notes-server"}}})";
  w.write("home/work/b/.mcp.json", server);
  // The server file of b is fine; its oversized settings alone are enough to skip the project,
  // since they decide which servers are approved.
  w.write("home/work/b/.claude/settings.local.json", std::string(262145, ' '));
  w.write("home/work/c/.mcp.json", server);
  w.write("home/work/c/.claude/settings.local.json", R"({"enableAllProjectMcpServers":true})");
  auto walked = ConnectionScanner::scan(w.inputs(false), false, kRunner)["claude-code"];
  // Only c is checked; a and b share one code, which is listed once although two projects were
  // skipped.
  EXPECT_EQ(walked["repo_coverage"],
            (Json{{"mode", "partial"}, {"checked", 1}, {"skipped", 2}, {"skip_codes", {"cap_reached"}}}));

  // A malformed roots file skips everything; without one nothing is configured.
  w.write("app-home/state/connection-scan-roots.json", R"({"schema":2})");
  coverage = ConnectionScanner::scan(w.inputs(false), false, kRunner)["claude-code"]["repo_coverage"];
  // A roots file that exists but cannot be used still gives "partial", which sets it apart from
  // having no file at all.
  EXPECT_EQ(coverage, (Json{{"mode", "partial"}, {"checked", 0}, {"skipped", 3}, {"skip_codes", {"bad_shape"}}}));
  std::filesystem::remove(w.appHome + "/state/connection-scan-roots.json");
  coverage = ConnectionScanner::scan(w.inputs(false), false, kRunner)["claude-code"]["repo_coverage"];
  // The count of 3 is the same as for the malformed file, so only the mode and the code tell the
  // two cases apart.
  EXPECT_EQ(coverage, (Json{{"mode", "not_configured"}, {"checked", 0}, {"skipped", 3},
                            {"skip_codes", {"outside_approved_roots"}}}));
}

TEST(ConnectionScannerTest, DeadlinesOnTheInjectedClockCutEveryStage) {
  ScanWorld w;
  Json user = Json::object();
  // Names run from old-10 to old-69, 60 entries, and the same set is used for the user and the
  // project scope.
  for (int i = 0; i < 60; ++i) user["old-" + std::to_string(10 + i)] = server("python3", {w.checkout + "/mcp_server.py"});
  w.writeJSON("home/.claude.json",
              Json{{"mcpServers", user}, {"projects", {{w.home + "/work/a", {{"mcpServers", user}}}}}});
  std::filesystem::create_directories(w.home + "/work/a");
  w.approveRoots({w.home + "/work"});

  // Time stands still: nothing is cut, and 60 entries are bounded to 50.
  TickingClock still;
  auto full = ConnectionScanner::scan(w.inputs(false), false, kRunner, still.fn())["claude-code"];
  // Only the list is bounded. The counts under facts still cover all 60 entries, so they must not
  // be derived from the list's length.
  EXPECT_EQ(full["user_entries"].size(), 50u);
  EXPECT_EQ(full["truncated"], true);
  EXPECT_EQ(full["facts"]["kinds"]["user"]["proven-legacy"], 60);
  EXPECT_EQ(full["facts"]["kinds"]["project"]["proven-legacy"], 60);

  // One second per reading: the background deadline (6 s) falls inside the
  // user entries; Codex finds it passed, and the repo stage gets no time.
  w.write("home/.codex/config.toml", "[mcp_servers.a]\ncommand = \"a\"\n");
  TickingClock ticking{1000, 1};
  auto cut = ConnectionScanner::scan(w.inputs(false), false, kRunner, ticking.fn());
  const Json& claude = cut["claude-code"];
  EXPECT_EQ(claude["status"], "ok");
  // The count depends on how often the scanner reads the clock, as each reading costs a second.
  // Adding or removing a reading there changes this number without any change in the deadline.
  EXPECT_EQ(claude["user_entries"].size(), 3u);
  // A scope that was never reached is an empty array, not a missing key.
  EXPECT_EQ(claude["project_entries"], Json::array());
  // The status stays "ok" for a scan that was cut, so this flag is what separates "found nothing
  // more" from "did not finish looking".
  EXPECT_EQ(claude["facts"]["complete"], false);
  EXPECT_EQ(claude["facts"]["repo_complete"], false);
  EXPECT_EQ(claude["repo_coverage"], (Json{{"mode", "partial"}, {"checked", 0}, {"skipped", 1},
                                           {"skip_codes", {"deadline_reached"}}}));
  EXPECT_EQ(cut["codex"]["error_code"], "deadline_reached");

  // Before the file is even opened.
  TickingClock late{1000, 7};
  // The first reading is 1000, which puts the deadline at 1006; the next reading is 1007, already
  // past it.
  EXPECT_EQ(ConnectionScanner::scan(w.inputs(false), false, kRunner, late.fn())["claude-code"]["error_code"],
            "deadline_reached");
}

// The tests below lean on this layout: the model line comes first so that it can be replaced
// alone, and the remote table comes last so that appended text falls into it.
std::string toml(const ScanWorld& w) {
  return "model = \"o3\"\n\n"
         "[mcp_servers.vesk-memory]\ncommand = \"" + w.launcher + "\"\nargs = [\"codex\"]\n\n"
         "[mcp_servers.legacy]\ncommand = \"python3\"\nargs = [\"" + w.checkout + "/mcp_server.py\"]\n\n"
         "[mcp_servers.off]\ncommand = \"python3\"\nargs = [\"" + w.checkout + "/mcp_server.py\"]\nenabled = false\n\n"
         "[mcp_servers.api]\ncommand = \"node\"\nenv = { VESK_API_URL = \"http://127.0.0.1:8484\", VESK_API_TOKEN = \"t\" }\n\n"
         "[mcp_servers.remote]\nurl = \"https://example.com/mcp\"\n";
}

TEST(ConnectionScannerTest, ACodexManualScanRunsTheToolInASandboxAndClassifiesItsRows) {
  ScanWorld w;
  w.write("home/.codex/config.toml", toml(w));
  auto codex = ConnectionScanner::scan(w.inputs(true), true, kRunner)["codex"];
  ASSERT_EQ(codex["status"], "ok") << codex.dump();
  // "off" is disabled and "remote" is only a URL, so neither is listed. "api" runs plain node and
  // counts as legacy through its VESK_API_URL setting. Within one kind the names are in order.
  EXPECT_EQ(names(codex["user_entries"]),
            (std::vector<std::string>{"vesk-memory:ours", "api:proven-legacy", "legacy:proven-legacy"}));
  EXPECT_EQ(codex["conflicts_our_name"], false);
  EXPECT_EQ(codex["observed_at"], "2025-12-15T12:00:00Z");
  EXPECT_TRUE(codex["config_stamp"].get<std::string>().starts_with("mcp:"));
  EXPECT_EQ(codex["profile"]["cli_path"], w.bin + "/codex");
  EXPECT_EQ(codex["facts"]["kinds"]["user"]["proven-legacy"], 2);

  auto runs = w.runs("codex");
  ASSERT_EQ(runs.size(), 1u);
  const Json& env = runs[0]["environment"];
  std::vector<std::string> keys;
  for (auto it = env.begin(); it != env.end(); ++it) keys.push_back(it.key());
  // The full set of keys is compared, so a variable leaking in from the test's own process would
  // fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"CODEX_HOME", "HOME", "PATH", "TMPDIR"}));
  const std::string codexHome = env["CODEX_HOME"].get<std::string>();
  // Removes the five characters of "/home" to get the sandbox folder; the check two lines on
  // confirms that this was the ending.
  const std::string sandbox = codexHome.substr(0, codexHome.size() - 5);
  EXPECT_TRUE(sandbox.starts_with(w.tempRoot + "/vesk-codex-"));
  EXPECT_EQ(codexHome, sandbox + "/home");
  // It starts in the folder its checks judged, the person's home.
  EXPECT_EQ(runs[0]["cwd"], w.home);
  EXPECT_EQ(env["HOME"], sandbox + "/user");
  EXPECT_EQ(env["TMPDIR"], sandbox + "/tmp");
  EXPECT_EQ(env["PATH"], w.bin + ":/usr/bin:/bin");
  EXPECT_EQ(runs[0]["argv"], (Json{w.bin + "/codex", "mcp", "list", "--json"}));
  EXPECT_FALSE(w.sandboxLeft());

  // A background scan keeps that result while the file and tool are unchanged.
  auto in = w.inputs(false);
  in.previousCodex = std::make_shared<const Json>(codex);
  // Equality includes observed_at, so a kept result still carries the time of the manual scan and
  // not that of the background one.
  EXPECT_EQ(ConnectionScanner::scan(in, false, kRunner)["codex"], codex);
  EXPECT_EQ(w.runs("codex").size(), 1u);  // never run in the background

  // Editing an unrelated setting keeps it too; editing a server does not.
  w.write("home/.codex/config.toml", "model = \"gpt-5\"\n" + toml(w).substr(toml(w).find('\n') + 1));
  // The replacement keeps everything after the first newline of the old text, so the server tables
  // are identical and only the model differs.
  EXPECT_EQ(ConnectionScanner::scan(in, false, kRunner)["codex"], codex);
  // The added line lands in the last table, mcp_servers.remote, and so counts as a change to a
  // server.
  w.write("home/.codex/config.toml", toml(w) + "args = [\"x\"]\n");
  auto changed = ConnectionScanner::scan(in, false, kRunner)["codex"];
  // The background scan may not run the tool to refresh the result, so it drops the old rows and
  // says that nothing was checked.
  EXPECT_EQ(changed["error_code"], "not_checked");
  EXPECT_FALSE(changed.contains("observed_at"));

  // CODEX_HOME pointing elsewhere at an identical file: another configuration.
  w.write("home/.codex/config.toml", toml(w));
  std::filesystem::create_directories(w.home + "/codex-work");
  std::filesystem::copy_file(w.home + "/.codex/config.toml", w.home + "/codex-work/config.toml");
  in.codexHome = w.home + "/codex-work";
  auto moved = ConnectionScanner::scan(in, false, kRunner)["codex"];
  EXPECT_EQ(moved["error_code"], "not_checked");
  EXPECT_EQ(moved["profile"]["env_source"], "env_override");
}

TEST(ConnectionScannerTest, ACodexToolThatMisbehavesIsReportedAndItsSandboxRemoved) {
  ScanWorld w;
  const std::string config = w.home + "/.codex/config.toml";
  w.write("home/.codex/config.toml", toml(w));
  struct Row {
    std::string why;
    Json control;
    std::string code;
    // Whether the result carries observed_at and config_stamp. A failure seen against an unchanged
    // file does; after an edit during the run, the outcome belongs to neither version of the file.
    bool stamped;
  };
  // The flood writes 2 MiB, and too much output gets the same code as output that cannot be
  // parsed. The hanging tool ignores the request to terminate, so it tests that the scan ends it
  // by force.
  const std::vector<Row> rows = {
      {"exit 1", {{"status", 1}, {"stderr", "boom"}}, "cli_failed", true},
      {"flood", {{"flood", 2 * 1048576}}, "cli_bad_output", true},
      {"unreadable answer", {{"stdout", R"({"rows":[]})"}}, "cli_bad_output", true},
      {"a row of another type", {{"stdout", R"([{"name":"a","transport":{"type":"sse","url":"u"}}])"}}, "cli_bad_output", true},
      {"enabled as a number", {{"stdout", R"([{"name":"a","enabled":1,"transport":{"type":"stdio","command":"c"}}])"}},
       "cli_bad_output", true},
      {"hang", {{"sleep", 30}, {"ignore_term", true}}, "cli_timeout", true},
      {"edited mid-run", {{"append", {{"path", config}, {"text", "# edited\n"}}}}, "config_changed_during_scan", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    w.control("codex", row.control);
    auto in = w.inputs(true);
    ConnectionScanner::Clock realTime = ConnectionScanner::uptimeClock;
    auto classifier = in.codexClassifier;
    const double start = platform::uptimeSeconds();
    // Calling the Codex stage directly lets the test pass its own limits and an overall deadline
    // 12 seconds away.
    auto codex = ConnectionScanner::scanCodex(in, true, classifier, {5.0, 0.5}, start + 12, kRunner, realTime);
    EXPECT_EQ(codex["status"], "unknown");
    EXPECT_EQ(codex["error_code"], row.code);
    EXPECT_EQ(codex.contains("observed_at"), row.stamped);
    EXPECT_EQ(codex.contains("config_stamp"), row.stamped);
    // The hanging tool sleeps for 30 seconds and the overall deadline is at 12, so finishing under
    // 10 shows that the tool's own limit ended it.
    EXPECT_LT(platform::uptimeSeconds() - start, 10.0);
    EXPECT_FALSE(w.sandboxLeft());
  }

  // Without enough time left the tool is not started at all.
  std::filesystem::remove(w.bin + "/codex.control.json");
  // The rows above have already recorded runs, so the later checks compare with this count instead
  // of zero.
  const auto before = w.runs("codex").size();
  TickingClock clock{1000, 0};
  auto in = w.inputs(true);
  auto classifier = in.codexClassifier;
  // The clock stands at 1000 and the deadline is 1000.4, leaving 0.4 seconds. The code is the same
  // as for a tool that hung, and only the run count shows that none was started.
  auto late = ConnectionScanner::scanCodex(in, true, classifier, {9, 0.5}, 1000.4, kRunner, clock.fn());
  EXPECT_EQ(late["error_code"], "cli_timeout");
  EXPECT_EQ(w.runs("codex").size(), before);

  // No config.toml: nothing to run.
  std::filesystem::remove(config);
  auto none = ConnectionScanner::scan(w.inputs(true), true, kRunner)["codex"];
  EXPECT_EQ(none["status"], "ok");
  // With no file there is nothing to stamp, although the status is "ok".
  EXPECT_FALSE(none.contains("config_stamp"));
  EXPECT_EQ(w.runs("codex").size(), before);
}

TEST(ConnectionScannerTest, OnlyAVerifiedToolIsRun) {
  ScanWorld w;
  w.write("home/.codex/config.toml", toml(w));
  const std::string tool = w.bin + "/codex";
  using shell::ConnectionCodexCLI;
  // Turns the verdict into text for comparison. An empty start means the home folder here, so the
  // case of no starting folder has to call verify directly, as it does further down.
  auto code = [&](const std::string& path, std::optional<std::string> connect = std::nullopt,
                  const std::string& start = "") {
    auto verdict = ConnectionCodexCLI::verify(path, w.home, connect, start.empty() ? w.home : start);
    if (auto* c = std::get_if<ConnectionScanCode>(&verdict)) return std::string(shell::rawValue(*c));
    return std::string("verified");
  };
  EXPECT_EQ(code(tool), "verified");
  // This path leads to the very tool verified above, but it is refused for its ".." step, as the
  // bare name is for not being absolute. A well-formed path with no file gets its own code.
  EXPECT_EQ(code(w.home + "/.local/bin/../bin/codex"), "cli_unverified");
  EXPECT_EQ(code("codex"), "cli_unverified");
  EXPECT_EQ(code(w.home + "/.local/bin/missing"), "cli_missing");
  w.write("tools/codex", "#!/bin/sh\n");
  ::chmod((w.s / "tools/codex").c_str(), 0755);
  EXPECT_EQ(code(w.s / "tools/codex"), "cli_unverified");  // not a usual install folder
  EXPECT_EQ(code(w.s / "tools/codex", w.s / "tools/codex"), "verified");  // unless Connect found exactly it

  ::chmod(tool.c_str(), 0777);
  // Mode 0777 lets any account rewrite the file, which is enough to refuse a tool that passed a
  // moment ago.
  EXPECT_EQ(code(tool), "cli_unverified");
  ::chmod(tool.c_str(), 0755);

  // What its first line names is judged in the folder it would start in,
  // and with no folder it may start in nothing verifies.
  const std::string reads = w.bin + "/reads-codex";
  w.write("home/.local/bin/reads-codex", "#!/bin/sh setup.sh\n");
  ::chmod(reads.c_str(), 0755);
  w.write("home/setup.sh", "echo\n");
  ::chmod((w.home + "/setup.sh").c_str(), 0666);
  std::filesystem::create_directories(w.s / "empty");
  // The shell would open setup.sh relative to its starting folder. In home that file is writable
  // by every account, so the tool is refused; in the empty folder there is no such file, and the
  // same tool passes.
  EXPECT_EQ(code(reads, reads), "cli_unverified");
  EXPECT_EQ(code(reads, reads, w.s / "empty"), "verified");
  const auto none = ConnectionCodexCLI::verify(tool, w.home, std::nullopt, "");
  EXPECT_EQ(std::get<ConnectionScanCode>(none), ConnectionScanCode::cliUnverified);

  auto in = w.inputs(true);
  // Sets up inputs in which the tool was found but refused, which the scan must report without
  // starting it.
  in.codexCLI.reset();
  in.codexCLIRefusal = ConnectionScanCode::cliUnverified;
  in.codexCLIFound = tool;
  auto codex = ConnectionScanner::scan(in, true, kRunner)["codex"];
  EXPECT_EQ(codex["error_code"], "cli_unverified");
  EXPECT_TRUE(codex.contains("observed_at"));
  // The stamp also records the tool's state, so a refusal is tied to having no usable tool and not
  // to the configuration alone.
  EXPECT_TRUE(codex["config_stamp"].get<std::string>().ends_with("|cli:none"));
  EXPECT_TRUE(w.runs("codex").empty());

  // GTEST_SKIP returns from the test, so this part has to stay last: checks added below it would
  // not run for an ordinary account.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a link to another account needs root";
  std::filesystem::remove(tool);
  std::filesystem::copy_file(std::string(YORV_TEST_CLIENT_STANDINS) + "/codex", w.s / "tools/real-codex");
  ::chmod((w.s / "tools/real-codex").c_str(), 0755);
  std::filesystem::create_symlink(w.s / "tools/real-codex", tool);
  // A link in the usual folder may lead to a tool kept elsewhere, as long as both ends pass.
  EXPECT_EQ(code(tool), "verified");
  // lchown changes the owner of the link and leaves its target alone, so the refusal that follows
  // comes from the link's owner.
  ASSERT_EQ(::lchown(tool.c_str(), 65534, 65534), 0);
  EXPECT_EQ(code(tool), "cli_unverified");
}

TEST(ConnectionScannerTest, CodexListingsReadTheirRows) {
  auto parsed = shell::CodexListing::parse(
      R"([{"name":"a","transport":{"type":"stdio","command":"c","args":["x"],"env":{"VESK_API_URL":"http://u","K":"v"},)"
      R"("env_vars":["E"],"cwd":null}},{"name":"b","enabled":false,"transport":{"type":"streamable_http","url":"http://h",)"
      R"("bearer_token_env_var":"TOKEN","env_http_headers":{"X-Key":"HEADER_VAR"}}}])");
  auto* rows = std::get_if<std::vector<shell::CodexListing::Row>>(&parsed);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].launch.apiURL, "http://u");
  // Names from the env table and from env_vars are merged into one set; the values are not part of
  // it.
  EXPECT_EQ((*rows)[0].launch.envKeys, (std::set<std::string>{"E", "K", "VESK_API_URL"}));
  // The first row has no "enabled" key, and a missing one means enabled.
  EXPECT_TRUE((*rows)[0].enabled);
  EXPECT_FALSE((*rows)[1].enabled);
  // For HTTP rows the set holds the variables that are read, so HEADER_VAR appears and the header
  // name X-Key does not.
  EXPECT_EQ((*rows)[1].launch.envKeys, (std::set<std::string>{"HEADER_VAR", "TOKEN"}));
  EXPECT_EQ((*rows)[1].launch.url, "http://h");
  // Each text breaks one rule: an object instead of a list, an empty name, a missing command, a
  // number among the arguments, a number as an environment value, and a bare number. One bad row
  // rejects the whole listing.
  for (const char* bad : {R"({})", R"([{"name":"","transport":{"type":"stdio","command":"c"}}])",
                          R"([{"name":"a","transport":{"type":"stdio"}}])",
                          R"([{"name":"a","transport":{"type":"stdio","command":"c","args":[1]}}])",
                          R"([{"name":"a","transport":{"type":"stdio","command":"c","env":{"A":1}}}])", "1"})
    EXPECT_TRUE(std::holds_alternative<ConnectionScanCode>(shell::CodexListing::parse(bad))) << bad;
  // An empty list is a valid answer with no rows, not an error.
  EXPECT_TRUE(std::get<std::vector<shell::CodexListing::Row>>(shell::CodexListing::parse("[]")).empty());
}

}  // namespace
