/*
 * Checks how a configured MCP server entry gets its verdict: this install's own launcher, a stale
 * or legacy connection, another program under our name, or nothing of interest.
 * ConnectionLaunch::claude turns a JSON entry into a launch, execution works out the script,
 * working folder and addresses its command line leads to, and classify gives a kind and a code.
 * Staged builds a folder tree for the tests whose verdicts depend on the disk, while the
 * command-line tests use a bare classifier with a made-up home. Smaller checks, such as isPython
 * and isRetiredLoopback, are tested on their own too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "YorvJSON.hpp"
#include "integrations/scan/ConnectionClassifier.hpp"
#include "support/ScratchFolder.hpp"
#include "support/SizedStack.hpp"

using shell::ConnectionClassifier;
using shell::ConnectionEntryKind;
using shell::ConnectionExecution;
using shell::ConnectionLaunch;
using yorv::Json;

namespace {

// Leaves url, cwd and the environment fields unset, so a row that needs one of them adds it
// through a wrapper such as withEnv or withCwd.
ConnectionLaunch stdio(std::string name, std::string command, std::vector<std::string> args = {}) {
  ConnectionLaunch l;
  l.name = std::move(name);
  l.command = std::move(command);
  l.args = std::move(args);
  return l;
}

// The tree holds near misses on purpose: old-memory has search.py and authz.py beside
// mcp_server.py, while plain has mcp_server.py alone and must not pass for a checkout. The default
// client, "claude-code", is also the one argument that a launcher entry needs in order to count as
// ours.
struct Staged {
  shelltest::ScratchFolder s;
  ConnectionClassifier classifier;
  std::string home, launcher, checkout;

  explicit Staged(std::string client = "claude-code") {
    home = s / "home";
    launcher = s / "app/bin/vesk-mcp";
    checkout = home + "/src/old-memory";
    s.write("app/bin/vesk-mcp", "#!/bin/sh\n");
    s.write("home/src/old-memory/search.py", "");
    s.write("home/src/old-memory/authz.py", "");
    s.write("home/src/old-memory/mcp_server.py", "");
    s.write("home/src/plain/mcp_server.py", "");
    s.write("old/bin/vesk-mcp", "#!/bin/sh\n");
    ::chmod((s / "old/bin/vesk-mcp").c_str(), 0755);
    std::filesystem::create_symlink(launcher, s / "home/launcher-link");
    classifier.client = std::move(client);
    classifier.home = home;
    classifier.owned = {launcher};
    // One recorded launcher exists and the other does not, because the two cases get different
    // codes: other_install_at_recorded_path and recorded_launcher.
    classifier.recorded = {s / "old/bin/vesk-mcp", s / "gone/bin/vesk-mcp"};
    classifier.bundlePath = s / "app";
  }
};

TEST(ConnectionClassifierTest, VerdictsFollowTheRulesInOrder) {
  Staged st;
  const std::string& home = st.home;
  // Keys and address are set apart, as in a parsed launch: of the environment only the key names
  // are kept, plus the one value of VESK_API_URL.
  auto withEnv = [](ConnectionLaunch l, std::set<std::string> keys, std::optional<std::string> api = std::nullopt) {
    l.envKeys = std::move(keys);
    l.apiURL = std::move(api);
    return l;
  };
  auto withURL = [](std::string name, std::string url) {
    ConnectionLaunch l;
    l.name = std::move(name);
    l.url = std::move(url);
    return l;
  };
  auto withCwd = [](ConnectionLaunch l, std::string cwd) {
    l.cwd = std::move(cwd);
    return l;
  };
  const std::string script = st.checkout + "/mcp_server.py";
  struct Row {
    std::string why;
    ConnectionLaunch launch;
    ConnectionEntryKind kind;
    std::string code;
  };
  const std::vector<Row> rows = {
      {"owned launcher, right client", stdio("vesk-memory", st.launcher, {"claude-code"}), ConnectionEntryKind::ours,
       "our_launcher"},
      {"owned through a link", stdio("x", home + "/launcher-link", {"claude-code"}), ConnectionEntryKind::ours,
       "our_launcher"},
      {"no argument", stdio("vesk-memory", st.launcher), ConnectionEntryKind::staleOurs, "wrong_client_arg"},
      {"two arguments", stdio("vesk-memory", st.launcher, {"claude-code", "x"}), ConnectionEntryKind::staleOurs,
       "wrong_client_arg"},
      {"another client", stdio("vesk-memory", st.launcher, {"codex"}), ConnectionEntryKind::staleOurs,
       "wrong_client_arg"},
      {"recorded, another install there", stdio("vesk-memory", st.s / "old/bin/vesk-mcp", {"claude-code"}),
       ConnectionEntryKind::staleOurs, "other_install_at_recorded_path"},
      {"recorded, nothing there", stdio("vesk-memory", st.s / "gone/bin/vesk-mcp", {"claude-code"}),
       ConnectionEntryKind::staleOurs, "recorded_launcher"},
      {"checkout script, no address", stdio("m", "python3", {script}), ConnectionEntryKind::provenLegacy,
       "legacy_checkout_script"},
      {"checkout script, retired address", stdio("m", "python3", {script, "--api-url", "http://127.0.0.1:8484"}),
       ConnectionEntryKind::provenLegacy, "legacy_checkout_script"},
      {"checkout script, mixed", stdio("m", "python3", {script, "--api-url=http://127.0.0.1:8484", "VESK_API_URL=https://x.example"}),
       ConnectionEntryKind::possibleLegacy, "conflicting_endpoint"},
      {"checkout script, custom", stdio("m", "python3", {script, "--api-url=https://x.example"}),
       ConnectionEntryKind::possibleLegacy, "checkout_custom_endpoint"},
      {"env key and retired", withEnv(stdio("m", "node", {"s.js"}), {"VESK_API_TOKEN"}, "http://localhost:8486"),
       ConnectionEntryKind::provenLegacy, "legacy_env_loopback"},
      {"checkout working folder and retired", withCwd(stdio("m", "python3", {"other.py", "--api-url", "http://[::1]:8484"}), st.checkout),
       ConnectionEntryKind::provenLegacy, "legacy_env_loopback"},
      {"env key and mixed", withEnv(stdio("m", "node", {"--api-url=http://127.0.0.1:8484"}), {"VESK_HARNESS"}, "https://x"),
       ConnectionEntryKind::possibleLegacy, "conflicting_endpoint"},
      {"script name outside a checkout", stdio("m", "python3", {home + "/src/plain/mcp_server.py"}),
       ConnectionEntryKind::possibleLegacy, "script_name_clue"},
      {"retired with a memory name", withURL("Viraro", "http://127.0.0.1:8484"), ConnectionEntryKind::possibleLegacy,
       "port_name_clue"},
      {"retired with another name", withURL("notes", "http://127.0.0.1:8484"), ConnectionEntryKind::ignored, ""},
      {"loopback without a port", withURL("vesk-memory", "http://127.0.0.1/mcp"), ConnectionEntryKind::foreign,
       "other_program_on_our_name"},
      {"our name, other program", stdio("vesk-memory", "/usr/bin/other"), ConnectionEntryKind::foreign,
       "other_program_on_our_name"},
      {"our name in another case", stdio("Vesk-Viraro", "/usr/bin/other"), ConnectionEntryKind::ignored, ""},
      {"a URL entry skips the launcher check", withURL("vesk-memory", "file://" + st.launcher),
       ConnectionEntryKind::foreign, "other_program_on_our_name"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    auto verdict = st.classifier.classify(row.launch, std::nullopt);
    EXPECT_EQ(verdict.kind, row.kind);
    EXPECT_EQ(verdict.code, row.code);
  }
  // Folder verdicts are kept for the rest of the scan.
  EXPECT_TRUE(st.classifier.checkoutCache.at(st.checkout));
}

// The result has three outcomes to keep apart. No value means that the command line is not one the
// classifier can follow, such as node, python2 or an unknown uv option. An empty
// ConnectionExecution means that it was followed but no script path came out, as with "python3 -m
// pkg". Otherwise it holds the script, the working folder and the addresses, in that order.
TEST(ConnectionClassifierTest, CommandLinesTellWhatWouldRun) {
  ConnectionClassifier c;
  c.home = "/home/u";
  struct Row {
    std::vector<std::string> words;
    std::optional<std::string> cwd, scope;
    std::optional<ConnectionExecution> expected;
  };
  using E = ConnectionExecution;
  // Relative scripts need a base. With cwd "sub" and scope "/proj", app.py becomes
  // /proj/sub/app.py and the folder /proj/sub is reported; with a scope alone the script is
  // resolved against it, but no working folder is reported. With neither, as for rel/app.py, the
  // script is left out. Options that take a value must consume it, or "ignore" after -W would be
  // taken for the script. In "-Ic" the c ends the options, so x is code and not a file.
  const std::vector<Row> rows = {
      {{"env", "VESK_API_URL=http://127.0.0.1:8484", "python3", "-u", "/old/mcp_server.py"}, {}, {},
       E{"/old/mcp_server.py", {}, {"http://127.0.0.1:8484"}}},
      {{"/usr/bin/env", "A=1", "VESK_API_URL=", "node"}, {}, {}, std::nullopt},
      {{"env", "-i", "python3", "server.py"}, {}, {}, std::nullopt},
      {{"env", "A=1"}, {}, {}, std::nullopt},
      {{"uv", "run", "--directory", "/x", "python", "mcp_server.py"}, {}, {}, E{"/x/mcp_server.py", "/x", {}}},
      {{"uv", "--directory=/x", "run", "mcp_server.py"}, {}, {}, E{"/x/mcp_server.py", "/x", {}}},
      {{"uv", "run", "--frozen", "-q", "--with", "httpx", "tool"}, {}, {}, E{std::nullopt, std::nullopt, {}}},
      {{"uv", "tool", "run", "x"}, {}, {}, std::nullopt},
      {{"uv", "--unknown", "run", "x.py"}, {}, {}, std::nullopt},
      {{"uv", "run", "--directory"}, {}, {}, std::nullopt},
      {{"uv", "run"}, {}, {}, std::nullopt},
      {{"python3", "-m", "pkg"}, {}, {}, E{}},
      {{"python3", "-c", "code"}, {}, {}, E{}},
      {{"python3", "-"}, {}, {}, E{}},
      {{"python3", "--version"}, {}, {}, E{}},
      {{"python3", "-Wd", "-Ic", "x"}, {}, {}, E{}},
      {{"python3", "-W", "ignore", "-X", "dev", "app.py"}, "/srv", {}, E{"/srv/app.py", "/srv", {}}},
      {{"python3", "-u", "--", "-odd.py"}, {}, "/proj", E{"/proj/-odd.py", std::nullopt, {}}},
      {{"python3.12", "rel/app.py"}, {}, {}, E{}},
      {{"python2", "app.py"}, {}, {}, std::nullopt},
      {{"~/bin/mcp_server.py"}, {}, {}, E{"/home/u/bin/mcp_server.py", std::nullopt, {}}},
      {{"python3", "$HOME/a/../b.py"}, {}, {}, E{"/home/u/b.py", std::nullopt, {}}},
      {{"python3", "app.py"}, "~/w", {}, E{"/home/u/w/app.py", "/home/u/w", {}}},
      {{"python3", "app.py"}, "sub", "/proj", E{"/proj/sub/app.py", "/proj/sub", {}}},
      {{"node", "x.js"}, {}, {}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.words.front() + " " + (row.words.size() > 1 ? row.words[1] : ""));
    // The first word is the command and the rest are its arguments, so a row needs at least one
    // word; with exactly one, the range is empty and so are the arguments.
    ConnectionLaunch l = stdio("x", row.words.front(), {row.words.begin() + 1, row.words.end()});
    l.cwd = row.cwd;
    EXPECT_EQ(c.execution(l, row.scope), row.expected);
  }
  // Only the current user's home is filled in; another user's "~user" stays as it is.
  EXPECT_EQ(c.expand("~user/x"), "~user/x");
  EXPECT_EQ(c.expand("${HOME}"), "/home/u");
  // Works on the text alone: b and a are removed by the first two "..", the third has nothing left
  // to remove at the root, and c remains without its trailing slashes.
  EXPECT_EQ(ConnectionClassifier::lexical("/a/./b/../../../c//"), "/c");
}

TEST(ConnectionClassifierTest, ProgramAndAssignmentWordsOfAnyLength) {
  struct Row {
    std::string program;
    bool python;
  };
  // Only the last path component counts, in exact case: "python", "python3", or "python3."
  // followed by digits to the end. That is why /python3/node fails although a folder in its path
  // matches.
  const std::vector<Row> programs = {
      {"python", true},       {"python3", true},        {"/usr/bin/python3.12", true}, {"python3.1", true},
      {"python2", false},     {"python3.", false},      {"python3.x", false},          {"python31", false},
      {"Python3", false},     {"python3.12a", false},   {"xpython", false},            {"python3..1", false},
      {"/python3/node", false}, {"", false},
  };
  for (const auto& row : programs) {
    SCOPED_TRACE(row.program);
    EXPECT_EQ(ConnectionClassifier::isPython(row.program), row.python);
  }

  // Words as long as a project's .mcp.json can hold, classified on a stack of
  // the size the scan's worker thread has.
  const std::string letters(100000, 'A');
  const std::string digits(100000, '7');
  // Holds both results, since the two can differ in what they say: a command line may be followed
  // in full and still be ignored by the verdict.
  struct Long {
    std::string label;
    std::vector<std::string> words;
    std::optional<ConnectionExecution> run;
    ConnectionEntryKind kind;
  };
  using E = ConnectionExecution;
  // The long assignment is still possibleLegacy because the script behind it is called
  // mcp_server.py, which shows that the words after the long one are read. The long address is
  // kept whole in the result, but it is no retired address, so that entry is ignored.
  const std::vector<Long> rows = {
      {"long assignment", {"env", letters + "=1", "python3", "/old/mcp_server.py"},
       E{"/old/mcp_server.py", {}, {}}, ConnectionEntryKind::possibleLegacy},
      {"long address", {"env", "VESK_API_URL=" + letters, "python3", "/srv/app.py"}, E{"/srv/app.py", {}, {letters}},
       ConnectionEntryKind::ignored},
      {"long name without =", {"env", letters, "x"}, std::nullopt, ConnectionEntryKind::ignored},
      {"long python version", {"python3." + digits, "/srv/app.py"}, E{"/srv/app.py", {}, {}},
       ConnectionEntryKind::ignored},
      {"long python version, one letter", {"python3." + digits + "x", "/srv/app.py"}, std::nullopt,
       ConnectionEntryKind::ignored},
  };
  ConnectionClassifier c;
  c.client = "claude-code";
  c.home = "/home/u";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const ConnectionLaunch l = stdio("x", row.words.front(), {row.words.begin() + 1, row.words.end()});
    std::optional<ConnectionExecution> run;
    ConnectionClassifier::Verdict verdict{};
    // The results are written to locals outside the lambda and compared after it returns. If the
    // call reports failure the test stops here, so the default values are not compared.
    ASSERT_TRUE(shelltest::onStackOf(shelltest::kWorkerStack, [&] {
      run = c.execution(l, std::nullopt);
      verdict = c.classify(l, std::nullopt);
    }));
    EXPECT_EQ(run, row.run);
    EXPECT_EQ(verdict.kind, row.kind);
  }
}

TEST(ConnectionClassifierTest, RetiredLoopbackAddressesNeedAnExplicitRetiredPort) {
  struct Row {
    std::string address;
    bool retired;
  };
  // Port 8484 or 8486 has to be written out, together with a scheme and a loopback host.
  // Surrounding whitespace, letter case and a user name before the host make no difference. Port
  // 8485 lies between the two and still fails, so the ports are matched one by one and not as a
  // range.
  const std::vector<Row> rows = {
      {"http://127.0.0.1:8484", true},        {"http://localhost:8486/mcp", true},
      {"http://[::1]:8484", true},            {" HTTP://LOCALHOST:8484\n", true},
      {"http://user@127.0.0.1:8484/x", true}, {"http://127.0.0.1", false},
      {"https://localhost", false},           {"http://127.0.0.1:8485", false},
      {"http://10.0.0.1:8484", false},        {"localhost:8484", false},
      {"http://127.0.0.1:84x4", false},       {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(ConnectionClassifier::isRetiredLoopback(row.address), row.retired);
  }
}

TEST(ConnectionClassifierTest, ClaudeEntriesReadTheirTransport) {
  auto launch = ConnectionLaunch::claude(
      "n", Json::parse(R"({"command":"node","args":["a",1],"cwd":"/w","env":{"VESK_API_URL":"http://x","K":""}})"));
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->command, "node");
  EXPECT_TRUE(launch->args.empty());  // one element that is not a string drops them all
  EXPECT_EQ(launch->cwd, "/w");
  // K is listed although its value is empty: a key counts by being present.
  EXPECT_EQ(launch->envKeys, (std::set<std::string>{"K", "VESK_API_URL"}));
  EXPECT_EQ(launch->apiURL, "http://x");

  // An explicit type decides, in any letter case, so the command is dropped even though the entry
  // has one.
  auto http = ConnectionLaunch::claude("h", Json::parse(R"({"type":"HTTP","command":"c","url":"http://u"})"));
  ASSERT_TRUE(http);
  EXPECT_EQ(http->url, "http://u");
  EXPECT_FALSE(http->command);
  // With neither a type nor a command, the url is used. An empty VESK_API_URL counts as no
  // address, unlike an empty key above, which still shows up in envKeys.
  auto noCommand = ConnectionLaunch::claude("h", Json::parse(R"({"url":"http://u","env":{"VESK_API_URL":""}})"));
  EXPECT_EQ(noCommand->url, "http://u");
  EXPECT_FALSE(noCommand->apiURL);
  // Without a type, a command takes precedence and the url is dropped, so a launch does not carry
  // both transports.
  auto stdioWithURL = ConnectionLaunch::claude("s", Json::parse(R"({"command":"c","url":"http://u"})"));
  EXPECT_FALSE(stdioWithURL->url);
  // JSON that parses but is not an object gives no launch at all.
  EXPECT_FALSE(ConnectionLaunch::claude("x", Json::parse(R"("text")")));
}

TEST(ConnectionClassifierTest, ALinkedOrCloudFolderIsNeverACheckout) {
  Staged st;
  // The link leads to a folder that does pass, and the CloudStorage folder holds search.py and
  // authz.py, so both are refused for where they are and not for lacking files.
  std::filesystem::create_symlink(st.checkout, st.home + "/checkout-link");
  st.s.write("home/Library/CloudStorage/d/search.py", "");
  st.s.write("home/Library/CloudStorage/d/authz.py", "");
  // Three further signs are each enough without any script: the .moved-to-app marker, a folder
  // named vesk-memory, and a match with sourceWindowDir.
  st.s.write("home/src/marked/.moved-to-app", "");
  std::filesystem::create_directories(st.home + "/vesk-memory");
  std::filesystem::create_directories(st.home + "/migrated");
  // The trailing slash is deliberate: the folder is asked for below without it and must still
  // match. It is set before the first query because the classifier keeps folder verdicts.
  st.classifier.sourceWindowDir = st.home + "/migrated/";
  EXPECT_TRUE(st.classifier.isCheckout(st.checkout));
  EXPECT_FALSE(st.classifier.isCheckout(st.home + "/checkout-link"));
  EXPECT_FALSE(st.classifier.isCheckout(st.home + "/Library/CloudStorage/d"));
  EXPECT_TRUE(st.classifier.isCheckout(st.home + "/src/marked"));
  EXPECT_TRUE(st.classifier.isCheckout(st.home + "/vesk-memory"));
  EXPECT_TRUE(st.classifier.isCheckout(st.home + "/migrated"));
  EXPECT_FALSE(st.classifier.isCheckout(st.home + "/src/plain"));
}

}  // namespace
