/*
 * Builds small backup folders in scratch directories and checks what the library's scans report
 * about them: the completed backup of today, the newest failed attempt, the state of the lock and
 * the highest schema file. The helpers write a folder that passes the checks, and a test then
 * spoils one thing at a time, so a changed answer points at a single rule. The current time is
 * passed in as a fixed number, which keeps "today" and the ages stable. The lock test also reads
 * the real clock and real process ids, because it needs a live and a dead process.
 */
#include "backup/BackupRecency.hpp"
#include "backup/LibraryBackup.hpp"

#include "support/Scratch.hpp"

#include "YorvFormat.hpp"
#include "YorvJSON.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using helper::BackupRecency;
using helper::LibraryBackup;
using testsupport::makeDirs;
using testsupport::writeFile;
using yorv::Json;

namespace {

constexpr const char* kID = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kGen = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
constexpr const char* kOtherID = "11111111-2222-4333-8444-555555555555";
// The same pair that the manifests and run states carry by default, so a backup counts as another
// library's only when a test changes one of the two.
const LibraryBackup::LibraryIdentity kIdentity{kID, kGen};
// 2025-03-04T10:00:00Z
constexpr double kScansNow = 1741082400;

// A backup folder built file by file: backups, failed attempts and the lock.
class Destination {
 public:
  // The marker file is written here because the scan refuses a folder without it, with an error
  // instead of an empty answer.
  Destination() : dest_(root_.path() + "/dest"), home_(root_.path() + "/home") {
    makeDirs(dest_);
    makeDirs(home_);
    writeFile(dest_ + "/.vesk-backup-dest", "");
  }
  const std::string& dest() const { return dest_; }
  const std::string& home() const { return home_; }
  const std::string& root() const { return root_.path(); }

  // The declared size of 4 matches the "1234" that put() writes into the artifact files. Change
  // one without the other and each backup built here stops being valid.
  static Json artifacts(const std::vector<std::string>& kinds) {
    Json a = Json::array();
    for (const auto& k : kinds)
      a.push_back({{"kind", k}, {"name", k + ".bin"}, {"bytes", 4}, {"written_utc", "2025-03-04T08:00:00Z"}});
    return a;
  }
  // The baseline that passes the rules for today's backup. backup_id has to equal the folder name,
  // which backup() ensures by using one id for both. created_utc stays at 03:00 whatever the id
  // says.
  static Json manifest(const std::string& id, const std::string& source) {
    return {{"complete", true},   {"backup_id", id},           {"format", "vesk-app-backup/1"},
            {"pg_profile", "full"}, {"library_id", kID},       {"library_generation", kGen},
            {"source", source},   {"created_utc", "2025-03-04T03:00:00Z"},
            {"artifacts", artifacts({"pg", "context", "files"})}};
  }
  // Writes <folder>/<file> with the JSON and an artifact file per artifact entry.
  void put(const std::string& folder, const std::string& file, const Json& state) {
    makeDirs(dest_ + "/" + folder);
    writeFile(dest_ + "/" + folder + "/" + file, state.dump());
    // The type checks let tests pass broken states. An entry without a name, or with a slash in
    // it, gets no file, since its subfolder does not exist.
    if (state.contains("artifacts") && state["artifacts"].is_array())
      for (const auto& a : state["artifacts"])
        if (a.is_object() && a.contains("name") && a["name"].is_string() &&
            a["name"].get<std::string>().find('/') == std::string::npos)
          writeFile(dest_ + "/" + folder + "/" + a["name"].get<std::string>(), "1234");
  }
  // The change runs before anything is written, so the artifact files follow the altered manifest.
  // Their content stays four bytes, which is how a row claiming 5 bytes produces a size mismatch.
  void backup(const std::string& id, const std::function<void(Json&)>& change = {}) {
    Json m = manifest(id, home_);
    if (change) change(m);
    put(id, "manifest.json", m);
  }

 private:
  // Must stay the first member: dest_ and home_ are built from its path, and members are
  // initialised in the order they are declared.
  testsupport::ScratchDir root_;
  std::string dest_;
  std::string home_;
};

// Returns nothing both for "no backup today" and for a failed scan, but a failed scan also fails
// the test with its message, so an expected nullopt cannot hide an error.
std::optional<std::string> todayID(const Destination& d, const yorv::YorvCalendar& cal = yorv::YorvCalendar::utc()) {
  auto r = LibraryBackup::completedBackupToday(d.dest(), d.home(), kIdentity, kScansNow, cal);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  if (!r || !*r) return std::nullopt;
  return (*r)->backupID;
}

TEST(BackupScans, FolderAndMarkerFailures) {
  Destination d;
  const std::string missing = d.root() + "/nowhere";
  EXPECT_EQ(LibraryBackup::completedBackupToday(missing, d.home(), kIdentity, kScansNow, yorv::YorvCalendar::utc()).error(),
            "the backup folder " + missing + " is not there");
  // A valid backup is in place before the marker goes, which shows that the missing marker alone
  // stops the scan.
  d.backup("20250304T030000Z");
  ::unlink((d.dest() + "/.vesk-backup-dest").c_str());
  EXPECT_EQ(LibraryBackup::completedBackupToday(d.dest(), d.home(), kIdentity, kScansNow, yorv::YorvCalendar::utc()).error(),
            d.dest() + " has no .vesk-backup-dest marker");
}

TEST(BackupScans, NewestValidBackupOfTodayWins) {
  Destination d;
  EXPECT_EQ(todayID(d), std::nullopt);
  d.backup("20250304T030000Z");
  // Both manifests say they were created at 03:00, so the creation time cannot pick the winner;
  // the later id does. The id may carry a suffix after its timestamp.
  d.backup("20250304T040000Z-second");
  auto r = LibraryBackup::completedBackupToday(d.dest(), d.home(), kIdentity, kScansNow, yorv::YorvCalendar::utc());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, (yorv::YorvBackupRecord{"20250304T040000Z-second", d.dest() + "/20250304T040000Z-second",
                                         "2025-03-04T03:00:00Z"}));
}

TEST(BackupScans, TheCalendarDecidesWhatToday) {
  Destination d;
  // 23:30 UTC on the 3rd is still the 3rd in UTC, but the 4th at UTC+1.
  d.backup("20250303T233000Z", [](Json& m) { m["created_utc"] = "2025-03-03T23:30:00Z"; });
  EXPECT_EQ(todayID(d), std::nullopt);
  // With an offset of 3600 seconds, 23:30 UTC becomes 00:30 on the 4th, and the current time
  // becomes 11:00 on the same day.
  EXPECT_EQ(todayID(d, yorv::YorvCalendar::fixedOffset(3600)), "20250303T233000Z");
}

TEST(BackupScans, EveryManifestRuleSkipsTheBackup) {
  struct Row {
    const char* what;
    std::function<void(Json&)> change;
  };
  // Artifact index 1 is context and index 2 is files. "kind missing" still lists three entries, so
  // counting entries would not catch it; "complete as text" shows that the string "true" is not
  // accepted for the boolean.
  const Row rows[] = {
      {"incomplete", [](Json& m) { m["complete"] = false; }},
      {"complete as text", [](Json& m) { m["complete"] = "true"; }},
      {"other id", [](Json& m) { m["backup_id"] = "20250304T020000Z"; }},
      {"other format", [](Json& m) { m["format"] = "vesk-app-backup/2"; }},
      {"other profile", [](Json& m) { m["pg_profile"] = "schema"; }},
      {"other library", [](Json& m) { m["library_id"] = kOtherID; }},
      {"other generation", [](Json& m) { m["library_generation"] = kOtherID; }},
      {"other app home", [](Json& m) { m["source"] = "/somewhere/else"; }},
      {"no creation time", [](Json& m) { m.erase("created_utc"); }},
      {"kind twice", [](Json& m) { m["artifacts"] = Destination::artifacts({"pg", "context", "files", "pg"}); }},
      {"kind missing", [](Json& m) { m["artifacts"] = Destination::artifacts({"pg", "context", "context"}); }},
      {"name with a slash", [](Json& m) { m["artifacts"][1]["name"] = "sub/context.bin"; }},
      {"wrong size", [](Json& m) { m["artifacts"][2]["bytes"] = 5; }},
      {"no size", [](Json& m) { m["artifacts"][2].erase("bytes"); }},
  };
  // A fresh destination per row keeps one spoiled backup from affecting the next. The second
  // lookup proves that a bad newest backup is stepped over rather than ending the search: 03:00 is
  // rejected and 01:00 is returned.
  for (const auto& row : rows) {
    Destination d;
    d.backup("20250304T030000Z", row.change);
    EXPECT_EQ(todayID(d), std::nullopt) << row.what;
    // An older valid backup of today is found behind it.
    d.backup("20250304T010000Z");
    EXPECT_EQ(todayID(d), "20250304T010000Z") << row.what;
  }
}

TEST(BackupScans, ArtifactFilesMustBePlainAndWhole) {
  Destination d;
  d.backup("20250304T030000Z");
  const std::string folder = d.dest() + "/20250304T030000Z";
  // Three bytes where the manifest declares four.
  writeFile(folder + "/pg.bin", "123");
  EXPECT_EQ(todayID(d), std::nullopt);
  ::unlink((folder + "/pg.bin").c_str());
  // The link's target has the right four bytes, so the size check would pass and the rejection can
  // come only from the file being a link. The old pg.bin is removed first because symlink() fails
  // on an existing path.
  writeFile(d.root() + "/elsewhere.bin", "1234");
  ASSERT_EQ(::symlink((d.root() + "/elsewhere.bin").c_str(), (folder + "/pg.bin").c_str()), 0);
  EXPECT_EQ(todayID(d), std::nullopt);
}

TEST(BackupScans, ASourceReachedThroughALinkIsThisAppHome) {
  Destination d;
  const std::string link = d.root() + "/home-link";
  ASSERT_EQ(::symlink(d.home().c_str(), link.c_str()), 0);
  // The recorded source differs from the app home as text and matches only once the link is
  // resolved.
  d.backup("20250304T030000Z", [&](Json& m) { m["source"] = link; });
  EXPECT_EQ(todayID(d), "20250304T030000Z");
}

TEST(BackupScans, RecencyAsksFromTheAppHome) {
  Destination d;
  // The steps build on each other: no identity, then an identity without a chosen folder, then a
  // chosen folder without a backup, then a backup. Each one removes the obstacle the previous
  // check reported.
  const yorv::YorvCalendar utc = yorv::YorvCalendar::utc();
  EXPECT_EQ(BackupRecency::completedBackupToday(d.home(), kScansNow, utc).error(),
            d.home() + "/init.json cannot be read, so this library cannot say which library it is");
  writeFile(d.home() + "/init.json",
            R"({"library":{"id":")" + std::string(kID) + R"(","generation":")" + kGen + R"("}})");
  EXPECT_EQ(BackupRecency::completedBackupToday(d.home(), kScansNow, utc).error(), "no backup folder is chosen");
  // usable() turns an error into an empty result, so its callers cannot tell a failure from having
  // no backup.
  EXPECT_FALSE(BackupRecency::usable(BackupRecency::completedBackupToday(d.home(), kScansNow, utc)));
  ASSERT_TRUE(LibraryBackup::writeDest(d.dest(), d.home(), kScansNow));
  auto none = BackupRecency::completedBackupToday(d.home(), kScansNow, utc);
  // The outer result succeeds while the inner value is empty: finding no backup today is an
  // answer, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  d.backup("20250304T030000Z");
  auto found = BackupRecency::usable(BackupRecency::completedBackupToday(d.home(), kScansNow, utc));
  ASSERT_TRUE(found);
  // 1741057200 is the manifest's created_utc, 03:00, as seconds since the epoch: 25200 seconds, or
  // seven hours, before the fixed current time.
  EXPECT_EQ(*found, (BackupRecency::CompletedBackup{d.dest() + "/20250304T030000Z", 1741057200}));
}

// Leaves out complete, backup_id, source and the creation time, which the failed-attempt scan does
// not need in order to report an attempt.
Json runState(const std::vector<std::string>& kinds, const std::string& library = kID) {
  return {{"library_id", library}, {"format", "vesk-app-backup/1"}, {"artifacts", Destination::artifacts(kinds)}};
}

TEST(BackupScans, NewestFailedAttemptOfThisLibrary) {
  Destination d;
  EXPECT_FALSE(LibraryBackup::newestFailed(d.dest(), kID));
  d.put(".failed-20250303T030000Z", "run-state.json", runState({"pg", "context", "files"}));
  d.put(".failed-20250304T030000Z", "run-state.json", runState({"pg", "files"}));
  d.put(".failed-20250305T030000Z", "run-state.json", runState({"pg"}, kOtherID));  // newer, other library
  // A plain file and a folder without a timestamp id both sort after the expected attempt by name,
  // so picking the last name starting with ".failed-" would give the wrong answer.
  writeFile(d.dest() + "/.failed-20250306T030000Z.owner", "x");
  d.put(".failed-not-an-id", "run-state.json", runState({"pg"}));

  auto f = LibraryBackup::newestFailed(d.dest(), kID);
  ASSERT_TRUE(f);
  // The finished and the required kinds are both listed alphabetically, so the "pg, files" of the
  // run state comes out as "files, pg".
  EXPECT_EQ(*f, (yorv::YorvFailedBackup{"20250304T030000Z", d.dest() + "/.failed-20250304T030000Z", false,
                                        std::string("the run finished only files, pg of context, files, pg"),
                                        std::string("2025-03-04T08:00:00Z")}));
}

TEST(BackupScans, FailedAttemptReasons) {
  struct Row {
    const char* what;
    Json state;
    // Runs after put() has written the folder, so it can shorten a file whose recorded size is
    // already fixed.
    std::function<void(const std::string& folder)> damage;
    std::optional<std::string> reason;
  };
  Json otherFormat = runState({"pg", "context", "files"});
  otherFormat["format"] = "vesk-app-backup/0";
  // Without an artifacts entry the list of finished kinds is empty, which leaves the two adjacent
  // spaces in the expected text.
  Json noArtifacts = runState({});
  noArtifacts.erase("artifacts");
  // With no name to quote, the reason falls back to "an artifact".
  Json unnamed = runState({"pg", "context", "files"});
  unnamed["artifacts"][0].erase("name");
  const Row rows[] = {
      {"whole", runState({"pg", "context", "files"}), {}, std::nullopt},
      {"other format", otherFormat, {}, "its record is not this app's"},
      {"no artifacts", noArtifacts, {}, "the run finished only  of context, files, pg"},
      {"short file", runState({"pg", "context", "files"}),
       [](const std::string& f) { writeFile(f + "/context.bin", "12"); }, "context.bin is missing or short"},
      {"unnamed", unnamed, {}, "an artifact is missing or short"},
  };
  for (const auto& row : rows) {
    Destination d;
    d.put(".failed-20250304T030000Z", "run-state.json", row.state);
    if (row.damage) row.damage(d.dest() + "/.failed-20250304T030000Z");
    auto f = LibraryBackup::newestFailed(d.dest(), kID);
    ASSERT_TRUE(f) << row.what;
    EXPECT_EQ(f->reason, row.reason) << row.what;
    // An attempt is finishable exactly when no reason is given. An unknown format still gets the
    // attempt reported, with a reason, whereas another library's attempt is passed over.
    EXPECT_EQ(f->finishable, !row.reason) << row.what;
  }
}

TEST(BackupScans, AManifestStandsInForAMissingRunState) {
  Destination d;
  d.put(".failed-20250304T030000Z", "manifest.json", runState({"pg", "context", "files"}));
  auto f = LibraryBackup::newestFailed(d.dest(), kID);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->finishable);
  // A run state that is not an object is not replaced by the manifest.
  writeFile(d.dest() + "/.failed-20250304T030000Z/run-state.json", "[1]");
  EXPECT_FALSE(LibraryBackup::newestFailed(d.dest(), kID));
}

TEST(BackupScans, AutoFinishOnlyRecentFinishableAttempts) {
  const double now = kScansNow;
  // The reason is left empty even for unfinishable attempts, so the decision has to come from the
  // flag and the written time.
  auto attempt = [](bool finishable, std::optional<std::string> written) {
    return yorv::YorvFailedBackup{"20250304T030000Z", "/d/.failed-20250304T030000Z", finishable, std::nullopt, written};
  };
  // The age limit lies between 11 and 13 hours. A time one hour ahead gives a negative age and
  // still counts as recent, while a missing time rules the attempt out.
  EXPECT_TRUE(LibraryBackup::autoFinishes(attempt(true, yorv::iso8601(now - 11 * 3600)), now));
  EXPECT_FALSE(LibraryBackup::autoFinishes(attempt(true, yorv::iso8601(now - 13 * 3600)), now));
  EXPECT_TRUE(LibraryBackup::autoFinishes(attempt(true, yorv::iso8601(now + 3600)), now));
  EXPECT_FALSE(LibraryBackup::autoFinishes(attempt(false, yorv::iso8601(now - 3600)), now));
  EXPECT_FALSE(LibraryBackup::autoFinishes(attempt(true, std::nullopt), now));
}

TEST(BackupScans, LockInfoTable) {
  const std::string host = LibraryBackup::hostName();
  const std::string threeHoursAgo = yorv::iso8601(kScansNow - 3 * 3600);
  const std::string anHourAgo = yorv::iso8601(kScansNow - 3600);
  // This test's own process, which started before the lock it names; and a
  // child that has been reaped, so its pid names no process.
  const std::string justNow = yorv::iso8601(static_cast<double>(::time(nullptr)));
  const std::string self = std::to_string(::getpid());
  const pid_t child = ::fork();
  // _exit() skips the exit handlers and buffer flushing inherited from the test process, so the
  // child cannot repeat its output or cleanup.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string gone = std::to_string(child);
  struct Row {
    const char* what;
    std::optional<std::string> owner;  // none: a lock folder without an owner file
    // Seconds before the fixed current time. It decides staleness when the owner file is absent or
    // unreadable: 3600 is still fresh, three hours is stale.
    double folderAge;
    yorv::YorvBackupLock expected;
  };
  const yorv::YorvBackupLock freshFallback{};
  yorv::YorvBackupLock staleFallback{};
  staleFallback.stale = true;
  // In the records that parse, the last two flags say whether the lock is of this host and whether
  // it is stale. 2147483648 is one more than a 32-bit int holds, so that record is rejected whole.
  // The three-hour row has a folder only 60 seconds old yet is stale, so a readable start time
  // outweighs the folder's age. The dead pid under another host is not stale, as process ids mean
  // nothing across machines.
  const Row rows[] = {
      {"no owner, young", std::nullopt, 3600, freshFallback},
      {"no owner, old", std::nullopt, 3 * 3600, staleFallback},
      {"pid not a number", "host=studio\npid=12x\ntoken=t\nstarted=" + anHourAgo + "\n", 3 * 3600, staleFallback},
      {"pid overflows", "host=studio\npid=2147483648\ntoken=t\nstarted=" + anHourAgo + "\n", 60, freshFallback},
      {"no token", "host=studio\npid=12\nstarted=" + anHourAgo + "\n", 60, freshFallback},
      {"empty host", "host=\npid=12\ntoken=t\nstarted=" + anHourAgo + "\n", 60, freshFallback},
      {"other host, three hours", "host=studio\npid=-7\ntoken=a=b\nstarted=" + threeHoursAgo + "\n", 60,
       yorv::YorvBackupLock{true, std::string("studio"), -7, threeHoursAgo, false, true}},
      // Of this host, a lock is stale at once when its process is not the one
      // that took it: pid 12 is gone, or it started long after 2025.
      {"this host, an hour", "\n==host=" + host + "\npid=+12\ntoken=t\nstarted=" + anHourAgo + "\nhost=" + host + "\n",
       3 * 3600, yorv::YorvBackupLock{true, host, 12, anHourAgo, true, true}},
      {"this host, its process still running", "host=" + host + "\npid=" + self + "\ntoken=t\nstarted=" + justNow + "\n",
       60, yorv::YorvBackupLock{true, host, ::getpid(), justNow, true, false}},
      {"this host, no such process", "host=" + host + "\npid=" + gone + "\ntoken=t\nstarted=" + justNow + "\n", 60,
       yorv::YorvBackupLock{true, host, std::stoi(gone), justNow, true, true}},
      {"another host, no such process", "host=studio\npid=" + gone + "\ntoken=t\nstarted=" + justNow + "\n", 60,
       yorv::YorvBackupLock{true, std::string("studio"), std::stoi(gone), justNow, false, false}},
  };
  for (const auto& row : rows) {
    Destination d;
    EXPECT_FALSE(LibraryBackup::lockInfo(d.dest(), kScansNow));
    const std::string lock = d.dest() + "/.vesk-backup.lock";
    makeDirs(lock);
    if (row.owner) writeFile(lock + "/owner", *row.owner);
    // The folder's time is set after the owner file is written, because creating a file inside a
    // directory updates the directory's modification time and would undo the age.
    struct utimbuf times {};
    times.actime = times.modtime = static_cast<time_t>(kScansNow - row.folderAge);
    ASSERT_EQ(::utime(lock.c_str(), &times), 0);
    EXPECT_EQ(LibraryBackup::lockInfo(d.dest(), kScansNow), row.expected) << row.what;
  }
  // A plain file of the lock's name is a lock too.
  Destination d;
  writeFile(d.dest() + "/.vesk-backup.lock", "");
  // Seen from the year 2000 the new file lies in the future, and that negative age counts as
  // fresh.
  EXPECT_EQ(LibraryBackup::lockInfo(d.dest(), yorv::parseISO8601("2000-01-01T00:00:00Z").value()),
            freshFallback);
}

TEST(BackupScans, MaxSupportedSchema) {
  testsupport::ScratchDir dir;
  EXPECT_EQ(LibraryBackup::maxSupportedSchema(dir.path() + "/missing"), std::nullopt);
  EXPECT_EQ(LibraryBackup::maxSupportedSchema(dir.path()), std::nullopt);
  // 036a ranks above 036. The other names carry higher numbers but break the pattern: a capital
  // letter, a different extension, no underscore part, or four digits. Accepting one of them would
  // change the answer.
  for (const char* name : {"001_init.sql", "036_x.sql", "036a_y.sql", "099_Upper.sql", "098_x.txt", "097a.sql",
                           "9999_x.sql"})
    writeFile(dir.path() + "/" + name, "");
  EXPECT_EQ(LibraryBackup::maxSupportedSchema(dir.path()), "036a");
}

}  // namespace
