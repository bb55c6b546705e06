// The managed library's update with the migration tool's runs scripted, the
// volume's figures and today's backup given, and pg_dump replaced by a writer
// of a small file.
#include "library/LibraryUpdate.hpp"

#include "Crypto.hpp"
#include "YorvCoder.hpp"
#include "YorvFormat.hpp"
#include "service/RuntimeTesting.hpp"

#include <deque>
#include <gtest/gtest.h>

using helper::LibraryUpdate;
using helper::LibraryUpgrade;
using helper::LockedState;
using helper::RuntimeCore;
using helper::ServiceRuntime;
using helper::Spawn;
using yorv::YorvLibraryUpgrade;
using yorv::YorvMigrationOutcome;
using yorv::YorvMigrationStep;
using yorv::YorvUpgradePlan;
using yorv::YorvUpgradeState;

namespace {

// A signed 64-bit count, so products such as 1000 * GiB fit and the free space rows can go one
// byte below the need by plain subtraction.
constexpr std::int64_t GiB = 1024LL * 1024 * 1024;

// A file the policy counts as additive (no copy wanted), or not.
YorvMigrationStep step(const std::string& version, bool additive = true, bool confirm = false) {
  // Name, file name and checksum all derive from the version: step("039", false, true) is
  // 039_m.sql with checksum sum039, not additive, and held for confirmation for two reasons. A
  // test that wants another checksum has to change the returned step.
  return YorvMigrationStep::make(version, "m" + version, version + "_m.sql", "sum" + version, true, {}, confirm,
                                 additive, confirm ? std::vector<std::string>{"drops a column", "rewrites rows"}
                                                   : std::vector<std::string>{},
                                 false);
}

// The schema stands at 037 and the database measures 1000 bytes, so the default volume has ample
// room and a test about space sets its own figures. The 037 here is what a copy later carries as
// fromSchema.
YorvUpgradePlan plan(std::vector<YorvMigrationStep> pending, std::optional<YorvMigrationStep> confirm = std::nullopt) {
  YorvUpgradePlan p;
  p.pending = std::move(pending);
  p.confirm = std::move(confirm);
  p.top = "037";
  p.databaseBytes = 1000;
  p.walBytes = 0;
  return p;
}

// Runs the real update code on an assembled runtime whose clock, tool runs, volume figures, backup
// lookup and dump are replaced by members of the fixture. A test queues plans and outcomes first,
// runs upgradeManagedLibrary through the core's queue, then reads the shared state, the log lines
// and the recorded calls.
struct UpdateTest : ::testing::Test, testsupport::RuntimeFixture {
  // Virtual uptime in seconds. It moves when the runtime sleeps or when a test adds to it, so a
  // ten minute wait costs no real time.
  double clock = 100;
  testsupport::ScratchDir bundle;
  std::shared_ptr<ServiceRuntime> rt;
  // Comes from rt and is not freed here, so rt has to stay alive while a test uses it.
  LibraryUpdate* update = nullptr;
  // The tool's answers: each plan run takes the next; an empty queue plans nothing.
  std::deque<std::function<Spawn::Capture()>> plans;
  std::map<std::string, YorvMigrationOutcome> outcomes;  // by version; ok when absent
  std::vector<std::vector<std::string>> applied;         // the apply runs' arguments
  // Free bytes first, then the total. The volume callback reads this member on each call, so a
  // test can change it between runs; nullopt plays a volume that could not be measured.
  std::optional<LibraryUpgrade::Volume> disk = LibraryUpgrade::Volume{500 * GiB, 1000 * GiB};
  int dumps = 0;

  UpdateTest() {
    const std::string r = bundle.path();
    testsupport::makeDirs(r + "/runtime/bin");
    testsupport::makeDirs(r + "/payload/migrations");
    // Empty files are enough for the interpreter and the script, because the runner below answers
    // in place of a process.
    testsupport::writeFile(r + "/runtime/bin/python3", "");
    testsupport::writeFile(r + "/payload/library_migrate.py", "");
    testsupport::writeFile(scratch.appHome() + "/run/pg.pw", "pw");
    testsupport::writeFile(scratch.appHome() + "/run/role.pw", "pw");
    auto e = environment();
    // Both callbacks share one clock: a sleep of s seconds returns at once and uptime has grown by
    // s. They are set before assemble, which receives the environment.
    e.uptime = [this] { return clock; };
    e.sleep = [this](double s) { clock += s; };
    e.resources = [this] { return bundle.path(); };
    rt = ServiceRuntime::assemble(e);
    update = rt->family<LibraryUpdate>();
    core().setPort(yorv::YorvRole::postgres, 5432);
    // Plays library_migrate.py. args[0] is the script and args[1] the subcommand; whatever is not
    // "plan" is handled as an apply run and recorded.
    update->runner = [this](const std::string&, const std::vector<std::string>& args, const Spawn::Environment&,
                            double, const std::function<bool()>&) -> Spawn::Capture {
      if (args.at(1) == "plan") {
        // With the queue empty the tool reports exit 0 and nothing pending. Tests rely on this for
        // the closing round, after the last file was applied.
        if (plans.empty()) return {0, yorv::YorvCoder::encode(plan({}))};
        auto next = plans.front();
        plans.pop_front();
        return next();
      }
      applied.push_back(args);
      // If --version were missing, the index would lie past the end and at() would throw, so a
      // malformed command line cannot pass unnoticed.
      const std::string version = args.at(std::find(args.begin(), args.end(), "--version") - args.begin() + 1);
      YorvMigrationOutcome o;
      o.ok = true;
      o.version = version;
      o.schemaVersion = version;
      // A scripted outcome replaces the default as a whole, including its version and
      // schemaVersion, so fields a test leaves out are absent from the answer.
      if (auto it = outcomes.find(version); it != outcomes.end()) o = it->second;
      // The extra first line makes the caller pick the JSON out of mixed output, and the exit
      // status agrees with ok as it must for the answer to be believed.
      return {o.ok ? 0 : 1, "applying\n" + yorv::YorvCoder::encode(o)};
    };
    update->volume = [this](const std::string&) { return disk; };
    update->backupToday = [](double) { return std::optional<helper::BackupRecency::CompletedBackup>(); };
    // The running number goes into the content, so each dump has its own digest and a test can
    // tell which one a record describes.
    update->dump = [this](const std::string& partial) -> Spawn::Capture {
      ++dumps;
      testsupport::writeFile(partial, "PGDMP copy " + std::to_string(dumps));
      return {0, ""};
    };
  }
  RuntimeCore& core() { return rt->core(); }
  // The plan is captured by value and encoded when its turn comes; later changes to the caller's
  // object do not reach the queue.
  void planned(const YorvUpgradePlan& p) {
    plans.push_back([p] { return Spawn::Capture{0, yorv::YorvCoder::encode(p)}; });
  }
  // Returns a copy taken under the state lock; nullopt means the update has left no record.
  std::optional<YorvLibraryUpgrade> record() { return core().withState([](LockedState& s) { return s.upgrade; }); }
  // An approval names the version together with the checksum, so it covers one exact content of
  // the file and not whatever later bears that version.
  void approve(const YorvMigrationStep& s) {
    core().withState([&](LockedState& st) { st.upgradeApproval = std::pair{s.version, s.checksum}; });
  }
  std::vector<yorv::YorvPreUpdateCopy> copies() {
    return *LibraryUpgrade::loadCopies(scratch.appHome(), wallNow);
  }
};

// The tool is asked again after each applied file: [a, b, c], then [b, c], then [c]. The approval
// matches b and is used up there, so c finds none and the run ends waiting, which still counts as
// a successful return.
TEST_F(UpdateTest, AppliesAAndTheApprovedBThenStopsBeforeTheWaitingC) {
  const auto a = step("038"), b = step("039", false, true), c = step("040", false, true);
  planned(plan({a, b, c}, b));
  planned(plan({b, c}, b));
  planned(plan({c}, c));
  approve(b);
  ASSERT_TRUE(core().queue().syncResult([&] { return update->upgradeManagedLibrary(); }));
  auto r = record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, YorvUpgradeState::waiting);
  EXPECT_EQ(r->done, (std::vector<std::string>{"038_m.sql", "039_m.sql"}));
  // Counts a and b, the files this run could apply; c is left out because it has no approval.
  EXPECT_EQ(r->total, 2);
  EXPECT_FALSE(r->current);
  EXPECT_TRUE(saw("library update: 040_m.sql waits for a person"));
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(std::count(applied[0].begin(), applied[0].end(), "--confirmed"), 0);
  EXPECT_EQ(std::count(applied[1].begin(), applied[1].end(), "--confirmed"), 1);
  EXPECT_TRUE(saw("library update: applying 039_m.sql (confirmed on the Library page)"));
  EXPECT_FALSE(core().withState([](LockedState& s) { return s.upgradeApproval.has_value(); }));
  // B changes rows: a copy was taken first, and once nothing it protects is
  // pending it is finished.
  EXPECT_EQ(dumps, 1);
  auto kept = copies();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(r->copyPath, kept[0].path);
  EXPECT_EQ(kept[0].state, yorv::YorvPreUpdateCopy::finished);
  EXPECT_EQ(kept[0].fromSchema, "037");
  EXPECT_EQ(kept[0].bytes, static_cast<std::int64_t>(std::string("PGDMP copy 1").size()));
  EXPECT_EQ(kept[0].sha256, platform::sha256Hex("PGDMP copy 1"));
}

// The approval carries checksum "other" while the file has sum039, so it does not match and
// nothing is applied. It is removed all the same, so it cannot take effect in a later run.
TEST_F(UpdateTest, AWaitingFileWithoutApprovalIsShownAndTheApprovalIsSpentAnyway) {
  const auto b = step("039", false, true);
  planned(plan({b}, b));
  auto wrong = b;
  wrong.checksum = "other";
  approve(wrong);
  ASSERT_TRUE(core().queue().syncResult([&] { return update->upgradeManagedLibrary(); }));
  EXPECT_EQ(record()->state, YorvUpgradeState::waiting);
  EXPECT_FALSE(record()->total);
  EXPECT_TRUE(saw("library update: 039_m.sql waits for a person on the Library page: drops a column; rewrites rows"));
  EXPECT_TRUE(applied.empty());
  EXPECT_FALSE(core().withState([](LockedState& s) { return s.upgradeApproval.has_value(); }));
}

// Exit status 3 with a readable plan means another run holds the app home, and the update asks
// again until the limit. After 599 s the next question meets the empty queue and succeeds with
// nothing pending; at exactly 600 s the wait has run out, so the limit itself already fails.
TEST_F(UpdateTest, ABusyAppHomeIsWaitedForUpToTenMinutes) {
  struct Row {
    double busyFor;
    bool fails;
  };
  for (const Row row : {Row{599, false}, Row{600, true}}) {
    SCOPED_TRACE(row.busyFor);
    // Drops answers left over from the row before, which would otherwise be served first.
    plans.clear();
    YorvUpgradePlan busy;
    busy.detail = "library_init runs";
    plans.push_back([&, row, busy] {
      clock += row.busyFor;  // the first plan run found the app home busy that long
      return Spawn::Capture{3, yorv::YorvCoder::encode(busy)};
    });
    auto ran = core().queue().syncResult([&] { return update->upgradeManagedLibrary(); });
    EXPECT_EQ(!ran, row.fails);
    if (row.fails) {
      EXPECT_EQ(record()->code, "busy");
      EXPECT_EQ(record()->detail,
                "another library_init or library_migrate run held the app home for 600 s: library_init runs");
    } else {
      EXPECT_FALSE(record());  // nothing pending
    }
  }
}

// The first busy answer also raises the stop request. Three are queued so that a loop that went on
// asking would still find the app home busy.
TEST_F(UpdateTest, AStopWhileBusyCancelsWithinARound) {
  YorvUpgradePlan busy;
  busy.detail = "library_init runs";
  for (int i = 0; i < 3; ++i)
    plans.push_back([&, busy] {
      // The later answers must not begin a second request, since the test ends just one.
      if (!core().stopPending()) core().beginStopRequest();
      return Spawn::Capture{3, yorv::YorvCoder::encode(busy)};
    });
  const double before = clock;
  auto ran = core().queue().syncResult([&] { return update->upgradeManagedLibrary(); });
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().description(), LibraryUpdate::cancelledSentence);
  // Only sleeping moves the clock here, so this bounds the wait after the stop: it has to be cut
  // into short slices and not slept through in one long retry pause.
  EXPECT_LE(clock - before, 0.06);
  EXPECT_EQ(record()->state, YorvUpgradeState::checking);  // no failed record
  EXPECT_FALSE(sawPrefix("library update stopped"));
  core().endStopRequest();
}

// 038 succeeds and 039 fails, so done and current show both sides of the stop. The detail joins
// the SQLSTATE, the tool's detail and the last line of the tail that is not blank, leaving out
// parts that are absent.
TEST_F(UpdateTest, AFailedFileExplainsItselfWithThePartsItHas) {
  struct Row {
    YorvMigrationOutcome outcome;
    std::string detail;
  };
  YorvMigrationOutcome full;
  full.ok = false;
  full.sqlstate = "42P07";
  full.detail = "relation \"entries_x\" already exists";
  // The line of two spaces has to be skipped, which makes the ERROR line the one quoted.
  full.tail = "BEGIN\nERROR:  relation exists\n  \n";
  YorvMigrationOutcome bare;
  bare.ok = false;
  const std::vector<Row> rows = {
      {full, "SQLSTATE 42P07: relation \"entries_x\" already exists: ERROR:  relation exists"},
      {bare, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.detail);
    const auto a = step("038"), b = step("039");
    planned(plan({a, b}));
    planned(plan({b}));
    outcomes = {{"039", row.outcome}};
    auto ran = core().queue().syncResult([&] { return update->upgradeManagedLibrary(); });
    ASSERT_FALSE(ran);
    auto r = record();
    EXPECT_EQ(r->state, YorvUpgradeState::failed);
    EXPECT_EQ(r->code, "failed");
    EXPECT_EQ(r->current, "039_m.sql");
    EXPECT_EQ(r->done, std::vector<std::string>{"038_m.sql"});
    EXPECT_EQ(r->detail, row.detail);  // present, also when empty
    const std::string line = "library update stopped (failed, at 039_m.sql): " + row.detail;
    EXPECT_EQ(lastLine(), line);
    // The raw tail is logged just before the closing line, and as an empty text when the outcome
    // had none.
    EXPECT_EQ(lines()[lines().size() - 2], "library update tail: " + row.outcome.tail.value_or(""));
    EXPECT_EQ(ran.error().description(), line);
    // Log, returned error and postgres lane carry the same sentence.
    auto lane = core().withState([](LockedState& s) { return s.lanes[yorv::YorvRole::postgres]; });
    EXPECT_EQ(lane.health, yorv::YorvHealth::failed);
    EXPECT_EQ(lane.detail, line);
  }
}

// Both plans list 038 as pending. Without this stop the update would apply the same file again
// each round; one apply run shows that it gives up on the second plan.
TEST_F(UpdateTest, AToolThatStillListsTheFileJustAppliedStopsTheLoop) {
  const auto a = step("038");
  planned(plan({a}));
  planned(plan({a}));
  auto ran = core().queue().syncResult([&] { return update->upgradeManagedLibrary(); });
  ASSERT_FALSE(ran);
  EXPECT_EQ(applied.size(), 1u);
  EXPECT_EQ(record()->code, "failed");
  EXPECT_EQ(record()->current, "038_m.sql");
  EXPECT_EQ(record()->detail, "library_migrate.py reported 038_m.sql applied but still lists it as pending");
}

// The need is the database size plus a floor that depends on the volume: 3 GiB at 99 and 100 GiB,
// 6 GiB at 200 GiB. With 5 GiB of data on 99 GiB that makes 8 GiB; exactly that much passes, and
// one byte less fails with freeNeeded 1.
TEST_F(UpdateTest, TheCopyNeedsTheDatabaseAndAFloorOfFreeSpace) {
  struct Row {
    std::int64_t total;
    std::optional<std::int64_t> databaseBytes;
    std::int64_t freeBesidesNeed;  // free minus the need
    std::optional<std::int64_t> freeNeeded;
    std::optional<std::int64_t> spaceNeeded;
    std::string needs;
  };
  const std::int64_t db = 5 * GiB;
  const std::vector<Row> rows = {
      {99 * GiB, db, 0, std::nullopt, std::nullopt, ""},
      {99 * GiB, db, -1, 1, db + 3 * GiB, std::to_string(db + 3 * GiB) + " (at least 3221225472)"},
      {100 * GiB, db, -1, 1, db + 3221225472, std::to_string(db + 3221225472) + " (at least 3221225472)"},
      {200 * GiB, db, -1, 1, db + 6442450944, std::to_string(db + 6442450944) + " (at least 6442450944)"},
      {200 * GiB, std::nullopt, 0, std::nullopt, 6442450944, "unmeasured (at least 6442450944)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.total / GiB);
    testsupport::removeTree(LibraryUpgrade::copiesFolder(scratch.appHome()));  // no copy of today to reuse
    auto p = plan({step("038", false)});
    p.databaseBytes = row.databaseBytes;
    planned(p);
    // For an unmeasured database the need is the floor alone. The run is refused even with that
    // much free, and freeNeeded stays absent because the shortfall is unknown.
    const std::int64_t need = (row.databaseBytes ? *row.databaseBytes : 0) + yorv::YorvUpgradePolicy::floor(row.total);
    disk = LibraryUpgrade::Volume{need + row.freeBesidesNeed, row.total};
    const int before = dumps;
    auto ran = core().queue().syncResult([&] { return update->upgradeManagedLibrary(); });
    if (row.needs.empty()) {
      EXPECT_TRUE(ran);
      EXPECT_EQ(dumps, before + 1);
      continue;
    }
    ASSERT_FALSE(ran);
    // The space is checked before the dump starts, so a refused run writes no copy.
    EXPECT_EQ(dumps, before);
    auto r = record();
    EXPECT_EQ(r->code, "disk");
    EXPECT_EQ(r->current, "038_m.sql");
    EXPECT_EQ(r->freeNeeded, row.freeNeeded);
    EXPECT_EQ(r->spaceNeeded, row.spaceNeeded);
    EXPECT_EQ(r->detail, "the copy before the update: free " + std::to_string(disk->free) + " of " +
                             std::to_string(row.total) + " bytes under " + scratch.appHome() + "; needs " + row.needs);
  }
}

// Copies of today are tried from the newest down, and each must verify before it replaces a new
// dump.
TEST_F(UpdateTest, OfTwoCopiesOfTodayTheNewerIsBadSoTheOlderIsRelied) {
  const std::string folder = LibraryUpgrade::copiesFolder(scratch.appHome());
  testsupport::makeDirs(folder);
  std::vector<yorv::YorvPreUpdateCopy> today;
  for (int i = 0; i < 2; ++i) {
    yorv::YorvPreUpdateCopy c;
    c.path = folder + "/copy" + std::to_string(i) + ".dump";
    const std::string bytes = "PGDMP earlier " + std::to_string(i);
    testsupport::writeFile(c.path, bytes);
    c.sha256 = platform::sha256Hex(bytes);
    // "PGDMP earlier 1" is 15 bytes and is recorded as 20, so the size check refuses it.
    c.bytes = static_cast<std::int64_t>(bytes.size()) + (i == 1 ? 5 : 0);  // the newer is not as recorded
    c.takenAt = yorv::YorvDate::fromUnix(wallNow - 3600 + i * 60);
    c.state = yorv::YorvPreUpdateCopy::finished;
    today.push_back(c);
  }
  ASSERT_TRUE(LibraryUpgrade::writeCopies(today, scratch.appHome()));
  const auto b = step("039", false);
  planned(plan({b}));
  planned(plan({b}));  // the tool did not finish it
  outcomes = {{"039", YorvMigrationOutcome{}}};
  (void)core().queue().syncResult([&] { return update->upgradeManagedLibrary(); });
  EXPECT_EQ(dumps, 0);
  auto notReusing = 0;
  for (const auto& l : lines()) notReusing += l.starts_with("library update: not reusing a copy from today: ");
  EXPECT_EQ(notReusing, 1);
  EXPECT_TRUE(saw("library update: not reusing a copy from today: " + today[1].path + " is " +
                  std::to_string(today[1].bytes - 5) + " bytes, not the " + std::to_string(today[1].bytes) +
                  " recorded"));
  EXPECT_TRUE(saw("library update: relying on a verified copy from today at " + today[0].path));
  auto kept = copies();
  ASSERT_EQ(kept.size(), 2u);
  // The older copy was finished and goes back to protecting, because 039, which now relies on it,
  // is still pending.
  EXPECT_EQ(kept[0].state, yorv::YorvPreUpdateCopy::protecting);
  EXPECT_EQ(kept[0].protects, std::vector<std::string>{"039"});
}

// The step is additive and asks for no copy, yet the backup's path still lands in the record. No
// copies record is written, since the backup is not one of the update's own copies.
TEST_F(UpdateTest, ABackupOfTodayIsReliedOnEvenWhenNoCopyIsWanted) {
  update->backupToday = [](double) {
    return std::optional(helper::BackupRecency::CompletedBackup{"/backups/today", 0});
  };
  planned(plan({step("038")}));
  ASSERT_TRUE(core().queue().syncResult([&] { return update->upgradeManagedLibrary(); }));
  EXPECT_TRUE(saw("library update: relying on a verified copy from today at /backups/today"));
  EXPECT_EQ(record()->state, YorvUpgradeState::current);
  EXPECT_EQ(record()->copyPath, "/backups/today");
  EXPECT_FALSE(testsupport::exists(LibraryUpgrade::copiesRecord(scratch.appHome())));
}

// Additive files need the floor alone: one byte under 3 GiB leaves a shortfall of 1, although the
// plan states a database of 1000 bytes. The run succeeds with state pending and no code, so a
// deferral is not a failure. An unmeasured volume also defers, without a byte figure.
TEST_F(UpdateTest, AnAdditiveFileThatDoesNotFitIsLeftForLater) {
  const std::string note = scratch.appHome() + "/library-update.json";
  struct Row {
    std::optional<LibraryUpgrade::Volume> volume;
    std::string document;
  };
  const std::vector<Row> rows = {
      {LibraryUpgrade::Volume{3221225472 - 1, 50 * GiB},
       R"({"at":")" + yorv::iso8601(wallNow) + R"(","file":"038_m.sql","free_needed_bytes":1,"state":"deferred"})"},
      {std::nullopt, R"({"at":")" + yorv::iso8601(wallNow) + R"(","file":"038_m.sql","state":"deferred"})"},
  };
  for (const auto& row : rows) {
    disk = row.volume;
    planned(plan({step("038")}));
    ASSERT_TRUE(core().queue().syncResult([&] { return update->upgradeManagedLibrary(); }));
    EXPECT_EQ(record()->state, YorvUpgradeState::pending);
    EXPECT_EQ(record()->current, "038_m.sql");
    EXPECT_FALSE(record()->code);
    EXPECT_TRUE(applied.empty());
    // Compared as exact text, so key order and spacing of the note count too.
    EXPECT_EQ(testsupport::readFile(note), row.document);
  }
  // The next run that does not defer removes the note.
  disk = LibraryUpgrade::Volume{500 * GiB, 1000 * GiB};
  // Here 038 is applied, and the empty queue then reports nothing pending, which brings the state
  // to current.
  planned(plan({step("038")}));
  ASSERT_TRUE(core().queue().syncResult([&] { return update->upgradeManagedLibrary(); }));
  EXPECT_FALSE(testsupport::exists(note));
  EXPECT_EQ(record()->state, YorvUpgradeState::current);
}

}  // namespace
