/*
 * These tests pin the JSON form of YorvLibraryFacts and of the smaller YorvLibraryExport record. A
 * filled sample is encoded and read back, or turned into JSON, damaged in one place and read again
 * to show that the whole record is then refused.
 */
#include "YorvCoder.hpp"
#include "YorvJSON.hpp"
#include "YorvLibraryFacts.hpp"

#include <gtest/gtest.h>

using namespace yorv;

namespace {

// The two sizes cover both outcomes of a measurement: one has a byte count, the other has none and
// gives a reason instead.
YorvLibraryFacts sample() {
  YorvLibraryFacts f;
  f.mode = YorvLibraryMode::managed;
  f.appHome = "/home/u/.local/share/app";
  f.diskPath = f.appHome;
  f.sizes = {{"App home", f.appHome, 1234, std::nullopt},
             {"Database", f.appHome + "/db", std::nullopt, "the measurement did not finish within its deadline"}};
  f.measuredAt = "2026-01-02T03:04:05Z";
  return f;
}

TEST(YorvLibraryFacts, AbsentOptionalsAreLeftOutAndRoundTrip) {
  auto f = sample();
  auto text = YorvCoder::encode(f);
  for (const char* key : {"diskFree", "diskReason", "postgresStart", "postgresStartNote"})
    EXPECT_EQ(text.find(std::string("\"") + key + "\""), std::string::npos) << key;
  EXPECT_EQ(YorvCoder::decode<YorvLibraryFacts>(text), f);

  // This number and the byte count in ExportRecord exceed 32 bits, so a narrower integer type
  // would show up as a failed round trip.
  f.diskFree = 5'000'000'000;
  f.postgresStart = YorvPGStartFailure{YorvPGStartCause::port, "LOG: address already in use", "/x/postgres.log"};
  f.postgresStartNote = "the last start reached ready";
  text = YorvCoder::encode(f);
  EXPECT_NE(text.find(R"("postgresStart":{"cause":"port")"), std::string::npos);
  EXPECT_EQ(YorvCoder::decode<YorvLibraryFacts>(text), f);
}

TEST(YorvLibraryFacts, RequiredFieldsAndNestedRecords) {
  auto j = *toJson(sample());
  j.erase("sizes");
  EXPECT_FALSE(fromJson<YorvLibraryFacts>(j));
  // The list is required but may be empty; only the missing key is an error.
  j["sizes"] = Json::array();
  EXPECT_TRUE(fromJson<YorvLibraryFacts>(j));

  auto noPath = *toJson(sample());
  noPath["sizes"][0].erase("path");
  EXPECT_FALSE(fromJson<YorvLibraryFacts>(noPath));

  auto badCause = *toJson(sample());
  badCause["postgresStart"] = Json{{"cause", "disk-full"}, {"log", "/x"}};
  EXPECT_FALSE(fromJson<YorvLibraryFacts>(badCause));

  auto badMode = *toJson(sample());
  // Enum words are matched with their exact letter case.
  badMode["mode"] = "Managed";
  EXPECT_FALSE(fromJson<YorvLibraryFacts>(badMode));

  auto a = sample(), b = sample();
  b.measuredAt = "2026-01-02T03:04:06Z";
  EXPECT_NE(a, b);
}

TEST(YorvLibraryFacts, ExportRecord) {
  YorvLibraryExport e{"/home/u/export/library.dump", 5'000'000'000'123, "ab12", "2026-01-02T03:04:05Z"};
  auto text = YorvCoder::encode(e);
  EXPECT_EQ(text,
            R"({"bytes":5000000000123,"sha256":"ab12","stagedPath":"/home/u/export/library.dump","takenAt":"2026-01-02T03:04:05Z"})");
  EXPECT_EQ(YorvCoder::decode<YorvLibraryExport>(text), e);
  EXPECT_FALSE(YorvCoder::decode<YorvLibraryExport>(R"({"bytes":1,"stagedPath":"/x","takenAt":"t"})"));
}

}  // namespace
