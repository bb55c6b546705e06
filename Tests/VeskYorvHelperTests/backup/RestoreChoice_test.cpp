// Which backup a picked folder means: the backup itself, the newest complete
// backup of the one library a backup folder holds, or, with backups of more
// than one library, none but a list to pick from.
#include "backup/RestoreChoice.hpp"

#include "TestScratch.hpp"

#include <gtest/gtest.h>

using helper::RestoreChoice;

namespace {

void backup(const std::string& dest, const std::string& id, const std::string& library, bool complete = true,
            bool sealed = true) {
  testsupport::makeDirs(dest + "/" + id);
  const std::string created = id.substr(0, 4) + "-" + id.substr(4, 2) + "-" + id.substr(6, 2) + "T" + id.substr(9, 2) +
                              ":" + id.substr(11, 2) + ":" + id.substr(13, 2) + "Z";
  testsupport::writeFile(dest + "/" + id + "/manifest.json",
                         R"({"format":"vesk-app-backup/1","backup_id":")" + id + R"(","complete":)" +
                             (complete ? "true" : "false") + R"(,"library_id":")" + library +
                             R"(","created_utc":")" + created + R"(")" +
                             (sealed ? R"(,"encryption":"aes-256-gcm-chunked/1")" : "") +
                             R"(,"artifacts":[{"kind":"pg","bytes":10},{"kind":"files","bytes":5}]})");
}

}  // namespace

TEST(RestoreChoice, APickedFolderMeansItsBackupOrTheNewestOfItsOneLibrary) {
  testsupport::ScratchDir scratch;
  const std::string dest = scratch.path() + "/backups";
  backup(dest, "20261110T010000Z", "mine");
  backup(dest, "20261112T010000Z", "mine", true, false);
  backup(dest, "20261113T010000Z", "mine", false);  // not complete: passed over
  testsupport::makeDirs(dest + "/not-a-backup");

  auto newest = RestoreChoice::of(dest + "/", std::string("mine"));
  ASSERT_TRUE(newest) << newest.error();
  EXPECT_EQ(newest->folder, dest + "/20261112T010000Z");
  EXPECT_FALSE(newest->sealed);
  EXPECT_EQ(newest->bytes, 15);
  EXPECT_EQ(newest->madeAt(), "made 2026-11-12 01:00 UTC");
  // A new computer's library is another: the folder's one library is still meant.
  EXPECT_EQ(RestoreChoice::of(dest, std::string("new"))->backupID, "20261112T010000Z");
  EXPECT_EQ(RestoreChoice::of(dest, std::nullopt)->backupID, "20261112T010000Z");

  auto one = RestoreChoice::of(dest + "/20261110T010000Z", std::string("mine"));
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->backupID, "20261110T010000Z");
  EXPECT_TRUE(one->sealed);
  EXPECT_EQ(RestoreChoice::of(dest + "/20261113T010000Z", std::nullopt).error(),
            dest + "/20261113T010000Z holds no complete backup of this app.");
  EXPECT_EQ(RestoreChoice::newestOf(dest, "mine")->backupID, "20261112T010000Z");
  EXPECT_FALSE(RestoreChoice::newestOf(dest, "other"));

  // Another library's backups beside them: the newest of each is named to pick.
  backup(dest, "20261111T010000Z", "other");
  backup(dest, "20261109T010000Z", "other");
  EXPECT_EQ(RestoreChoice::of(dest, std::string("mine")).error(),
            dest + " holds backups of more than one library. Click Restore\u2026 again and pick the backup to restore "
                   "inside it; the newest of each library: 20261112T010000Z (this library, made 2026-11-12 01:00 UTC); "
                   "20261111T010000Z (another library, made 2026-11-11 01:00 UTC).");
}
