// Text helpers for bytes that come from outside (files, pipes), the few
// Unicode rules the shell applies to texts it shows (ICU), and the escape and
// bound of an outside value copied into a log line.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string decodeUTF8Lossy(std::string_view bytes);

// Whether the bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view bytes);

// The Unicode scalars of well-formed UTF-8 text.
std::vector<char32_t> scalars(std::string_view utf8);

// White space and line breaks: General Category Z*, U+0009–U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t scalar);

// Control and format characters: General Category Cc or Cf.
bool isControlOrFormat(char32_t scalar);

// The last line of another program's output or log that holds more than
// white space, trimmed of it; nothing when there is none. A line ends at LF,
// VT, FF, CR (so CRLF too), U+0085, U+2028 or U+2029; invalid UTF-8 becomes
// U+FFFD, so the line can go into a sentence or a reply as it is. Untrimmed:
// the last line that is not empty, exactly as it stands.
std::optional<std::string> lastLine(std::string_view bytes, bool trimmed = true);

// The number of user-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view utf8);

// The first `count` user-perceived characters.
std::string prefixCharacters(std::string_view utf8, std::size_t count);

// How much of a value from a request a log line or a sentence copies.
inline constexpr std::size_t kEchoedCharacters = 200;

// A value that came from a request or another program, made safe to copy
// into a log line: control characters (C0, DEL, C1) are written as escapes,
// so the value can never end the line or start a forged one, and only its
// first `limit` characters are kept, then "…".
std::string logValue(std::string_view value, std::size_t limit = kEchoedCharacters);

// The first `limit` characters of a value a sentence repeats, then "…"; the
// value itself when it is no longer.
std::string echoedValue(std::string_view value, std::size_t limit = kEchoedCharacters);

// A date as the person at this machine reads it: ICU's date formatter with a
// pattern ("HH:mm:ss", "d MMM HH:mm:ss"), in the current locale and time zone
// unless a locale ("de_DE") or a zone ("Europe/Berlin") is named.
std::string formatDate(double unixSeconds, std::string_view pattern, std::string_view locale = {},
                       std::string_view zone = {});

// A date in the locale's own styles: the medium date and the short time
// ("Dec 15, 2026, 9:05 AM" in en_US), current locale and zone unless named.
std::string formatMediumDateShortTime(double unixSeconds, std::string_view locale = {}, std::string_view zone = {});

// Whether two instants fall on the same calendar day, in the current time
// zone unless one is named.
bool sameCalendarDay(double unixA, double unixB, std::string_view zone = {});

// The file: address of an absolute path: "file://" and the path with every
// byte but ASCII letters, digits, "-._~" and "/" percent-encoded.
std::string fileAddress(std::string_view path);

}  // namespace platform
