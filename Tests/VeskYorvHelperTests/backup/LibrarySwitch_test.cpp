/*
 * Drives three jobs of the runtime: finishing or starting a library switch before a start, getting
 * a library identity from the backup script, and republishing the registry to a running web. A
 * switch is controlled by two files, a request naming the restored folder and its database, and a
 * marker for a switch that did not finish; the marker is dealt with before the request. Outcomes
 * are read from the ledger, from the two files and from the backup log, which grows when a command
 * runs. The script's answers are steered per test.
 */
#include "backup/BackupTesting.hpp"
#include "backup/LibrarySwitch.hpp"
#include "runtime/maintenance/MaintenanceLog.hpp"
#include "service/RuntimeRegistry.hpp"
#include "runtime/RuntimeStop.hpp"

#include "YorvCoder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

using namespace helper;

namespace {

constexpr const char* kStamp = "20250304T050607Z";
// Has to match the stamp above in lower case, because a request whose database does not fit its
// folder is refused.
constexpr const char* kRestoreDatabase = "vesk_viraro_restore_20250304t050607z";

// The switch and the identity on a core and the real backup family, with the
// stand-in backup script steered to skip the database.
class LibrarySwitchTest : public ::testing::Test {
 protected:
  // The core comes first because the other parts keep working on it. It gets its clock, log and
  // resources from the same world as the backup family, so both see one time and write to one log.
  void SetUp() override {
    auto env = RuntimeEnvironment::system(world.home(), "17", std::nullopt);
    env.now = [this] { return world.clock(); };
    env.log = [this](const std::string& line) { world.host().log(line); };
    env.resources = [this] { return world.resources(); };
    core = std::make_unique<RuntimeCore>(env);
    backup = std::make_unique<BackupRuntime>(world.host(), amcheck);
    stop = std::make_unique<RuntimeStop>(*core);
    librarySwitch = std::make_unique<LibrarySwitch>(*core, *backup);
    registry = std::make_unique<RuntimeRegistry>(*core, *stop, *backup);
  }
  std::string staged() const { return world.home() + "/libraries/restore-" + kStamp; }
  // A finished restore and the request library.switch leaves for the start.
  void requestSwitch(const std::string& folder, const std::string& database) {
    // The report repeats the backup id and database of the request, so folder and request agree. A
    // test spoils one of them by passing another folder or database.
    testsupport::makeDirs(folder);
    testsupport::writeFile(folder + "/.restore-report.json",
                           std::string(R"({"backup_id":")") + kStamp + R"(","database":")" + database + R"("})");
    requestText(yorv::YorvCoder::encode(yorv::YorvRestoredLibrary{folder, database, kStamp, "2025-03-04T05:06:07Z"}));
  }
  void requestText(const std::string& text) { testsupport::writeFile(librarySwitch->requestPath(), text); }
  // Writes the marker alone; no rename has taken place. The script is told to skip the database,
  // so it can settle the marker without one.
  void markSwitching() {
    testsupport::writeFile(librarySwitch->markerPath(),
                           R"({"live_database":"vesk_viraro","new_database":"vesk_viraro_restore_x","aside":"a"})");
  }
  // Reads the ledger from disk on each call. The entry survives the new generation that a switch
  // brings, since rebinding a ledger drops just its last backup.
  std::optional<yorv::YorvBackupRun> lastSwitch() { return world.ledger().lastSwitch; }

  // The world and the amcheck state are declared before the pointers and so outlive the objects
  // that refer to them.
  testsupport::BackupWorld world;
  AmcheckScheduleState amcheck;
  std::unique_ptr<RuntimeCore> core;
  std::unique_ptr<BackupRuntime> backup;
  std::unique_ptr<RuntimeStop> stop;
  std::unique_ptr<LibrarySwitch> librarySwitch;
  std::unique_ptr<RuntimeRegistry> registry;
};

TEST_F(LibrarySwitchTest, AnUnfinishedSwitchIsRecoveredThenThePendingOneRuns) {
  markSwitching();
  requestSwitch(staged(), kRestoreDatabase);
  const std::string before = testsupport::readFile(world.home() + "/init.json");
  ASSERT_TRUE(librarySwitch->prepareLibrarySwitchLocked());
  EXPECT_FALSE(testsupport::exists(librarySwitch->markerPath()));
  EXPECT_FALSE(testsupport::exists(librarySwitch->requestPath()));
  auto run = lastSwitch();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->state, "ok") << run->detail;
  // Both commands' output is in the backup log: the recovery's, then the switch's.
  const std::string log = world.backupLog();
  // Positions in the log prove the order: the recovery's words must come before the aside name
  // printed by the switch itself.
  const auto recovered = log.find("the switch had finished its renames");
  const auto switched = log.find("\"aside\": \"vesk_viraro_before_");
  EXPECT_NE(recovered, std::string::npos) << log;
  EXPECT_NE(switched, std::string::npos) << log;
  EXPECT_LT(recovered, switched);
  EXPECT_NE(testsupport::readFile(world.home() + "/init.json"), before);  // a new generation
  // Nothing left: the next start does nothing.
  const auto size = world.backupLog().size();
  ASSERT_TRUE(librarySwitch->prepareLibrarySwitchLocked());
  EXPECT_EQ(world.backupLog().size(), size);
}

TEST_F(LibrarySwitchTest, AMarkerTheScriptCannotClearBlocksEveryStart) {
  // The steering leaves the marker in place and has the script report a failure with a reason of
  // its own.
  world.steer(R"({"skip_database":true,"keep_switch_marker":true,"summary":{"state":"failed","reason":"the renames were half done"},"status":1})");
  requestSwitch(staged(), kRestoreDatabase);
  // The second round shows that the block lasts: a failed start does not use up the marker, so the
  // next one fails in the same way. The script's reason reaches the user inside the blocked
  // sentence.
  for (int start = 0; start < 2; ++start) {
    auto r = librarySwitch->prepareLibrarySwitchLocked();
    ASSERT_FALSE(r) << start;
    EXPECT_EQ(r.error().description(), yorv::YorvBackupCopy::switchBlocked("the renames were half done"));
    EXPECT_TRUE(testsupport::exists(librarySwitch->markerPath()));
  }
  EXPECT_EQ(lastSwitch()->state, "failed");
}

TEST_F(LibrarySwitchTest, RequestsThatCannotBeUsedAreRecordedAndTheStartGoesOn) {
  // This folder has a proper restore name and gets a complete report, but its libraries parent is
  // not the one in the app home.
  const std::string elsewhere = world.root() + "/libraries/restore-" + kStamp;
  const std::string nested = world.home() + "/libraries/deeper/restore-" + kStamp;
  struct Case {
    std::string name;
    std::function<void()> request;
  };
  const std::vector<Case> cases = {
      {"not JSON", [&] { requestText("{"); }},
      {"not a restore record", [&] { requestText(R"({"staged":1})"); }},
      {"a folder outside the app home's libraries", [&] { requestSwitch(elsewhere, kRestoreDatabase); }},
      {"a folder below a library folder", [&] { requestSwitch(nested, kRestoreDatabase); }},
      {"a link into libraries from elsewhere", [&] {
         testsupport::makeDirs(elsewhere);
         testsupport::makeDirs(world.home() + "/libraries");
         ::symlink(elsewhere.c_str(), (world.home() + "/libraries/restore-link").c_str());
         requestSwitch(world.home() + "/libraries/restore-link", kRestoreDatabase);
       }},
      {"another database", [&] { requestSwitch(staged(), "vesk_viraro"); }},
      {"a folder that is missing", [&] {
         requestText(yorv::YorvCoder::encode(yorv::YorvRestoredLibrary{staged() + "-gone", kRestoreDatabase, kStamp, ""}));
       }},
  };
  // The cases share one world. Each one ends with its request removed, so the next starts with
  // just its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.request();
    // Taken anew for each case, because an unchanged size is the proof that the request was
    // refused before any command ran.
    const auto logged = world.backupLog().size();
    ASSERT_TRUE(librarySwitch->prepareLibrarySwitchLocked());
    auto run = lastSwitch();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->state, "failed");
    EXPECT_EQ(run->detail, "the switch record could not be read");
    // The id in a refused request is not copied into the record, even where the request itself
    // could be parsed.
    EXPECT_FALSE(run->backupID);
    EXPECT_FALSE(testsupport::exists(librarySwitch->requestPath()));
    EXPECT_EQ(world.backupLog().size(), logged) << "no switch command ran";
  }
}

TEST_F(LibrarySwitchTest, WithoutADatabasePortOnlyAnUnfinishedSwitchFails) {
  // Port 0 stands for a database that reported none. The host reads the member through a callback,
  // so setting it after SetUp still takes effect.
  world.port = 0;
  requestSwitch(staged(), kRestoreDatabase);
  ASSERT_TRUE(librarySwitch->prepareLibrarySwitchLocked());
  EXPECT_TRUE(testsupport::exists(librarySwitch->requestPath()));  // kept for a later start
  // The request from above is still there, so the marker is what turns the result from a success
  // into a failure: an unfinished switch may not be passed over, while a pending one can wait.
  markSwitching();
  auto r = librarySwitch->prepareLibrarySwitchLocked();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().description(), yorv::YorvBackupCopy::switchBlocked("the database reported no port"));
}

TEST_F(LibrarySwitchTest, TheIdentityIsMadeByTheBackupScript) {
  using Kind = MCPRuntime::Identity::Kind;
  // Recorded already: nothing runs.
  EXPECT_EQ(registry->ensureLibraryIdentity().kind, Kind::ok);
  // The world wrote an identity when it was built. No backup log means the script was not started
  // at all.
  EXPECT_FALSE(testsupport::exists(world.home() + "/logs/backup.log"));

  std::filesystem::remove(world.home() + "/init.json");
  // The library's job lock is held: busy, and the script's words are logged.
  auto lock = LibraryJobLock::take(world.home(), "library setup");
  // The lock lasts as long as this descriptor is open, so it must be closed before the steered
  // calls below can get past busy.
  ASSERT_TRUE(lock);
  EXPECT_EQ(registry->ensureLibraryIdentity().kind, Kind::busy);
  EXPECT_NE(world.backupLog().find("backup-summary: {\"reason\""), std::string::npos) << world.backupLog();
  ::close(*lock);

  // A clean exit is not enough: without a summary the call counts as failed, and the exit status
  // becomes the sentence.
  world.steer(R"({"summary":null,"status":0})");
  auto silent = registry->ensureLibraryIdentity();
  EXPECT_EQ(silent.kind, Kind::failed);
  EXPECT_EQ(silent.sentence, "exit 0");
  // Steered answers: an identity the script wrote anyway is taken away again.
  auto forget = [&] { std::filesystem::remove(world.home() + "/init.json"); };
  // An identity on disk would answer ok before the script is started, so it is removed ahead of
  // each steered call.
  forget();
  world.steer(R"({"summary":{"state":"failed","reason":"the disk is full"},"status":1})");
  auto failed = registry->ensureLibraryIdentity();
  EXPECT_EQ(failed.kind, Kind::failed);
  EXPECT_EQ(failed.sentence, "the disk is full");
  forget();
  // The exit status is 1 as in the failed case, so it is the state in the summary that makes this
  // busy.
  world.steer(R"({"summary":{"state":"busy"},"status":1})");
  EXPECT_EQ(registry->ensureLibraryIdentity().kind, Kind::busy);

  forget();
  // An empty object lifts the steering, and the script makes a real identity that the reader
  // accepts.
  world.steer("{}");
  EXPECT_EQ(registry->ensureLibraryIdentity().kind, Kind::ok);
  EXPECT_TRUE(LibraryBackup::readIdentity(world.home()));
}

// Both a web with no lane set yet and one marked as failed are refused with the same error, and no
// restart is tried. The restart path is reached after the lane is set to ready.
TEST_F(LibrarySwitchTest, ARepublishNeedsARunningWebAndPaintsAFailedRestart) {
  EXPECT_EQ(registry->republishRegistry("claude-code registered"), std::unexpected(nothingToPublishTo()));
  core->setLane(yorv::YorvRole::web, RuntimeCore::plainLane(yorv::YorvHealth::failed, "down"));
  EXPECT_EQ(registry->republishRegistry("claude-code registered"), std::unexpected(nothingToPublishTo()));

  // A web whose start fails: the lane explains it, the phase is starting and
  // the supervisor will count the death.
  core->launchers()[yorv::YorvRole::web] = [](const ServiceSpec&) -> YorvResult<> { return yorvFail("no port left"); };
  core->setPhase(yorv::YorvPhase::ready);
  core->setLane(yorv::YorvRole::web, RuntimeCore::plainLane(yorv::YorvHealth::ready, std::nullopt));
  auto r = registry->republishRegistry("claude-code registered");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the web process did not come back: no port left");
  auto lane = core->currentLane(yorv::YorvRole::web);
  EXPECT_EQ(lane.health, yorv::YorvHealth::failed);
  EXPECT_EQ(lane.reason, yorv::YorvCopy::restarting(yorv::YorvRole::web));
  // The launcher's message opens the lane's detail, followed by a fixed sentence and the path of
  // the web log.
  EXPECT_EQ(lane.detail, "no port left. The web process did not start. Its log is at " +
                             core->logPath(yorv::YorvRole::web) + ".");
  EXPECT_FALSE(lane.pid);
  EXPECT_EQ(core->phase(), yorv::YorvPhase::starting);
  // The supervised set is read on the core's own queue, not directly from the test's thread.
  EXPECT_TRUE(core->queue().syncResult([&] { return core->queueState().supervised.contains(yorv::YorvRole::web); }));
  EXPECT_TRUE(world.logged("restarting web to publish a new registry (claude-code registered)"));
}

}  // namespace
