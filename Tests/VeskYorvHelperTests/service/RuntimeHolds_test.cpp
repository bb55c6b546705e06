/*
 * Takes the update hold through its life: prepareUpdate records it and stops the runtime, a start
 * is refused while it stands, and a release by the shell or the check at a start ends it. Two
 * files decide: the hold record with its build, time and purpose, and run/shell.lock, whose lock
 * tells whether a shell is running. The tests set up both, move the fixture's wallNow, and compare
 * the phase, the log lines and whether the record is still there.
 */
#include "YorvCoder.hpp"
#include "service/RuntimeHolds.hpp"
#include "service/RuntimeTesting.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace helper;
using namespace yorv;

namespace {

struct HoldsTest : ::testing::Test, testsupport::RuntimeFixture {
  std::string shellLock() const { return scratch.appHome() + "/run/shell.lock"; }
  // Puts a record on disk as an earlier helper would have left it, without stopping a runtime. A
  // hold without a purpose counts as an update.
  void recordHold(const std::string& build, double at, std::optional<YorvHoldPurpose> purpose) {
    YorvUpdateHold hold;
    hold.helperBuild = build;
    hold.at = at;
    hold.helperPID = 1;
    hold.purpose = purpose;
    testsupport::writeFile(holdFile(), YorvCoder::encode(hold));
  }
  std::uint64_t lifecycle(ServiceRuntime& rt) {
    return rt.core().withState([](LockedState& s) { return s.lifecycle; });
  }
};

// Holds run/shell.lock the way a running shell does, for the scope's life.
struct ShellLock {
  int fd = -1;
  explicit ShellLock(const std::string& path) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The lock belongs to the open file, so the close in the destructor ends it while the file
    // stays: the lock counts, not the file. LOCK_NB makes a second holder fail at once where it
    // would otherwise hang the test.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  ~ShellLock() { ::close(fd); }
};

TEST_F(HoldsTest, PrepareUpdateRecordsTheHoldFirstThenStopsAndHolds) {
  auto rt = make();
  bool recordedAtDisarm = false;
  // Looks at the disk at the moment the stop disarms the supervisor. The record has to be there by
  // then, so that a helper that dies halfway through the stop still finds the hold at its next
  // start.
  rt->core().slots().disarmSupervisor = [&] { recordedAtDisarm = testsupport::exists(holdFile()); };
  ASSERT_TRUE(rt->prepareUpdate(std::nullopt));
  EXPECT_TRUE(recordedAtDisarm);
  EXPECT_EQ(rt->phase(), YorvPhase::heldForUpdate);
  const std::string text = testsupport::readFile(holdFile());
  auto hold = YorvCoder::decode<YorvUpdateHold>(text);
  ASSERT_TRUE(hold);
  EXPECT_EQ(hold->kind(), YorvHoldPurpose::update);
  EXPECT_EQ(hold->helperBuild, "17");
  EXPECT_EQ(hold->helperPID, 4242);
  EXPECT_EQ(hold->at, wallNow);
  EXPECT_FALSE(hold->shellPID);
  // The raw text is checked as well, since decoding would also accept the time in exponent form.
  EXPECT_NE(text.find("\"at\":1800000000"), std::string::npos) << text;
  EXPECT_EQ(testsupport::modeOf(holdFile()), 0600u);
  EXPECT_EQ(rt->status("socket").updateHold, hold);
  EXPECT_EQ(lastLine(), "runtime stopped and held for update (hold recorded)");
  EXPECT_EQ(rt->status("socket").services[0].lane.reason, "stopped");
  EXPECT_EQ(rt->core().withState([](LockedState& s) { return s.pendingStops; }), 0);

  // A second request replaces the record: new time, new purpose, the shell's pid.
  wallNow += 30;
  ASSERT_TRUE(rt->prepareUpdate(YorvHoldRequest{YorvHoldPurpose::exportLibrary, 77}));
  hold = YorvCoder::decode<YorvUpdateHold>(testsupport::readFile(holdFile()));
  ASSERT_TRUE(hold);
  EXPECT_EQ(hold->kind(), YorvHoldPurpose::exportLibrary);
  EXPECT_EQ(hold->at, wallNow);
  EXPECT_EQ(hold->shellPID, 77);
}

TEST_F(HoldsTest, AnUpdateHoldRefusesAStartWhileItsShellRuns) {
  auto rt = make();
  ShellLock shell(shellLock());
  ASSERT_TRUE(rt->prepareUpdate(YorvHoldRequest{YorvHoldPurpose::update, 77}));
  rt->releaseOperationHold();  // a plain start from the shell ends no update hold
  EXPECT_TRUE(testsupport::exists(holdFile()));
  wallNow += 3600;  // long past the 900 s, but the shell still runs
  // Age alone does not end a hold of the helper's own build: with the shell's lock held, a record
  // an hour old still refuses the start.
  auto start = rt->start();
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error(), "held for an update since build 17 stopped it");
  EXPECT_EQ(rt->phase(), YorvPhase::heldForUpdate);
  EXPECT_EQ(lastLine(), "not starting: held for an update since build 17 stopped it");
  EXPECT_TRUE(testsupport::exists(holdFile()));
}

TEST_F(HoldsTest, ReleaseNeedsAShellOfTheHelpersBuild) {
  auto rt = make("42");
  ASSERT_TRUE(rt->prepareUpdate(YorvHoldRequest{YorvHoldPurpose::update, 77}));
  // A shell of another build, or one that names none, is refused and changes nothing: record and
  // phase stay as they were.
  auto other = rt->releaseUpdateHold(std::string("41"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "only the app of this helper's build (42) may end the update hold; this one is 41");
  auto unnamed = rt->releaseUpdateHold(std::nullopt);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error(), "only the app of this helper's build (42) may end the update hold; this one is unnamed");
  EXPECT_TRUE(testsupport::exists(holdFile()));
  EXPECT_EQ(rt->phase(), YorvPhase::heldForUpdate);

  // Released, the start that follows runs (and here finds no database program).
  (void)rt->releaseUpdateHold(std::string("42"));
  EXPECT_FALSE(testsupport::exists(holdFile()));
  EXPECT_NE(rt->phase(), YorvPhase::heldForUpdate);
  EXPECT_TRUE(saw("update hold released by the shell (build 42)"));
  // The test calls no start here, so this line shows that the release itself went on to one.
  EXPECT_TRUE(saw("app home " + scratch.appHome()));

  // An export hold is ended by a shell of any named build.
  ASSERT_TRUE(rt->prepareUpdate(YorvHoldRequest{YorvHoldPurpose::exportLibrary, 77}));
  (void)rt->releaseUpdateHold(std::string("41"));
  EXPECT_FALSE(testsupport::exists(holdFile()));
  EXPECT_TRUE(saw("export hold released by the shell (build 41)"));
}

TEST_F(HoldsTest, AStartFromTheShellEndsAnExportHold) {
  auto rt = make();
  ShellLock shell(shellLock());
  ASSERT_TRUE(rt->prepareUpdate(YorvHoldRequest{YorvHoldPurpose::exportLibrary, 77}));
  // The same call leaves an update hold in place. Without it the start below would be refused,
  // because an export hold stands for as long as the shell's lock is held.
  rt->releaseOperationHold();
  EXPECT_FALSE(testsupport::exists(holdFile()));
  EXPECT_EQ(lastLine(), "export hold released by a start from the shell");
  (void)rt->start();
  EXPECT_NE(rt->phase(), YorvPhase::heldForUpdate);
}

TEST_F(HoldsTest, TheStartCheckClearsAHoldThatIsOver) {
  struct Case {
    std::string name;
    std::string build;
    // Seconds from the record to the fixture's present time.
    double age;
    std::optional<YorvHoldPurpose> purpose;
    // Whether run/shell.lock is held during the check.
    bool shell;
    std::optional<std::string> refusal;  // none: cleared
    std::string cleared;
  };
  // An export hold follows the shell alone: after 5 s without one it is over, after 5000 s with
  // one it is not. An update hold of another build goes by age: refused at 100 s, cleared at 1000
  // s, which is told as 16 minutes since 1000 / 60 is rounded down. For the helper's own build,
  // exactly 900 s without a shell is already enough to clear it.
  const std::vector<Case> cases = {
      {"export, shell gone", "17", 5, YorvHoldPurpose::exportLibrary, false, std::nullopt,
       "update hold cleared: the export that held the library is over: the shell that asked for it is gone"},
      {"export, shell running", "17", 5000, YorvHoldPurpose::exportLibrary, true, "held for export", ""},
      {"update of another build, fresh", "16", 100, std::nullopt, false,
       "held for an update since build 16 stopped it", ""},
      {"update of another build, over", "16", 1000, std::nullopt, false, std::nullopt,
       "update hold cleared: the update from build 16 to 17 went in 16 minutes ago"},
      {"update of this build, shell gone and stale", "17", 900, YorvHoldPurpose::update, false, std::nullopt,
       "update hold cleared: an update of build 17 did not finish, and the shell that asked for it is gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = make();
    auto* holds = rt->family<RuntimeHolds>();
    ASSERT_NE(holds, nullptr);
    recordHold(c.build, wallNow - c.age, c.purpose);
    std::optional<ShellLock> shell;
    if (c.shell) shell.emplace(shellLock());
    // The check does two jobs: it returns the reason to refuse a start, or it clears a hold that
    // is over, logs why and returns nothing. It is run on the runtime queue.
    auto refusal = rt->core().queue().syncResult([&] { return holds->updateHoldRefusal(); });
    EXPECT_EQ(refusal, c.refusal);
    // In these cases the record stays exactly when the start is refused.
    EXPECT_EQ(testsupport::exists(holdFile()), c.refusal.has_value());
    if (!c.refusal) {
      EXPECT_EQ(lastLine(), c.cleared);
    }
    // Both names are freed so that no case inherits files from the one before.
    std::filesystem::remove(holdFile());
    std::filesystem::remove(shellLock());
  }
}

TEST_F(HoldsTest, OddHoldFilesAreUnreadableButADanglingLinkIsNoHold) {
  auto rt = make();
  auto* holds = rt->family<RuntimeHolds>();
  ASSERT_NE(holds, nullptr);
  const std::string elsewhere = scratch.appHome() + "/elsewhere.json";
  recordHold("17", wallNow, YorvHoldPurpose::exportLibrary);
  // A good record is moved aside for the link case to point at, so that it is the link, not the
  // content, that makes the hold unreadable.
  std::filesystem::rename(holdFile(), elsewhere);
  // The last size is 1024 times 1024 plus one, a single byte over the limit.
  const std::vector<std::pair<std::string, std::function<void()>>> kinds = {
      {"directory", [&] { testsupport::makeDirs(holdFile()); }},
      {"link to a readable hold", [&] { std::filesystem::create_symlink(elsewhere, holdFile()); }},
      {"over 1 MiB", [&] { testsupport::writeFile(holdFile(), std::string(1048577, ' ')); }},
  };
  auto check = [&] { return rt->core().queue().syncResult([&] { return holds->updateHoldRefusal(); }); };
  // Within this loop make is the function that lays out the odd file, and it hides the fixture's
  // make().
  for (const auto& [name, make] : kinds) {
    SCOPED_TRACE(name);
    make();
    {
      // An unreadable hold gives no build, time or purpose to judge by, so the shell decides
      // alone. The inner scope drops the lock before the second check, which then clears the hold.
      ShellLock shell(shellLock());
      EXPECT_EQ(check(), "a hold is recorded but cannot be read");
      EXPECT_TRUE(testsupport::exists(holdFile()));
    }
    EXPECT_EQ(check(), std::nullopt);
    EXPECT_EQ(lastLine(), "update hold cleared: an unreadable hold, and no shell is running");
    if (name != "directory") {
      EXPECT_FALSE(testsupport::exists(holdFile()));  // a directory is not unlinked
    }
    // The directory case leaves its folder behind, and the next case needs the name free.
    std::filesystem::remove_all(holdFile());
  }
  // A link whose target is missing: no hold at all, and left where it is.
  std::filesystem::create_symlink(scratch.appHome() + "/missing.json", holdFile());
  const auto before = lines().size();
  {
    ShellLock shell(shellLock());
    EXPECT_EQ(check(), std::nullopt);
  }
  // No new line: a hold that was never there is not reported as cleared.
  EXPECT_EQ(lines().size(), before);
  // The target is missing, so this holds only because exists looks at the link itself.
  EXPECT_TRUE(testsupport::exists(holdFile()));
}

TEST_F(HoldsTest, APassThatSurvivesTheStopIsNamedAndTheHoldStays) {
  auto rt = make();
  auto* holds = rt->family<RuntimeHolds>();
  ASSERT_NE(holds, nullptr);
  // No real child outlives SIGKILL, so the survivors are given.
  holds->survivingPasses = [] { return std::vector<std::string>{"cache warner (pid 81)", "entities (pid 90)"}; };
  // The stop has already been tried when the survivors are found. The call fails and names them,
  // but the record and the held phase stay, so a start is still refused.
  auto r = rt->prepareUpdate(YorvHoldRequest{YorvHoldPurpose::uninstall, 77});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "held for uninstall, but cache warner (pid 81), entities (pid 90) did not stop; nothing may replace the app "
            "yet");
  EXPECT_EQ(lastLine(), r.error());
  EXPECT_TRUE(testsupport::exists(holdFile()));
  EXPECT_EQ(rt->phase(), YorvPhase::heldForUpdate);
}

TEST_F(HoldsTest, UnwritableHoldStopsNothing) {
  // remove takes only an empty folder, so this comes before make(). With a plain file named run,
  // no hold can be written beneath it, whatever rights the user has.
  std::filesystem::remove(scratch.appHome() + "/run");
  testsupport::writeFile(scratch.appHome() + "/run", "a file where the folder belongs");
  auto rt = make();
  bool disarmed = false;
  rt->core().slots().disarmSupervisor = [&] { disarmed = true; };
  const auto before = lifecycle(*rt);
  auto r = rt->prepareUpdate(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("the hold could not be recorded, so nothing was stopped: ")) << r.error();
  EXPECT_EQ(rt->phase(), YorvPhase::idle);
  // The record is written before the disarm, so a failed write never gets that far.
  EXPECT_FALSE(disarmed);
  EXPECT_TRUE(lastLine().starts_with("not stopping for update: the hold could not be recorded: "));
  // The same lifecycle number and no pending stop show that no stop was begun and left half done.
  EXPECT_EQ(lifecycle(*rt), before);
  EXPECT_EQ(rt->core().withState([](LockedState& s) { return s.pendingStops; }), 0);
}

}  // namespace
