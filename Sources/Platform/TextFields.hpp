// The fields of plain text that other programs write (pid files, command
// output) and that people type: lines, trimmed text, and whole decimal
// numbers, read exactly.
#pragma once
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform {

// Splits at every `sep`, keeping empty pieces ("a\n" gives "a" and "").
inline std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// The ASCII sets a trim takes: spaces and tabs (the blanks between the
// fields of a line), and the C locale's white space.
inline constexpr std::string_view spacesAndTabs = " \t";
inline constexpr std::string_view asciiWhitespace = " \t\n\v\f\r";

// `text` without the bytes of `set` (ASCII) at either end: a view into
// `text`, so it lives as long as `text` does.
constexpr std::string_view trimmed(std::string_view text, std::string_view set) {
  const auto first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(set) - first + 1);
}

// What a trim of UTF-8 text takes beyond ASCII.
enum class UnicodeTrim {
  // Tab and the space separators: U+0020, U+00A0, U+1680, U+2000 to
  // U+200A, U+202F, U+205F and U+3000.
  blanks,
  // Those, and the line breaks LF, VT, FF, CR, U+0085, U+2028 and U+2029.
  whitespaceAndNewlines,
};

namespace detail {

// The character that starts at `at` and its length in bytes; length 0 when
// the bytes there are not a well-formed character (an overlong form, a
// surrogate or a value beyond U+10FFFF included).
inline std::size_t characterAt(std::string_view s, std::size_t at, char32_t& out) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(at);
  if (c0 < 0x80) {
    out = c0;
    return 1;
  }
  const std::size_t len = c0 >= 0xF0 && c0 <= 0xF4 ? 4 : c0 >= 0xE0 && c0 < 0xF0 ? 3 : c0 >= 0xC2 && c0 < 0xE0 ? 2 : 0;
  if (len == 0 || at + len > s.size()) return 0;
  char32_t v = c0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(at + i) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(at + i) & 0x3F);
  }
  if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  out = v;
  return len;
}

inline bool trimmable(char32_t c, UnicodeTrim what) {
  const bool blank = c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
                     c == 0x202F || c == 0x205F || c == 0x3000;
  const bool lineBreak = c == U'\n' || c == 0x0B || c == 0x0C || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
  return blank || (what == UnicodeTrim::whitespaceAndNewlines && lineBreak);
}

}  // namespace detail

// `text` (UTF-8) without the characters `what` names at either end: a view
// into `text`. Bytes that do not form a well-formed character are never
// taken.
inline std::string_view trimmed(std::string_view text, UnicodeTrim what) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const std::size_t n = detail::characterAt(text, begin, c);
    if (n == 0 || !detail::trimmable(c, what)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Back over continuation bytes to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t c = 0;
    const std::size_t n = detail::characterAt(text, start, c);
    if (n == 0 || start + n != end || !detail::trimmable(c, what)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// `path` without the slashes at its end, "/" itself kept: a view into
// `path`.
constexpr std::string_view withoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The value of a hexadecimal digit (either case), or -1 for any other byte.
inline constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A whole decimal integer of type I with an optional sign; nothing for any
// other text (empty, blanks, trailing characters, out of range).
template <class I>
std::optional<I> parseDecimal(std::string_view s, bool allowSign = true) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    if (!allowSign) return std::nullopt;
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  if constexpr (std::is_unsigned_v<I>) {
    if (negative && magnitude != 0) return std::nullopt;
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return std::nullopt;
    return static_cast<I>(magnitude);
  } else {
    using U = std::make_unsigned_t<I>;
    if (negative) {
      if (magnitude > static_cast<std::uint64_t>(static_cast<U>(std::numeric_limits<I>::max()) + 1u))
        return std::nullopt;
      return static_cast<I>(0 - static_cast<U>(magnitude));
    }
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return std::nullopt;
    return static_cast<I>(magnitude);
  }
}

}  // namespace platform
