/*
 * Checks the shared JSON layer and the small value types around it. Inner and Outer name their
 * keys in a `fields` template, which YorvCoder goes through both to write and to read, so the
 * typed tests compare exact text and round trips. The raw-text tests feed tables of JSON to the
 * shape check and to the parser and expect the two to agree on what is readable and, under given
 * bounds, on why it is not. The remaining tests pin operation names and numbers, the protocol
 * version, number and date text, lanes and stamps. Tests share only types and text builders, so
 * they can run in any order.
 */
#include "YorvCoder.hpp"
#include "YorvFormat.hpp"
#include "YorvJSON.hpp"
#include "YorvOp.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace yorv;

namespace {

enum class Colour { red, green };
}  // namespace
namespace yorv {
// Gives each enumerator its JSON text. The unnamed namespace is closed first because a `namespace
// yorv` opened inside it would be a new nested one, not the library's.
YORV_ENUM(Colour, {Colour::red, "red"}, {Colour::green, "green"})
}
namespace {

// One required and one optional member, enough to show that the rules also hold inside lists and
// nested objects.
struct Inner {
  std::string name;
  std::optional<std::int64_t> count;
  template <class IO>
  void fields(IO& io) {
    // The string is the JSON key. A member that is not listed here would be neither written nor
    // read, yet the equality below would still compare it.
    io("name", name);
    io("count", count);
  }
  bool operator==(const Inner&) const = default;
};

// The initial values serve only objects made in code. Decoding does not fall back on them: a text
// without "v" is refused although `v` starts at 7.
struct Outer {
  std::int64_t v = 7;
  bool flag = false;
  std::optional<double> ratio;
  std::optional<Colour> colour;
  std::optional<YorvDate> when;
  std::vector<Inner> items;
  std::optional<Inner> one;
  template <class IO>
  void fields(IO& io) {
    io("v", v);
    io("flag", flag);
    io("ratio", ratio);
    io("colour", colour);
    io("when", when);
    io("items", items);
    io("one", one);
  }
  bool operator==(const Outer&) const = default;
};

TEST(YorvJSON, AbsentOptionalsAreLeftOutAndRoundTrip) {
  Outer o;
  // Keys come out sorted, not in the order of `fields`. The empty list is written as [], while the
  // four empty optionals leave no key at all, not even a null.
  EXPECT_EQ(YorvCoder::encode(o), R"({"flag":false,"items":[],"v":7})");
  auto back = YorvCoder::decode<Outer>(YorvCoder::encode(o));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, o);

  // 0.5 and 12.25 are exact in binary, so comparing with == after the round trip is fair.
  o.ratio = 0.5;
  o.colour = Colour::green;
  o.when = YorvDate{12.25};
  o.items = {Inner{"a", 3}, Inner{"b", std::nullopt}};
  // A count of 0 must come back as 0 and not as absent; the item "b" above covers the absent case.
  o.one = Inner{"c", 0};
  auto again = YorvCoder::decode<Outer>(YorvCoder::encode(o));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, o);
}

// Most rows change one thing in a text that decodes, so a failing row points at one rule. For an
// integer the value counts and not the spelling: 7.0 is taken, 7.5 is not. 18446744073709551615 is
// 2^64-1, beyond the signed 64-bit `v`.
TEST(YorvJSON, StrictnessTable) {
  struct Case {
    const char* json;
    bool decodes;
  };
  const Case cases[] = {
      {R"({"v":7,"flag":true,"items":[]})", true},
      {R"({"v":7,"flag":true,"items":[],"extra":{"deep":[1,2]}})", true},   // unknown keys ignored
      {R"({"v":7,"flag":true,"items":[{"name":"x","zzz":1}]})", true},      // at every level
      {R"({"v":7,"flag":true,"items":[],"ratio":null,"colour":null})", true}, // null optional = absent
      {R"({"flag":true,"items":[]})", false},                               // missing required
      {R"({"v":null,"flag":true,"items":[]})", false},                      // null required
      {R"({"v":"7","flag":true,"items":[]})", false},                       // wrong type
      {R"({"v":7,"flag":1,"items":[]})", false},                            // numbers are not booleans
      {R"({"v":true,"flag":true,"items":[]})", false},                      // booleans are not numbers
      {R"({"v":7.5,"flag":true,"items":[]})", false},                       // no fraction for integers
      {R"({"v":7.0,"flag":true,"items":[]})", true},
      {R"({"v":18446744073709551615,"flag":true,"items":[]})", false},      // out of range
      {R"({"v":7,"flag":true,"items":[],"colour":"blue"})", false},         // unknown enum value
      {R"({"v":7,"flag":true,"items":[],"colour":"Red"})", false},
      {R"({"v":7,"flag":true,"items":[{"count":1}]})", false},              // nested required missing
      {R"({"v":7,"flag":true,"items":{}})", false},
      {"", false},
      {"null", false},
      {"[]", false},
      {"{", false},
  };
  for (const auto& c : cases) EXPECT_EQ(YorvCoder::decode<Outer>(c.json).has_value(), c.decodes) << c.json;
}

// The text that carries a secret is dumpJson's, byte for byte, however far
// it grows past its first buffer; what dumpJson refuses it refuses too.
TEST(YorvJSON, ASecretsTextIsTheCompactTextAndItsEnd) {
  Json big = Json::object();
  big["key_hex"] = std::string(5000, 'a');
  // A newline and quotes, which must be escaped, and a character that takes more than one byte in
  // UTF-8.
  big["escaped"] = "line\nbreak \"quoted\" \u00e9";
  big["list"] = Json::array({1, 2.5, nullptr, true});
  for (const Json& value : {Json::object(), Json("k"), big}) {
    EXPECT_EQ(dumpSecretJson(value), dumpJson(value)) << value;
    // The second argument is put after the text as it stands, here a newline that ends a
    // line-based message.
    EXPECT_EQ(dumpSecretJson(value, "\n"), *dumpJson(value) + "\n") << value;
  }
  // The byte 0xFF never occurs in UTF-8. The refusal gives no text at all, not even the line end.
  EXPECT_EQ(dumpSecretJson(Json{{"key_hex", "\xff"}}, "\n"), std::nullopt);
}

// `encode` returns plain text and has no way to report failure, so a value JSON cannot hold yields
// one fixed, valid object instead. Its "v" comes first because it is a constant and not a sorted
// dump.
TEST(YorvJSON, NonFiniteNumbersGiveTheFallbackBytes) {
  Outer o;
  o.ratio = std::nan("");
  EXPECT_EQ(YorvCoder::encode(o), R"({"v":7,"ok":false,"error":"encode failed"})");
  EXPECT_EQ(YorvCoder::encode(o).size(), 42u);
  o.ratio = INFINITY;
  EXPECT_EQ(YorvCoder::encode(o).size(), 42u);
  // Text that is not UTF-8 ends in the same fallback as NaN and infinity.
  Inner bad{std::string("\xff\xfe"), 1};  // not UTF-8
  EXPECT_EQ(YorvCoder::encode(bad), std::string(YorvCoder::fallback));
}

// Whole values carry no ".0", and neither large nor small ones use an exponent: 1e21 is written as
// a 1 with 21 zeros. 1733900000.123 has no exact binary form, yet its text stops after three
// decimals.
TEST(YorvJSON, ShortestNumberText) {
  const std::pair<double, const char*> cases[] = {
      {1700000000.0, "1700000000"}, {1700000000.5, "1700000000.5"}, {0.25, "0.25"}, {0, "0"},
      {-3, "-3"},                   {1e21, "1000000000000000000000"}, {0.0001, "0.0001"},
      {1733900000.123, "1733900000.123"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(formatNumberShortest(v), text);
}

// Pins the operation table, whose order is also the numbering. An operation inserted before number
// 45 would shift libraryBackupRecoveryKey and fail here, as would any change in the count of 59.
TEST(YorvOp, TableOrderAndRawValues) {
  auto all = allCases<YorvOp>();
  ASSERT_EQ(all.size(), 59u);
  EXPECT_EQ(all.front(), YorvOp::status);
  EXPECT_EQ(all.back(), YorvOp::ping);
  EXPECT_EQ(static_cast<int>(YorvOp::libraryBackupRecoveryKey), 45);
  EXPECT_EQ(rawValue(all[41]), "library.migrate");
  // Each name leads back to its own operation, so no two operations share a name.
  for (auto op : all) EXPECT_EQ(fromRaw<YorvOp>(rawValue(op)), op);
  // The number of an operation equals its place in the table, which leaves no gaps or repeats.
  for (auto i = 0u; i < all.size(); ++i) EXPECT_EQ(static_cast<unsigned>(all[i]), i);
  // Names are matched exactly: case is not folded and spaces are not trimmed.
  for (const char* bad : {"Status", " status", "library_status", "", "ping "})
    EXPECT_FALSE(fromRaw<YorvOp>(bad)) << bad;
}

// Version 7 is the only one accepted; its neighbours 6 and 8 are both refused.
TEST(YorvWire, AcceptsOnlySevenAndExplainsRefusals) {
  EXPECT_TRUE(YorvWire::accepts(7));
  for (auto v : {6, 8, 0, -1}) EXPECT_FALSE(YorvWire::accepts(v));
  EXPECT_EQ(YorvWire::incompatible(8),
            "protocol version 8 is not supported by this build (it speaks 7\u20267) \u2014 install the matching "
            "app and helper");
  EXPECT_NE(YorvWire::incompatible(-1).find("version -1 is"), std::string::npos);
}

TEST(YorvFormat, GroupingAndISO8601) {
  EXPECT_EQ(groupedInteger(0), "0");
  EXPECT_EQ(groupedInteger(999), "999");
  EXPECT_EQ(groupedInteger(1000), "1,000");
  EXPECT_EQ(groupedInteger(-1234567), "-1,234,567");
  // The smallest 64-bit integer has no positive counterpart, so grouping cannot simply negate it
  // first.
  EXPECT_EQ(groupedInteger(INT64_MIN), "-9,223,372,036,854,775,808");
  // A span in a sentence: the fraction dropped, nothing below zero.
  for (auto [seconds, text] : std::initializer_list<std::pair<double, const char*>>{
           {30, "30"}, {299.6, "299"}, {0.9, "0"}, {-3, "0"}, {std::nan(""), "0"}})
    EXPECT_EQ(wholeSeconds(seconds), text) << seconds;
  EXPECT_EQ(iso8601(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso8601(978307200), "2001-01-01T00:00:00Z");
  // Writing drops the fraction instead of rounding: .9 still gives second 20.
  EXPECT_EQ(iso8601(1765700000.9), "2025-12-14T08:13:20Z");
  EXPECT_EQ(parseISO8601("2025-12-14T08:13:20Z"), 1765700000.0);
  // The offset is taken off: 10:13:20 at +02:00 is 08:13:20 UTC, the same instant as the line
  // above.
  EXPECT_EQ(parseISO8601("2025-12-14T10:13:20+02:00"), 1765700000.0);
  // Reading keeps a fraction that writing would drop, so text with fractions does not survive a
  // round trip through both.
  EXPECT_EQ(parseISO8601("2025-12-14T08:13:20.5Z"), 1765700000.5);
  // Refused in turn: nothing at all, a date without a time, a time without a zone, month 13, a
  // letter in the year, and text after the zone.
  for (const char* bad : {"", "2025-12-14", "2025-12-14T08:13:20", "2025-13-14T08:13:20Z", "x025-12-14T08:13:20Z",
                          "2025-12-14T08:13:20Zjunk"})
    EXPECT_FALSE(parseISO8601(bad)) << bad;
  // The offset is in seconds, so this calendar is one hour ahead of UTC and 08:13:20 becomes hour
  // 9.
  auto cal = YorvCalendar::fixedOffset(3600);
  auto c = cal.civil(1765700000);
  EXPECT_EQ(c.hour, 9);
  EXPECT_EQ(c.weekday, 0);  // a Sunday
  // The way back takes the offset off again and lands on the same second.
  EXPECT_DOUBLE_EQ(cal.unixFromCivil(c), 1765700000);
}

}  // namespace

#include "YorvRoles.hpp"
#include "YorvStamp.hpp"

namespace {
// Covers what a lane derives from its fields. It has failed for good only while no next try is
// set, and it is untouched when its health is unknown and its reason is either missing or "not
// started"; another reason, such as "no lane", means something has been said about it.
TEST(YorvLane, DecodingAndDerivedValues) {
  auto lane = YorvCoder::decode<YorvLane>(R"({"health":"failed"})");
  ASSERT_TRUE(lane);
  EXPECT_TRUE(lane->failedForGood());
  lane->nextTry = YorvDate{5};
  EXPECT_FALSE(lane->failedForGood());
  // Health is the one key a lane cannot do without; the first text in this test decodes with
  // nothing else.
  EXPECT_FALSE(YorvCoder::decode<YorvLane>(R"({"reason":"not started"})"));
  EXPECT_EQ(YorvCoder::encode(YorvLane{YorvHealth::ready}), R"({"health":"ready"})");
  EXPECT_TRUE(YorvCoder::decode<YorvLane>(R"({"health":"unknown","reason":"not started"})")->untouched());
  EXPECT_TRUE(YorvCoder::decode<YorvLane>(R"({"health":"unknown"})")->untouched());
  EXPECT_FALSE(YorvCoder::decode<YorvLane>(R"({"health":"unknown","reason":"no lane"})")->untouched());
  // The JSON text is hyphenated, and the C++ spelling of the enumerator is not taken in its place.
  EXPECT_EQ(fromRaw<YorvPhase>("held-for-update"), YorvPhase::heldForUpdate);
  EXPECT_FALSE(fromRaw<YorvPhase>("heldForUpdate"));
  auto roles = allCases<YorvRole>();
  ASSERT_EQ(roles.size(), 4u);
  EXPECT_EQ(rawValue(roles[3]), "derive");
}

// The refused text has the first four keys and lacks only the last. An unknown vector version is
// still a value that is written and read back, not a missing key.
TEST(YorvStamp, AllKeysRequired) {
  YorvStamp s{"42", 36, "15.18", YorvStamp::unknownVector, "2026-01-02T03:04:05Z"};
  auto back = YorvCoder::decode<YorvStamp>(YorvCoder::encode(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_FALSE(YorvCoder::decode<YorvStamp>(
      R"({"appBuild":"1","schemaVersion":1,"postgresVersion":"15","pgvectorVersion":"0.7"})"));
}
}  // namespace

namespace {

// nested(3) is "[[[]]]", so `depth` is the number of arrays open at once.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// manyValues(3) is "[0,0,0]". The array counts as a value as well, so the text holds `count` + 1
// values.
std::string manyValues(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += i ? ",0" : "0";
  return text + "]";
}

}  // namespace

TEST(YorvJSON, TheTextIsReadToItsLengthAndWithinItsBounds) {
  using namespace std::string_literals;
  struct Case {
    // A std::string and not a char pointer, because some rows contain a NUL. Their `s` suffix
    // keeps the bytes after it, which a plain literal would lose on conversion.
    std::string text;
    bool readable;
  };
  const Case cases[] = {
      {R"({"v":7,"op":"ping"})", true},
      {"{\"v\":7,\"op\":\"ping\"}\0{\"v\":7,\"op\":\"shutdown\"}"s, false},  // a NUL does not end the text
      {"{\"v\":7}\0"s, false},
      {"{\"op\":\"pi\0ng\"}"s, false},  // a raw NUL inside a string
      {R"({"op":"ping\u0000"})", true},   // an escaped one is a character
      {R"({"v":7,"v":6})", false},        // a duplicate key, the last one would win
      {R"({"a":{"b":1,"b":1}})", false},  // at any level
      {R"([{"a":1},{"a":1}])", true},     // the same key in two objects
      {R"({"a":1,"\u0061":2})", false},   // the same key written differently
      {R"({"\ud83d\ude00":1,"😀":2})", false},
      {R"({"a":1,"A":2})", true},
      {" \n[1, -0.5e3, true, null, \"x\"]\t", true},
      {"[01]", false},
      {"[1,]", false},
      {"{\"a\"}", false},
      {"[1] [2]", false},
      {"", false},
      {R"("\ud800")", false},
      {R"("\udc00")", false},        // a low surrogate alone
      {R"("\ud800\u0041")", false},  // a high one not followed by a low one
      {"\"a\tb\"", false},          // a raw control character inside a string
      {R"("\x")", false},
      {"\"\xff\"", false},           // not UTF-8
      {"\xEF\xBB\xBF{}", false},     // a byte order mark is no part of the text
      {R"([1E+2, -0, 0.5e-3, "\ud83d\ude00"])", true},
      {"[-]", false},
      {"[1.]", false},
      {"[1e]", false},
      {"[+1]", false},
      {"[.5]", false},
      {"[1e400]", false},  // beyond a double
      {"[tru]", false},
      {"[True]", false},
      {nested(kJsonMaxDepth), true},
      {nested(kJsonMaxDepth + 1), false},
      {std::string(100000, '['), false},
      {manyValues(kJsonMaxValues - 1), true},  // the array itself is a value too
      {manyValues(kJsonMaxValues), false},
  };
  for (const auto& c : cases) {
    // Some rows are 100000 characters long, so a failure message shows only the beginning.
    const std::string shown = c.text.substr(0, 60);
    // The shape check and the parser are asked separately; a text that one takes and the other
    // refuses fails the row.
    EXPECT_EQ(jsonShapeAcceptable(c.text), c.readable) << shown;
    EXPECT_EQ(parseJson(c.text).has_value(), c.readable) << shown;
  }
  // The ban on duplicate keys also reaches typed decoding, where otherwise one of the two names
  // would silently win.
  EXPECT_FALSE(YorvCoder::decode<Inner>("{\"name\":\"a\",\"name\":\"b\"}"));
}

// Runs the same reader with bounds chosen by the caller and checks the reason for each refusal,
// not just that there was one.
TEST(YorvJSON, OtherBoundsAndTheReasonForARefusal) {
  using Kind = JsonShapeRefusal::Kind;
  // The first number bounds the depth, the second the count of values. With `few`, manyValues(9)
  // makes exactly 10 values and passes, while manyValues(10) makes 11 and is refused.
  const JsonBounds deep{512, kJsonMaxValues}, few{kJsonMaxDepth, 10};
  struct Case {
    std::string text;
    JsonBounds bounds;
    // Empty when the text is readable within the row's bounds.
    std::optional<Kind> refused;
    std::string key;
  };
  const Case cases[] = {
      {nested(512), deep, std::nullopt, ""},
      {nested(513), deep, Kind::tooDeep, ""},
      {std::string(100000, '[') + std::string(100000, ']'), deep, Kind::tooDeep, ""},
      {manyValues(9), few, std::nullopt, ""},
      {manyValues(10), few, Kind::tooManyValues, ""},
      {R"({"projects":{},"projects":{}})", deep, Kind::duplicateKey, "projects"},
      {R"({"a":{"k\u0065y":1,"key":2}})", deep, Kind::duplicateKey, "key"},
      {"[1,]", deep, Kind::grammar, ""},
      // The first fault in the text names the refusal, also when a NUL follows.
      {std::string(513, '[') + std::string(1, '\0'), deep, Kind::tooDeep, ""},
      {std::string(R"({"a":1,"a":2)") + std::string(1, '\0') + "}", deep, Kind::duplicateKey, "a"},
      {"[1]" + std::string(1, '\0'), deep, Kind::grammar, ""},
  };
  for (const auto& c : cases) {
    const std::string shown = c.text.substr(0, 60);
    const auto refusal = jsonShapeRefusal(c.text, c.bounds);
    // Stops the test on a mismatch, because the checks below look inside `refusal`.
    ASSERT_EQ(refusal.has_value(), c.refused.has_value()) << shown;
    const auto parsed = parseJsonWithin(c.text, c.bounds);
    EXPECT_EQ(parsed.has_value(), !c.refused) << shown;
    // A readable text has no refusal to compare.
    if (!c.refused) continue;
    EXPECT_EQ(refusal->kind, *c.refused) << shown;
    EXPECT_EQ(refusal->key, c.key) << shown;
    EXPECT_EQ(parsed.error().kind, *c.refused) << shown;
  }
}

// The ordered JSON type keeps members as they were inserted, so dumping what was read shows
// whether the reader preserved the order of the text.
TEST(YorvJSON, AnOrderedReadKeepsTheKeysWhereTheTextHasThem) {
  using Ordered = nlohmann::ordered_json;
  auto kept = parseJsonWithin<Ordered>(R"({"b":1,"a":{"d":[2],"c":3},"\u0063":4})", {});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->dump(), R"({"b":1,"a":{"d":[2],"c":3},"c":4})");

  // An object of many members, each holding an object of its own, keeps
  // them where they stand, and a key named again after many others is
  // still found.
  std::string many = "{";
  // Counts down from k40 to k1, so a reader that sorted its keys would give a different text.
  for (int i = 40; i > 0; --i) many += "\"k" + std::to_string(i) + "\":{\"v\":[" + std::to_string(i) + "]},";
  // The loop leaves a comma at the end; the closing brace takes its place.
  many.back() = '}';
  auto manyKept = parseJsonWithin<Ordered>(many, {});
  ASSERT_TRUE(manyKept);
  EXPECT_EQ(manyKept->dump(), many);
  std::string again = many;
  // Reopens the object by turning its last brace into a comma, then names k9 a second time, with
  // 31 members before the first k9 and 8 after it.
  again.back() = ',';
  again += "\"k9\":0}";

  using Kind = JsonShapeRefusal::Kind;
  struct Case {
    std::string text;
    Kind refused;
    std::string key;
  };
  const Case cases[] = {
      {R"({"b":1,"a":2,"b":3})", Kind::duplicateKey, "b"},
      {R"({"a":{"k\u0065y":1,"key":2}})", Kind::duplicateKey, "key"},
      {nested(kJsonMaxDepth + 1), Kind::tooDeep, ""},
      {R"({"a":1,})", Kind::grammar, ""},
      {again, Kind::duplicateKey, "k9"},
      {"{" + many.substr(1, many.size() - 2) + ",\"k40\":1}", Kind::duplicateKey, "k40"},
  };
  // Building an ordered value must not change the verdict: the kind and the key are those expected
  // of the ordinary read.
  for (const auto& c : cases) {
    const auto parsed = parseJsonWithin<Ordered>(c.text, {});
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().kind, c.refused) << c.text;
    EXPECT_EQ(parsed.error().key, c.key) << c.text;
  }
}

namespace {

// Half of a surrogate pair has no UTF-8 form, so it is refused by default and needs
// `loneSurrogates`. The fourth row checks that the way back is not fooled by lookalikes: U+FDD0
// followed by the plain letters d83d stays as it is, and so does an escaped backslash before
// ud83d.
TEST(YorvJSON, ALoneSurrogateIsReadOnlyWhenAskedAndWrittenBackAsTheSameEscape) {
  JsonBounds lone;
  lone.loneSurrogates = true;
  struct Row {
    const char* text;
    bool taken;                       // with lone surrogates allowed
    std::optional<std::string> back;  // the compact text written back, when it differs from the input
  };
  const std::vector<Row> rows = {
      {R"(["\ud83d"])", true, std::nullopt},
      {R"(["\uDE00x"])", true, R"(["\ude00x"])"},
      {R"({"\ud800":"\udbff\udfff"})", true, "{\"\\ud800\":\"\xF4\x8F\xBF\xBF\"}"},  // the pair as UTF-8
      {R"(["\ufdd0d83d","\ufdd0\ud83d","\ufdd0!","\\ud83d"])", true,
       "[\"\xEF\xB7\x90" "d83d\",\"\xEF\xB7\x90\\ud83d\",\"\xEF\xB7\x90!\",\"\\\\ud83d\"]"},
      {R"(["\ud83d)", false, std::nullopt},        // still unterminated
      {R"({"a":"\ud83d"} x)", false, std::nullopt},  // still followed by more
      {"[\"\xED\xA0\xBD\"]", false, std::nullopt},   // a raw surrogate is not UTF-8
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // Without the option every row is refused, including those that are taken below.
    EXPECT_FALSE(parseJsonWithin(row.text, {})) << "refused unless asked";
    auto parsed = parseJsonWithin<nlohmann::ordered_json>(row.text, lone);
    ASSERT_EQ(parsed.has_value(), row.taken);
    if (!row.taken) continue;
    // The library's dump refuses strings that are not UTF-8, and a lone surrogate is held as such
    // bytes. They are therefore marked before the dump and turned back into escapes in the
    // finished text; with nothing marked, the plain dump is enough.
    auto marked = markLoneSurrogates(*parsed);
    const std::string text = marked ? unmarkLoneSurrogates(marked->dump()) : parsed->dump();
    EXPECT_EQ(text, row.back.value_or(row.text));
    // Reading the written text again must give an equal value, so nothing is lost even where the
    // spelling changed.
    auto again = parseJsonWithin<nlohmann::ordered_json>(text, lone);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *parsed);
  }
  // "\ud83d" and "\uD83D" are one key.
  auto twice = parseJsonWithin(R"({"\ud83d":1,"\uD83D":2})", lone);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, JsonShapeRefusal::Kind::duplicateKey);
  // The key is reported as it is held in memory: ED A0 BD is U+D83D put into three bytes by the
  // UTF-8 pattern.
  EXPECT_EQ(twice.error().key, "\xED\xA0\xBD");
}

}  // namespace
