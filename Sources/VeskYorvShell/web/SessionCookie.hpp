// The session cookie that carries the helper's session token on the requests
// a library page makes by itself: a cookie for this run only, on plain-HTTP
// loopback.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace shell {

struct SessionCookie {
  // Property name and value, in the order the cookie is built from.
  using Properties = std::vector<std::pair<std::string, std::string>>;

  // Exactly seven entries: Name, Value (the token unchanged), Domain
  // "127.0.0.1" (the one address the web process listens on and the window
  // loads, never a name another listener may answer), Path "/", HttpOnly
  // "TRUE", SameSite "lax", Discard "TRUE". No expiry, port or secure flag.
  static Properties properties(const std::string& token);
};

}  // namespace shell
