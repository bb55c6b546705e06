/*
 * Pins down the settings kept in state/pages.json: two feature switches, a show-every-page flag
 * and an optional browser port. Reading is forgiving: a file that is missing, too large or not an
 * object gives the defaults, and a bad value falls back for its own key alone. Flags default to on
 * and the port to none. Writing uses one exact layout and turns a port outside the range into
 * null. The remaining tests map request paths to features and check a JSON printer with the same
 * spaced layout.
 */
#include "ScratchDir.hpp"
#include "YorvJSON.hpp"
#include "YorvPages.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

using namespace yorv;
using yorvtest::ScratchDir;
using yorvtest::writeFile;

namespace {

// Sets the field directly, so a test can hold a port such as 80 that decode would not produce.
YorvPages withPort(std::optional<std::int64_t> port) {
  YorvPages p;
  p.browserPort = port;
  return p;
}

}  // namespace

TEST(YorvPages, MissingOversizedOrMalformedFilesLoadAsDefaults) {
  ScratchDir scratch;
  const std::string home = scratch.path();
  EXPECT_EQ(YorvPages::path(home), home + "/state/pages.json");
  EXPECT_EQ(YorvPages::path(home + "/"), home + "/state/pages.json");
  // The state folder does not exist yet, so a missing folder is covered as well as a missing file.
  EXPECT_EQ(YorvPages::load(home), YorvPages{});

  // The result must be 0, which also shows that the load above did not create the folder.
  ASSERT_EQ(::mkdir((home + "/state").c_str(), 0700), 0);
  const std::string file = YorvPages::path(home);
  // A valid object padded with spaces past the limit.
  std::string oversized = R"({"atlas": false})" + std::string(65537 - 16, ' ');
  // The object itself is 16 bytes, so 65537 - 16 spaces bring it to one byte past the limit of
  // 65536. It turns atlas off, so a load that ignored the limit would differ from the defaults and
  // be noticed.
  ASSERT_EQ(oversized.size(), 65537u);
  const std::string contents[] = {"", "[]", "null", "{", "true", R"("atlas")", oversized};
  for (const auto& c : contents) {
    writeFile(file, c);
    EXPECT_EQ(YorvPages::load(home), YorvPages{}) << c.substr(0, 20);
  }
  // Exactly at the limit it is still read.
  std::string atLimit = R"({"atlas": false})" + std::string(65536 - 16, ' ');
  writeFile(file, atLimit);
  EXPECT_FALSE(YorvPages::load(home).atlas);

  writeFile(file, R"({"atlas": false})");
  // Keys absent from a valid object keep their own defaults; only atlas changes.
  auto p = YorvPages::load(home);
  EXPECT_FALSE(p.atlas);
  EXPECT_TRUE(p.wiki);
  EXPECT_TRUE(p.showEveryPage);
  EXPECT_FALSE(p.browserPort);
}

TEST(YorvPages, OnlyRealBooleansCount) {
  struct Row {
    const char* json;
    bool showEveryPage, atlas, wiki;
  };
  // Nothing is converted to a boolean: 0, "false", null and [false] all leave their flag at true.
  // Unknown keys are skipped without affecting the known ones.
  const Row rows[] = {
      {R"({"atlas": 0})", true, true, true},
      {R"({"show_every_page": "false"})", true, true, true},
      {R"({"show_every_page": false, "wiki": false})", false, true, false},
      {R"({"show_every_page": null, "atlas": "no", "wiki": [false]})", true, true, true},
      {R"({"atlas": false, "unknown": {"deep": 1}, "wiki": true})", true, false, true},
  };
  for (const auto& r : rows) {
    auto p = YorvPages::decode(r.json);
    EXPECT_EQ(p.showEveryPage, r.showEveryPage) << r.json;
    EXPECT_EQ(p.atlas, r.atlas) << r.json;
    EXPECT_EQ(p.wiki, r.wiki) << r.json;
  }
}

TEST(YorvPages, BrowserPortReading) {
  // The range is 1024 to 49151, both ends included. A number may carry a fraction or exponent if
  // its value is whole, so 8.08e3 is 8080, while 1023.5 is not rounded up into range. Text may
  // have spaces or tabs around it and one plus sign, but no line break, hex prefix or digit
  // separator. The long runs of nines and 1e300 do not fit in 64 bits and must give nullopt, not
  // an overflowed number.
  const std::pair<const char*, std::optional<std::int64_t>> rows[] = {
      {"8080", 8080},
      {"8080.0", 8080},
      {"8.08e3", 8080},
      {R"("8080")", 8080},
      {R"(" 8080 ")", 8080},
      {R"("\t8080\t")", 8080},
      {R"("+8080")", 8080},
      {"1024", 1024},
      {"49151", 49151},
      {R"("8080 \n")", std::nullopt},
      {R"("\n8080")", std::nullopt},
      {R"("80")", std::nullopt},
      {R"("49152")", std::nullopt},
      {"1023.5", std::nullopt},
      {"8080.5", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[8080]", std::nullopt},
      {R"({"p": 8080})", std::nullopt},
      {R"("")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("+-8080")", std::nullopt},
      {R"("0x1F90")", std::nullopt},
      {R"("8,080")", std::nullopt},
      {R"("-8080")", std::nullopt},
      {"-8080", std::nullopt},
      {R"("99999999999999999999999")", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"1e300", std::nullopt},
  };
  for (auto& [json, expected] : rows) {
    auto value = parseJson(json);
    // Parsing must succeed first, so that an expected nullopt comes from the port rules and not
    // from broken JSON.
    ASSERT_TRUE(value) << json;
    EXPECT_EQ(YorvPages::port(*value), expected) << json;
    // The same text is placed in a whole document, which holds decode to the same rules as port.
    auto pages = YorvPages::decode(std::string(R"({"browser_port": )") + json + "}");
    EXPECT_EQ(pages.browserPort, expected) << json;
  }
  EXPECT_EQ(YorvPages::port(std::nullopt), std::nullopt);
  // A no-break space counts as a blank; a line break does not.
  EXPECT_EQ(YorvPages::port(Json("\u00A08080\u00A0")), 8080);
}

TEST(YorvPages, EncodedFileIsExact) {
  EXPECT_EQ(YorvPages::encode(YorvPages{}),
            "{\n"
            "  \"atlas\" : true,\n"
            "  \"browser_port\" : null,\n"
            "  \"show_every_page\" : true,\n"
            "  \"wiki\" : true\n"
            "}");
  // The values are given in the order showEveryPage, browserPort, atlas, wiki, while the written
  // keys are sorted by name.
  YorvPages p{false, 8080, false, true};
  EXPECT_EQ(YorvPages::encode(p),
            "{\n"
            "  \"atlas\" : false,\n"
            "  \"browser_port\" : 8080,\n"
            "  \"show_every_page\" : false,\n"
            "  \"wiki\" : true\n"
            "}");
  // A port outside the range is written as null.
  for (std::int64_t bad : {80, 1023, 49152, -1}) {
    // 1023 and 49152 lie one step outside either end of the range.
    auto text = YorvPages::encode(withPort(bad));
    EXPECT_NE(text.find("\"browser_port\" : null,"), std::string::npos) << bad;
  }
}

TEST(YorvPages, EncodeThenDecodeGivesTheSameRecord) {
  // Three flags and three port choices make 2 × 2 × 2 × 3 = 24 records. The ports are none and the
  // two ends of the range, since a port outside it does not survive writing.
  for (bool show : {true, false})
    for (bool atlas : {true, false})
      for (bool wiki : {true, false})
        for (std::optional<std::int64_t> port : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{1024},
                                                 std::optional<std::int64_t>{49151}}) {
          YorvPages p{show, port, atlas, wiki};
          EXPECT_EQ(YorvPages::decode(YorvPages::encode(p)), p);
        }
  // Port 80 is written as null, so what comes back is the default record and not the one that was
  // encoded.
  EXPECT_EQ(YorvPages::decode(YorvPages::encode(withPort(80))), YorvPages{});
}

TEST(YorvPages, SwitchesChangeOneFeature) {
  YorvPages p;
  p.set(YorvFeature::wiki, false);
  EXPECT_FALSE(p.isOn(YorvFeature::wiki));
  EXPECT_TRUE(p.isOn(YorvFeature::atlas));
  EXPECT_TRUE(p.atlas);
  // Moving both switches in opposite directions would expose a set that writes to the wrong field.
  p.set(YorvFeature::atlas, false);
  p.set(YorvFeature::wiki, true);
  EXPECT_FALSE(p.atlas);
  EXPECT_TRUE(p.wiki);
}

TEST(YorvFeature, NamesAndPaths) {
  auto all = allCases<YorvFeature>();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], YorvFeature::atlas);
  EXPECT_EQ(YorvFeatures::label(YorvFeature::atlas), "Atlas");
  EXPECT_EQ(YorvFeatures::label(YorvFeature::wiki), "Wiki");
  EXPECT_EQ(YorvFeatures::skill(YorvFeature::atlas), "atlas");
  EXPECT_EQ(YorvFeatures::skill(YorvFeature::wiki), "vesk-wiki");
  EXPECT_EQ(fromRaw<YorvFeature>("wiki"), YorvFeature::wiki);
  EXPECT_FALSE(fromRaw<YorvFeature>("Wiki"));

  // The first non-empty path segment decides, and it must match whole and in the same case, so
  // "/atlases" and "/Atlas" find nothing. Text after a question mark is ignored when a path comes
  // before it: "/wiki?/atlas" is wiki. With nothing before it, the part after counts, which is why
  // "?/wiki" is wiki too.
  const std::pair<const char*, std::optional<YorvFeature>> rows[] = {
      {"/atlas", YorvFeature::atlas},
      {"/atlas/topic/7", YorvFeature::atlas},
      {"atlas?x=1", YorvFeature::atlas},
      {"//wiki/", YorvFeature::wiki},
      {"?/wiki", YorvFeature::wiki},
      {"/wiki?/atlas", YorvFeature::wiki},
      {"/Atlas", std::nullopt},
      {"/atlases", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"?", std::nullopt},
      {"/search?q=atlas", std::nullopt},
  };
  for (auto& [path, feature] : rows) EXPECT_EQ(YorvFeatures::of(path), feature) << path;
}

TEST(YorvPages, SpacedPrettyLayoutNestsAndSortsKeys) {
  auto j = parseJson(R"({"b":[1,{"y":null,"x":"t"},[]],"a":{},"c":2.5})");
  ASSERT_TRUE(j);
  // Keys are sorted at each level, while array elements keep their order. Empty objects and arrays
  // stay on one line, even when nested.
  EXPECT_EQ(dumpJsonPrettySpaced(*j),
            "{\n"
            "  \"a\" : {},\n"
            "  \"b\" : [\n"
            "    1,\n"
            "    {\n"
            "      \"x\" : \"t\",\n"
            "      \"y\" : null\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"c\" : 2.5\n"
            "}");
  // The byte 0xFF cannot occur in valid UTF-8, so the printer returns no text.
  EXPECT_FALSE(dumpJsonPrettySpaced(Json("\xFF")));
}
