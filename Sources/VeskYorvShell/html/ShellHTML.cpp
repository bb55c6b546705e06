/*
 * Turns text into forms that can stand in HTML content, in quoted attribute values and in page
 * scripts. The attribute form builds on the element form, while the script form works on whole
 * Unicode scalars instead of bytes.
 */
#include "html/ShellHTML.hpp"

#include "Text.hpp"

#include <cstdio>

namespace shell {

std::string ShellHTML::escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out.push_back(c);
  }
  return out;
}

std::string ShellHTML::attribute(std::string_view text) {
  std::string out;
  // The quotes are replaced after escape() has run; the other way round, the "&" of "&quot;" would
  // itself be escaped.
  for (char c : escape(text)) {
    if (c == '"') out += "&quot;";
    else if (c == '\'') out += "&#39;";
    else out.push_back(c);
  }
  return out;
}

std::string ShellHTML::jsString(std::string_view text) {
  // Invalid bytes become U+FFFD first, so the literal is always well-formed.
  const std::string valid = platform::decodeUTF8Lossy(text);
  std::string out = "\"";
  std::size_t i = 0;
  for (char32_t scalar : platform::scalars(valid)) {
    // The scalar's own bytes in the UTF-8 text, copied when it needs no escape.
    const std::size_t length = scalar < 0x80 ? 1 : scalar < 0x800 ? 2 : scalar < 0x10000 ? 3 : 4;
    const std::string_view bytes(valid.data() + i, length);
    i += length;
    switch (scalar) {
      // These continue the loop over the scalars, so the general rule below is skipped.
      case U'\t': out += "\\t"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      default: break;
    }
    if (scalar < 0x20 || scalar == U'&' || scalar == U'<' || scalar == U'>' || scalar == 0x2028 || scalar == 0x2029) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(scalar));
      out += escaped;
    } else {
      out += bytes;
    }
  }
  out += "\"";
  return out;
}

}  // namespace shell
