/*
 * Pins down how free disk space is read, judged and worded. A reading is either a Measured value
 * with the folder it was taken under or an Unknown with a reason, and an optional around it adds
 * the state of no reading at all. The first test reads the volume of a scratch folder. The others
 * pass fixed numbers to the static helpers, so their results do not depend on the machine.
 */
#include "ScratchDir.hpp"
#include "YorvDiskSpace.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <limits>

using namespace yorv;
using Reading = YorvDiskSpace::Reading;
using Measured = YorvDiskSpace::Measured;
using Unknown = YorvDiskSpace::Unknown;

TEST(YorvDiskSpace, ReadsTheVolumeOrSaysWhy) {
  yorvtest::ScratchDir scratch;
  auto r = YorvDiskSpace::read(scratch.path());
  ASSERT_TRUE(std::holds_alternative<Measured>(r));
  EXPECT_EQ(std::get<Measured>(r).path, scratch.path());
  EXPECT_GE(std::get<Measured>(r).free, 0);

  // The exact text shows that read names the path it was given and the system's reason, and does
  // not fall back to a parent that exists.
  const std::string missing = scratch / "no/such/folder";
  auto u = YorvDiskSpace::read(missing);
  ASSERT_TRUE(std::holds_alternative<Unknown>(u));
  EXPECT_EQ(std::get<Unknown>(u).reason,
            "could not measure free space under " + missing + ": " + std::strerror(ENOENT));
}

TEST(YorvDiskSpace, FreeBytesSaturateInsteadOfWrapping) {
  constexpr auto most = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(YorvDiskSpace::freeBytes(10, 4096), 40960);
  EXPECT_EQ(YorvDiskSpace::freeBytes(0, 4096), 0);
  // 2^62 × 4 wraps to 0 in 64 bits; it must read as plenty, not as nothing.
  EXPECT_EQ(YorvDiskSpace::freeBytes(std::uint64_t{1} << 62, 4), most);
  EXPECT_EQ(YorvDiskSpace::freeBytes(std::numeric_limits<std::uint64_t>::max(), 4096), most);
  // Above the signed range without overflowing 64 unsigned bits.
  EXPECT_EQ(YorvDiskSpace::freeBytes(std::uint64_t{1} << 62, 2), most);
}

TEST(YorvDiskSpace, LowAndNeeded) {
  // The limit is strict: 1'999'999'999 comes back as low, 2'000'000'000 does not. Zero is a real
  // low value, so test the optional and not the number inside it. An Unknown or absent reading is
  // not reported as low.
  EXPECT_EQ(YorvDiskSpace::lowFree(Reading{Measured{1'999'999'999, "/"}}), 1'999'999'999);
  EXPECT_EQ(YorvDiskSpace::lowFree(Reading{Measured{0, "/"}}), 0);
  EXPECT_EQ(YorvDiskSpace::lowFree(Reading{Measured{2'000'000'000, "/"}}), std::nullopt);
  EXPECT_EQ(YorvDiskSpace::lowFree(Reading{Unknown{"x"}}), std::nullopt);
  EXPECT_EQ(YorvDiskSpace::lowFree(std::nullopt), std::nullopt);

  // The shortfall against 5'000'000'000 bytes stops at 0, so 6'000'000'000 free does not give a
  // negative number.
  EXPECT_EQ(YorvDiskSpace::needed(0), 5'000'000'000);
  EXPECT_EQ(YorvDiskSpace::needed(4'999'999'999), 1);
  EXPECT_EQ(YorvDiskSpace::needed(5'000'000'000), 0);
  EXPECT_EQ(YorvDiskSpace::needed(6'000'000'000), 0);
}

TEST(YorvDiskSpace, GigabytesRoundUpToTheNextTenth) {
  // A gigabyte is 10^9 bytes here, and a part of a tenth counts as a whole one: 1'250'000'000 is
  // 12.5 tenths and prints as 1.3. The last row would catch rounding that adds before it divides
  // and so overflows.
  const std::pair<std::int64_t, const char*> rows[] = {
      {0, "0.0 GB"},
      {-5, "0.0 GB"},
      {1, "0.1 GB"},
      {100'000'000, "0.1 GB"},
      {100'000'001, "0.2 GB"},
      {1'250'000'000, "1.3 GB"},
      {1'300'000'000, "1.3 GB"},
      {2'000'000'000, "2.0 GB"},
      {999'999'999'999, "1000.0 GB"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036.9 GB"},
  };
  for (auto [bytes, text] : rows) EXPECT_EQ(YorvDiskSpace::gigabytes(bytes), text) << bytes;
}

TEST(YorvDiskSpace, DescribeLines) {
  EXPECT_EQ(YorvDiskSpace::describe(std::nullopt), "not measured");
  EXPECT_EQ(YorvDiskSpace::describe(Reading{Unknown{"could not measure free space under /x: gone"}}),
            "unknown — could not measure free space under /x: gone");
  // The "low" ending follows the same limit as lowFree: 1.5 GB gets it, exactly 2.0 GB does not.
  EXPECT_EQ(YorvDiskSpace::describe(Reading{Measured{1'500'000'000, "/Volumes/Data"}}),
            "1.5 GB free under /Volumes/Data — low");
  EXPECT_EQ(YorvDiskSpace::describe(Reading{Measured{2'000'000'000, "/home/u"}}), "2.0 GB free under /home/u");
}
