#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Text.hpp"
#include "TextFields.hpp"
#include "UTF8Scalar.hpp"

namespace {

TEST(TextTest, WhiteSpaceIsTheSeparatorsTheControlRangeAndNextLine) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U' ', U'\u00A0', U'\u2003', U'\u2028', U'\u2029',
                     U'\u3000'})
    EXPECT_TRUE(platform::isWhitespaceOrNewline(c)) << static_cast<std::uint32_t>(c);
  for (char32_t c : {U'a', U'\u0008', U'\u200B', U'\uFEFF', U'\u001F'})
    EXPECT_FALSE(platform::isWhitespaceOrNewline(c)) << static_cast<std::uint32_t>(c);
}

// One trim for the tree: each set takes from the ends exactly its own
// characters, never the middle, and never bytes that are no character.
TEST(TextTest, ATrimTakesOnlyItsOwnSetFromTheEnds) {
  using platform::UnicodeTrim;
  struct Row {
    std::string text;
    std::string asciiBlanks, asciiWhitespace, unicodeBlanks, unicodeWhitespace;
  };
  const std::vector<Row> rows = {
      {" \t a b \t ", "a b", "a b", "a b", "a b"},
      {"\v\f\r\n x \n", "\v\f\r\n x \n", "x", "\v\f\r\n x \n", "x"},
      {"\u3000\u00A0x\u2003 ", "\u3000\u00A0x\u2003", "\u3000\u00A0x\u2003", "x", "x"},
      {"\u2028x\u0085\u2029", "\u2028x\u0085\u2029", "\u2028x\u0085\u2029", "\u2028x\u0085\u2029", "x"},
      // Zero-width space and the byte order mark are no white space.
      {"\u200Bx\uFEFF", "\u200Bx\uFEFF", "\u200Bx\uFEFF", "\u200Bx\uFEFF", "\u200Bx\uFEFF"},
      // An overlong space, a lone continuation byte and a cut U+3000 stay.
      {"\xC0\xA0x\xA0", "\xC0\xA0x\xA0", "\xC0\xA0x\xA0", "\xC0\xA0x\xA0", "\xC0\xA0x\xA0"},
      {" \xE3\x80x \xE3\x80", "\xE3\x80x \xE3\x80", "\xE3\x80x \xE3\x80", "\xE3\x80x \xE3\x80", "\xE3\x80x \xE3\x80"},
      {" \t\n\u3000", "\n\u3000", "\u3000", "\n", ""},
      {"", "", "", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(platform::trimmed(r.text, platform::spacesAndTabs), r.asciiBlanks);
    EXPECT_EQ(platform::trimmed(r.text, platform::asciiWhitespace), r.asciiWhitespace);
    EXPECT_EQ(platform::trimmed(r.text, UnicodeTrim::blanks), r.unicodeBlanks);
    EXPECT_EQ(platform::trimmed(r.text, UnicodeTrim::whitespaceAndNewlines), r.unicodeWhitespace);
  }
  // Any set of bytes: carriage returns and line feeds, not the form feed.
  EXPECT_EQ(platform::trimmed("\r\n\f/x \t", " \t\r\n"), "\f/x");
  // A view into the text itself.
  const std::string text = "  kept  ";
  EXPECT_EQ(platform::trimmed(text, platform::spacesAndTabs).data(), text.data() + 2);

  // The Unicode sets agree with the character database, every scalar
  // through: white space and line breaks as ICU classes them; the blanks
  // are those less the line breaks.
  const std::u32string lineBreaks = U"\n\v\f\r\u0085\u2028\u2029";
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string text = "x" + yorvtest::utf8(c);
    const bool white = platform::isWhitespaceOrNewline(c);
    const bool blank = white && lineBreaks.find(c) == std::u32string::npos;
    ASSERT_EQ(platform::trimmed(text, UnicodeTrim::whitespaceAndNewlines) == "x", white)
        << std::hex << static_cast<std::uint32_t>(c);
    ASSERT_EQ(platform::trimmed(text, UnicodeTrim::blanks) == "x", blank) << std::hex << static_cast<std::uint32_t>(c);
  }
}

// The last line with text of a program's output or log, as the helper quotes
// it after a failure.
TEST(TextTest, TheLastLineIsTheLastWithTextTrimmed) {
  struct Row {
    std::string text;
    std::optional<std::string> line;
  };
  const std::string longLine(100'000, 'x');
  for (const auto& row : std::vector<Row>{
           {"", std::nullopt},
           {"  only  ", "only"},
           {"one\ntwo\n\n  \t\n", "two"},
           {"one\n  two  \n \t\n\n", "two"},
           {" \n\n", std::nullopt},
           {"\n\n", std::nullopt},
           {" \t\u00A0\u3000\r\n\v\f", std::nullopt},                     // only blanks and breaks
           {"first\r\nsecond\r\n\r\n", "second"},                        // CRLF
           {"first\rsecond \r", "second"},                                 // CR alone
           {"a\u2028b\u2029\n", "b"},                                       // Unicode line breaks
           {"a\u0085b\u0085", "b"},                                         // next line
           {"error: \u00A0it failed\u00A0\t\n", "error: \u00A0it failed"},  // no-break space trimmed at the ends
           {"  indented\tline  ", "indented\tline"},
           {"ok\nbad \xff end\n", "bad \xEF\xBF\xBD end"},                // not UTF-8: replaced, never dropped
           {"cut \xE2\x80", "cut \xEF\xBF\xBD"},                         // a break's first bytes are no break
           {"start\n" + longLine + "\n \n", longLine},                    // no length cap of its own
       })
    EXPECT_EQ(platform::lastLine(row.text), row.line) << row.text.substr(0, 40);

  // Untrimmed, as the index check quotes its error output: the last line that
  // is not empty, blanks and all.
  for (const auto& row : std::vector<Row>{{"", std::nullopt},
                                          {"first\n x \n\n\n", " x "},
                                          {"a\r\n \t\r\n", " \t"},
                                          {"a\u2028b\u2029", "b"},
                                          {"bad \xff\n", "bad \xEF\xBF\xBD"}})
    EXPECT_EQ(platform::lastLine(row.text, false), row.line) << row.text;
}

TEST(TextTest, CharactersAreUserPerceived) {
  struct Row {
    std::string text;
    std::size_t count;
  };
  for (const auto& row : std::vector<Row>{{"", 0},
                                          {"abc", 3},
                                          {"e\xCC\x81", 1},                              // e + combining acute
                                          {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 1},       // a flag
                                          {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 1},  // a joined emoji
                                          {"\r\n", 1}})
    EXPECT_EQ(platform::characterCount(row.text), row.count) << row.text;
  EXPECT_EQ(platform::prefixCharacters("ae\xCC\x81z", 2), "ae\xCC\x81");
  EXPECT_EQ(platform::prefixCharacters("abc", 5), "abc");
  EXPECT_EQ(platform::prefixCharacters("abc", 0), "");
}

TEST(TextTest, UTF8Validity) {
  EXPECT_TRUE(platform::isValidUTF8("caf\xC3\xA9"));
  EXPECT_FALSE(platform::isValidUTF8("caf\xC3"));
  EXPECT_FALSE(platform::isValidUTF8("\xED\xA0\x80"));  // a surrogate
  EXPECT_EQ(platform::scalars("a\xC3\xA9"), (std::vector<char32_t>{U'a', U'\u00E9'}));
}

}  // namespace

// 2027-03-05 14:03:09 UTC: 15:03:09 in Berlin, 09:03:09 in New York.
TEST(TextDates, TheFormatterFollowsTheLocaleAndTheZone) {
  const double at = 1'804'255'389;
  EXPECT_EQ(platform::formatDate(at, "HH:mm:ss", "en_US", "Europe/Berlin"), "15:03:09");
  EXPECT_EQ(platform::formatDate(at, "d MMM HH:mm:ss", "en_US", "Europe/Berlin"), "5 Mar 15:03:09");
  EXPECT_EQ(platform::formatDate(at, "d MMM HH:mm:ss", "fr_FR", "America/New_York"), "5 mars 09:03:09");
  EXPECT_EQ(platform::formatDate(at, "d MMM HH:mm:ss", "de_DE", "UTC"), "5 M\u00e4rz 14:03:09");
}

TEST(TextDates, SameCalendarDayIsTheZonesDay) {
  const double lateEvening = 1'804'284'000;  // 2027-03-05 22:00 UTC: 23:00 in Berlin, 17:00 in New York
  EXPECT_TRUE(platform::sameCalendarDay(lateEvening, lateEvening + 3600, "UTC"));
  EXPECT_FALSE(platform::sameCalendarDay(lateEvening, lateEvening + 3600, "Europe/Berlin"));
  EXPECT_FALSE(platform::sameCalendarDay(lateEvening, lateEvening + 6.5 * 3600, "UTC"));
  EXPECT_TRUE(platform::sameCalendarDay(lateEvening, lateEvening + 6.5 * 3600, "America/New_York"));
}
