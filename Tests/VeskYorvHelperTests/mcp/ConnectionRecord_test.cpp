/*
 * Exercises the small JSON record of last connection times that MCPCredential keeps at
 * run/mcp-connects.json under a home folder. The fixture gives a test its own scratch home; the
 * test writes through recordConnect or keepConnectionRecord and checks the result with
 * readConnects or by reading the file itself. Times go in as Unix seconds and come out as UTC
 * text. The record is best effort: malformed content counts as empty, and a record that can't be
 * written raises no error.
 */
#include "mcp/MCPCredential.hpp"
#include "support/Scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace helper;
using yorv::YorvMCPClient;

namespace {

struct ConnectionRecordTest : ::testing::Test {
  testsupport::ScratchDir dir;
  std::string home;
  void SetUp() override {
    home = dir.path() + "/home";
    std::filesystem::create_directories(home + "/run");
  }
  std::string file() const { return home + "/run/mcp-connects.json"; }
};

TEST_F(ConnectionRecordTest, FirstConnectionCreatesTheRecordWithOneMember) {
  EXPECT_TRUE(MCPCredential::readConnects(home).empty());
  MCPCredential::recordConnect(home, YorvMCPClient::codex, 1767323045);  // 2026-01-02T03:04:05Z
  EXPECT_EQ(testsupport::readFile(file()), R"({"codex":"2026-01-02T03:04:05Z"})");
  EXPECT_EQ(testsupport::modeOf(file()), 0600u);
}

TEST_F(ConnectionRecordTest, ALaterConnectionReplacesItsTimeAndKeepsTheOthers) {
  MCPCredential::recordConnect(home, YorvMCPClient::codex, 1767323045);
  MCPCredential::recordConnect(home, YorvMCPClient::wiki, 1767323046);
  // 1767323100 is 55 seconds after the first codex time, so codex moves from 03:04:05 to 03:05:00
  // while wiki keeps 03:04:06.
  MCPCredential::recordConnect(home, YorvMCPClient::codex, 1767323100);
  auto map = MCPCredential::readConnects(home);
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"codex", "2026-01-02T03:05:00Z"},
                                                     {"wiki", "2026-01-02T03:04:06Z"}}));
}

TEST_F(ConnectionRecordTest, AMalformedRecordReadsAsEmptyAndIsReplaced) {
  // The third text is valid JSON with a good wiki time, yet the number under codex makes the whole
  // record read as empty. The wiki time isn't salvaged: the next write leaves claude-code alone in
  // the file.
  const char* bad[] = {"not json", "[]", R"({"codex":5,"wiki":"2026-01-02T03:04:06Z"})", R"("x")"};
  for (const char* b : bad) {
    testsupport::writeFile(file(), b);
    EXPECT_TRUE(MCPCredential::readConnects(home).empty()) << b;
    MCPCredential::recordConnect(home, YorvMCPClient::claudeCode, 1767323045);
    EXPECT_EQ(testsupport::readFile(file()), R"({"claude-code":"2026-01-02T03:04:05Z"})") << b;
  }
}

// The record is kept from the start, empty, so that it is always there
// beside the status file; what is there already is never replaced.
TEST_F(ConnectionRecordTest, AnEmptyRecordIsKeptWhereThereIsNoneAndNothingThereIsReplaced) {
  MCPCredential::keepConnectionRecord(home);
  EXPECT_EQ(testsupport::readFile(file()), "{}");
  EXPECT_EQ(testsupport::modeOf(file()), 0600u);
  EXPECT_TRUE(MCPCredential::readConnects(home).empty());
  MCPCredential::recordConnect(home, YorvMCPClient::codex, 1767323045);
  MCPCredential::keepConnectionRecord(home);
  EXPECT_EQ(testsupport::readFile(file()), R"({"codex":"2026-01-02T03:04:05Z"})");
  // Something else at its place (here a link) is left as it is.
  std::filesystem::remove(file());
  // The link's target doesn't exist. Writing through the link would create elsewhere.json, which
  // the last check rules out.
  std::filesystem::create_symlink(home + "/elsewhere.json", file());
  MCPCredential::keepConnectionRecord(home);
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  EXPECT_FALSE(std::filesystem::exists(home + "/elsewhere.json"));
}

TEST_F(ConnectionRecordTest, AnUnwritableRecordIsSilentlySkipped) {
  std::filesystem::remove_all(home + "/run");
  // With a regular file named run, no path below it can be opened or created, whatever the
  // permissions of the user who runs the tests.
  testsupport::writeFile(home + "/run", "a file where the folder belongs");
  MCPCredential::recordConnect(home, YorvMCPClient::codex, 1767323045);  // must not throw or crash
  EXPECT_TRUE(MCPCredential::readConnects(home).empty());
}

}  // namespace
