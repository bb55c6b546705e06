/*
 * Starts real child processes, records their pids on disk and checks what a later reconcile does
 * with them: forget a dead one, leave a reused pid alone, stop one that is still the recorded job.
 * The outcome is read from the log, the record file and the child itself. A separate table checks
 * how the output of a derivation pass is reduced to a summary and then to one sentence, which
 * needs no process or scratch home.
 */
#include "backup/BackupTesting.hpp"
#include "backup/JobRecords.hpp"

#include "core/Spawn.hpp"
#include "ProcessIdentity.hpp"
#include "service/RuntimeTesting.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

using procid::DerivePIDRecord;

using namespace helper;

namespace {

struct JobRecordsTest : ::testing::Test {
  // The order of these members matters: host holds callbacks into world, and records is built from
  // host, so both must come after what they use.
  testsupport::BackupWorld world;
  BackupHost host = world.host();
  JobRecords records{host};

  // A failed spawn marks the test as failed and gives pid 0; ASSERT cannot be used in a function
  // that returns a value.
  std::int32_t child(std::vector<std::string> args) {
    auto spawned = Spawn::run(YORV_TEST_CHILD, args, {{"PATH", "/usr/bin:/bin"}}, std::nullopt, {},
                              world.root() + "/child.out");
    EXPECT_TRUE(spawned);
    return spawned ? spawned->pid : 0;
  }
  void recordAs(const std::string& path, std::int32_t pid, std::int64_t startTime, const std::string& executable) {
    testsupport::writeFile(path, DerivePIDRecord{pid, startTime, executable}.serialized());
  }
  // Symbolic links are resolved because recordDerivePID stores the resolved path, as the
  // comparison further down shows. Without a result from realpath the path is used as given.
  std::string realChild() const {
    char* real = ::realpath(YORV_TEST_CHILD, nullptr);
    std::string out = real ? real : YORV_TEST_CHILD;
    std::free(real);
    return out;
  }
};

TEST_F(JobRecordsTest, ARecordedPassIsStoppedOnlyWhileItIsStillThatProcess) {
  // Gone: forgotten, no signal, the record removed.
  const std::int32_t gone = child({"exit", "0"});
  // Reaping comes first: an exited child that nobody has waited for still occupies its pid as a
  // zombie.
  ASSERT_TRUE(Spawn::reap(gone, 5));
  recordAs(records.derivePIDPath(), gone, 1700000000, realChild());
  records.reconcileOrphanedDeriveLocked();
  EXPECT_TRUE(world.logged("derive reconcile: the derivation pass recorded as pid " + std::to_string(gone) + " is gone"));
  EXPECT_FALSE(testsupport::exists(records.derivePIDPath()));

  // Reused: a live process whose start time is not the recorded one is left alone.
  const std::int32_t live = child({"sleep", "30"});
  auto started = host.probe.startTime(live);
  ASSERT_TRUE(started);
  // The pid and executable are right and just the start time is off, by 100, so that difference
  // alone must prevent the signal.
  recordAs(records.derivePIDPath(), live, *started - 100, realChild());
  records.reconcileOrphanedDeriveLocked();
  EXPECT_TRUE(host.probe.running(live));
  bool reusedSaid = false;
  for (const auto& line : world.logLines())
    reusedSaid = reusedSaid || (line.starts_with("derive reconcile: ") &&
                                line.ends_with("the pid was reused; refusing to signal it"));
  EXPECT_TRUE(reusedSaid);
  EXPECT_FALSE(testsupport::exists(records.derivePIDPath()));

  // Still the recorded pass: stopped (SIGTERM is enough here).
  records.recordDerivePID(live, YORV_TEST_CHILD);
  EXPECT_EQ(testsupport::modeOf(records.derivePIDPath()), 0600u);
  EXPECT_EQ(DerivePIDRecord::parse(testsupport::readFile(records.derivePIDPath())),
            (DerivePIDRecord{live, *started, realChild()}));
  records.reconcileOrphanedDeriveLocked();
  EXPECT_TRUE(Spawn::reap(live, 2));
  EXPECT_FALSE(testsupport::exists(records.derivePIDPath()));

  // No record, or one that does not parse: nothing happens, a bad file stays.
  testsupport::writeFile(records.derivePIDPath(), "not a record\n");
  const auto before = world.logLines().size();
  records.reconcileOrphanedDeriveLocked();
  EXPECT_EQ(world.logLines().size(), before);
  EXPECT_TRUE(testsupport::exists(records.derivePIDPath()));
}

TEST_F(JobRecordsTest, AnIndexCheckIgnoringSigtermIsKilledWithItsGroup) {
  const std::int32_t check = child({"ignore-term", "30"});
  // Without this wait SIGTERM could arrive before the child ignores it, and the test would pass
  // without any SIGKILL.
  ASSERT_TRUE(testsupport::waitIgnoring(check, SIGTERM));
  auto started = host.probe.startTime(check);
  ASSERT_TRUE(started);
  recordAs(records.amcheckPIDPath(), check, *started, realChild());
  records.reconcileOrphanedAmcheckLocked();
  EXPECT_TRUE(world.logged("index check reconcile: "));
  EXPECT_TRUE(Spawn::reap(check, 2));
  EXPECT_FALSE(testsupport::exists(records.amcheckPIDPath()));
  // Signal 0 delivers nothing and just asks whether the group with this id still has a process.
  // The child is reaped above, since a zombie would still count as a member.
  errno = 0;
  EXPECT_NE(::kill(-check, 0), 0);
}

TEST(DeriveSummaryTest, FindAndReason) {
  struct Case {
    std::string output;
    bool lockHit;
    DeriveSummary summary;
    std::string reason;
  };
  // The last summary line wins, and within it the last value of a repeated key: the fourth row
  // gives completed=e, not a and b, and keeps skipped c and d. Both "-" and an empty value mean an
  // empty list, and a value is split from its key at the first "=", so x=y stays whole. The third
  // summary member tells "nothing derived" from "no summary line found".
  const std::vector<Case> cases = {
      {"noise\nderive-summary: completed=a,b skipped=-\n", false, {{"a", "b"}, {}, true}, "derived a, b"},
      {"derive-summary: completed=- skipped=x\n", false, {{}, {"x"}, true}, "nothing to derive, nothing changed; skipped x"},
      {"derive-summary: completed= skipped=x=y", false, {{}, {"x=y"}, true},
       "nothing to derive, nothing changed; skipped x=y"},
      {"derive-summary: completed=old\nmore\nderive-summary: completed=a,,b skipped=c,d completed=e\n\n", true,
       {{"e"}, {"c", "d"}, true}, "derived e, then another pass took the lock; skipped c, d"},
      {"derive-summary: completed=-", true, {{}, {}, true}, "another pass holds the lock, nothing changed"},
      {"no summary here\n", false, {{}, {}, false}, "last pass finished cleanly; it reported no summary"},
      {"", true, {{}, {}, false},
       "another pass holds the lock; this one reported no summary, so what it derived first is unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto found = DeriveSummary::find(c.output);
    EXPECT_EQ(found, c.summary);
    EXPECT_EQ(found.reason(c.lockHit), c.reason);
  }
}

}  // namespace
