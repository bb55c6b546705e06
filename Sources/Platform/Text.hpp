// Text helpers for bytes that come from outside (files, pipes).
#pragma once
#include <string>
#include <string_view>

namespace platform {

// The bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string decodeUTF8Lossy(std::string_view bytes);

}  // namespace platform
