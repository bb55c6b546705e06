// The Settings panes and the library page's backup actions against the real
// helper at ready, driven by the shell-slot program: Atlas off rewrites the
// pages file; the pull-request switch turns on; a key is saved (never
// logged), its region set and removed; Topics on and off; a backup folder is
// chosen, a backup made, the recovery key printed, the backup restored with
// it, and the restored library switched to.
#include "e2e/ShellClientLibrary.hpp"

#include "YorvPages.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace e2e;

TEST(SettingsPanesEndToEnd, ThePanesAndTheBackupActionsReachTheHelper) {
  World world;
  RunningHelper helper;
  startReadyLibraryForShellClient(world, helper);
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string dest = world.root() + "/backups";
  fs::create_directories(dest);
  const std::string sheet = world.root() + "/recovery-sheet.txt";
  const Finished done = run({world.shell(), "settings-panes", dest, sheet}, world.environment(false), 900);
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  auto has = [&](const std::string& line) { return done.out.find(line + "\n") != std::string::npos; };

  EXPECT_TRUE(has("pages: Atlas is off.")) << done.out;
  EXPECT_TRUE(has("atlas: off")) << done.out;
  EXPECT_FALSE(yorv::YorvPages::load(world.appHome()).atlas);
  EXPECT_TRUE(has("pr: on")) << done.out;

  EXPECT_TRUE(has("key: warning: Key added")) << done.out;
  EXPECT_TRUE(has("configured: yes")) << done.out;
  EXPECT_TRUE(has("region: Region saved")) << done.out;
  EXPECT_TRUE(has("remove: Key removed")) << done.out;
  EXPECT_NE(done.out.find("topics on: "), std::string::npos) << done.out;
  EXPECT_NE(done.out.find("topics off: "), std::string::npos) << done.out;
  EXPECT_NE(done.out.find("| enabled no\n", done.out.find("topics off: ")), std::string::npos) << done.out;

  // No backup key yet: the page is told the keyring may ask before the
  // folder's own answer.
  EXPECT_LT(done.out.find("notice backup-folder: ok: Saving the folder\u2026\n"),
            done.out.find("post backup-folder: ok: Backups go to " + dest + ".\n"))
      << done.out;
  EXPECT_TRUE(has("post backup-folder: ok: Backups go to " + dest + ".")) << done.out;
  EXPECT_TRUE(has("post backup-now: ok: Backing up. This page shows the result when it ends.")) << done.out;
  EXPECT_TRUE(has("backup: ok")) << done.out;
  EXPECT_TRUE(has("post recovery-key: ok: The recovery key was saved to " + sheet + ".")) << done.out;
  EXPECT_TRUE(has("restore: ok")) << done.out;
  EXPECT_TRUE(has("switch: ok")) << done.out;

  // The sheet holds the key; no log and no output does.
  std::ifstream in(sheet);
  std::string key;
  for (int i = 0; i < 6 && std::getline(in, key); ++i) {
  }
  ASSERT_TRUE(key.starts_with("VESK1 ")) << key;
  const std::string shellLog = readAll(world.appHome() + "/logs/shell.log");
  EXPECT_EQ(shellLog.find("sk-e2e-"), std::string::npos);
  EXPECT_EQ(shellLog.find(key), std::string::npos);
  EXPECT_EQ(done.out.find("sk-e2e-"), std::string::npos);
  EXPECT_EQ(done.out.find(key), std::string::npos);
  EXPECT_EQ(readAll(world.helperLog()).find("sk-e2e-"), std::string::npos);
}
