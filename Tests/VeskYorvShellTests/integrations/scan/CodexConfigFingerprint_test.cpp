/*
 * Pins down how a Codex configuration is reduced to a short string that shows whether its MCP
 * servers may have changed. When the mcp_servers tables can be cut out of the text, the string
 * starts with "mcp:" and carries a SHA-256 digest; otherwise it falls back to the file's device,
 * inode, size and modification time. A "|cli:" part for the Codex executable ends both forms. Most
 * cases run on in-memory files with a fixed stamp, and the last test checks the claim of equality
 * against listings from a real subprocess.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Crypto.hpp"
#include "integrations/scan/CodexConfigFingerprint.hpp"
#include "integrations/scan/ConnectionProcess.hpp"
#include "integrations/scan/ConnectionScanner.hpp"
#include "support/ScratchFolder.hpp"

using shell::CodexConfigFingerprint;
using shell::MCPSafePath;

namespace {

// Apart from the size, the stamp is the same for each text. A difference between two "mcp:"
// results therefore comes from the text, while two texts of equal length would share one file-form
// fingerprint.
MCPSafePath::Opened file(std::string data) {
  MCPSafePath::Opened o;
  o.data = std::move(data);
  o.device = 2049;
  o.inode = 77;
  o.size = static_cast<std::int64_t>(o.data.size());
  o.modifiedSeconds = 1700000000;
  o.modifiedNanoseconds = 5;
  return o;
}

std::string print(const std::string& toml) { return CodexConfigFingerprint::of(file(toml), std::nullopt); }

// The MCP tables stand on both sides of an unrelated one, so the cut has to stop at
// [profiles.work] and resume at [mcp_servers.web].
const std::string kBase =
    "model = \"o3\"\n"
    "\n"
    "[mcp_servers.docs]\n"
    "command = \"npx\"\n"
    "args = [\"-y\", \"docs\"]\n"
    "\n"
    "[profiles.work]\n"
    "model = \"o4\" # fast\n"
    "\n"
    "[mcp_servers.web]\n"
    "url = \"http://localhost:9000/mcp\"\n";

TEST(CodexConfigFingerprintTest, MCPTablesDecideTheFingerprint) {
  // Having no MCP table is a definite answer, the digest of an empty string, and not a reason to
  // fall back to the file stamp.
  EXPECT_EQ(print(""), "mcp:" + platform::sha256Hex("") + "|cli:none");
  EXPECT_EQ(print("model = \"o3\"\n"), "mcp:" + platform::sha256Hex("") + "|cli:none");
  const std::string base = print(kBase);
  ASSERT_TRUE(base.starts_with("mcp:"));
  // Replaces the first occurrence only. The check names the missing text, so that after an edit to
  // kBase a row that no longer matches it is easy to find.
  auto swap = [](std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Row {
    std::string why, toml;
    bool same;
  };
  // Text counts as written, not by its TOML meaning: a second space after "command =" changes the
  // result although the value is the same, and so does the order of the tables. Blanks at the end
  // of a table do not count.
  const std::vector<Row> rows = {
      {"model at the top", swap(kBase, "model = \"o3\"", "model = \"gpt-5\""), true},
      {"comment in another table", swap(kBase, "# fast", "# slow"), true},
      {"trailing blank lines of a table", swap(kBase, "\"docs\"]\n\n", "\"docs\"]\n \n\t\n\n"), true},
      {"trailing spaces of a table", swap(kBase, "9000/mcp\"\n", "9000/mcp\"   \n"), true},
      {"a line inside a table", swap(kBase, "\"docs\"]", "\"docs2\"]"), false},
      {"spaces inside a line", swap(kBase, "command = \"npx\"", "command =  \"npx\""), false},
      {"a new table", kBase + "[mcp_servers.x]\ncommand = \"x\"\n", false},
      {"two tables reordered",
       "model = \"o3\"\n[mcp_servers.web]\nurl = \"http://localhost:9000/mcp\"\n[mcp_servers.docs]\ncommand = "
       "\"npx\"\nargs = [\"-y\", \"docs\"]\n\n[profiles.work]\nmodel = \"o4\" # fast\n\n",
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(print(row.toml) == base, row.same);
  }
}

TEST(CodexConfigFingerprintTest, WhatCannotBeDelimitedFallsBackToTheFileStamp) {
  const std::string stamp = "file:2049:77:";
  struct Row {
    std::string why, toml;
    bool fileForm;
  };
  // A line such as [mcp_servers.x] inside a triple-quoted string is data and not a header, so
  // triple quotes lead to the fallback even when they close on the same line. In the multi-line
  // array, ["b"] starts a line while args is still open; it must not be taken for the next header.
  const std::vector<Row> rows = {
      {"multi-line basic string", "a = \"\"\"\n[mcp_servers.x]\n\"\"\"\n", true},
      {"multi-line literal string", "a = '''x'''\n", true},
      {"dotted key at the top", "mcp_servers.docs.command = \"x\"\n", true},
      {"comment mentioning it outside", "# mcp_servers live below\n", true},
      {"profile table", "[profiles.work.mcp_servers]\n", true},
      {"array of tables", "[[mcp_servers]]\n", true},
      {"quoted key holding it", "[\"mcp_servers\"]\n", true},
      {"similar table name", "[mcp_servers_old]\n", true},
      {"header then a comment", "[mcp_servers.docs] # docs\ncommand = \"x\"\n", false},
      {"header then text", "[mcp_servers.docs] x\n", true},
      {"spaced header", "[ mcp_servers . docs ]\ncommand = \"x\"\n", false},
      {"nested env table", "[mcp_servers.docs.env]\nA = \"1\"\n", false},
      {"multi-line array", "[mcp_servers.d]\nargs = [\n  \"a\",\n[\"b\"]\n]\n[other]\n", false},
      {"unbalanced bracket", "[mcp_servers.d]\nargs = ]\n", true},
      {"unterminated string", "[mcp_servers.d]\ncommand = \"x\n", true},
      {"array never closed", "[mcp_servers.d]\nargs = [\n", true},
      {"quote at the very end", "[mcp_servers.d]\ncommand = \"", true},
      {"bracket inside a string", "[mcp_servers.d]\ncommand = \"]\"\n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    auto printed = print(row.toml);
    EXPECT_EQ(printed.starts_with(stamp), row.fileForm) << printed;
  }
  // The text is 12 bytes long, which gives the fourth number.
  EXPECT_EQ(print("a = '''x'''\n"), "file:2049:77:12:1700000000.5|cli:none");
}

TEST(CodexConfigFingerprintTest, TheToolsIdentityIsPartOfIt) {
  shelltest::ScratchFolder s;
  s.write("bin/codex", "#!/bin/sh\n");
  shell::ConnectionVerifiedCLI cli{s / "bin/codex", s / "bin/codex", {s / "bin"}};
  struct stat st {};
  ASSERT_EQ(::stat((s / "bin/codex").c_str(), &st), 0);
  // The nanoseconds are appended without padding, so 5 ns reads ".5"; the part after the dot is a
  // count and not a decimal fraction.
  const std::string identity = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  EXPECT_EQ(CodexConfigFingerprint::cliIdentity(cli), identity);
  const auto before = CodexConfigFingerprint::of(file(kBase), cli);
  EXPECT_TRUE(before.ends_with("|cli:" + identity));
  // A replaced executable (a new inode) changes it.
  std::filesystem::remove(s / "bin/codex");
  s.write("other", "");  // keep the old inode from being reused at once
  s.write("bin/codex", "#!/bin/sh\n");
  EXPECT_NE(CodexConfigFingerprint::of(file(kBase), cli), before);
  // The same cli object has now given two identities for one path, so the file is looked up on
  // each call. A path with nothing behind it yields a fixed word instead of an error.
  cli.executable = s / "bin/none";
  EXPECT_EQ(CodexConfigFingerprint::cliIdentity(cli), "unreadable");
  EXPECT_EQ(shell::ConnectionScanner::stamp(file("abc")), "2049:77:3:1700000000.5");
}

// Configurations the fingerprint calls equal must list the same servers when
// Codex (here its stand-in, with a real TOML parser) reads them.
TEST(CodexConfigFingerprintTest, EqualMCPFingerprintsMeanEqualListings) {
  shelltest::ScratchFolder s;
  const std::string tool = s / "bin/codex";
  std::filesystem::create_directories(s / "bin");
  std::filesystem::copy_file(std::string(YORV_TEST_CLIENT_STANDINS) + "/codex", tool);
  std::filesystem::permissions(tool, std::filesystem::perms(0755));
  // Each call overwrites the same config.toml, so a listing has to be kept before the next
  // configuration is written.
  auto listing = [&](const std::string& toml) {
    s.write("codex-home/config.toml", toml);
    auto result = shell::ConnectionProcess::run({tool, "mcp", "list", "--json"},
                                                {{"CODEX_HOME", s / "codex-home"}, {"HOME", s / "home"}}, s.path(),
                                                20, 0.5, 1048576, 16384);
    EXPECT_EQ(result.status, 0);
    return result.stdout;
  };
  // The first pair cuts kBase after its first newline, which drops the top-level model line, and
  // puts two other top-level lines in its place.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {kBase, "model = \"gpt-5\"\napproval_policy = \"never\"\n" + kBase.substr(kBase.find('\n') + 1)},
      {kBase, kBase + "\n[profiles.fast]\nmodel = \"o4-mini\"\n"},
      {"[mcp_servers.a]\ncommand = \"a\"\n\n\n[tui]\nx = 1\n",
       "[mcp_servers.a]\ncommand = \"a\"   \n[tui]\nx = 2 # changed\n"},
  };
  for (const auto& [a, b] : pairs) {
    // Without this check, two file-form results could be equal just because the texts have the
    // same length.
    ASSERT_TRUE(print(a).starts_with("mcp:"));
    ASSERT_EQ(print(a), print(b));
    const auto first = listing(a);
    // Two empty listings would be equal as well and prove nothing.
    EXPECT_NE(first, "[]");
    EXPECT_EQ(first, listing(b));
  }
}

}  // namespace
