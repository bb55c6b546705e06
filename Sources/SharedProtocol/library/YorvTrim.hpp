// Trimming of text read from files, script output and the user, on UTF-8.
//
// Two sets of characters are removed at the ends:
//   - blanks: tab and the Unicode space separators (U+0020, U+00A0, U+1680,
//     U+2000…U+200A, U+202F, U+205F, U+3000);
//   - white space and line breaks: the blanks plus LF, VT, FF, CR, U+0085,
//     U+2028 and U+2029.
// Bytes that do not form a valid UTF-8 character are never removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace yorv {

struct YorvTrim {
  static std::string blanks(std::string_view text) { return trim(text, false); }
  static std::string whitespaceAndNewlines(std::string_view text) { return trim(text, true); }

  static bool isBlank(char32_t c) {
    return c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
  }
  static bool isLineBreak(char32_t c) {
    return c == U'\n' || c == 0x0B || c == 0x0C || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
  }

 private:
  static bool trimmable(char32_t c, bool newlines) { return isBlank(c) || (newlines && isLineBreak(c)); }

  // The character that starts at `at` and its length in bytes; length 0 when
  // the bytes there are not a well-formed character.
  static std::size_t decodeAt(std::string_view s, std::size_t at, char32_t& out) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c0 = b(at);
    if (c0 < 0x80) {
      out = c0;
      return 1;
    }
    std::size_t len = c0 >= 0xF0 && c0 <= 0xF4 ? 4 : c0 >= 0xE0 ? 3 : c0 >= 0xC2 && c0 < 0xE0 ? 2 : 0;
    if (len == 0 || at + len > s.size()) return 0;
    char32_t v = c0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t i = 1; i < len; ++i) {
      if ((b(at + i) & 0xC0) != 0x80) return 0;
      v = (v << 6) | (b(at + i) & 0x3F);
    }
    if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF))
      return 0;
    out = v;
    return len;
  }

  static std::string trim(std::string_view s, bool newlines) {
    std::size_t begin = 0;
    while (begin < s.size()) {
      char32_t c = 0;
      std::size_t n = decodeAt(s, begin, c);
      if (n == 0 || !trimmable(c, newlines)) break;
      begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
      // Step back over continuation bytes to the start of the last character.
      std::size_t start = end - 1;
      while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
      char32_t c = 0;
      std::size_t n = decodeAt(s, start, c);
      if (n == 0 || start + n != end || !trimmable(c, newlines)) break;
      end = start;
    }
    return std::string(s.substr(begin, end - begin));
  }
};

}  // namespace yorv
