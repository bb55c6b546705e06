/*
 * Builds two POST requests for the web process and judges the answers; sending them is left to the
 * caller. request asks for a link and parse accepts or refuses what comes back; stateRequest then
 * takes the code out of the accepted link to ask whether it was used, and parseState reads that
 * answer. Both requests are built by webRequest, which gives nothing unless the base yields a
 * loopback origin, so the token is not put into a request for another host.
 */
#include "web/BrowserLink.hpp"

#include "YorvJSON.hpp"
#include "YorvPages.hpp"
#include "health/HealthReport.hpp"
#include "product/ProductName.hpp"

#include <algorithm>

namespace shell {

namespace {

using yorv::Json;

// Without "%", "&" and "=" in this set, a code can hold neither escapes nor a further query
// parameter.
bool isCodeCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// All eight checks of a 200 answer.
bool acceptable(const Json& answer) {
  auto url = answer.find("url");
  auto port = answer.find("port");
  if (url == answer.end() || !url->is_string() || port == answer.end() || !port->is_number_integer()) return false;
  // The scheme exactly as written, before the parser lower-cases it.
  const std::string& text = url->get_ref<const std::string&>();
  if (!text.starts_with("http:")) return false;
  const auto address = platform::parseHttpAddress(text);
  // The host is compared as text, so "localhost" is refused even where it means the same machine.
  if (!address || address->scheme != "http" || address->host != "127.0.0.1") return false;
  const bool unsignedPort = port->is_number_unsigned();
  // A large unsigned value could turn negative in the cast, so it is first capped at 1048576. That
  // is still above 65535, the highest port, so capping cannot make a wrong port pass:
  // 18446744073709551615 becomes 1048576 and is refused.
  const std::int64_t said = unsignedPort ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                               port->get<std::uint64_t>(), 1u << 20))
                                         : port->get<std::int64_t>();
  // The port in the address and the separate port field must agree: an address with 8080 beside a
  // field of 8081 is refused.
  if (!address->port || *address->port != said || !yorv::YorvPages::inPortRange(said)) return false;
  if (address->path != "/login") return false;
  if (address->hasUserInfo || address->fragment) return false;
  const std::string_view prefix = "code=";
  if (!address->query || !address->query->starts_with(prefix)) return false;
  const std::string_view code = std::string_view(*address->query).substr(prefix.size());
  // The code is all of the query after the prefix, so "code=abc&x=1" fails at the "&". The length
  // test is also what refuses an empty code, since all_of is true for an empty range.
  return code.size() >= BrowserLink::minimumCodeLength && std::all_of(code.begin(), code.end(), isCodeCharacter);
}

}  // namespace

namespace {

// A request to the web process's browser-link endpoint `path`, the token as
// its bearer and `body` as JSON.
std::optional<platform::HttpRequest> webRequest(std::string_view base, std::string_view token, const char* path,
                                                const Json& body) {
  // The address is built from the origin found here, not from the base as given.
  const auto origin = HealthReport::loopbackOrigin(base);
  if (!origin) return std::nullopt;
  platform::HttpRequest request;
  request.method = "POST";
  request.url = *origin + path;
  request.timeoutSeconds = BrowserLink::timeoutSeconds;
  request.headers = {{"Authorization", "Bearer " + std::string(token)},
                     {"Content-Type", "application/json"},
                     {"Accept", "application/json"}};
  request.body = yorv::dumpJson(body).value_or("");
  return request;
}

}  // namespace

std::optional<platform::HttpRequest> BrowserLink::request(std::string_view base, std::string_view token,
                                                          const std::optional<std::string>& next) {
  Json body = Json::object();
  body["next"] = next.value_or("/");
  return webRequest(base, token, "/api/v1/browser/link", body);
}

std::optional<platform::HttpRequest> BrowserLink::stateRequest(std::string_view base, std::string_view token,
                                                               std::string_view link) {
  const auto address = platform::parseHttpAddress(std::string(link));
  const std::string_view prefix = "code=";
  // Only the prefix is tested, not the length or characters of the code, so this relies on a link
  // that parse has accepted. There the rest of the query is exactly the code.
  if (!address || !address->query || !address->query->starts_with(prefix)) return std::nullopt;
  Json body = Json::object();
  body["code"] = address->query->substr(prefix.size());
  return webRequest(base, token, "/api/v1/browser/link/state", body);
}

std::optional<bool> BrowserLink::parseState(std::optional<long> status, const std::optional<std::string>& body) {
  // Nothing stands for unknown and differs from false, which is the web process saying that the
  // code is still unused.
  if (!status || *status != 200 || !body) return std::nullopt;
  const auto answer = yorv::parseJson(*body);
  if (!answer || !answer->is_object()) return std::nullopt;
  const auto used = answer->find("used");
  if (used == answer->end() || !used->is_boolean()) return std::nullopt;
  return used->get<bool>();
}

std::expected<std::string, std::string> BrowserLink::parse(std::optional<long> status,
                                                           const std::optional<std::string>& body) {
  const std::string product = ProductName::visible();
  // Starting with an empty object lets the lookups below run when the body is missing, is not JSON
  // or is not an object. With status 200 such an answer fails in acceptable, as it has no url.
  Json answer = Json::object();
  if (body)
    if (auto parsed = yorv::parseJson(*body); parsed && parsed->is_object()) answer = std::move(*parsed);
  if (!status) return std::unexpected(product + " did not answer. Try again in a moment.");
  if (*status == 200) {
    // The address is returned exactly as it was written in the answer, not rebuilt from its parsed
    // parts.
    if (acceptable(answer)) return answer["url"].get<std::string>();
    return std::unexpected(product + " answered with a link it should not have. Nothing was opened.");
  }
  // For other statuses a non-empty error text from the web process is passed on unchanged. Without
  // one the status itself is named, so a bare 503 gives "Open in Browser failed (HTTP 503)" and
  // the advice to try again.
  if (auto error = answer.find("error"); error != answer.end() && error->is_string() && !error->get<std::string>().empty())
    return std::unexpected(error->get<std::string>());
  return std::unexpected("Open in Browser failed (HTTP " + std::to_string(*status) + "). Try again in a moment.");
}

}  // namespace shell
