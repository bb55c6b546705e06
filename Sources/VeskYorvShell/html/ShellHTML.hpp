// Text placed into the shell's own pages: the one HTML escaper for element
// content, and string literals for page scripts.
#pragma once
#include <string>
#include <string_view>

namespace shell {

struct ShellHTML {
  // "&", then "<", then ">" replaced by their entities; quotes stay (no text
  // goes into an attribute).
  static std::string escape(std::string_view text);
  // A double-quoted JavaScript string literal that is safe inside a script
  // element: "&", "<", ">", U+2028, U+2029 and control characters as \u
  // escapes, tab, line feed, carriage return, quote and backslash as two
  // characters, everything else as itself.
  static std::string jsString(std::string_view text);
};

}  // namespace shell
