// Small text helpers shared by the PostgreSQL pieces: line splitting,
// trimming, decimal parsing and character-safe cutting of UTF-8 text.
#pragma once
#include "TextFields.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace helper::pgtext {

// Lines, blanks and decimals are read as for every file another program writes.
using platform::parseDecimal;
using platform::split;

// The lines of a client's answer: split at line feeds, trimmed of spaces and
// tabs, empty ones dropped.
inline std::vector<std::string> answerLines(std::string_view output) {
  std::vector<std::string> out;
  for (auto& line : split(output, '\n')) {
    std::string t(platform::trimmed(line, platform::spacesAndTabs));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

inline std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Byte offsets of the UTF-8 characters of `s` (a stray byte counts as one).
inline std::vector<std::size_t> characterStarts(std::string_view s) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 || starts.empty()) starts.push_back(i);
  return starts;
}

// The first `n` characters of UTF-8 text.
inline std::string prefixCharacters(std::string_view s, std::size_t n) {
  auto starts = characterStarts(s);
  if (starts.size() <= n) return std::string(s);
  return std::string(s.substr(0, starts[n]));
}

// The last `n` characters of UTF-8 text.
inline std::string suffixCharacters(std::string_view s, std::size_t n) {
  auto starts = characterStarts(s);
  if (starts.size() <= n) return std::string(s);
  return std::string(s.substr(starts[starts.size() - n]));
}

inline std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

inline bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
inline bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The last component of a path ("a/b/" gives "b"; "/" gives "/").
inline std::string lastComponent(std::string_view path) {
  path = platform::withoutTrailingSlashes(path);
  auto at = path.rfind('/');
  if (at == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(at + 1));
}

// The parent of a path with trailing separators removed ("/a/b/" gives "/a";
// "/a" gives "/"; "a" gives ".").
inline std::string parentPath(std::string_view path) {
  path = platform::withoutTrailingSlashes(path);
  auto at = path.rfind('/');
  if (at == std::string_view::npos) return ".";
  if (at == 0) return "/";
  return std::string(path.substr(0, at));
}

}  // namespace helper::pgtext
