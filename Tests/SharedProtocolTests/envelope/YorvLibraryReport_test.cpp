/*
 * Pins the JSON form of the library report and of the connection proposal nested in it. Values go
 * through encode and decode, and the tests look at the text, at its top-level keys and at equality
 * after the round trip. An absent optional field is left out of the text, while a missing required
 * field makes decoding fail.
 */
#include "EnvelopeSupport.hpp"
#include "YorvCoder.hpp"
#include "YorvLibraryReport.hpp"

#include <gtest/gtest.h>

using namespace yorv;

namespace {

TEST(YorvLibraryProposal, OptionalRoleAndRequiredConnection) {
  auto p = YorvCoder::decode<YorvLibraryProposal>(
      R"({"corpusRoot":"/c","postgres":{"host":"localhost","port":5432,"database":"d","user":"u"}})");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->readOnlyRole);
  EXPECT_EQ(keysOf(YorvCoder::encode(*p)), (std::set<std::string>{"corpusRoot", "postgres"}));
  EXPECT_FALSE(YorvCoder::decode<YorvLibraryProposal>(R"({"corpusRoot":"/c"})"));
  EXPECT_FALSE(YorvCoder::decode<YorvLibraryProposal>(
      R"({"corpusRoot":"/c","postgres":{"host":"localhost","port":5432,"database":"d"}})"));

  // Shows that equality reaches into the nested connection: 5433 against 5432 is the sole
  // difference.
  YorvLibraryProposal other = *p;
  other.postgres.port = 5433;
  EXPECT_NE(other, *p);
}

TEST(YorvLibraryReport, BareReportWritesTheFourRequiredKeys) {
  YorvLibraryReport r;
  // The whole text is compared, so the key order is fixed as well, and false values are written
  // out rather than dropped.
  EXPECT_EQ(YorvCoder::encode(r), R"({"mode":"managed","passwordRecorded":false,"protection":"policy","recorded":false})");
  auto back = YorvCoder::decode<YorvLibraryReport>(YorvCoder::encode(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(YorvLibraryReport, DecodingTable) {
  struct Case {
    const char* json;
    bool decodes;
  };
  // An unknown mode is refused, but protection is open text and accepts an unfamiliar word. In the
  // last case a proposal without postgres makes the whole report fail, though the report's own
  // required keys are there.
  const Case cases[] = {
      {R"({"mode":"existing","recorded":true,"passwordRecorded":true,"protection":"privilege"})", true},
      {R"({"mode":"borrowed","recorded":true,"passwordRecorded":true,"protection":"policy"})", false},
      {R"({"mode":"managed","passwordRecorded":true,"protection":"policy"})", false},
      {R"({"mode":"managed","recorded":false,"passwordRecorded":false,"protection":"something-else"})", true},
      {R"({"mode":"managed","recorded":false,"passwordRecorded":false,"protection":"policy","detected":{"corpusRoot":"/c"}})",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(YorvCoder::decode<YorvLibraryReport>(c.json).has_value(), c.decodes) << c.json;
}

TEST(YorvLibraryReport, EveryFieldRoundTrips) {
  YorvPostgresConnection pg{"db.local", 5432, "vesk", "owner"};
  YorvLibraryReport r{YorvLibraryMode::existing, true, std::string("/corpus"), pg, true,
                      YorvLibraryReport::unverified, std::string("reader"),
                      YorvLibraryProposal{"/found", pg, std::nullopt}, std::string("It did not answer."),
                      std::string("Start it.")};
  auto back = YorvCoder::decode<YorvLibraryReport>(YorvCoder::encode(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  // Four required keys and six optional ones. keysOf reads the top level, so the proposal counts
  // as one key whatever it holds.
  EXPECT_EQ(keysOf(YorvCoder::encode(r)).size(), 10u);
}

}  // namespace
