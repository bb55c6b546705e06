/*
 * Pins how a request is read from and written to JSON. The tests start from a request with a
 * version and an operation, add optional fields, and compare key sets, decoded values and whole
 * requests after a round trip. Decoding is strict about types and known operations, but it lets
 * unknown keys and other version numbers through.
 */
#include "EnvelopeSupport.hpp"
#include "YorvCoder.hpp"
#include "YorvRequest.hpp"

#include <gtest/gtest.h>

using namespace yorv;

namespace {

TEST(YorvRequest, MinimalRequestDecodesWithEveryOtherFieldAbsent) {
  auto r = YorvCoder::decode<YorvRequest>(R"({"v":7,"op":"ping"})");
  ASSERT_TRUE(r);
  // Comparing with a freshly built request covers the optional fields too: if decoding filled one
  // in, the two would differ.
  EXPECT_EQ(*r, YorvRequest(YorvOp::ping));
  EXPECT_EQ(keysOf(YorvCoder::encode(*r)), (std::set<std::string>{"v", "op"}));
}

TEST(YorvRequest, InitialiserSetsVersionAndLaterFieldsAddOneKeyEach) {
  YorvRequest r(YorvOp::libraryFacts);
  EXPECT_EQ(r.v, 7);
  EXPECT_EQ(keysOf(YorvCoder::encode(r)), (std::set<std::string>{"v", "op"}));
  // Assigning the field is enough to make its key appear; the fields still unset stay out of the
  // text.
  r.factsScope = "start";
  EXPECT_EQ(keysOf(YorvCoder::encode(r)), (std::set<std::string>{"v", "op", "factsScope"}));
}

TEST(YorvRequest, DecodingTable) {
  struct Case {
    const char* json;
    bool decodes;
  };
  // Numbers are not converted: a cap of 12 is read, while 12.5 is refused rather than rounded. A
  // fault inside a nested object, such as an unknown hold purpose or a pid given as text, fails
  // the whole request instead of dropping that object.
  const Case cases[] = {
      {R"({"op":"ping"})", false},                             // no v
      {R"({"v":"7","op":"ping"})", false},                     // v as text
      {R"({"v":7.5,"op":"ping"})", false},                     // v with a fraction
      {R"({"v":7})", false},                                   // no op
      {R"({"v":7,"op":"Ping"})", false},                       // op differs in letter case
      {R"({"v":7,"op":"teleport"})", false},                   // op outside the list
      {R"({"v":7,"op":7})", false},                            // op not text
      {R"([{"v":7,"op":"ping"}])", false},                     // not an object
      {R"({"v":6,"op":"ping"})", true},                        // the version is checked later
      {R"({"v":7,"op":"ping","extra":{"x":1}})", true},        // unknown keys are ignored
      {R"({"v":7,"op":"secret.store","value":null})", true},   // null reads as absent
      {R"({"v":7,"op":"secret.store","value":5})", false},     // wrong type
      {R"({"v":7,"op":"embed.confirm","embedMonthlyCapUSD":12})", true},
      {R"({"v":7,"op":"embed.confirm","embedMonthlyCapUSD":12.5})", false},
      {R"({"v":7,"op":"mcp.connect","client":["codex"]})", false},
      {R"({"v":7,"op":"prepare.update","hold":{"purpose":"update","shellPID":12}})", true},
      {R"({"v":7,"op":"prepare.update","hold":{"purpose":"nap","shellPID":12}})", false},
      {R"({"v":7,"op":"library.migrate","migrate":{"confirm":"yes"}})", false},
      {R"({"v":7,"op":"library.probe","library":{"corpusRoot":"/c"}})", false},  // proposal without postgres
      {R"({"v":7,"op":"library.end-query","endQuery":{"pid":"12"}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(YorvCoder::decode<YorvRequest>(c.json).has_value(), c.decodes) << c.json;

  // The table shows only whether decoding succeeds, so three accepted cases are decoded again to
  // check the values they produce.
  auto nullValue = YorvCoder::decode<YorvRequest>(R"({"v":7,"op":"secret.store","value":null})");
  ASSERT_TRUE(nullValue);
  EXPECT_FALSE(nullValue->value);
  auto cap = YorvCoder::decode<YorvRequest>(R"({"v":7,"op":"embed.confirm","embedMonthlyCapUSD":12})");
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->embedMonthlyCapUSD, 12);
  auto old = YorvCoder::decode<YorvRequest>(R"({"v":6,"op":"ping"})");
  ASSERT_TRUE(old);
  // The 6 is kept as sent and not replaced by the current 7, so a later check can still see which
  // version the sender used.
  EXPECT_EQ(old->v, 6);
}

TEST(YorvRequest, EveryFieldRoundTrips) {
  YorvPostgresConnection pg{"127.0.0.1", 5433, "vesk", "reader"};
  YorvRequest r(YorvOp::libraryAttach, std::string("pw"), YorvLibraryProposal{"/corpus", pg, std::string("ro")},
                std::string("codex"), YorvSourcesDocument{}, std::string("abc"), std::string("{raw}"),
                std::string("tok"));
  r.embedMonthlyCapUSD = 40;
  r.factsScope = "start";
  r.migrate = YorvMigrateRequest{true, std::string("d"), std::string("typed")};
  r.backupPath = "/backups";
  r.endQuery = YorvEndQueryRequest{};
  // The optional has to hold a value before its members can be set through the arrow, hence the
  // empty request assigned first.
  r.endQuery->pid = 77;
  r.endQuery->confirm = true;
  r.hold = YorvHoldRequest{YorvHoldPurpose::exportLibrary, 4321};

  const std::string text = YorvCoder::encode(r);
  // Two keys for v and op, seven from the other constructor arguments and six from the assignments
  // make 15. A new field needs a value here and a higher count, or the round trip would not cover
  // it.
  EXPECT_EQ(keysOf(text).size(), 15u);
  auto back = YorvCoder::decode<YorvRequest>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

}  // namespace
