/*
 * Checks a record of waiting for a library to answer: the back-off delay for a check count, the
 * JSON form written and read by YorvCoder, equality, and the clock used for measuring. The JSON
 * tests go through encode and decode and compare whole records, so a field lost on the way shows
 * up as a difference.
 */
#include "YorvAttachWait.hpp"
#include "YorvCoder.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace yorv;

namespace {

// Three checks give a delay of 8 seconds, and nextCheck is 8 after lastCheck to match. The
// fractions are exact in binary, so the round trip can be compared with plain equality.
YorvAttachWait sample() {
  YorvAttachWait w;
  w.address = "vesk@127.0.0.1:5432/library";
  w.since = YorvDate{800000000.5};
  w.checks = 3;
  w.lastCheck = YorvDate{800000010.25};
  w.nextCheck = YorvDate{800000018.25};
  w.reason = "the database did not answer";
  return w;
}

}  // namespace

TEST(YorvAttachWait, BackOffDoublesUpToTheCeiling) {
  // From the first check on, the delay is 2 to the power n: 2^4 is 16, while 2^5 would be 32 and
  // is cut to 30. Counts below 1 give 2, and the two int64 limits must not overflow the
  // calculation.
  const std::pair<std::int64_t, double> cases[] = {
      {0, 2}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 30}, {6, 30}, {11, 30}, {12, 30}, {1'000'000, 30}, {-3, 2},
      {std::numeric_limits<std::int64_t>::min(), 2}, {std::numeric_limits<std::int64_t>::max(), 30},
  };
  for (auto [n, expected] : cases) EXPECT_EQ(YorvAttachWait::delay(n), expected) << "after check " << n;
  EXPECT_EQ(YorvAttachWait::delay(1), YorvAttachWait::firstDelay);
  EXPECT_EQ(YorvAttachWait::delay(99), YorvAttachWait::maxDelay);
}

TEST(YorvAttachWait, AbsentWaitedSecondsIsLeftOutAndReadsBackEqual) {
  auto w = sample();
  auto bytes = YorvCoder::encode(w);
  EXPECT_EQ(bytes.find("waitedSeconds"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("\"since\":800000000.5"), std::string::npos) << bytes;
  auto back = YorvCoder::decode<YorvAttachWait>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, w);

  w.waitedSeconds = 12.5;
  back = YorvCoder::decode<YorvAttachWait>(YorvCoder::encode(w));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->waitedSeconds, 12.5);
}

TEST(YorvAttachWait, RequiredKeysAndTypesAreEnforced) {
  // An explicit null for the optional key reads as absent, and the unknown key "extra" is ignored.
  const std::string full =
      R"({"address":"a","since":1,"checks":2,"lastCheck":3,"nextCheck":4,"reason":"r","waitedSeconds":null,"extra":[1]})";
  auto ok = YorvCoder::decode<YorvAttachWait>(full);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->waitedSeconds);
  EXPECT_EQ(ok->nextCheck.sinceReference, 4);

  const char* bad[] = {
      R"({"address":"a","since":1,"checks":2,"lastCheck":3,"nextCheck":4})",                  // no reason
      R"({"address":"a","since":1,"checks":2,"lastCheck":3,"reason":"r"})",                   // no nextCheck
      R"({"address":"a","since":1,"checks":2.5,"lastCheck":3,"nextCheck":4,"reason":"r"})",   // fraction
      R"({"address":"a","since":"1","checks":2,"lastCheck":3,"nextCheck":4,"reason":"r"})",   // date as text
      R"({"address":"a","since":1,"checks":true,"lastCheck":3,"nextCheck":4,"reason":"r"})",  // boolean count
      R"({"address":null,"since":1,"checks":2,"lastCheck":3,"nextCheck":4,"reason":"r"})",    // null required
  };
  for (auto b : bad) EXPECT_FALSE(YorvCoder::decode<YorvAttachWait>(b)) << b;
}

TEST(YorvAttachWait, AbsentAndZeroWaitAreDifferent) {
  auto a = sample();
  auto b = sample();
  b.waitedSeconds = 0;
  EXPECT_NE(a, b);
  a.waitedSeconds = 0;
  EXPECT_EQ(a, b);
}

TEST(YorvAttachWait, MonotonicClockNeverGoesBack) {
  double previous = YorvAttachWait::monotonicSeconds();
  EXPECT_GT(previous, 0);
  for (int i = 0; i < 1000; ++i) {
    double now = YorvAttachWait::monotonicSeconds();
    // Two quick reads may return the same value, so equal is allowed.
    ASSERT_GE(now, previous);
    previous = now;
  }
}
