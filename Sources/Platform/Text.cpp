/*
 * Decodes, measures, cuts, escapes and formats text for display and logs, with ICU supplying the
 * Unicode and calendar rules. Two notions of a character are in use: the counting and prefix
 * functions step by grapheme cluster, while the log and echo functions step by UTF-8 sequence and
 * need no ICU iterator. The date functions share one zone lookup, where an empty name means the
 * host's zone, and they turn Unix seconds into the milliseconds ICU counts in. No state is kept
 * here between calls.
 */
#include "Text.hpp"
#include "DateStyle.hpp"
#include "TextFields.hpp"

#include <unicode/brkiter.h>
#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>
#include <tuple>

namespace platform {

std::string decodeUTF8Lossy(std::string_view s) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  // ICU's step takes one broken sequence's longest valid prefix (the
  // Unicode "maximal subpart") at once: one U+FFFD for each. Offsets in
  // size_t, so no text is too long for it.
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    UChar32 c;
    // U8_NEXT moves `i` past what it read and gives a negative value for a broken sequence. In
    // "a", E2 82, "z" the two middle bytes are one cut-off sequence, so they become a single
    // U+FFFD and "z" survives.
    U8_NEXT(p, i, s.size(), c);
    if (c < 0)
      out += replacement;
    else
      out.append(s.substr(start, i - start));
  }
  return out;
}

bool isValidUTF8(std::string_view s) {
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // The first broken sequence settles the answer; empty text never enters the loop and counts as
    // valid.
    if (c < 0) return false;
  }
  return true;
}

std::vector<char32_t> scalars(std::string_view s) {
  std::vector<char32_t> out;
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // A broken sequence still yields one element, U+FFFD, so the result holds no negative values
    // cast to large ones.
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

bool isWhitespaceOrNewline(char32_t c) {
  // These line and tab controls have category Cc, so the Z mask below would miss them.
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & U_GC_Z_MASK) != 0;
}

bool isControlOrFormat(char32_t c) {
  auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  // The mask has a single bit set, that of the scalar's category, so one test covers both. Tab and
  // line feed count as controls, and the zero-width joiner U+200D as a format character.
  return (mask & (U_GC_CC_MASK | U_GC_CF_MASK)) != 0;
}

namespace {

// The length of the line break that starts at `at` in well-formed UTF-8; 0
// when none does.
std::size_t lineBreakAt(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // In well-formed UTF-8 a byte below 0x80 is a whole character, so this cannot match inside a
  // longer one. The two bytes of CRLF count as two breaks with an empty piece between them.
  if (byte(at) >= 0x0A && byte(at) <= 0x0D) return 1;
  if (byte(at) == 0xC2 && at + 1 < s.size() && byte(at + 1) == 0x85) return 2;
  if (byte(at) == 0xE2 && at + 2 < s.size() && byte(at + 1) == 0x80 && (byte(at + 2) == 0xA8 || byte(at + 2) == 0xA9))
    return 3;
  return 0;
}

}  // namespace

std::optional<std::string> lastLine(std::string_view bytes, bool trimmed) {
  // Decoding comes first because lineBreakAt needs well-formed text. The pieces are views into
  // this string, so it has to outlive the loop.
  const std::string text = decodeUTF8Lossy(bytes);
  const std::string_view view = text;
  std::optional<std::string> last;
  std::size_t start = 0;
  const auto take = [&](std::size_t end) {
    const std::string_view piece = view.substr(start, end - start);
    // The parameter `trimmed` hides the function of that name, hence the qualified call. An empty
    // piece leaves the earlier `last` in place: "one\ntwo\n  \n" gives "two" when trimmed, and the
    // two blanks when not.
    if (auto line = std::string(trimmed ? platform::trimmed(piece, UnicodeTrim::whitespaceAndNewlines) : piece);
        !line.empty())
      last = std::move(line);
  };
  for (std::size_t at = 0; at < view.size();) {
    const std::size_t length = lineBreakAt(view, at);
    if (length == 0) {
      ++at;
      continue;
    }
    take(at);
    at += length;
    start = at;
  }
  // The text after the last break has no break of its own to trigger `take`.
  take(view.size());
  return last;
}

namespace {

// Walks the grapheme boundaries of the text; calls `boundary` with each
// boundary's byte offset until it answers false.
template <class F>
void eachCharacterEnd(std::string_view s, F&& boundary) {
  UErrorCode status = U_ZERO_ERROR;
  // The root locale keeps the boundaries independent of the user's language. When ICU cannot
  // supply an iterator, `boundary` is not called at all.
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) return;
  UText text = UTEXT_INITIALIZER;
  utext_openUTF8(&text, s.data(), static_cast<int64_t>(s.size()), &status);
  if (U_FAILURE(status)) return;
  it->setText(&text, status);
  if (U_SUCCESS(status)) {
    it->first();
    // Offset 0 from first() is skipped, so each offset reported is the end of a character and the
    // last one is the text's size. Opened as UTF-8, the text gives offsets in bytes.
    for (std::int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next())
      if (!boundary(static_cast<std::size_t>(b))) break;
  }
  utext_close(&text);
}

}  // namespace

std::size_t characterCount(std::string_view s) {
  std::size_t count = 0;
  eachCharacterEnd(s, [&](std::size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string prefixCharacters(std::string_view s, std::size_t count) {
  // The walk first reports the end of character one, so a count of zero would never match and the
  // whole text would come back.
  if (count == 0) return {};
  // `end` starts at the full size, which stands when the text has fewer than `count` characters.
  std::size_t seen = 0, end = s.size();
  eachCharacterEnd(s, [&](std::size_t offset) {
    if (++seen == count) {
      end = offset;
      return false;
    }
    return true;
  });
  return std::string(s.substr(0, end));
}

namespace {

// The length in bytes of the first `limit` characters (UTF-8 sequences).
std::size_t prefixOfCharacters(std::string_view value, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if ((static_cast<unsigned char>(value[i]) & 0xC0) == 0x80) continue;  // inside a sequence
    // Tested before counting, so a cut is reported only when one more character begins. With limit
    // 2, "aéb" (61 C3 A9 62) gives 3, and "aé" gives its full size, which callers read as "nothing
    // cut".
    if (characters == limit) return i;
    ++characters;
  }
  return value.size();
}

constexpr std::string_view kCut = "\u2026";

}  // namespace

// Control characters pass through unescaped here, unlike in logValue.
std::string echoedValue(std::string_view value, std::size_t limit) {
  const std::size_t kept = prefixOfCharacters(value, limit);
  if (kept == value.size()) return std::string(value);
  return std::string(value.substr(0, kept)) + std::string(kCut);
}

std::string logValue(std::string_view whole, std::size_t limit) {
  static const char* hex = "0123456789ABCDEF";
  // The cut is made before escaping, so the limit counts characters of the value and no escape is
  // split; the result can be longer than the limit.
  const std::size_t kept = prefixOfCharacters(whole, limit);
  const std::string_view value = whole.substr(0, kept);
  std::string out;
  out.reserve(value.size() + kCut.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    } else if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
      // C1 controls (U+0080–U+009F), NEL among them.
      auto d = static_cast<unsigned char>(value[i + 1]);
      out += "\\u00";
      out.push_back(hex[d >> 4]);
      out.push_back(hex[d & 0xF]);
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (kept < whole.size()) out += kCut;
  return out;
}

namespace {

// The named zone, or the host's as it is now (TZ and /etc/localtime read
// afresh, so a change of zone shows without a restart).
std::unique_ptr<icu::TimeZone> timeZone(std::string_view zone) {
  // An unknown name does not fail: ICU answers with a zone that behaves as GMT.
  if (zone.empty()) return std::unique_ptr<icu::TimeZone>(icu::TimeZone::detectHostTimeZone());
  return std::unique_ptr<icu::TimeZone>(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(icu::StringPiece(zone.data(), zone.size()))));
}

}  // namespace

std::string formatDate(double unixSeconds, std::string_view pattern, std::string_view locale, std::string_view zone) {
  const icu::Locale where = locale.empty() ? icu::Locale::getDefault() : icu::Locale(std::string(locale).c_str());
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat formatter(icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), pattern.size())),
                                  where, status);
  if (U_FAILURE(status)) return {};
  // The formatter takes ownership of the zone, hence the release.
  formatter.adoptTimeZone(timeZone(zone).release());
  icu::UnicodeString text;
  formatter.format(static_cast<UDate>(unixSeconds * 1000.0), text);
  std::string out;
  return text.toUTF8String(out);
}

namespace {

icu::Locale localeNamed(std::string_view locale) {
  // ICU wants a NUL-terminated name, which a view does not promise, so the name is copied into a
  // string first.
  return locale.empty() ? icu::Locale::getDefault() : icu::Locale(std::string(locale).c_str());
}

// One of the locale's own date styles, in the zone asked for.
std::string formatInStyle(icu::DateFormat* made, double unixSeconds, std::string_view zone) {
  // Ownership of `made` is taken at once, so it is freed on every return; a null one gives empty
  // text.
  std::unique_ptr<icu::DateFormat> formatter(made);
  if (!formatter) return {};
  formatter->adoptTimeZone(timeZone(zone).release());
  icu::UnicodeString text;
  formatter->format(static_cast<UDate>(unixSeconds * 1000.0), text);
  std::string out;
  return text.toUTF8String(out);
}

}  // namespace

std::string formatMediumDateShortTime(double unixSeconds, std::string_view locale, std::string_view zone) {
  return formatInStyle(
      icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, localeNamed(locale)),
      unixSeconds, zone);
}

std::string formatFullDate(double unixSeconds, std::string_view locale, std::string_view zone) {
  return formatInStyle(icu::DateFormat::createDateInstance(icu::DateFormat::kFull, localeNamed(locale)), unixSeconds,
                       zone);
}

bool sameCalendarDay(double unixA, double unixB, std::string_view zone) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(timeZone(zone).release(), status));
  if (U_FAILURE(status)) return false;
  auto day = [&](double unixSeconds) {
    calendar->setTime(static_cast<UDate>(unixSeconds * 1000.0), status);
    // The day of the year alone would match the same date in different years, so era and year go
    // with it. The zone decides the day: 23:30 and 00:30 UTC are two days in UTC but one in a zone
    // an hour ahead.
    return std::tuple(calendar->get(UCAL_ERA, status), calendar->get(UCAL_EXTENDED_YEAR, status),
                      calendar->get(UCAL_DAY_OF_YEAR, status));
  };
  const auto a = day(unixA);
  const auto b = day(unixB);
  // Both calls of `day` share `status`, so a failure in either answers false.
  return U_SUCCESS(status) && a == b;
}

std::string fileAddress(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

}  // namespace platform
