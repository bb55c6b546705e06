// "Open in Browser": the request for a one-time sign-in link to the page
// shown, and the strict judgement of the answer. The link is opened outside
// the shell, so only exactly the expected shape is accepted.
#pragma once
#include "Http.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct BrowserLink {
  static constexpr double timeoutSeconds = 10;
  static constexpr std::size_t minimumCodeLength = 32;

  // POST <origin>/api/v1/browser/link with the bearer token and {"next": …}
  // ("/" when none is given). The token goes only to the web process: a base
  // that is not plain HTTP on a loopback host (as the health report's address
  // requires) gives nothing.
  static std::optional<platform::HttpRequest> request(std::string_view base, std::string_view token,
                                                      const std::optional<std::string>& next);
  // The address to open, or the sentence to show. `status` is nothing when
  // no HTTP answer came.
  static std::expected<std::string, std::string> parse(std::optional<long> status,
                                                       const std::optional<std::string>& body);

  // Whether the browser has used the code of a link `parse` accepted: POST
  // <origin>/api/v1/browser/link/state with the bearer token and
  // {"code": …} (the code goes in no address, so no access log keeps it).
  // Nothing when the base or the link gives no request.
  static std::optional<platform::HttpRequest> stateRequest(std::string_view base, std::string_view token,
                                                           std::string_view link);
  // The answer {"used": true|false} with status 200; nothing when the web
  // process did not say (no answer, another status or shape).
  static std::optional<bool> parseState(std::optional<long> status, const std::optional<std::string>& body);
};

}  // namespace shell
