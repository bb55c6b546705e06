#include "web/CookieRotation.hpp"

#include "YorvNames.hpp"

#include <algorithm>

namespace shell {

std::optional<CookieRotation> CookieRotation::of(const std::vector<StoredCookie>& existing,
                                                 const std::string& token) {
  // A cookie value is printable ASCII without space, quote, comma, semicolon
  // or backslash; the helper's tokens are base64url, so anything else is not
  // a token.
  const bool valueOk = !token.empty() && std::ranges::all_of(token, [](unsigned char c) {
    return c > 0x20 && c < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\';
  });
  if (!valueOk) return std::nullopt;
  CookieRotation rotation;
  rotation.token = token;
  for (const auto& cookie : existing)
    if (cookie.name == yorv::YorvNames::sessionCookieName) rotation.stale.push_back(cookie);
  return rotation;
}

std::string CookieRotation::logLine() const {
  return "session cookie rotated: " + std::to_string(stale.size()) + " removed, 1 set";
}

}  // namespace shell
