// The backup operations answered by the built helper over its socket, in a
// helper whose library's services do not run: the status, choosing a folder
// (which makes the backup key and the library's identity), the recovery key,
// and the refusals of the jobs that need the running library.
#include "e2e/ServedHelper.hpp"

using namespace e2e;

namespace {

struct BackupE2E : ServedHelper {
  void SetUp() override { serve({"pgsql", "payload", "runtime"}); }
};

}  // namespace

TEST_F(BackupE2E, TheBackupOperationsOverTheSocket) {
  using yorv::YorvOp;
  auto status = ask(yorv::YorvRequest(YorvOp::libraryBackupStatus));
  ASSERT_TRUE(status.ok) << status.error.value_or("");
  ASSERT_TRUE(status.backup);
  EXPECT_EQ(status.backup->skip, yorv::YorvBackupCopy::noFolder);
  EXPECT_EQ(status.backup->keyState, "absent");
  EXPECT_FALSE(status.recoveryKey);

  yorv::YorvRequest relative(YorvOp::libraryBackupChoose);
  relative.backupPath = "backups";
  auto refused = ask(relative);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "No folder was named. Click Choose folder\u2026 and pick one.");
  EXPECT_FALSE(refused.backup);

  const std::string dest = world.home() + "/backups";
  yorv::YorvRequest choose(YorvOp::libraryBackupChoose);
  choose.backupPath = dest;
  auto chosen = ask(choose);
  ASSERT_TRUE(chosen.ok) << chosen.error.value_or("");
  ASSERT_TRUE(chosen.backup);
  EXPECT_EQ(chosen.backup->dest, dest);
  EXPECT_EQ(chosen.backup->keyState, "present");
  EXPECT_TRUE(fs::exists(dest + "/.vesk-backup-dest"));
  EXPECT_TRUE(fs::exists(world.appHome() + "/init.json"));

  auto key = ask(yorv::YorvRequest(YorvOp::libraryBackupRecoveryKey));
  ASSERT_TRUE(key.ok) << key.error.value_or("");
  ASSERT_TRUE(key.recoveryKey);
  EXPECT_TRUE(key.recoveryKey->starts_with("VESK1 "));
  ASSERT_TRUE(key.backup);
  EXPECT_TRUE(key.backup->recoveryKeyOffered);

  auto now = ask(yorv::YorvRequest(YorvOp::libraryBackupRun));
  EXPECT_FALSE(now.ok);
  EXPECT_EQ(now.error, "The library is not running. Wait for it to start, then click Back up now.");
  auto finish = ask(yorv::YorvRequest(YorvOp::libraryBackupFinish));
  EXPECT_EQ(finish.error, "The library is not running. Wait for it to start, then try again.");
  auto lock = ask(yorv::YorvRequest(YorvOp::libraryBackupClearLock));
  EXPECT_TRUE(lock.ok) << lock.error.value_or("");
  auto switched = ask(yorv::YorvRequest(YorvOp::librarySwitch));
  EXPECT_EQ(switched.error, "There is no restored library to switch to. Restore a backup first.");

  const std::string log = readAll(world.helperLog());
  EXPECT_EQ(log.find("library.backup.status"), std::string::npos);
  for (const std::string& line :
       {std::string("library.backup.choose requested over xpc"),
        std::string("library.backup.choose refused: No folder was named."), "backup folder chosen: " + dest,
        std::string("library.backup.recovery-key requested over xpc"),
        std::string("library.backup.run refused: The library is not running.")})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  // The recovery key is in the reply only.
  EXPECT_EQ(log.find(key.recoveryKey->substr(6, 17)), std::string::npos);
}
