// Text helpers for bytes that come from outside (files, pipes), and the few
// Unicode rules the shell applies to texts it shows (ICU).
#pragma once
#include <cstddef>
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

// The text without leading and trailing white space and line breaks.
std::string trimmedWhitespace(std::string_view utf8);

// The number of user-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view utf8);

// The first `count` user-perceived characters.
std::string prefixCharacters(std::string_view utf8, std::size_t count);

}  // namespace platform
