// Walk cases that need a user whom permissions stop (root reads everything).
#include "postgres/PgSizing.hpp"
#include "postgres/PgTestCluster.hpp"

#include "System.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using helper::PgSizing;

// Both cases need a real permission denial, so the test stops early for a user the mode bits do
// not bind.
TEST(PgSizingWalkUnprivileged, UnreadableFolderFailsTheWalk) {
  ASSERT_NO_FATAL_FAILURE(pgtest::requireUnprivileged());
  pgtest::ScratchDir d;
  pgtest::writeFile(d / "f", "x");
  // Restoring mode 0700 after each check lets ScratchDir's cleanup list the folder; otherwise nftw
  // reports it as unreadable and the callback tries unlink on a directory.
  pgtest::makeDir(d / "locked", 0000);
  auto m = PgSizing::walk(d.path(), platform::uptimeSeconds() + 30, 100, [] { return false; });
  EXPECT_EQ(m, PgSizing::Measurement::failed("cannot read locked: Permission denied"));
  ::chmod((d / "locked").c_str(), 0700);

  pgtest::makeDir(d / "closed", 0000);
  auto root = PgSizing::walk(d / "closed", platform::uptimeSeconds() + 30, 100, [] { return false; });
  EXPECT_EQ(root, PgSizing::Measurement::failed("cannot open closed"));
  ::chmod((d / "closed").c_str(), 0700);
}
