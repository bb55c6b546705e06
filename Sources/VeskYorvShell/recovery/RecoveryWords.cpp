/*
 * Gives the recovery texts their shared wording and letter-case helpers, as stateless functions
 * that leave the caller's strings unchanged.
 */
#include "recovery/RecoveryWords.hpp"

#include "YorvStatus.hpp"

#include <algorithm>
#include <cctype>

namespace shell {

using yorv::YorvRole;

std::string roleName(YorvRole role) {
  switch (role) {
    case YorvRole::postgres: return "your library";
    case YorvRole::ingest: return "reading new sessions";
    case YorvRole::web: return "search";
    case YorvRole::derive: return "background updates";
  }
  return "your library";
}

bool existingMode(const yorv::YorvStatus& status) {
  return status.libraryModeKnown() && status.libraryMode == yorv::YorvLibraryMode::existing;
}

std::string lowerCased(std::string text) {
  // Taking unsigned char matters: tolower is undefined for negative char values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string upperFirst(const std::string& text) {
  std::string out = text;
  // A byte from 0x80 up belongs to a multi-byte UTF-8 character, so "école" stays as it is.
  if (!out.empty() && static_cast<unsigned char>(out[0]) < 0x80)
    out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace shell
