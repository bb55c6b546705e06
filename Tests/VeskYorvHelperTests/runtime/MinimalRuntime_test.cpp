/*
 * Covers MinimalRuntime, which reports status and keeps holds but has no services to start. The
 * fixture supplies its clock, process id, build and log, and each test builds a runtime over a
 * scratch app home. Library records are written before the runtime is made, and status is then
 * checked for the mode, root and planned services they lead to. The hold tests follow
 * prepareUpdate through the release calls and back to start, which ends in the noServices error
 * once no hold stands in the way.
 */
#include "YorvCoder.hpp"
#include "YorvLibraryConfig.hpp"
#include "runtime/MinimalRuntime.hpp"
#include "support/Scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace helper;
using namespace yorv;

namespace {

// The runtimes made here call back into logged and now through a captured this, so none may
// outlive the fixture.
struct MinimalRuntimeTest : ::testing::Test {
  testsupport::ScratchHome scratch;
  std::vector<std::string> logged;
  // The clock stands still, so a hold's time can be compared for exact equality.
  double now = 1800000000;

  // What preparing the app home leaves behind.
  void SetUp() override {
    // Hold files are written into this folder. It must stay empty, because
    // UnwritableHoldStopsNothing removes it with a call that fails on a folder with contents.
    std::filesystem::create_directories(scratch.appHome() + "/run");
  }

  // The default build is the one that the refusal sentences and the release calls below spell out.
  MinimalRuntime make(std::string build = "17") {
    MinimalRuntime::Environment e;
    e.appHome = scratch.appHome();
    e.helperBuild = std::move(build);
    e.helperBundlePath = "/Apps/Ombrel Viraro.app";
    e.pid = 4242;
    e.now = [this] { return now; };
    e.log = [this](const std::string& l) { logged.push_back(l); };
    return MinimalRuntime(std::move(e));
  }
  void recordLibrary(const YorvLibraryConfig& c) {
    testsupport::writeFile(scratch.appHome() + "/library.json", YorvCoder::encode(c));
  }
  std::string holdFile() const { return scratch.appHome() + "/run/update-hold.json"; }
};

TEST_F(MinimalRuntimeTest, ManagedSnapshotIsIdleWithEveryServicePlanned) {
  auto rt = make();
  auto s = rt.status("xpc");
  EXPECT_EQ(s.phase, YorvPhase::idle);
  EXPECT_EQ(s.helperPID, 4242);
  EXPECT_EQ(s.helperBuild, "17");
  EXPECT_EQ(s.appHome, scratch.appHome());
  EXPECT_EQ(s.transport, "xpc");
  EXPECT_EQ(s.libraryMode, YorvLibraryMode::managed);
  EXPECT_EQ(s.libraryRoot, scratch.appHome());
  EXPECT_EQ(s.libraryState, YorvLibraryState::uninitialized());
  // This is an ASSERT because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(s.services.size(), 4u);
  // The order is part of the contract: other tests pick services by index, with 0 the database, 1
  // ingest, 2 web and 3 derive.
  const YorvRole order[] = {YorvRole::postgres, YorvRole::ingest, YorvRole::web, YorvRole::derive};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s.services[i].role, order[i]);
    EXPECT_TRUE(s.services[i].planned);
    // A planned service that has never run reports a default lane, with no reason filled in.
    EXPECT_EQ(s.services[i].lane, YorvLane{});
  }
  EXPECT_EQ(s.postgres.reason, "no lane");
  EXPECT_EQ(s.web.health, YorvHealth::unknown);
  EXPECT_FALSE(s.webURL);
  EXPECT_EQ(s.libraryModeResolved, false);
  EXPECT_EQ(s.helperBundlePath, "/Apps/Ombrel Viraro.app");
  EXPECT_FALSE(s.updateHold);
  // The snapshot survives the wire.
  auto back = YorvCoder::decode<YorvStatus>(YorvCoder::encode(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST_F(MinimalRuntimeTest, ExistingSnapshotPlansOnlyTheDatabaseAndTheWeb) {
  YorvLibraryConfig c;
  c.mode = YorvLibraryMode::existing;
  // Both roots are set on purpose: in existing mode the status must report existingRoot, not this
  // one.
  c.managedRoot = scratch.appHome();
  c.existingRoot = "/srv/library";
  c.existingPostgres = YorvPostgresConnection{"localhost", 5432, "lib", "owner"};
  c.recordedAt = "2026-01-01T00:00:00Z";
  recordLibrary(c);
  auto s = make().status("xpc");
  EXPECT_EQ(s.libraryMode, YorvLibraryMode::existing);
  EXPECT_EQ(s.libraryRoot, "/srv/library");
  // The config leaves its state unset, and the status answers unknown with a reason, where managed
  // mode answers uninitialized.
  EXPECT_EQ(s.libraryState, YorvLibraryState::unknown("this app did not create this library"));
  EXPECT_EQ(s.sourcesApproval, "unknown");
  EXPECT_EQ(s.sourcesApprovalReason, "this app did not create this library, so it does not decide what it reads");
  EXPECT_FALSE(s.libraryUpgrade);
  ASSERT_EQ(s.services.size(), 4u);
  EXPECT_TRUE(s.services[0].planned);
  // Unplanned services stay in the list with a reason in their lane, so the count remains four in
  // both modes.
  EXPECT_FALSE(s.services[1].planned);
  EXPECT_EQ(s.services[1].lane.reason, "not run in existing-installation mode");
  EXPECT_TRUE(s.services[2].planned);
  EXPECT_FALSE(s.services[3].planned);
  EXPECT_EQ(s.services[3].lane.reason, "not run in existing-installation mode");
}

TEST_F(MinimalRuntimeTest, RecordedStateIsReportedAndAnUnreadableRecordIsTheDefault) {
  YorvLibraryConfig c;
  c.managedRoot = scratch.appHome();
  c.recordedAt = "2026-01-01T00:00:00Z";
  c.state = YorvLibraryState::ready(9);
  recordLibrary(c);
  EXPECT_EQ(make().status("xpc").libraryState, YorvLibraryState::ready(9));
  // Overwrites the ready(9) record with text that does not parse. The next runtime falls back to
  // managed and uninitialized rather than failing or keeping the earlier state.
  testsupport::writeFile(scratch.appHome() + "/library.json", "{not json");
  auto s = make().status("xpc");
  EXPECT_EQ(s.libraryMode, YorvLibraryMode::managed);
  EXPECT_EQ(s.libraryState, YorvLibraryState::uninitialized());
}

TEST_F(MinimalRuntimeTest, StartRefusesHonestlyAndStopEndsStopped) {
  auto rt = make();
  auto started = rt.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), MinimalRuntime::noServices);
  // A refused start leaves the phase as it was.
  EXPECT_EQ(rt.phase(), YorvPhase::idle);
  rt.stop();
  // The second stop checks that stopping an already stopped runtime is harmless.
  rt.stop();
  EXPECT_EQ(rt.phase(), YorvPhase::stopped);
}

TEST_F(MinimalRuntimeTest, PrepareUpdateRecordsTheHoldAndHolds) {
  auto rt = make();
  ASSERT_TRUE(rt.prepareUpdate(std::nullopt));
  EXPECT_EQ(rt.phase(), YorvPhase::heldForUpdate);
  auto hold = YorvCoder::decode<YorvUpdateHold>(testsupport::readFile(holdFile()));
  ASSERT_TRUE(hold);
  EXPECT_EQ(hold->kind(), YorvHoldPurpose::update);
  EXPECT_EQ(hold->helperBuild, "17");
  EXPECT_EQ(hold->helperPID, 4242);
  EXPECT_EQ(hold->at, now);
  EXPECT_EQ(testsupport::modeOf(holdFile()), 0600u);
  // The status must give back the same hold that was decoded from the file.
  EXPECT_EQ(rt.status("xpc").updateHold, hold);
  EXPECT_EQ(logged.back(), "runtime stopped and held for update (hold recorded)");

  // An update hold keeps a start from the shell out.
  rt.releaseOperationHold();
  EXPECT_TRUE(testsupport::exists(holdFile()));
  auto start = rt.start();
  ASSERT_FALSE(start);
  // The refusal keeps the held phase, unlike the idle phase left by a refused start with no hold.
  EXPECT_EQ(rt.phase(), YorvPhase::heldForUpdate);
  EXPECT_TRUE(logged.back().starts_with("not starting: "));
}

TEST_F(MinimalRuntimeTest, OnlyAShellOfTheSameBuildEndsAnUpdateHold) {
  auto rt = make();
  ASSERT_TRUE(rt.prepareUpdate(YorvHoldRequest{YorvHoldPurpose::update, 77}));
  auto other = rt.releaseUpdateHold(std::string("16"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "only the app of this helper's build (17) may end the update hold; this one is 16");
  auto unnamed = rt.releaseUpdateHold(std::nullopt);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error(), "only the app of this helper's build (17) may end the update hold; this one is unnamed");
  EXPECT_TRUE(testsupport::exists(holdFile()));

  // An error comes back even though the release worked, because the result is that of the start
  // that follows. The missing file and the log line are what prove the release.
  auto released = rt.releaseUpdateHold(std::string("17"));
  EXPECT_FALSE(testsupport::exists(holdFile()));
  ASSERT_FALSE(released);  // the start that follows has nothing to start
  EXPECT_EQ(released.error(), MinimalRuntime::noServices);
  // The phase is stopped rather than idle, since preparing the update had already stopped the
  // runtime.
  EXPECT_EQ(rt.phase(), YorvPhase::stopped);
  // The whole log is searched because the start that follows may add lines after this one.
  EXPECT_NE(std::find(logged.begin(), logged.end(), "update hold released by the shell (build 17)"), logged.end());
}

TEST_F(MinimalRuntimeTest, AStartFromTheShellEndsAnExportHold) {
  auto rt = make();
  ASSERT_TRUE(rt.prepareUpdate(YorvHoldRequest{YorvHoldPurpose::exportLibrary, 77}));
  // Purpose decides the outcome: this call removes an export hold, while the update hold in the
  // earlier test outlives it.
  rt.releaseOperationHold();
  EXPECT_FALSE(testsupport::exists(holdFile()));
  EXPECT_EQ(logged.back(), "export hold released by a start from the shell");
}

TEST_F(MinimalRuntimeTest, UnwritableHoldStopsNothing) {
  std::filesystem::remove(scratch.appHome() + "/run");
  // With a plain file named run, the path run/update-hold.json cannot be created, so recording the
  // hold fails.
  testsupport::writeFile(scratch.appHome() + "/run", "a file where the folder belongs");
  auto rt = make();
  auto r = rt.prepareUpdate(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("the hold could not be recorded, so nothing was stopped: ")) << r.error();
  // Still idle, not stopped: the hold has to be recorded before anything is stopped, so a failure
  // here leaves the runtime as it was.
  EXPECT_EQ(rt.phase(), YorvPhase::idle);
  EXPECT_TRUE(logged.back().starts_with("not stopping for update: the hold could not be recorded: "));
}

}  // namespace
