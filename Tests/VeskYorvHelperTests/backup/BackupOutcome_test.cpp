/*
 * Checks two halves of the backup helper without running a script: how a finished job's output
 * becomes a recorded run, and how the backup key is kept in the keyring. The first half feeds
 * literal output and exit statuses through LibraryBackup::summary and outcome, then passes one
 * result to record to see what the ledger keeps. The second half puts a FaultyStore behind
 * KeychainStore, so BackupKeychain::read and ensure work on a scratch folder and can be made to
 * fail. That store is set through a static call, so it has to be in place before BackupKeychain is
 * used and is taken away after each test.
 */
#include "backup/BackupKeychain.hpp"
#include "YorvJSON.hpp"
#include "backup/LibraryBackup.hpp"

#include "core/KeychainStore.hpp"
#include "passes/KeychainTesting.hpp"
#include "support/Scratch.hpp"

#include "YorvNames.hpp"

#include <gtest/gtest.h>

using helper::BackupKeychain;
using helper::LibraryBackup;
using platform::SecretStatusCode;
using testsupport::FaultyStore;
using yorv::YorvBackupRun;
using Op = FaultyStore::Op;

namespace {

constexpr double kNow = 1741064767;  // 2025-03-04T05:06:07Z
// Must stay the text form of kNow: expectRun stamps it on the expected runs, while outcome derives
// its own from kNow.
constexpr const char* kAt = "2025-03-04T05:06:07Z";

// The last line that starts with the prefix decides alone. If it does not hold a JSON object there
// is no summary, even when an earlier line was good, and a leading space keeps a line from
// counting.
TEST(BackupSummary, OnlyTheLastSummaryLineCounts) {
  struct Row {
    std::string out;
    std::optional<std::string> state;  // none: no summary
  };
  // Some literals are split after a hex escape because the "ba" of "backup" would otherwise be
  // read as more hex digits. "\xA9tail" needs no split, since t is not one.
  const Row rows[] = {
      {"", std::nullopt},
      {"backup-summary: {\"state\":\"ok\"}\n", "ok"},
      {"x\r\nbackup-summary: {\"state\":\"a\"}\r\nbackup-summary: {\"state\":\"b\"}", "b"},
      {"backup-summary: {\"state\":\"ok\"}\nbackup-summary: not json\n", std::nullopt},
      {"backup-summary: [1]\n", std::nullopt},
      {" backup-summary: {\"state\":\"ok\"}\n", std::nullopt},
      // Every Unicode line break ends a line.
      {"noise\vbackup-summary: {\"state\":\"vt\"}", "vt"},
      {"noise\fbackup-summary: {\"state\":\"ff\"}", "ff"},
      {"noise\xC2\x85" "backup-summary: {\"state\":\"nel\"}", "nel"},
      {"noise\xE2\x80\xA8" "backup-summary: {\"state\":\"ls\"}", "ls"},
      {"backup-summary: {\"state\":\"ok\"}\xE2\x80\xA9tail", "ok"},
  };
  for (const auto& row : rows) {
    auto s = LibraryBackup::summary(row.out);
    if (!row.state) {
      EXPECT_FALSE(s) << row.out;
      // An expected absence has no value to look into, so the state check below is skipped.
      continue;
    }
    ASSERT_TRUE(s) << row.out;
    EXPECT_EQ((*s)["state"], *row.state) << row.out;
  }
}

// The optional fields left out here are compared too: a row that omits them requires outcome to
// leave them empty.
YorvBackupRun expectRun(std::string kind, std::string state, std::string detail, std::optional<std::string> id = {},
                        std::optional<std::string> path = {}, std::optional<std::int64_t> bytes = {},
                        std::optional<std::string> created = {}) {
  return YorvBackupRun{std::move(kind), std::move(state), kAt, std::move(detail), id, path, bytes, created};
}

// Exit 0 with "ok" gets a sentence chosen by kind, with "?" for a missing name and 0 for missing
// rows. Other summaries give their own state and reason, and values of the wrong type are dropped:
// bytes 12.5 becomes none, reason 7 an empty detail. Without a state the detail is built from the
// exit status and the last non-blank line of err, so "Traceback\nKilled\n\n" with 137 ends in
// "exit 137 Killed".
TEST(BackupOutcome, RunsFromStatusAndSummary) {
  struct Row {
    const char* what;
    std::string kind;
    int status;
    std::string out, err;
    YorvBackupRun expected;
  };
  // The order matters: the ledger check after the loop takes its output from index 8, the "ok but
  // exit 1" row.
  const Row rows[] = {
      {"backup ok", "backup", 0,
       R"(backup-summary: {"state":"ok","bytes":12,"backup_id":"20250304T050607Z","path":"/d/20250304T050607Z","created_utc":"2025-03-04T05:00:00Z"})",
       "", expectRun("backup", "ok", "Backed up to /d/20250304T050607Z.", "20250304T050607Z", "/d/20250304T050607Z", 12,
                     "2025-03-04T05:00:00Z")},
      {"backup without path", "backup", 0, R"(backup-summary: {"state":"ok"})", "",
       expectRun("backup", "ok", "Backed up to ?.")},
      {"finish", "finish", 0, R"(backup-summary: {"state":"ok","path":"/d/x"})", "",
       expectRun("finish", "ok",
                 "Finished the failed attempt, checked every artifact again, and published it at /d/x.", {}, "/d/x")},
      {"restore into only", "restore", 0, R"(backup-summary: {"state":"ok","into":"/h/libraries/restore-x"})", "",
       expectRun("restore", "ok", "Restored ? and checked 0 rows against its manifest.", {}, "/h/libraries/restore-x")},
      {"restore counted", "restore", 0, R"(backup-summary: {"state":"ok","backup_id":"B","rows_checked":41})", "",
       expectRun("restore", "ok", "Restored B and checked 41 rows against its manifest.", "B")},
      {"switch", "switch", 0, R"(backup-summary: {"state":"ok"})", "",
       expectRun("switch", "ok", "Switched to the restored library.")},
      {"own failure word", "backup", 4, R"(backup-summary: {"state":"dest_full","reason":"The folder is full.","bytes":12.5})",
       "", expectRun("backup", "dest_full", "The folder is full.")},
      {"failure without reason", "backup", 1, R"(backup-summary: {"state":"locked","reason":7})", "",
       expectRun("backup", "locked", "")},
      // An "ok" from a script that exited with an error is not a success.
      {"ok but exit 1", "restore", 1,
       R"(backup-summary: {"state":"ok","reason":"cut short","backup_id":"B","into":"/h/libraries/restore-20250304T050607Z"})",
       "", expectRun("restore", "failed", "cut short", "B", "/h/libraries/restore-20250304T050607Z")},
      {"no summary", "backup", 2, "", "", expectRun("backup", "failed", "no summary line; exit 2 ")},
      {"summary without state", "backup", 137, R"(backup-summary: {"reason":"x"})", "Traceback\nKilled\n\n",
       expectRun("backup", "failed", "no summary line; exit 137 Killed")},
  };
  for (const auto& row : rows)
    EXPECT_EQ(LibraryBackup::outcome(row.kind, row.status, row.out, row.err, kNow), row.expected) << row.what;

  // The mended "ok" from a failed exit never becomes a pending switch.
  helper::BackupLedger ledger;
  // This output names both a backup and a restore folder, so the failed exit is what has to keep
  // record from offering a switch.
  LibraryBackup::record(LibraryBackup::outcome("restore", 1, rows[8].out, "", kNow), ledger);
  EXPECT_FALSE(ledger.pendingSwitch);
}

class BackupKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<FaultyStore>(dir_.path() + "/keychain");
    helper::KeychainStore::useForTesting(store_);
  }
  // Runs before the members are destroyed, so the static store is let go while its scratch folder
  // still exists.
  void TearDown() override { helper::KeychainStore::useForTesting(nullptr); }
  std::string service() const { return yorv::YorvNames::providerKeychainService(); }

  // Declared before store_ so that it is destroyed after it; the store's files live in this
  // folder.
  testsupport::ScratchDir dir_;
  std::shared_ptr<FaultyStore> store_;
};

// read answers in two layers: the outer one says whether the keyring could be asked, the inner one
// whether a key is there. An absent key is therefore a success holding nothing, not an error.
TEST_F(BackupKeychainTest, EnsureMakesTheKeyOnceAndReadGivesItBack) {
  auto none = BackupKeychain::read();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto made = BackupKeychain::ensure();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->size(), 32u);
  // A second call has to return the stored key; making a fresh one would give different bytes.
  EXPECT_EQ(BackupKeychain::ensure(), made);
  EXPECT_EQ(*BackupKeychain::read(), std::optional<std::string>(*made));
  EXPECT_EQ(BackupKeychain::hex(*made).size(), 64u);
  // The length is passed because the first byte is zero, and a string built from the bare literal
  // would end there and be empty.
  EXPECT_EQ(BackupKeychain::hex(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST_F(BackupKeychainTest, AnItemOfTheWrongLengthIsReportedAndKept) {
  // Planted straight in the store, under the name BackupKeychain uses, with 16 bytes where a key
  // has 32.
  ASSERT_EQ(store_->add(service(), "backup.key", "x", std::string(16, 'k')), SecretStatusCode::success);
  const std::string sentence = "the keyring would not return the backup key: the item the keyring holds is not in the form this app writes";
  EXPECT_EQ(BackupKeychain::read().error(), sentence);
  EXPECT_EQ(BackupKeychain::ensure().error(), sentence);
  // ensure must not repair the item by writing over it, so the 16 bytes are still there after both
  // calls.
  EXPECT_EQ(*store_->copyData(service(), "backup.key"), std::string(16, 'k'));
}

TEST_F(BackupKeychainTest, StoreFailuresEndWithTheirStatus) {
  // The fault lasts until it is cleared or set anew, so this one setting covers both read and
  // ensure.
  store_->fail(Op::copy, "backup.key", SecretStatusCode::interactionNotAllowed);
  EXPECT_EQ(BackupKeychain::read().error(), "This computer's keyring is locked, so the backup key cannot be read. Unlock it (for example in Passwords and Keys, or by logging in again), then try again.");
  EXPECT_EQ(BackupKeychain::ensure().error(), "This computer's keyring is locked, so the backup key cannot be read. Unlock it (for example in Passwords and Keys, or by logging in again), then try again.");
  // Without this, ensure would stop at the failing copy and never reach the add whose failure is
  // tested next.
  store_->clearFaults();
  store_->fail(Op::add, "backup.key", SecretStatusCode::ioError);
  EXPECT_EQ(BackupKeychain::ensure().error(), "the keyring refused the backup key: an item file of the keyring could not be read or written");
  // A duplicate with nothing to read back is a refusal too.
  store_->fail(Op::add, "backup.key", SecretStatusCode::duplicateItem);
  EXPECT_EQ(BackupKeychain::ensure().error(), "the keyring refused the backup key: an item of that name is there already");
}

// A store in which another caller adds the key between our read and our add.
class RacingStore final : public platform::SecretStore {
 public:
  explicit RacingStore(std::shared_ptr<platform::SecretStore> inner) : inner_(std::move(inner)) {}
  std::string description() const override { return "racing"; }
  platform::SecretStatus add(std::string_view s, std::string_view a, std::string_view l, std::string_view d,
                             platform::SecretInteraction i) override {
    // The rival key goes in first, so the caller's own add below meets an existing item and
    // reports a duplicate. It is 32 bytes long because ensure would refuse any other length when
    // reading it back.
    inner_->add(s, a, l, std::string(32, 'w'), i);
    return inner_->add(s, a, l, d, i);
  }
  std::expected<std::string, platform::SecretStatus> copyData(std::string_view s, std::string_view a,
                                                              platform::SecretInteraction i) override {
    return inner_->copyData(s, a, i);
  }
  platform::SecretStatus exists(std::string_view s, std::string_view a, platform::SecretInteraction i) override {
    return inner_->exists(s, a, i);
  }
  platform::SecretStatus remove(std::string_view s, std::string_view a, platform::SecretInteraction i) override {
    return inner_->remove(s, a, i);
  }
  platform::SecretStatus replace(std::string_view, std::string_view, std::string_view, std::string_view,
                                 platform::SecretInteraction) override {
    // Records a failure without leaving the function, which still has to return a status.
    ADD_FAILURE() << "the backup key is never replaced";
    return SecretStatusCode::paramError;
  }

 private:
  std::shared_ptr<platform::SecretStore> inner_;
};

TEST_F(BackupKeychainTest, ADuplicateAddTakesTheOtherCallersKey) {
  // Takes the place of the store from SetUp but wraps the same one, so the key starts out absent
  // and TearDown clears this store as well.
  helper::KeychainStore::useForTesting(std::make_shared<RacingStore>(store_));
  // ensure has to read again after the duplicate; returning the key it had just made would hand
  // out one the keyring does not hold.
  EXPECT_EQ(BackupKeychain::ensure(), std::string(32, 'w'));
}

}  // namespace
