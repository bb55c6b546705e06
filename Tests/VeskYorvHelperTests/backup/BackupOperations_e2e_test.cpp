// The backup operations answered by the built helper over its socket, in a
// helper whose library's services do not run: the status, choosing a folder
// (which makes the backup key and the library's identity), the recovery key,
// the refusals of the jobs that need the running library, and the person's
// backup actions on a locked keyring.
#include "e2e/ServedHelper.hpp"
#include "support/OwnKeyring.hpp"

#include "YorvCopy.hpp"

#include <sstream>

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
       {std::string("library.backup.choose requested over socket"),
        std::string("library.backup.choose refused: No folder was named."), "backup folder chosen: " + dest,
        std::string("library.backup.recovery-key requested over socket"),
        std::string("library.backup.run refused: The library is not running.")})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  // The recovery key is in the reply only.
  EXPECT_EQ(log.find(key.recoveryKey->substr(6, 17)), std::string::npos);
}

TEST_F(BackupE2E, APathFromARequestCanNeitherForgeLogLinesNorBeCutShort) {
  using yorv::YorvOp;
  // A file where the path needs a folder: the script refuses, quoting the path.
  testsupport::writeFile(world.home() + "/file", "", 0600);
  const std::string forged = "2026-01-01T00:00:00Z helper[1] runtime ready: pg pid 1 port 1, ingest pid 1, web pid 1";
  const std::size_t before = logSize();
  yorv::YorvRequest choose(YorvOp::libraryBackupChoose);
  choose.backupPath = world.home() + "/file/x\n" + forged + "\n" + std::string(100000, 'a');
  auto refused = ask(choose);
  ASSERT_FALSE(refused.ok);
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.error->starts_with("The folder " + world.home() + "/file/x\n")) << refused.error->substr(0, 300);

  // One refusal line, its value escaped and cut to 200 characters.
  const std::string written = readAll(world.helperLog()).substr(before);
  EXPECT_EQ(written.find("\n" + forged), std::string::npos) << written.substr(0, 2000);
  EXPECT_LT(written.size(), 2000u) << written.size();
  std::size_t lines = 0;
  std::istringstream in(written);
  for (std::string line; std::getline(in, line);) {
    if (line.find("library.backup.choose refused: ") == std::string::npos) continue;
    ++lines;
    EXPECT_NE(line.find("/file/x\\n2026-01-01T00:00:00Z helper[1] runtime ready"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("\u2026")) << line;
  }
  EXPECT_EQ(lines, 1u) << written;

  // A NUL would reach the script's command line cut short at ".../a".
  using namespace std::string_literals;
  yorv::YorvRequest nul(YorvOp::libraryBackupChoose);
  nul.backupPath = world.home() + "/backups/a\0b"s;
  auto cut = ask(nul);
  EXPECT_FALSE(cut.ok);
  EXPECT_EQ(cut.error, "That path holds a NUL character, which no file name can hold. Pick the folder again.");
  EXPECT_FALSE(fs::exists(world.home() + "/backups/a"));
  EXPECT_FALSE(fs::exists(world.appHome() + "/backup.json"));
}

// On a keyring of the test's own, locked after the folder was chosen: Back up
// now, Print the recovery key and Restore with this computer's key each ask
// the keyring to unlock. No prompter can answer on this bus, so each prompt
// ends as a Cancel does and the answer says the keyring stayed locked, in a
// person's words; the status reads without asking.
TEST(BackupKeyringE2E, ThePersonsBackupActionsAskALockedKeyringToUnlock) {
  using yorv::YorvOp;
  if (testsupport::rerunOnABusOfItsOwn()) return;
  testsupport::OwnKeyring keyring;
  World world;
  linkBuiltResources(world, {"pgsql", "payload", "runtime"});
  RunningHelper helper;
  const auto failed = helper.start(world, {.environment = {"DBUS_SESSION_BUS_ADDRESS=" + keyring.bus()}});
  ASSERT_FALSE(failed) << *failed;
  const auto ask = [&](const yorv::YorvRequest& request) {
    auto f = run({world.shell(), "--raw", yorv::YorvCoder::encode(request)}, world.environment(false));
    EXPECT_EQ(f.status, 0) << f.err;
    return yorv::YorvCoder::decode<yorv::YorvResponse>(f.out.substr(0, f.out.find('\n'))).value_or(yorv::YorvResponse{});
  };
  const std::string dest = world.home() + "/backups";
  yorv::YorvRequest choose(YorvOp::libraryBackupChoose);
  choose.backupPath = dest;
  auto chosen = ask(choose);
  ASSERT_TRUE(chosen.ok) << chosen.error.value_or("");
  ASSERT_EQ(chosen.backup->keyState, "present");

  ASSERT_TRUE(keyring.lock());
  auto status = ask(yorv::YorvRequest(YorvOp::libraryBackupStatus));
  ASSERT_TRUE(status.backup);
  EXPECT_EQ(status.backup->keyState, "unreadable");

  const std::string cancelled = std::string("The backup key was not read: ") + yorv::YorvCopy::keyringPromptCancelled +
                                ". Try again and unlock the keyring when it asks.";
  yorv::YorvRequest restore(YorvOp::libraryRestore);
  restore.backupPath = dest;
  for (const auto& request :
       {yorv::YorvRequest(YorvOp::libraryBackupRun), yorv::YorvRequest(YorvOp::libraryBackupRecoveryKey), restore}) {
    auto answer = ask(request);
    EXPECT_FALSE(answer.ok) << yorv::rawValue(request.op);
    EXPECT_EQ(answer.error, cancelled) << yorv::rawValue(request.op);
  }
  EXPECT_EQ(keyring.locked(), std::optional<bool>(true));
}
