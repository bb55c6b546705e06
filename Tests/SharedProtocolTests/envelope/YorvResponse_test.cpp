/*
 * These tests pin the JSON form of a YorvResponse: which texts decode, which keys are written, and
 * that a fully filled value comes back unchanged. Values and texts pass through YorvCoder in one
 * or both directions, and the results are compared as whole objects, as key sets or as exact text.
 * Where one nested value has to be spoiled, the encoded text is parsed, edited and dumped again
 * before decoding. Each test builds its own values, so the order in which they run does not
 * matter.
 */
#include "EnvelopeSupport.hpp"
#include "YorvJSON.hpp"
#include "YorvCoder.hpp"
#include "YorvResponse.hpp"

#include <gtest/gtest.h>

using namespace yorv;

namespace {

YorvStatus sampleStatus(YorvPhase phase = YorvPhase::ready) {
  YorvStatus s;
  s.helperPID = 321;
  s.helperBuild = "17";
  s.appHome = "/home/u/.local/share/net.ombrel.vesk.yorv";
  s.transport = "socket";
  s.phase = phase;
  s.libraryRoot = s.appHome;
  s.services = {YorvService{YorvRole::postgres, YorvLane{}, true}};
  return s;
}

TEST(YorvResponse, MinimalReplyDecodesWithEveryOtherFieldAbsent) {
  auto r = YorvCoder::decode<YorvResponse>(R"({"v":7,"ok":true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, YorvResponse(true));
  // Absent optionals are left out of the text rather than written as null, so only two keys
  // remain.
  EXPECT_EQ(keysOf(YorvCoder::encode(*r)), (std::set<std::string>{"v", "ok"}));
}

TEST(YorvResponse, InitialiserAlwaysSpeaksVersionSeven) {
  YorvResponse r(false, std::string("protocol version 6 is not supported"));
  EXPECT_EQ(r.v, 7);
  // The whole text can be compared because keys are written in alphabetical order without spaces,
  // whatever the order of the fields.
  EXPECT_EQ(YorvCoder::encode(r), R"({"error":"protocol version 6 is not supported","ok":false,"v":7})");
}

TEST(YorvResponse, DecodingTable) {
  struct Case {
    const char* json;
    bool decodes;
  };
  const Case cases[] = {
      {R"({"v":7})", false},                                  // no ok
      {R"({"v":7,"ok":1})", false},                           // ok as a number
      {R"({"ok":true})", false},                              // no v
      {R"({"v":7,"ok":true,"surprise":[1]})", true},          // unknown keys are ignored
      {R"({"v":7,"ok":true,"error":null})", true},            // null reads as absent
      {R"({"v":7,"ok":true,"sourcesConflict":"yes"})", false},
      {R"({"v":7,"ok":true,"mcpRevocation":"gone"})", true},  // plain text on the wire
      {R"({"v":7,"ok":true,"mcpClients":[]})", true},
      {R"({"v":7,"ok":true,"mcpClients":[{"client":"codex"}]})", false},  // an element that does not decode
      {R"({"v":7,"ok":true,"ingest":{"health":"sleepy"}})", false},
      {R"({"v":8,"ok":true})", true},                         // the reader checks the version afterwards
  };
  // Only success or failure is compared here. EXPECT lets the loop go on after a mismatch, and the
  // streamed JSON tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(YorvCoder::decode<YorvResponse>(c.json).has_value(), c.decodes) << c.json;
}

// The field is held as plain text, so an unknown word costs nothing at decode time. Turning it
// into the enum is a separate step that yields no value for "gone". Compare the status phase,
// where an unknown word fails the whole reply.
TEST(YorvResponse, RevocationTextThatNamesNoCaseStillDecodes) {
  auto r = YorvCoder::decode<YorvResponse>(R"({"v":7,"ok":true,"mcpRevocation":"gone"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mcpRevocation, "gone");
  EXPECT_FALSE(fromRaw<YorvMCPRevocation>(*r->mcpRevocation));
  EXPECT_EQ(fromRaw<YorvMCPRevocation>("still-present"), YorvMCPRevocation::stillPresent);
  auto all = allCases<YorvMCPRevocation>();
  // This has to be an ASSERT: the indexing below would read out of bounds in a shorter list.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(rawValue(all[0]), "absent");
  EXPECT_EQ(rawValue(all[2]), "unknown");
}

TEST(YorvResponse, EmptyClientListIsNotAbsent) {
  auto r = YorvCoder::decode<YorvResponse>(R"({"v":7,"ok":true,"mcpClients":[]})");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->mcpClients);
  EXPECT_TRUE(r->mcpClients->empty());
  // An empty list is written as [] while an absent one loses its key, so the difference survives a
  // round trip.
  EXPECT_EQ(YorvCoder::encode(*r), R"({"mcpClients":[],"ok":true,"v":7})");
}

TEST(YorvResponse, StatusWithUnknownPhaseFailsTheWholeReply) {
  YorvResponse r(true);
  r.status = sampleStatus();
  std::string text = YorvCoder::encode(r);
  // Decoding the untouched text first shows that the later failure comes from the changed phase
  // and nothing else.
  ASSERT_TRUE(YorvCoder::decode<YorvResponse>(text));
  auto j = parseJson(text);
  (*j)["status"]["phase"] = "napping";
  EXPECT_FALSE(YorvCoder::decode<YorvResponse>(*dumpJson(*j)));
}

// The fallback text is itself a well-formed reply with ok false, so a reader can handle a failed
// encode like any other refusal.
TEST(YorvResponse, FallbackBytesDecodeAsAFailedReply) {
  auto r = YorvCoder::decode<YorvResponse>(YorvCoder::fallback);
  ASSERT_TRUE(r);
  YorvResponse expected(false, std::string("encode failed"));
  EXPECT_EQ(*r, expected);
}

TEST(YorvResponse, EveryFieldRoundTrips) {
  YorvResponse r(false, std::string("a sentence"));
  r.status = sampleStatus(YorvPhase::heldForUpdate);
  r.digest = std::string(64, 'a');
  r.sessionToken = "tok";
  r.url = "http://localhost:8765/";
  r.provider = YorvProviderStatus{};
  r.libraryState = YorvLibraryState::failed(YorvLibraryPhase::migrations, "it broke");
  r.library = YorvLibraryReport{};
  r.mcp = YorvMCPConnection{8765, "cred", "/py", "/srv.py", "wiki", std::string("/w")};
  r.mcpClients = std::vector<YorvMCPClientStatus>{YorvMCPClientStatus{}};
  r.sourcesReport = YorvSourcesReport{};
  r.sources = YorvSourcesDocument{};
  r.ingest = YorvLane{YorvHealth::failed, std::string("why"), 12, 0, std::string("do this"), 2, std::nullopt,
                      YorvDate{5.5}};
  r.sourcesDigest = "absent";
  r.sourcesConflict = true;
  r.mcpRevocation = "still-present";
  r.embed = YorvEmbedReport{};
  r.libraryFacts = YorvLibraryFacts{};
  r.libraryExport = YorvLibraryExport{};
  r.libraryUpgrade = YorvLibraryUpgrade{};
  r.backup = YorvBackupStatus{};
  r.recoveryKey = "KEY";
  r.endQuery = YorvEndQuery{};
  r.prSyncEnabled = false;
  r.entities = YorvEntitiesReport{};

  const std::string text = YorvCoder::encode(r);
  // The fallback would decode too, so this check tells a failed encode apart from a field that was
  // lost on the way.
  ASSERT_NE(text, YorvCoder::fallback);
  // The count is v, ok and error plus the 24 fields assigned above. A false value such as
  // prSyncEnabled still counts, because it is present. A new field needs both an assignment above
  // and a higher number here.
  EXPECT_EQ(keysOf(text).size(), 27u);
  auto back = YorvCoder::decode<YorvResponse>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

}  // namespace
