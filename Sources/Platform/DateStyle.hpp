// Dates in one of the locale's own styles, for texts a person keeps (the
// printed recovery sheet). Defined with the other ICU formatting in Text.cpp.
#pragma once
#include <string>
#include <string_view>

namespace platform {

// The day of an instant in ICU's full date style ("Tuesday, December 15,
// 2026" in en_US), without a time; in the current locale and time zone
// unless a locale ("de_DE") or a zone ("Europe/Berlin") is named.
std::string formatFullDate(double unixSeconds, std::string_view locale = {}, std::string_view zone = {});

}  // namespace platform
