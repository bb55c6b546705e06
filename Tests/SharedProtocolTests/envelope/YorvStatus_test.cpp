/*
 * These tests fix which keys a YorvStatus writes, which it demands when read, and what missing
 * ones mean. They start from one minimal value, encode it, and then either compare the result or
 * edit the parsed JSON and decode it again. The edits go through JSON because a typed value could
 * not hold a missing required key or an unknown enum word.
 */
#include "EnvelopeSupport.hpp"
#include "YorvJSON.hpp"
#include "YorvCoder.hpp"
#include "YorvStatus.hpp"

#include <gtest/gtest.h>

using namespace yorv;

namespace {

// The smallest useful status: fields not set here keep their defaults, and the optional ones stay
// absent. The two services differ in their planned flag so that tests can tell a stored value from
// a default.
YorvStatus bare() {
  YorvStatus s;
  s.helperPID = 99;
  s.helperBuild = "unknown";
  s.appHome = "/h";
  s.transport = "socket";
  s.libraryRoot = "/h";
  s.services = {YorvService{YorvRole::postgres, YorvLane{}, true}, YorvService{YorvRole::ingest, YorvLane{}, false}};
  return s;
}

// Six of the eleven keys are set by bare(). The other five, phase, libraryMode, libraryState,
// postgres and web, are written from their defaults, so a required field is never skipped for
// being untouched.
TEST(YorvStatus, WithoutOptionalFieldsWritesExactlyTheElevenRequiredKeys) {
  auto text = YorvCoder::encode(bare());
  EXPECT_EQ(keysOf(text), (std::set<std::string>{"helperPID", "helperBuild", "appHome", "transport", "phase",
                                                 "libraryMode", "libraryRoot", "libraryState", "services",
                                                 "postgres", "web"}));
  auto back = YorvCoder::decode<YorvStatus>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bare());
}

TEST(YorvStatus, ServicesWithoutPlannedAreAllPlanned) {
  auto text = YorvCoder::encode(bare());
  auto j = parseJson(text);
  // The loop takes references, so the erase changes the parsed document itself and not a copy.
  for (auto& s : (*j)["services"]) {
    EXPECT_TRUE(s.contains("planned"));  // always written
    s.erase("planned");
  }
  auto back = YorvCoder::decode<YorvStatus>(*dumpJson(*j));
  ASSERT_TRUE(back);
  // The ingest service was encoded with planned false, so reading true here proves that the value
  // comes from the decoder's default.
  for (const auto& s : back->services) EXPECT_TRUE(s.planned);
}

// Only an explicit false makes the mode unknown. An absent flag counts as known, also after a
// round trip, where the key is not written at all.
TEST(YorvStatus, LibraryModeKnownTable) {
  YorvStatus s = bare();
  EXPECT_TRUE(s.libraryModeKnown());
  s.libraryModeResolved = false;
  EXPECT_FALSE(s.libraryModeKnown());
  s.libraryModeResolved = true;
  EXPECT_TRUE(s.libraryModeKnown());
  auto back = YorvCoder::decode<YorvStatus>(YorvCoder::encode(bare()));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->libraryModeKnown());
}

TEST(YorvStatus, DecodingTable) {
  // Every row changes one key of this valid text, so the outcome can be put down to that key
  // alone.
  const std::string base = YorvCoder::encode(bare());
  struct Case {
    const char* key;
    Json value;  // null removes the key
    bool decodes;
  };
  const Case cases[] = {
      {"phase", "held-for-update", true},
      {"phase", "napping", false},
      {"libraryMode", "existing", true},
      {"libraryMode", "borrowed", false},
      {"helperPID", nullptr, false},
      {"helperPID", "99", false},
      {"web", nullptr, false},
      {"services", Json::array({Json{{"role", "kettle"}, {"lane", Json{{"health", "ready"}}}}}), false},
      {"services", Json::array({Json{{"role", "web"}, {"lane", Json{{"health", "dozing"}}}}}), false},
      {"libraryState", Json{{"state", "from-a-newer-build"}}, true},
      {"updateHold", Json{{"helperBuild", "17"}, {"at", 5.0}, {"helperPID", 3}, {"purpose", "update"}}, true},
      {"updateHold", Json{{"helperBuild", "17"}, {"at", 5.0}, {"helperPID", 3}, {"purpose", "nap"}}, false},
      {"attachWait", Json("soon"), false},
      {"stamp", Json{{"appBuild", "1"}, {"schemaVersion", 3}, {"postgresVersion", "15"},
                     {"pgvectorVersion", "unknown"}, {"createdAt", "2026-01-01T00:00:00Z"}}, true},
      {"stamp", Json{{"appBuild", "1"}, {"schemaVersion", 3}, {"postgresVersion", "15"},
                     {"pgvectorVersion", "unknown"}}, false},
      {"helperBundlePath", "/Apps/Ombrel Viraro.app", true},
      {"something-new", 1, true},
  };
  for (const auto& c : cases) {
    // The base is parsed afresh for each row, which keeps one row's edit from reaching the next.
    auto j = *parseJson(base);
    if (c.value.is_null())
      j.erase(c.key);
    else
      j[c.key] = c.value;
    EXPECT_EQ(YorvCoder::decode<YorvStatus>(*dumpJson(j)).has_value(), c.decodes) << c.key << " = " << c.value;
  }
}

TEST(YorvStatus, EveryOptionalFieldRoundTrips) {
  YorvStatus s = bare();
  s.phase = YorvPhase::heldForUpdate;
  s.libraryState = YorvLibraryState::ready(12);
  s.webURL = "http://localhost:1234/";
  s.stamp = YorvStamp{"17", 12, "15.4", YorvStamp::unknownVector, "2026-01-01T00:00:00Z"};
  s.sourcesApproval = "ok";
  s.sourcesApprovalReason = "fine";
  s.attachWait = YorvAttachWait{};
  s.libraryModeResolved = true;
  s.libraryUpgrade = YorvLibraryUpgrade{};
  s.updateHold = YorvUpdateHold{"17", 1.5, 3, YorvHoldPurpose::exportLibrary, 44};
  s.helperBundlePath = "/Apps/Ombrel Viraro.app";
  auto text = YorvCoder::encode(s);
  // Eleven required keys plus the nine optional ones set above make 20. Changing phase and
  // libraryState adds none, since both are written anyway.
  EXPECT_EQ(keysOf(text).size(), 20u);
  auto back = YorvCoder::decode<YorvStatus>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

}  // namespace
