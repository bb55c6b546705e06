// What a start does about the data directory's postmaster.pid, with a
// stand-in "postgres" program (a copy of the test child) in the bundle's
// place and lock files written the way the server writes them.
#include "core/Spawn.hpp"
#include "service/PostgresLaunch.hpp"
#include "service/RuntimeTesting.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>
#include <unistd.h>

using namespace helper;
using namespace yorv;
namespace fs = std::filesystem;

namespace {

// Each test puts a real process and a lock file in place through the helpers, calls
// reconcileStalePostmaster directly, then checks its result, the log lines, the lock file and
// whether the process still runs. Because the processes are real, the pids, start times and
// signals are too.
struct StalePostmasterTest : ::testing::Test, testsupport::RuntimeFixture {
  std::shared_ptr<ServiceRuntime> rt;
  PostgresLaunch* launch = nullptr;
  std::string resources = scratch.appHome() + "/no-bundle/Contents/Resources";
  std::string data = YorvLibrary::managedDataDirectory(scratch.appHome());
  std::vector<pid_t> children;

  void SetUp() override {
    testsupport::makeDirs(resources + "/pgsql/bin");
    fs::copy_file(YORV_TEST_CHILD, resources + "/pgsql/bin/postgres");
    fs::permissions(resources + "/pgsql/bin/postgres", fs::perms::owner_all);
    testsupport::makeDirs(data);
    rt = make();
    launch = rt->family<PostgresLaunch>();
    ASSERT_NE(launch, nullptr);
    // Short waits keep the tests quick, but orphanGrace must stay well above the 300 ms after
    // which one test rewrites the lock file, and its value appears as "2s" in an expected log
    // line.
    auto& t = launch->timing();
    t.orphanGrace = 2;
    t.orphanQuitWait = 1;
    t.orphanKillWait = 1;
    t.orphanGoneWait = 1;
  }
  void TearDown() override {
    for (pid_t p : children) {
      ::kill(p, SIGKILL);
      (void)Spawn::reap(p, 1);
    }
  }
  pid_t standIn(std::vector<std::string> args) {
    auto r = Spawn::run(resources + "/pgsql/bin/postgres", args, {});
    EXPECT_TRUE(r);
    if (!r) return 0;
    children.push_back(r->pid);
    // Wait until the process runs the stand-in (not the spawner's image).
    for (int i = 0; i < 200; ++i) {
      auto exe = rt->core().probe().executable(r->pid);
      if (exe && *exe == fs::canonical(resources + "/pgsql/bin/postgres").string()) break;
      ::usleep(5000);
    }
    return r->pid;
  }
  // The lines are pid, data directory, start time in epoch seconds, port and socket directory. The
  // tests vary only the first three.
  void writePidFile(pid_t pid, const std::string& directory, std::int64_t start) {
    testsupport::writeFile(data + "/postmaster.pid", std::to_string(pid) + "\n" + directory + "\n" +
                                                         std::to_string(start) + "\n5432\n/tmp\n");
  }
  std::int64_t startOf(pid_t pid) { return rt->core().probe().startTime(pid).value_or(0); }
  bool running(pid_t pid) { return rt->core().probe().running(pid); }
};

TEST_F(StalePostmasterTest, NoLockFileIsNothingToDo) {
  ASSERT_TRUE(launch->reconcileStalePostmaster());
  EXPECT_TRUE(lines().empty());
}

TEST_F(StalePostmasterTest, ALockFileOfAGoneServerIsRemoved) {
  pid_t gone = standIn({"exit", "0"});
  // Until it is reaped, an exited child still holds its pid, so the pid would not yet be gone.
  ASSERT_TRUE(Spawn::reap(gone, 5));
  writePidFile(gone, data, 1700000000);
  ASSERT_TRUE(launch->reconcileStalePostmaster());
  EXPECT_EQ(lastLine(), "postmaster.pid names pid " + std::to_string(gone) +
                            ", which is gone \u2014 removing the stale lock file");
  EXPECT_FALSE(testsupport::exists(data + "/postmaster.pid"));
}

TEST_F(StalePostmasterTest, ALockFileOfAnotherDirectoryIsRefusedEvenWithItsServerGone) {
  pid_t gone = standIn({"exit", "0"});
  ASSERT_TRUE(Spawn::reap(gone, 5));
  const std::string other = scratch.home() + "/elsewhere";
  testsupport::makeDirs(other);
  writePidFile(gone, other, 1700000000);
  auto r = launch->reconcileStalePostmaster();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_TRUE(testsupport::exists(data + "/postmaster.pid"));
}

TEST_F(StalePostmasterTest, OurOwnOrphanGetsTheFastShutdownAndNothingMore) {
  pid_t orphan = standIn({"sleep", "30"});
  writePidFile(orphan, data, startOf(orphan));
  ASSERT_TRUE(launch->reconcileStalePostmaster());
  EXPECT_TRUE(saw("adopting an orphaned postmaster (pid " + std::to_string(orphan) +
                  ") from a previous run and stopping it"));
  EXPECT_FALSE(running(orphan));
  EXPECT_FALSE(sawPrefix("orphaned postmaster pid ")) << "no SIGQUIT once SIGINT did it";
}

TEST_F(StalePostmasterTest, AReusedPidIsRefusedAndNotSignalled) {
  pid_t stranger = standIn({"sleep", "30"});
  // Program and directory both match here; only the recorded start, one hour before the process
  // began, tells that the pid was reused.
  writePidFile(stranger, data, startOf(stranger) - 3600);
  auto r = launch->reconcileStalePostmaster();
  ASSERT_FALSE(r);
  EXPECT_TRUE(running(stranger));
  EXPECT_FALSE(sawPrefix("adopting"));
}

TEST_F(StalePostmasterTest, AnOrphanIsLookedAtAgainBeforeEachSignal) {
  // It ignores SIGINT; while the grace runs, its lock file stops naming it.
  pid_t orphan = standIn({"ignore", "2", "30"});
  // A SIGINT sent before the child ignores it would end the child, and the second look would never
  // be reached.
  ASSERT_TRUE(testsupport::waitIgnoring(orphan, SIGINT));
  writePidFile(orphan, data, startOf(orphan));
  // The reconcile call blocks this thread, so another one rewrites the file, 300 ms into the 2 s
  // grace.
  std::thread change([&] {
    ::usleep(300000);
    writePidFile(orphan, data, startOf(orphan) - 3600);
  });
  auto r = launch->reconcileStalePostmaster();
  // Joined before the assertions, since a failed ASSERT returns at once and destroying a joinable
  // thread terminates the program.
  change.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "pid " + std::to_string(orphan) + " no longer verifies as our postmaster \u2014 refusing to SIGQUIT it");
  EXPECT_TRUE(running(orphan));
}

TEST_F(StalePostmasterTest, AnOrphanThatIgnoresTheFastShutdownGetsTheImmediateOne) {
  pid_t orphan = standIn({"ignore", "2", "30"});
  ASSERT_TRUE(testsupport::waitIgnoring(orphan, SIGINT));
  writePidFile(orphan, data, startOf(orphan));
  ASSERT_TRUE(launch->reconcileStalePostmaster());
  EXPECT_TRUE(saw("orphaned postmaster pid " + std::to_string(orphan) +
                  " outlived its 2s fast-shutdown grace \u2014 immediate shutdown (SIGQUIT)"));
  EXPECT_FALSE(running(orphan));
}

}  // namespace
