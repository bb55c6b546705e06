/*
 * Checks the file handling beneath the client registration against a real file system: bounded
 * reads, snapshots, atomic replacement, backups and their pruning, and the clearing of leftover
 * staging files. The tests build on one another's subject: a snapshot records what a file was, and
 * `publish` takes one to refuse a target that has since changed. Files are prepared with links,
 * FIFOs, odd modes and foreign owners, and each refusal is checked both by its message and by what
 * remains on disk. The umask and the write clock are shared by the whole process, so tests that
 * change them also put them back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "TestScratch.hpp"
#include "integrations/MCPClientFiles.hpp"
#include "integrations/MCPRegistrationModel.hpp"

using shell::MCPAtomicWrite;
using shell::MCPBackups;
using shell::MCPConfigFile;
using shell::MCPDigest;
using shell::MCPFileSnapshot;
using shell::MCPRegistrationModel;
using testsupport::listNames;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Flattens the three outcomes of a read into one string, so that a table row can state what it
// expects and a mismatch prints legibly. Only the size of the data is kept, which suffices to tell
// the rows apart.
std::string kind(const MCPConfigFile::Read& r) {
  if (const auto* b = std::get_if<std::string>(&r)) return "data:" + std::to_string(b->size());
  return std::holds_alternative<MCPConfigFile::Missing>(r) ? "missing" : "unreadable";
}

// The umask belongs to the process, not to a test, so the old value is restored on destruction,
// even when an assertion leaves the loop early.
class UmaskScope {
 public:
  // `umask` returns the previous mask while setting the new one, so one call does both jobs.
  explicit UmaskScope(mode_t m) : old_(::umask(m)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(MCPClientFilesTest, ReadsOnlyBoundedRegularFilesWithoutFollowingLinks) {
  testsupport::ScratchDir dir;
  const std::string d = dir.path();
  writeFile(d + "/plain", "{}");
  // A pair of files on either side of the limit: exactly `readBound` bytes, 16 * 1024 * 1024 =
  // 16777216, must be read, and one byte more must be refused.
  writeFile(d + "/bound", std::string(MCPConfigFile::readBound, 'x'));
  writeFile(d + "/over", std::string(MCPConfigFile::readBound + 1, 'x'));
  ASSERT_EQ(::symlink((d + "/plain").c_str(), (d + "/link").c_str()), 0);
  // An ordinary open of a FIFO for reading waits until a writer appears, so a regression here
  // shows up as a hanging test rather than a failed one.
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);
  testsupport::makeDirs(d + "/folder");
  // In the last row a regular file stands where a folder is needed. That counts as unreadable, not
  // missing, because a caller may treat a missing file as one it can create.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"plain", "data:2"},      {"missing", "missing"},
      {"link", "unreadable"},   {"fifo", "unreadable"},  // no writer: must not block
      {"folder", "unreadable"}, {"bound", "data:16777216"},
      {"over", "unreadable"},   {"plain/below", "unreadable"},
  };
  for (const auto& [name, want] : rows) EXPECT_EQ(kind(MCPConfigFile::read(d + "/" + name)), want) << name;
}

// A snapshot is later compared to decide whether a file may be replaced, so a difference in any
// one field must be enough to make two of them unequal.
TEST(MCPClientFilesTest, SnapshotsMatchOnlyInEveryField) {
  testsupport::ScratchDir dir;
  const std::string path = dir.path() + "/f";
  auto missing = MCPFileSnapshot::take(path);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->absent);
  // A missing file has the digest of zero bytes, just as an empty file would, so the digest cannot
  // tell the two apart; the `absent` flag does.
  EXPECT_EQ(missing->digest, MCPDigest::sha256(""));
  // The literal is the well-known SHA-256 of empty input, which checks the digest itself and not
  // merely that two calls agree.
  EXPECT_EQ(missing->digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(missing->inode, 0u);

  writeFile(path, "abc");
  auto first = MCPFileSnapshot::take(path);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->absent);
  EXPECT_EQ(first->size, 3);
  EXPECT_EQ(first->digest, MCPDigest::sha256("abc"));
  // Taking a snapshot reads the file, so this also shows that reading does not disturb anything
  // the snapshot compares.
  EXPECT_EQ(MCPFileSnapshot::take(path), first);
  // The same bytes with only the nanoseconds of the time moved.
  timespec times[2] = {{0, UTIME_OMIT}, {first->modifiedSeconds, (first->modifiedNanoseconds + 1) % 1000000000}};
  // The access time is left alone by UTIME_OMIT and the seconds stay as they are. The remainder
  // keeps the nanoseconds in the range the call accepts: 999999999 wraps to 0.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_NE(MCPFileSnapshot::take(path), first);

  ASSERT_EQ(::symlink(path.c_str(), (dir.path() + "/link").c_str()), 0);
  // No snapshot at all, which is different from one marked absent: a link exists, but it cannot
  // serve as the basis for a replacement.
  EXPECT_EQ(MCPFileSnapshot::take(dir.path() + "/link"), std::nullopt);
}

// Replacing a file gives its name to a new file. That would turn a link into a regular file and
// leave other hard links on the old content, so both are refused before anything is written.
TEST(MCPClientFilesTest, PublishRefusesLinksHardLinksAndEditsMadeAfterTheSnapshot) {
  testsupport::ScratchDir dir;
  const std::string d = dir.path();
  writeFile(d + "/real", "real");
  ASSERT_EQ(::symlink((d + "/real").c_str(), (d + "/link").c_str()), 0);
  // No snapshot is passed in the first two cases, so these refusals come from the state of the
  // target alone.
  auto linked = MCPAtomicWrite::publish("new", d + "/link", 0600);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(),
            d + "/link is a symbolic link. This app replaces files rather than writing through links into somewhere "
                "else, so nothing was written — point the link's target at this app yourself, or replace the link "
                "with a regular file.");

  writeFile(d + "/two", "two");
  ASSERT_EQ(::link((d + "/two").c_str(), (d + "/other").c_str()), 0);
  auto hard = MCPAtomicWrite::publish("new", d + "/two", 0600);
  ASSERT_FALSE(hard);
  EXPECT_EQ(hard.error(), d + "/two has 2 hard links, so replacing it would break it away from its other name(s) and "
                              "leave them on the old content. Nothing was written.");

  writeFile(d + "/edited", "before");
  auto snapshot = MCPFileSnapshot::take(d + "/edited");
  // The length stays at six bytes, so a check of the size alone would miss the edit and overwrite
  // the other writer's text.
  writeFile(d + "/edited", "BEFORE");  // same size, another writer
  auto changed = MCPAtomicWrite::publish("ours", d + "/edited", 0600, snapshot);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), d + "/edited changed while this app was working on it, so it was left exactly as it is "
                                 "now. Nothing was written — read it, and try again if it still needs changing.");
  EXPECT_EQ(readFile(d + "/edited"), "BEFORE");
  EXPECT_EQ(readFile(d + "/real"), "real");
  EXPECT_EQ(readFile(d + "/two"), "two");
  // No temporary file was left by any refusal.
  auto names = listNames(d);
  // Sorted because the order of a folder listing is not something to rely on. The exact list also
  // exposes an unexpected extra file.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"edited", "link", "other", "real", "two"}));

  // A snapshot of a missing file holds only while it is missing.
  auto absent = MCPFileSnapshot::take(d + "/new");
  EXPECT_TRUE(MCPAtomicWrite::publish("1", d + "/new", 0600, absent));
  // The same snapshot that allowed the first write forbids the second: the file now exists, so "1"
  // must survive. This is how creating a file avoids overwriting one that appeared in the
  // meantime.
  EXPECT_FALSE(MCPAtomicWrite::publish("2", d + "/new", 0600, absent));
  EXPECT_EQ(readFile(d + "/new"), "1");

  // `publish` does not create parent folders; `makeBackup`, tested below, does. The staging file
  // sits beside its target, so it is the first thing that cannot be created.
  auto nowhere = MCPAtomicWrite::publish("x", d + "/no/such/file", 0600);
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().starts_with("cannot create " + d + "/no/such/.file.")) << nowhere.error();
  // Only the two ends of the message are compared, because the tag between them is not known to
  // the test.
  EXPECT_TRUE(nowhere.error().ends_with(".tmp: No such file or directory")) << nowhere.error();
}

// The mode argument is 0600 throughout. It applies to new files and under the `replace` policy,
// while `keep` carries over the permission bits of the file that was there.
TEST(MCPClientFilesTest, PublishKeepsAnExistingFilesPermissionBitsOnlyAndMakesNewOnesExactly) {
  testsupport::ScratchDir dir;
  const std::string d = dir.path();
  struct Row {
    const char* name;
    mode_t existing;  // 0: no file yet
    mode_t umask;
    MCPAtomicWrite::ExistingMode policy;
    mode_t want;
  };
  // In the setuid row 04755 becomes 0755: the ordinary nine bits are kept and the special bit is
  // dropped. The two new-file rows use the loosest and a strict umask, and both must end at 0600.
  const std::vector<Row> rows = {
      {"kept", 0644, 022, MCPAtomicWrite::ExistingMode::keep, 0644},
      {"setuid", 04755, 022, MCPAtomicWrite::ExistingMode::keep, 0755},
      {"new-open", 0, 0, MCPAtomicWrite::ExistingMode::keep, 0600},
      {"new-closed", 0, 077, MCPAtomicWrite::ExistingMode::keep, 0600},
      {"narrowed", 0644, 022, MCPAtomicWrite::ExistingMode::replace, 0600},
  };
  for (const auto& r : rows) {
    const std::string path = d + "/" + r.name;
    if (r.existing) {
      writeFile(path, "old");
      // Done after the write because `chmod` ignores the umask and because writing to a file can
      // clear its setuid bit.
      ASSERT_EQ(::chmod(path.c_str(), r.existing), 0);
    }
    // Set only after the old file is prepared, so it affects the write under test, and it lasts
    // until the end of this round.
    UmaskScope mask(r.umask);
    ASSERT_TRUE(MCPAtomicWrite::publish("new bytes", path, 0600, std::nullopt, r.policy)) << r.name;
    EXPECT_EQ(testsupport::modeOf(path), r.want) << r.name;
    EXPECT_EQ(readFile(path), "new bytes") << r.name;
  }
  // Empty content is a valid write and must leave an empty file, not be taken as nothing to do.
  // The file comes from the first row of the table.
  ASSERT_TRUE(MCPAtomicWrite::publish("", d + "/kept", 0600));
  EXPECT_EQ(readFile(d + "/kept"), "");
}

// Random bytes come in through a function argument, so the test can force the names to collide and
// count the attempts.
TEST(MCPClientFilesTest, BackupsAreNewOwnerOnlyCopiesAndGiveUpAfterEightClashes) {
  testsupport::ScratchDir dir;
  // Neither folder exists yet, so the first backup must create both of them.
  const std::string config = dir.path() + "/sub/folder/config.json";
  const double when = 1794539700;  // 2026-11-13 03:15:00 UTC
  // The time part has no colons, unlike the usual ISO form. The pruning test below rejects backup
  // names that contain them.
  EXPECT_EQ(MCPRegistrationModel::backupStamp(when), "2026-11-13T031500Z");

  // Missing: the folder is made and the copy is empty.
  int calls = 0;
  auto fixed = [&](std::size_t n) {
    ++calls;
    // Returns as many bytes as asked for, all alike. The suffix "abababab" in the expected name is
    // four such bytes written as hex, two digits each.
    return std::string(n, '\xab');
  };
  auto first = MCPRegistrationModel::makeBackup(config, when, fixed);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, config + ".vesk-backup-2026-11-13T031500Z-abababab");
  // A missing config still gets a backup, an empty one, so there is a copy to name in either case.
  EXPECT_EQ(readFile(*first), "");
  EXPECT_EQ(testsupport::modeOf(*first), 0600u);

  // Eight clashes in a row: every draw names the existing backup.
  calls = 0;
  auto clash = MCPRegistrationModel::makeBackup(config, when, fixed);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), "could not find an unused backup name beside " + config);
  // One draw is made per attempt, so the count of calls is the count of names tried before giving
  // up.
  EXPECT_EQ(calls, 8);

  // The ninth attempt is never made; a fresh draw on the eighth is.
  writeFile(config, "{\"a\":1}");
  int n = 0;
  // The counter goes up before the comparison: draws one to seven repeat the taken name, and the
  // eighth gives 01010101, the last chance to succeed.
  auto lateFresh = [&](std::size_t size) { return ++n < 8 ? std::string(size, '\xab') : std::string(size, '\x01'); };
  auto eighth = MCPRegistrationModel::makeBackup(config, when, lateFresh);
  ASSERT_TRUE(eighth);
  EXPECT_EQ(*eighth, config + ".vesk-backup-2026-11-13T031500Z-01010101");
  EXPECT_EQ(readFile(*eighth), "{\"a\":1}");

  // An empty result from the source means it failed. That ends the backup with its own message
  // instead of producing a name without a random part.
  auto none = MCPRegistrationModel::makeBackup(config, when, [](std::size_t) { return std::string(); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no randomness for a backup name");

  ASSERT_EQ(::symlink(config.c_str(), (config + "-link").c_str()), 0);
  // A link is refused here as well, and the message says that nothing was written, since a change
  // without a copy could not be undone.
  auto linked = MCPRegistrationModel::makeBackup(config + "-link", when, fixed);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), config +
                                "-link could not be read as a bounded regular file, so no copy of it could be taken "
                                "and nothing was written");
}

// Pruning deletes files, so a name must match the whole form before it is even considered.
// Everything else in the folder has to survive.
TEST(MCPClientFilesTest, OnlyNamesOfTheExactBackupFormAreListedAndPruned) {
  testsupport::ScratchDir dir;
  const std::string d = dir.path();
  const std::string config = d + "/c.json";
  // The names are in date order, which is also their text order, so the listing must return them
  // oldest first. The fourth stamp shows that a dot and a plus sign are allowed in it.
  const std::vector<std::string> good = {
      "c.json.vesk-backup-2026-01-01T000000Z-0000000a", "c.json.vesk-backup-2026-01-02T000000Z-0000000b",
      "c.json.vesk-backup-2026-01-03T000000Z-0000000c", "c.json.vesk-backup-2026-01-04T000000.5+0100Z-0000000d",
      "c.json.vesk-backup-2026-01-05T000000Z-0000000e"};
  // Each entry but the last two departs from an accepted name in one detail, so a looser match on
  // that detail alone makes the test fail.
  const std::vector<std::string> bad = {
      "c.json.vesk-backup-2026-01-01T000000Z-0000000A",  // upper-case hex
      "c.json.vesk-backup-2026-01-01T000000Z_0000000a",  // separator
      "c.json.vesk-backup--0000000a",                    // empty stamp
      "c.json.vesk-backup-2026-01-01T00:00:00Z-0000000a",  // colon
      "c.json.vesk-backup-2026-01-01T000000Z-000000a",   // seven digits
      "d.json.vesk-backup-2026-01-01T000000Z-0000000a",  // another file's
      "c.json"};
  for (const auto& n : good) writeFile(d + "/" + n, n);
  for (const auto& n : bad) writeFile(d + "/" + n, n);
  std::vector<std::string> want;
  for (const auto& n : good) want.push_back(d + "/" + n);
  EXPECT_EQ(MCPBackups::list(config), want);

  // The number is how many to keep, counted from the newest: of five, the three oldest go and the
  // last two stay.
  auto two = MCPBackups::prune(config, 2);
  EXPECT_EQ(two.removed, (std::vector<std::string>{want[0], want[1], want[2]}));
  EXPECT_EQ(two.kept, (std::vector<std::string>{want[3], want[4]}));
  EXPECT_TRUE(two.failures.empty());

  // A link and another user's file of the backup form stay, and say why.
  const std::string link = d + "/c.json.vesk-backup-2026-02-01T000000Z-00000001";
  // Its February date makes the link the newest name, so it appears last in the expected lists. It
  // points at a real backup, which is removed in the same call.
  ASSERT_EQ(::symlink(want[3].c_str(), link.c_str()), 0);
  // Giving a file to another user takes root, so this part runs only then, and the expected lists
  // below branch on the same condition.
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(want[4].c_str(), 65534, 65534), 0);
  }
  // Keeping zero makes every listed backup a candidate, so whatever remains was refused and not
  // merely spared by the count.
  auto all = MCPBackups::prune(config, 0);
  std::vector<std::string> wantRemoved = {want[3]}, wantKept, wantFailures;
  if (::geteuid() == 0) {
    wantKept.push_back(want[4]);
    wantFailures.push_back(want[4] + " is not a regular file this user owns");
  } else {
    wantRemoved.push_back(want[4]);
  }
  wantKept.push_back(link);
  // A refused file is reported twice, under `kept` because it is still there and under `failures`
  // with the reason.
  wantFailures.push_back(link + " is not a regular file this user owns");
  EXPECT_EQ(all.removed, wantRemoved);
  EXPECT_EQ(all.kept, wantKept);
  EXPECT_EQ(all.failures, wantFailures);
  for (const auto& n : bad) EXPECT_TRUE(testsupport::exists(d + "/" + n)) << n;
}

}  // namespace

// A write that is killed leaves its staging file behind, and the next write of the same target
// clears it. The table lists names that must go and near misses that must stay: other targets,
// malformed tags, young files and things that are not plain single-named files.
TEST(MCPClientFilesTest, AWriteRemovesOnlyTheStaleTemporariesAKilledWriteOfItsFileLeft) {
  testsupport::ScratchDir dir;
  const std::string folder = dir.path();
  const double now = 1800000000;
  const auto saved = MCPAtomicWrite::clock;
  // The clock is replaced so that age can be judged against a fixed time. It is shared by the
  // process, hence the saved copy that is put back after the write.
  MCPAtomicWrite::clock = [now] { return now; };
  const std::string hex = "0123456789abcdef";
  const std::string uuid = "01234567-89AB-CDEF-0123-456789ABCDEF";
  // The staging names of a write of ".claude.json": "." + the name + "." + a tag + ".tmp".
  auto of = [](const std::string& tag) { return "..claude.json." + tag + ".tmp"; };
  auto age = [&](const std::string& name, double seconds) {
    // Both times are set relative to the fixed clock: an age of 61 gives 1799999939.
    // AT_SYMLINK_NOFOLLOW ages the link itself and leaves its target alone.
    const timespec times[2] = {{static_cast<time_t>(now - seconds), 0}, {static_cast<time_t>(now - seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  };
  struct Row {
    std::string name;
    bool gone;
  };
  std::vector<Row> rows = {
      {of(hex), true},                                    // a killed merge's, each of the three tags
      {of(uuid), true},                                   //
      {of("4242.ABCDEF01"), true},                        //
      {".other." + hex + ".tmp", false},                  // another file's, of the same shape
      {".config.toml." + uuid + ".tmp", false},           //
      {".editor.4242.ABCDEF01.tmp", false},               //
      {"..claude.json.bak." + hex + ".tmp", false},       // a longer name's
      {"..claude.jsonx." + hex + ".tmp", false},          //
      {of("fedcba9876543210"), false},                    // a write that may still be running
      {of("0123456789ABCDEF"), false},                    // not a tag
      {of("0123456789abcde"), false},                     //
      {of("x4242.ABCDEF01"), false},                      //
      {of("aaaaaaaaaaaaaaaa"), false},                    // a link is never followed nor removed
      {of("bbbbbbbbbbbbbbbb"), false},                    // a FIFO is never opened
      {of("cccccccccccccccc"), false},                    // nor a folder
      {of("dddddddddddddddd"), false},                    // a file with another name
  };
  for (const auto& row : rows) {
    // These four entries carry a valid tag and are old enough, so their kind or link count is the
    // one thing that can spare them.
    if (row.name == of("aaaaaaaaaaaaaaaa")) {
      writeFile(folder + "/target", "keep");
      ASSERT_EQ(::symlink((folder + "/target").c_str(), (folder + "/" + row.name).c_str()), 0);
    } else if (row.name == of("bbbbbbbbbbbbbbbb")) {
      ASSERT_EQ(::mkfifo((folder + "/" + row.name).c_str(), 0600), 0);
    } else if (row.name == of("cccccccccccccccc")) {
      ASSERT_EQ(::mkdir((folder + "/" + row.name).c_str(), 0700), 0);
    } else if (row.name == of("dddddddddddddddd")) {
      writeFile(folder + "/" + row.name, "x");
      // The second name raises the link count to 2, the same condition under which `publish`
      // refuses to replace a target.
      ASSERT_EQ(::link((folder + "/" + row.name).c_str(), (folder + "/second-name").c_str()), 0);
    } else {
      writeFile(folder + "/" + row.name, std::string(1024, 'x'));
    }
    // The age limit lies somewhere between these values: 30 seconds may still be a running write,
    // while 61 seconds counts as abandoned.
    age(row.name, row.name == of("fedcba9876543210") ? 30 : 61);
  }
  if (::geteuid() == 0) {
    const std::string foreign = of("eeeeeeeeeeeeeeee");
    writeFile(folder + "/" + foreign, "x");
    // A different owner can be set up only by root. The row is added here so that the check at the
    // end covers it along with the others.
    ASSERT_EQ(::chown((folder + "/" + foreign).c_str(), 4242, 4242), 0);
    age(foreign, 61);
    rows.push_back({foreign, false});  // another user's
  }

  // This single call does the clearing as a side effect. The target did not exist before, so the
  // leftovers are found by its name and not through an earlier file.
  ASSERT_TRUE(MCPAtomicWrite::publish("{}", folder + "/.claude.json", 0600));
  MCPAtomicWrite::clock = saved;
  for (const auto& row : rows) {
    // `lstat` looks at the entry itself, so the link counts as present by its own name, and a
    // non-zero result means the entry is gone.
    struct stat st {};
    EXPECT_EQ(::lstat((folder + "/" + row.name).c_str(), &st) != 0, row.gone) << row.name;
  }
  // The link row shows that the link stayed; this shows that its target was not touched through it
  // either.
  EXPECT_EQ(readFile(folder + "/target"), "keep");
  EXPECT_EQ(readFile(folder + "/.claude.json"), "{}");
}
