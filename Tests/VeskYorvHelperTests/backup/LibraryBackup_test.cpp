/*
 * Checks the small files that describe a library's backups and the rules for merging new runs into
 * the ledger. The file tests write content into a scratch home and read it back, covering absent,
 * damaged and mistyped input as well as good input. The ledger depends on the identity in
 * init.json: when the two disagree, reading rebinds the ledger to the current library and drops
 * its last backup. The record test works on one ledger in memory, so its steps build on each other
 * and their order matters.
 */
#include "backup/LibraryBackup.hpp"

#include "core/AppHome.hpp"
#include "support/Scratch.hpp"

#include "YorvCoder.hpp"
#include "YorvFormat.hpp"

#include <gtest/gtest.h>

using helper::BackupLedger;
using helper::LibraryBackup;
using testsupport::makeDirs;
using testsupport::readFile;
using testsupport::writeFile;
using yorv::YorvBackupRun;

namespace {

constexpr const char* kLibraryID = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kLibraryGen = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
// Well formed but different from kLibraryID, so a ledger carrying it parses and is then found to
// belong to another library.
constexpr const char* kOtherLibraryID = "11111111-2222-4333-8444-555555555555";

class LibraryBackupTest : public ::testing::Test {
 protected:
  // The ledger and the progress file live below run/, so the folder has to exist before a test
  // writes them.
  void SetUp() override { makeDirs(home() + "/run"); }
  const std::string& home() const { return scratch_.path(); }
  // Replaces init.json as a whole. The steps member stands beside the library as a sibling that
  // the identity reader has to ignore.
  void identity(const std::string& id = kLibraryID, const std::string& gen = kLibraryGen) {
    writeFile(home() + "/init.json", R"({"steps":[],"library":{"id":")" + id + R"(","generation":")" + gen + R"("}})");
  }
  testsupport::ScratchDir scratch_;
};

TEST_F(LibraryBackupTest, ReadDestAnswersNoneAPathOrTheSettingSentence) {
  const std::string file = home() + "/backup.json";
  // No setting file is a success without a folder, not an error; the failures below are for a file
  // that exists but cannot be used.
  EXPECT_EQ(LibraryBackup::readDest(home()).value(), std::nullopt);

  struct Row {
    const char* content;
    std::optional<std::string> dest;
    const char* suffix;  // of the failure sentence
  };
  // Unknown members such as extra are tolerated. A relative path, a dest that is not a string, a
  // missing dest and a top level that is not an object all get the same sentence as text that is
  // not JSON.
  const Row rows[] = {
      {R"({"dest":"/mnt/backups","chosen_at":"2026-01-01T00:00:00Z","extra":1})", "/mnt/backups", nullptr},
      {R"({"dest":"backups"})", std::nullopt, " does not parse"},
      {R"({"dest":5})", std::nullopt, " does not parse"},
      {R"({"chosen_at":"2026-01-01T00:00:00Z"})", std::nullopt, " does not parse"},
      {R"(["/mnt"])", std::nullopt, " does not parse"},
      {"not json", std::nullopt, " does not parse"},
  };
  for (const auto& row : rows) {
    writeFile(file, row.content);
    auto got = LibraryBackup::readDest(home());
    if (row.dest) {
      ASSERT_TRUE(got) << row.content;
      EXPECT_EQ(*got, row.dest);
    } else {
      ASSERT_FALSE(got) << row.content;
      EXPECT_EQ(got.error(), "the backup setting " + file + row.suffix);
    }
  }

  ::unlink(file.c_str());
  // A directory in the file's place fails to read even for root, which a permission change would
  // not ensure.
  makeDirs(file);
  EXPECT_EQ(LibraryBackup::readDest(home()).error(), "the backup setting " + file + " cannot be read");
  testsupport::removeTree(file);
  // The padding alone is 1048576 bytes, so the whole file is over 1 MiB. It is valid JSON with an
  // absolute dest, so its size is what gets it refused, and as unreadable rather than unparsable.
  writeFile(file, R"({"dest":"/x","pad":")" + std::string(1048576, 'x') + "\"}");
  EXPECT_EQ(LibraryBackup::readDest(home()).error(), "the backup setting " + file + " cannot be read");
}

TEST_F(LibraryBackupTest, WriteDestIsCompactWithSortedKeys) {
  // The fraction is cut off, not rounded: 1741064767.9 is written as 05:06:07, where rounding
  // would give 05:06:08.
  ASSERT_TRUE(LibraryBackup::writeDest("/mnt/b", home(), 1741064767.9));
  EXPECT_EQ(readFile(home() + "/backup.json"), R"({"chosen_at":"2025-03-04T05:06:07Z","dest":"/mnt/b"})");
  EXPECT_EQ(*LibraryBackup::readDest(home()), std::optional<std::string>("/mnt/b"));
}

TEST_F(LibraryBackupTest, ReadIdentityTable) {
  const std::string file = home() + "/init.json";
  EXPECT_EQ(LibraryBackup::readIdentity(home()).error(),
            file + " cannot be read, so this library cannot say which library it is");
  struct Row {
    std::string content;
    std::string error;  // empty: success
  };
  // Two failures are kept apart. A library member that is missing or not an object means no
  // identity was made yet, and the sentence tells the user how to get one; an object with unusable
  // members is a damaged identity.
  const std::string noIdentity = "this library has no identity yet; choose its backup folder to give it one";
  const std::string bad = "the library identity in " + file + " does not parse";
  // Ids are accepted in one spelling, lower case without braces. The upper-case and braced rows
  // hold the same UUID as the first row and are still refused, as are a missing generation and a
  // numeric one.
  const Row rows[] = {
      {R"({"library":{"id":")" + std::string(kLibraryID) + R"(","generation":")" + kLibraryGen + R"("}})", ""},
      {"[]", file + " does not parse"},
      {"{", file + " does not parse"},
      {R"({"steps":[]})", noIdentity},
      {R"({"library":"x"})", noIdentity},
      {R"({"library":{"id":"0F8E2A4C-1B3D-4E5F-8A9B-0C1D2E3F4A5B","generation":")" + std::string(kLibraryGen) + R"("}})", bad},
      {R"({"library":{"id":"{0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b}","generation":")" + std::string(kLibraryGen) + R"("}})", bad},
      {R"({"library":{"id":")" + std::string(kLibraryID) + R"("}})", bad},
      {R"({"library":{"id":")" + std::string(kLibraryID) + R"(","generation":7}})", bad},
  };
  for (const auto& row : rows) {
    writeFile(file, row.content);
    auto got = LibraryBackup::readIdentity(home());
    if (row.error.empty()) {
      ASSERT_TRUE(got) << row.content;
      EXPECT_EQ(*got, (LibraryBackup::LibraryIdentity{kLibraryID, kLibraryGen}));
    } else {
      ASSERT_FALSE(got) << row.content;
      EXPECT_EQ(got.error(), row.error) << row.content;
    }
  }
}

YorvBackupRun run(std::string kind, std::string state, std::string at) {
  return YorvBackupRun{std::move(kind), std::move(state), std::move(at), "d"};
}

// A ledger whose id or generation does not match init.json is rebound on reading. The last backup
// and its success time are dropped, while the restore, the pending switch, the last switch and the
// recovery key flag stay.
TEST_F(LibraryBackupTest, ReadingALedgerOfAnotherLibraryForgetsOnlyItsLastBackup) {
  BackupLedger stored;
  stored.libraryID = kOtherLibraryID;
  stored.generation = kLibraryGen;
  stored.lastSuccessAt = "2026-01-01T00:00:00Z";
  stored.lastBackup = run("backup", "ok", "2026-01-01T00:00:00Z");
  stored.lastRestore = run("restore", "ok", "2026-01-02T00:00:00Z");
  stored.pendingSwitch = yorv::YorvRestoredLibrary{"/h/libraries/restore-x", "db", "id", "t"};
  stored.lastSwitch = run("switch", "failed", "2026-01-03T00:00:00Z");
  stored.recoveryKeyOffered = true;
  identity();
  writeFile(home() + "/run/backup-state.json", yorv::YorvCoder::encode(stored));

  // The generation is not touched here because the stored one already equals the current one; just
  // the id has to change.
  BackupLedger expected = stored;
  expected.libraryID = kLibraryID;
  expected.lastSuccessAt.reset();
  expected.lastBackup.reset();
  EXPECT_EQ(LibraryBackup::readLedger(home()), expected);

  // The right id but no generation rebinds too.
  stored.libraryID = kLibraryID;
  // The same expected value holds again: the missing generation is filled in from init.json, and
  // the last backup is forgotten although the id matched.
  stored.generation.reset();
  writeFile(home() + "/run/backup-state.json", yorv::YorvCoder::encode(stored));
  EXPECT_EQ(LibraryBackup::readLedger(home()), expected);

  // A ledger of this very library is returned as it is.
  stored.generation = kLibraryGen;
  writeFile(home() + "/run/backup-state.json", yorv::YorvCoder::encode(stored));
  EXPECT_EQ(LibraryBackup::readLedger(home()), stored);
}

TEST_F(LibraryBackupTest, ADamagedLedgerReadsAsEmptyAndIsLeftInPlace) {
  // There is no init.json yet, so the first read has nothing to bind to and gives a plain empty
  // ledger. After identity() the same damaged file gives an empty ledger that carries the current
  // id and generation.
  writeFile(home() + "/run/backup-state.json", "not json");
  EXPECT_EQ(LibraryBackup::readLedger(home()), BackupLedger{});  // no identity: no id
  identity();
  BackupLedger bound;
  bound.libraryID = kLibraryID;
  bound.generation = kLibraryGen;
  EXPECT_EQ(LibraryBackup::readLedger(home()), bound);
  // Reading does not repair or replace the file, so the damaged content is still there to look at.
  EXPECT_EQ(readFile(home() + "/run/backup-state.json"), "not json");
  // A nested run without a required member spoils the whole file.
  writeFile(home() + "/run/backup-state.json",
            R"({"recoveryKeyOffered":true,"lastBackup":{"kind":"backup","state":"ok","at":"t"}})");
  // The run lacks its detail. The file also says recoveryKeyOffered is true while bound does not,
  // so keeping the readable members would fail this comparison.
  EXPECT_EQ(LibraryBackup::readLedger(home()), bound);
  // Written back and read again, unchanged.
  bound.recoveryKeyOffered = true;
  LibraryBackup::writeLedger(bound, home());
  EXPECT_EQ(LibraryBackup::readLedger(home()), bound);
}

// One ledger goes through all the steps below, so a success time or pending switch set in one step
// is the starting point of the next.
TEST(LibraryBackupRecord, FoldsRunsByKind) {
  BackupLedger l;
  l.lastSuccessAt = "2026-05-02T00:00:00Z";

  // A failed backup replaces lastBackup and leaves the success time.
  LibraryBackup::record(run("backup", "failed", "2026-05-03T00:00:00Z"), l);
  EXPECT_EQ(l.lastBackup->state, "failed");
  EXPECT_EQ(l.lastSuccessAt, "2026-05-02T00:00:00Z");

  // An older successful backup leaves the later success time.
  auto older = run("finish", "ok", "2026-05-04T00:00:00Z");
  // The creation time of the backup decides, not the time the run ended. This run ended on 4 May
  // but its backup is from 1 May, so the success of 2 May stays; comparing "at" would have moved
  // it to 4 May. The finish kind is folded into lastBackup just like backup.
  older.backupCreatedUTC = "2026-05-01T00:00:00Z";
  LibraryBackup::record(older, l);
  EXPECT_EQ(l.lastBackup, older);
  EXPECT_EQ(l.lastSuccessAt, "2026-05-02T00:00:00Z");

  // Equal times keep the recorded text.
  l.lastSuccessAt = "2026-05-05T02:00:00+02:00";
  auto same = run("backup", "ok", "2026-05-05T00:00:00Z");
  LibraryBackup::record(same, l);
  EXPECT_EQ(l.lastSuccessAt, "2026-05-05T02:00:00+02:00");
  // Without a backupCreatedUTC the run's own time is used, and 6 May is later than the recorded 5
  // May.
  auto newer = run("backup", "ok", "2026-05-06T00:00:00Z");
  LibraryBackup::record(newer, l);
  EXPECT_EQ(l.lastSuccessAt, "2026-05-06T00:00:00Z");

  // A restore offers its folder for the switch only with a restore-<id> path and an id.
  auto badPath = run("restore", "ok", "t1");
  // The run is still kept as lastRestore; just the offer to switch is withheld, because the folder
  // name starts with copy- and no database name can be derived from it.
  badPath.path = "/h/libraries/copy-20250304T050607Z";
  badPath.backupID = "20250304T050607Z";
  LibraryBackup::record(badPath, l);
  EXPECT_EQ(l.lastRestore, badPath);
  EXPECT_FALSE(l.pendingSwitch);
  auto good = badPath;
  good.path = "/h/libraries/restore-20250304T050607Z";
  LibraryBackup::record(good, l);
  // The database name is not part of the run. It is derived from the folder:
  // restore-20250304T050607Z becomes vesk_viraro_restore_ followed by the id in lower case. The
  // last member is the time of the run.
  EXPECT_EQ(l.pendingSwitch, (yorv::YorvRestoredLibrary{"/h/libraries/restore-20250304T050607Z",
                                                        "vesk_viraro_restore_20250304t050607z", "20250304T050607Z", "t1"}));
  auto failedRestore = run("restore", "failed", "t2");
  LibraryBackup::record(failedRestore, l);
  // A later failed restore does not withdraw the folder that an earlier one finished.
  EXPECT_TRUE(l.pendingSwitch);

  // A failed switch keeps the pending one; a successful one clears it.
  LibraryBackup::record(run("switch", "failed", "t3"), l);
  EXPECT_TRUE(l.pendingSwitch);
  EXPECT_EQ(l.lastSwitch->state, "failed");
  LibraryBackup::record(run("switch", "ok", "t4"), l);
  EXPECT_FALSE(l.pendingSwitch);
  EXPECT_EQ(l.lastSwitch->at, "t4");
}

TEST(LibraryBackupRecord, LaterTable) {
  using O = std::optional<std::string>;
  struct Row {
    O a, b, expected;
  };
  // A time that parses beats one that does not, on either side. When neither parses the second
  // argument wins if it is present, and the first is kept when the second is absent.
  const Row rows[] = {
      {"2026-01-02T00:00:00Z", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"},
      {"2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z", "2026-01-02T00:00:00Z"},
      {"junk", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"},
      {"2026-01-01T00:00:00Z", "junk", "2026-01-01T00:00:00Z"},
      {"junk1", "junk2", "junk2"},
      {"junk1", std::nullopt, "junk1"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(LibraryBackup::later(r.a, r.b), r.expected) << r.a.value_or("none");
}

TEST(LibraryBackupNames, StampAndRestoreDatabase) {
  // The stamp also drops the fraction: .75 does not round the second up to 08.
  EXPECT_EQ(LibraryBackup::stamp(1741064767.75), "20250304T050607Z");
  struct Row {
    const char* staged;
    std::optional<std::string> database;
  };
  // The last path component must start with restore-, so copy-restore- is refused, and something
  // must follow the prefix. A trailing slash is ignored, letters become lower case, dots and
  // hyphens stay, and a colon makes the name unusable.
  const Row rows[] = {
      {"/h/libraries/restore-20250304T050607Z", "vesk_viraro_restore_20250304t050607z"},
      {"/h/libraries/restore-20250304T050607Z/", "vesk_viraro_restore_20250304t050607z"},
      {"/h/libraries/restore-20250304T050607Z-Second.Try", "vesk_viraro_restore_20250304t050607z-second.try"},
      {"/h/libraries/copy-restore-20250304T050607Z", std::nullopt},
      {"/h/libraries/restore-20250304T05:06:07Z", std::nullopt},
      {"/h/libraries/restore-", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(LibraryBackup::restoreDatabase(r.staged), r.database) << r.staged;
}

// The pid, start time, executable and kind are required with their right types: one file below
// lacks the kind, another has the pid as a string. The folder and database may be absent and then
// read as empty.
TEST_F(LibraryBackupTest, JobRecordRoundTripsAndNeedsItsFourMembers) {
  EXPECT_FALSE(LibraryBackup::readJob(home()));
  LibraryBackup::JobRecord rec{4242, 1741064767, "/usr/bin/python3.11", "restore", "/h/libraries/restore-x", "db"};
  ASSERT_TRUE(LibraryBackup::writeJob(rec, home()));
  EXPECT_EQ(LibraryBackup::readJob(home()), rec);
  writeFile(LibraryBackup::jobFile(home()), R"({"pid":1,"startTime":2,"executable":"/x"})");
  EXPECT_FALSE(LibraryBackup::readJob(home()));
  writeFile(LibraryBackup::jobFile(home()), R"({"pid":"1","startTime":2,"executable":"/x","kind":"backup"})");
  EXPECT_FALSE(LibraryBackup::readJob(home()));
  writeFile(LibraryBackup::jobFile(home()), R"({"pid":1,"startTime":2,"executable":"/x","kind":"backup"})");
  auto plain = LibraryBackup::readJob(home());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->into);
  EXPECT_FALSE(plain->database);
}

}  // namespace

// The progress a job writes is read only as the running job's own: another
// pid's file (a killed job's, left behind) or one that does not read as
// progress gives none.
TEST_F(LibraryBackupTest, ProgressIsReadOnlyFromTheRunningJobsOwnFile) {
  const std::string file = LibraryBackup::progressFile(home());
  EXPECT_EQ(file, home() + "/run/backup-progress.json");
  EXPECT_EQ(LibraryBackup::readProgress(home(), 4242), std::nullopt);
  // Progress without a pid, or with the pid as a string, cannot be matched to the job and gives
  // none. A negative done, a missing total and a file cut off in the middle of a string give none
  // as well, so a caller never sees half a record.
  struct Row {
    const char* content;
    std::optional<yorv::YorvBackupProgress> progress;
  } rows[] = {
      {R"({"pid":4242,"kind":"backup","phase":"database","done":1048576,"total":9000000})",
       yorv::YorvBackupProgress{"database", 1048576, 9000000}},
      {R"({"pid":4243,"kind":"backup","phase":"database","done":1,"total":2})", std::nullopt},
      {R"({"kind":"backup","phase":"database","done":1,"total":2})", std::nullopt},
      {R"({"pid":"4242","phase":"database","done":1,"total":2})", std::nullopt},
      {R"({"pid":4242,"phase":"database","done":-1,"total":2})", std::nullopt},
      {R"({"pid":4242,"phase":"database","done":1})", std::nullopt},
      {R"({"pid":4242,"phase":"data)", std::nullopt},
  };
  for (const auto& row : rows) {
    writeFile(file, row.content);
    EXPECT_EQ(LibraryBackup::readProgress(home(), 4242), row.progress) << row.content;
  }
}
