// Text placed into the shell's own pages: the one HTML escaper, for element
// content and for quoted attribute values, and string literals for page
// scripts.
#pragma once
#include <string>
#include <string_view>

namespace shell {

struct ShellHTML {
  // "&", then "<", then ">" replaced by their entities; quotes stay.
  static std::string escape(std::string_view text);
  // As escape, and both quotes as entities too: for a value between quotes.
  static std::string attribute(std::string_view text);
  // A double-quoted JavaScript string literal that is safe inside a script
  // element: "&", "<", ">", U+2028, U+2029 and control characters as \u
  // escapes, tab, line feed, carriage return, quote and backslash as two
  // characters, everything else as itself.
  static std::string jsString(std::string_view text);
};

}  // namespace shell
