// Which cookies a page load replaces: every session cookie already in the
// store, whatever its domain or path, gives way to one fresh cookie that
// carries the current token.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace shell {

// A cookie as the store lists it: enough to find and delete it again.
struct StoredCookie {
  std::string name;
  std::string domain;
  std::string path;
  bool operator==(const StoredCookie&) const = default;
};

struct CookieRotation {
  // The store's cookies named exactly like the session cookie, in store order.
  std::vector<StoredCookie> stale;
  // The token the fresh cookie carries (its properties: SessionCookie).
  std::string token;

  // Nothing when no fresh cookie can be built from the token (empty, or
  // holding characters a cookie value cannot carry).
  static std::optional<CookieRotation> of(const std::vector<StoredCookie>& existing, const std::string& token);
  // "session cookie rotated: <n> removed, 1 set".
  std::string logLine() const;
};

}  // namespace shell
