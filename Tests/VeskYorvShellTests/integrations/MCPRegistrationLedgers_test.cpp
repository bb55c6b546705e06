/*
 * Checks what the registration store, the launcher history and the model's saved choices and scan
 * settings leave on disk, and what they answer when those files are missing, malformed, oversized
 * or links. Each test builds its own scratch home before it asks for a path, then seeds files
 * there to set up the state a call will find. Results are compared with the bytes, modes or inodes
 * on disk, so a refused write has to return its sentence and also leave the files as they were.
 * Readers answer unusable content with an empty or default value instead of an error.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "IntegrationsSupport.hpp"
#include "integrations/MCPRegistrationModel.hpp"
#include "integrations/MCPRegistrationStore.hpp"

using shell::ConnectionIntent;
using shell::MCPLauncherHistory;
using shell::MCPRegistrationModel;
using shell::MCPRegistrationRecord;
using shell::MCPRegistrationStore;
using testsupport::readFile;
using testsupport::writeFile;
using yorv::YorvMCPClient;

namespace {

// Uses lstat, so a symbolic link gives its own inode and not its target's; 0 means the path could
// not be inspected. A file swapped for a new one shows up as a changed inode, which the history
// test uses to tell a skipped write from a repeated one.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(MCPRegistrationLedgersTest, ARecordReplacesOnlyItsClientAndKeepsWhatItCannotRead) {
  testsupport::ShellScratchHome scratch;
  const std::string file = MCPRegistrationStore::file();
  EXPECT_EQ(file, scratch.appHome() + "/run/mcp-registrations.json");
  // The directory is already private to its owner here, before a record has been written.
  EXPECT_EQ(testsupport::modeOf(scratch.appHome() + "/run"), 0700u);

  // The other client's record lacks "tier": it is not read, but it stays.
  const std::string codex =
      R"({"client":"codex","configPath":"/c/config.toml","backupPath":"/c/b","afterConnectDigest":"","at":"x"})";
  writeFile(file, R"({"codex":)" + codex + "}");
  EXPECT_TRUE(MCPRegistrationStore::read().empty());

  const std::string config = scratch.home() + "/.claude.json";
  // The new record has to be merged into the JSON on disk, not into what read() returned: read()
  // was empty a moment ago, so writing back its result alone would lose the codex member.
  ASSERT_TRUE(MCPRegistrationModel::record(YorvMCPClient::claudeCode, config, config + ".bak", "json"));
  auto stored = nlohmann::json::parse(readFile(file));
  EXPECT_EQ(stored["codex"], nlohmann::json::parse(codex));
  auto records = MCPRegistrationStore::read();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records.at("claude-code");
  EXPECT_EQ(r.client, "claude-code");
  EXPECT_EQ(r.configPath, config);
  EXPECT_EQ(r.backupPath, config + ".bak");
  EXPECT_EQ(r.tier, "json");
  // A missing configuration file has the digest of zero bytes, not "".
  EXPECT_EQ(r.afterConnectDigest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The clock is not fixed in this test, so the time is checked by shape: a UTC stamp such as
  // 2026-12-01T10:00:00Z has 10 characters of date, a T, 8 of time and a Z, 20 in all.
  EXPECT_EQ(r.at.size(), 20u);
  EXPECT_EQ(r.at.back(), 'Z');
  EXPECT_EQ(testsupport::modeOf(file), 0600u);

  // Remove writes the map back without the client: the unread member stays.
  ASSERT_TRUE(MCPRegistrationStore::write({}));
  EXPECT_EQ(nlohmann::json::parse(readFile(file)), nlohmann::json::parse(R"({"codex":)" + codex + "}"));

  // The file now holds two bytes, so recording the same client again must replace its record and
  // take a fresh digest of the content as it is at that moment.
  writeFile(config, "{}");
  ASSERT_TRUE(MCPRegistrationModel::record(YorvMCPClient::claudeCode, config, "b", "cli"));
  EXPECT_EQ(MCPRegistrationStore::read().at("claude-code").afterConnectDigest,
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST(MCPRegistrationLedgersTest, AStoreThatIsNotAnObjectIsRefusedAndLeftAsItIs) {
  testsupport::ShellScratchHome scratch;
  const std::string file = MCPRegistrationStore::file();
  // "[]" and "\"text\"" parse as JSON but are not objects, while "not json" does not parse at all.
  // The three share one sentence, and both ways of writing, through the model and straight to the
  // store, must give it.
  for (const std::string bytes : {"[]", "not json", "\"text\""}) {
    writeFile(file, bytes);
    const std::string sentence =
        file + " is not a registration record this app can update, so it was left as it is";
    auto recorded = MCPRegistrationModel::record(YorvMCPClient::codex, "/c", "/b", "cli");
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error(), sentence);
    auto written = MCPRegistrationStore::write({});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), sentence);
    EXPECT_EQ(readFile(file), bytes);
    EXPECT_TRUE(MCPRegistrationStore::read().empty());
  }
  // A link in the file's place is not followed: refused, the target untouched.
  ::unlink(file.c_str());
  // The target holds a valid empty object, which the store would accept as a file of its own, so
  // the refusal below can come only from the link.
  writeFile(scratch.home() + "/elsewhere", "{}");
  ASSERT_EQ(::symlink((scratch.home() + "/elsewhere").c_str(), file.c_str()), 0);
  EXPECT_FALSE(MCPRegistrationModel::record(YorvMCPClient::codex, "/c", "/b", "cli"));
  EXPECT_EQ(readFile(scratch.home() + "/elsewhere"), "{}");
}

TEST(MCPRegistrationLedgersTest, TheLauncherHistoryOnlyGrowsAndKnowsWhereLinksLead) {
  testsupport::ShellScratchHome scratch;
  EXPECT_TRUE(MCPLauncherHistory::read().empty());
  // An empty path counts as success but is not stored, and no history file is created for it.
  EXPECT_TRUE(MCPLauncherHistory::remember(""));
  EXPECT_FALSE(testsupport::exists(MCPLauncherHistory::file()));

  const std::string target = scratch.home() + "/bundle/vesk-mcp";
  const std::string link = scratch.home() + "/bin-vesk-mcp";
  testsupport::makeDirs(scratch.home() + "/bundle");
  writeFile(target, "#!/bin/sh\n", 0755);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(MCPLauncherHistory::remember(link));
  const ino_t inode = inodeOf(MCPLauncherHistory::file());
  ASSERT_TRUE(MCPLauncherHistory::remember(link));  // known: not rewritten
  EXPECT_EQ(inodeOf(MCPLauncherHistory::file()), inode);
  ASSERT_TRUE(MCPLauncherHistory::remember("/other/vesk-mcp"));
  EXPECT_EQ(MCPLauncherHistory::read(), (std::vector<std::string>{link, "/other/vesk-mcp"}));
  // The history keeps a link as it was given, and the model adds the place it leads to. Two
  // remembered paths therefore give three here: the link, its target, and /other/vesk-mcp, which
  // stands for itself.
  EXPECT_EQ(MCPRegistrationModel::recordedLauncherPaths(), (std::set<std::string>{link, target, "/other/vesk-mcp"}));

  // One element of the wrong type voids the whole list; the valid "a" beside it is not salvaged.
  writeFile(MCPLauncherHistory::file(), R"(["a", 1])");
  EXPECT_TRUE(MCPLauncherHistory::read().empty());
}

TEST(MCPRegistrationLedgersTest, ChoicesNeedThisComputersIdentityAndKeepOneEntryEach) {
  testsupport::ShellScratchHome scratch;
  const std::string intent = scratch.appHome() + "/state/connection-intent.json";
  // No machine key file exists yet, so the choice is refused before anything is written; the
  // intent file must not even be created.
  auto refused = MCPRegistrationModel::recordIntent(ConnectionIntent::notNow, YorvMCPClient::codex, "/c", 1.0e9);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "this computer's identity file is not there yet, so the choice could not be saved. Try again once the "
            "library has started.");
  EXPECT_FALSE(testsupport::exists(intent));

  const std::string key = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  writeFile(scratch.appHome() + "/.machine_key", key + "\n");
  ASSERT_TRUE(MCPRegistrationModel::recordIntent(ConnectionIntent::notNow, YorvMCPClient::codex, "/c", 1.0e9));
  // Same client and path as the call before, so this replaces that entry instead of adding one:
  // three calls leave two entries. The claude-code entry comes first in the file although it is
  // recorded last, so positions do not follow the order of the calls.
  ASSERT_TRUE(MCPRegistrationModel::recordIntent(ConnectionIntent::notNow, YorvMCPClient::codex, "/c", 2.0e9));
  ASSERT_TRUE(MCPRegistrationModel::recordIntent(ConnectionIntent::enabled, YorvMCPClient::claudeCode, "/a", 2.0e9));
  auto written = nlohmann::json::parse(readFile(intent));
  ASSERT_EQ(written["entries"].size(), 2u);
  EXPECT_EQ(written["entries"][0]["client"], "claude-code");
  EXPECT_EQ(written["entries"][0]["intent"], "enabled");
  EXPECT_EQ(written["entries"][1]["intent"], "not_now");
  // 2.0e9 seconds after the Unix epoch is this time, which shows that the second codex call won;
  // 1.0e9 would have given a time in 2001.
  EXPECT_EQ(written["entries"][1]["updated_at"], "2033-05-18T03:33:20Z");
  EXPECT_EQ(written["entries"][1]["machine_key"], key);
  EXPECT_EQ(testsupport::modeOf(intent), 0600u);
}

TEST(MCPRegistrationLedgersTest, ScanFilesAreReadBoundedAndFallBackToTheDefaults) {
  testsupport::ShellScratchHome scratch;
  const std::string connects = scratch.appHome() + "/run/mcp-connects.json";
  testsupport::makeDirs(scratch.appHome() + "/run");
  EXPECT_EQ(MCPRegistrationModel::launcherLastStarted(YorvMCPClient::codex), std::nullopt);
  writeFile(connects, R"({"codex":"2026-12-01T10:00:00Z","claude-code":5})");
  EXPECT_EQ(MCPRegistrationModel::launcherLastStarted(YorvMCPClient::codex), "2026-12-01T10:00:00Z");
  EXPECT_EQ(MCPRegistrationModel::launcherLastStarted(YorvMCPClient::claudeCode), std::nullopt);
  EXPECT_EQ(MCPRegistrationModel::launcherLastStarted(YorvMCPClient::wiki), std::nullopt);
  // Still valid JSON with the same codex time as before; only the padding has grown it past 70000
  // bytes. The missing answer therefore comes from the size limit, not from the content.
  writeFile(connects, R"({"codex":"2026-12-01T10:00:00Z","pad":")" + std::string(70000, 'x') + "\"}");
  EXPECT_EQ(MCPRegistrationModel::launcherLastStarted(YorvMCPClient::codex), std::nullopt);

  EXPECT_EQ(MCPRegistrationModel::readScanSnapshot(), std::nullopt);
  // With no snapshot to consult, codex gets its usual path under the home directory, and the wiki,
  // which has no configuration file, gets "/".
  EXPECT_EQ(MCPRegistrationModel::scannedConfigPath(YorvMCPClient::codex), scratch.home() + "/.codex/config.toml");
  EXPECT_EQ(MCPRegistrationModel::scannedConfigPath(YorvMCPClient::wiki), "/");

  const std::string real = scratch.home() + "/project";
  testsupport::makeDirs(real);
  // Roots are accepted only if they exist, and a trailing slash is dropped. The result reports per
  // request, so the same directory given twice appears twice in saved, while the file below holds
  // it once. The one refused root does not stop the others from being written.
  auto saved = MCPRegistrationModel::saveScanRoots({real, scratch.home() + "/gone", real + "/"});
  EXPECT_EQ(saved.saved, (std::vector<std::string>{real, real}));
  EXPECT_EQ(saved.refused, (std::vector<std::string>{scratch.home() + "/gone"}));
  ASSERT_TRUE(saved.written);
  auto roots = nlohmann::json::parse(readFile(scratch.appHome() + "/state/connection-scan-roots.json"));
  EXPECT_EQ(roots["roots"], nlohmann::json::array({real}));
  EXPECT_EQ(roots["schema"], 1);
}

}  // namespace
