// The fields of plain text that other programs write (pid files, command
// output): lines, blank-trimmed, and whole decimal numbers, read exactly.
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

// Trims spaces and tabs from both ends.
inline std::string trimBlanks(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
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
