/*
 * Accepts the machine key only as a whole UUID in the 8-4-4-4-12 layout, with hex digits in either
 * case, and returns it unchanged.
 */
#include "ConnectionIntentRecord.hpp"

#include "Text.hpp"

namespace shell {

namespace {

bool isUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> ConnectionIntentRecord::machineKey(const std::optional<std::string>& bytes) {
  // The size limit applies to the raw bytes, before trimming, so surrounding white space counts
  // towards it.
  if (!bytes || bytes->size() > 4096) return std::nullopt;
  auto text = platform::trimmedWhitespace(platform::decodeUTF8Lossy(*bytes));
  if (!isUUID(text)) return std::nullopt;
  return text;
}

}  // namespace shell
