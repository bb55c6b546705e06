/*
 * Measures small scratch trees with PgSizing::walk, then drives PgSizing::directoryBytes, which
 * runs a walker on a thread of its own and waits a limited time for it. A walk ends in either a
 * byte total or a failure sentence, and never in a partial sum. The walker is passed in as a
 * callable, so the later tests swap in stubs that record their arguments or refuse to finish.
 */
#include "postgres/PgSizing.hpp"
#include "PgTestSupport.hpp"

#include "System.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

using helper::PgSizing;
using M = PgSizing::Measurement;

namespace {

// The end time is 30 seconds away and the cancel callback never fires, so in these small trees
// only the cap or the file system can make the walk fail.
M walkNow(const std::string& dir, int cap = 200000) {
  return PgSizing::walk(dir, platform::uptimeSeconds() + 30, cap, [] { return false; });
}

}  // namespace

TEST(PgSizingWalk, SumsRegularFilesAndFollowsNoLinks) {
  pgtest::ScratchDir outside;
  // At 10000 bytes, following either link below would push the total far past the expected 130.
  pgtest::writeFile(outside / "big", std::string(10000, 'x'));

  pgtest::ScratchDir d;
  pgtest::writeFile(d / "a", std::string(100, 'a'));
  pgtest::makeDir(d / "sub");
  pgtest::writeFile(d / "sub/b", std::string(23, 'b'));
  pgtest::writeFile(d / ".hidden", std::string(7, 'h'));
  ASSERT_EQ(::symlink(outside.path().c_str(), (d / "linkdir").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "big").c_str(), (d / "linkfile").c_str()), 0);
  // 100 + 23 + 7 = 130: the nested and the hidden file count, while the folder entry and both
  // links add nothing.
  EXPECT_EQ(walkNow(d.path()), M::measured(130));

  // The directory itself must not be a link.
  pgtest::ScratchDir holder;
  // The link leads to a folder that has just been measured without trouble, so the refusal comes
  // from the root being a link.
  ASSERT_EQ(::symlink(d.path().c_str(), (holder / "db").c_str()), 0);
  EXPECT_EQ(walkNow(holder / "db"), M::failed("db is not a directory"));
  EXPECT_EQ(walkNow(d / "a"), M::failed("a is not a directory"));
  EXPECT_EQ(walkNow(d / "missing"), M::failed("cannot stat missing: No such file or directory"));
}

TEST(PgSizingWalk, EntryCapCountsEveryItem) {
  pgtest::ScratchDir d;
  pgtest::makeDir(d / "s");
  pgtest::writeFile(d / "s/1", "1");
  pgtest::writeFile(d / "2", "22");
  // Three items: the folder and two files.
  EXPECT_EQ(walkNow(d.path(), 3), M::measured(3));
  // The cap is inclusive: three items pass a cap of 3, and under a cap of 2 the third one fails
  // the whole walk.
  EXPECT_EQ(walkNow(d.path(), 2), M::failed("more than 2 entries"));
}

TEST(PgSizingWalk, StopsAtTheDeadlineOrWhenTheCallerGivesUp) {
  pgtest::ScratchDir d;
  pgtest::writeFile(d / "f", "x");
  // Only the deadline can stop this walk, since the callback returns false; the next call reverses
  // that and expects the same sentence.
  EXPECT_EQ(PgSizing::walk(d.path(), platform::uptimeSeconds() - 1, 10, [] { return false; }),
            M::failed("the walk passed its deadline"));
  EXPECT_EQ(PgSizing::walk(d.path(), platform::uptimeSeconds() + 30, 10, [] { return true; }),
            M::failed("the walk passed its deadline"));
  // An empty folder has no item at which to notice.
  pgtest::ScratchDir empty;
  EXPECT_EQ(PgSizing::walk(empty.path(), platform::uptimeSeconds() - 1, 10, [] { return true; }), M::measured(0));
}

TEST(PgSizingWalk, DirectoryBytesRunsTheWalkerOnItsOwnThread) {
  pgtest::ScratchDir d;
  pgtest::writeFile(d / "f", std::string(42, 'f'));
  // The real walker is passed here, and its result comes back unchanged through the thread.
  EXPECT_EQ(PgSizing::directoryBytes(d.path(), 5.0, 200000, PgSizing::walk), M::measured(42));

  std::string threadName;
  // Capturing locals by reference works because this walker returns at once, so its result arrives
  // before they go out of scope.
  auto named = PgSizing::directoryBytes(d.path(), 5.0, 10, [&](const std::string&, double, int, const auto&) {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    threadName = buf;
    return M::measured(1);
  });
  EXPECT_EQ(named, M::measured(1));
  EXPECT_EQ(threadName, "pg-sizing-walk");

  // The walker's end time is the deadline from now on the boot-time clock.
  double seenEnd = 0;
  int seenCap = 0;
  // The clock is read before and after the call, so the end time must lie between the two readings
  // plus 2.0 seconds, with no need for an exact match.
  const double before = platform::uptimeSeconds();
  PgSizing::directoryBytes(d.path(), 2.0, 77, [&](const std::string&, double end, int cap, const auto&) {
    seenEnd = end;
    seenCap = cap;
    return M::measured(0);
  });
  EXPECT_EQ(seenCap, 77);
  EXPECT_GE(seenEnd, before + 2.0);
  EXPECT_LE(seenEnd, platform::uptimeSeconds() + 2.0);
}

TEST(PgSizingWalk, DirectoryBytesGivesUpOnAWalkerThatDoesNotReturn) {
  // The flag is shared by value because the walker can still be running when directoryBytes has
  // returned.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto start = std::chrono::steady_clock::now();
  auto m = PgSizing::directoryBytes("/nowhere", 0.2, 10,
                                    [stopped](const std::string&, double, int, const std::function<bool()>& cancelled) {
                                      // Runs until the caller gives up.
                                      while (!cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                      stopped->store(true);
                                      return M::measured(1);
                                    });
  auto waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(m, M::failed("the walk did not finish within 0.2s"));
  // The wait lasts well beyond the 0.2 second deadline, so a walker gets extra time to return by
  // itself. The cancel comes after that wait: had it come earlier, this walker would have returned
  // measured(1) in time.
  EXPECT_GE(waited, 0.65);
  EXPECT_LT(waited, 5.0);
  // The walker sees the cancel and ends on its own.
  for (int i = 0; i < 200 && !stopped->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above allows 200 polls of 10 ms, about two seconds, for the walker to notice the
  // cancel.
  EXPECT_TRUE(stopped->load());

  // A walker's own failure passes through word for word, so it stays distinct from the timeout
  // sentence. The path need not exist, as the stub ignores it.
  auto nothing = PgSizing::directoryBytes("/nowhere", 5.0, 10, [](const std::string&, double, int, const auto&) {
    return M::failed("cannot open nowhere");
  });
  EXPECT_EQ(nothing, M::failed("cannot open nowhere"));
}
