/*
 * Decides on addresses and words the log lines about them. The decisions on http and https rest on
 * platform::parseHttpAddress, while the splitter in this file takes other schemes too and serves
 * only describe. An address from the helper has to pass through boundAddress before allows sees
 * it, because allows compares the host as text and refuses "localhost". The failureDetail that
 * takes a RestoreCancellation changes the caller's flag; the other functions leave their arguments
 * alone.
 */
#include "web/WebNavigationPolicy.hpp"

#include "Http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

namespace shell {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, so each byte is taken as an unsigned char.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Host and port of an address of any scheme that has an authority
// ("scheme://[userinfo@]host[:port]…"); an empty host when it has none.
struct Authority {
  std::string host;
  std::optional<std::string> port;
};

std::optional<Authority> authority(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  Authority a;
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay part of the host, and the colons inside them are not read as a port:
    // "[::1]:80" gives "[::1]" and "80".
    a.host = std::string(rest.substr(0, close + 1));
    rest.remove_prefix(close + 1);
    if (rest.starts_with(":")) a.port = std::string(rest.substr(1));
  } else {
    const auto p = rest.find(':');
    a.host = std::string(rest.substr(0, p));
    if (p != std::string_view::npos) a.port = std::string(rest.substr(p + 1));
  }
  if (a.port && a.port->empty()) a.port.reset();
  return a;
}

bool loopbackV4(in_addr address) {
  // s_addr is in network order; after ntohl the top byte is the first number of the dotted form.
  const auto first = static_cast<unsigned>(ntohl(address.s_addr) >> 24);
  return first == 127 || first == 0;
}

}  // namespace

std::optional<std::string> WebNavigationPolicy::scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto head = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(head.front()))) return std::nullopt;
  for (const char c : head)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  return lower(head);
}

bool WebNavigationPolicy::allows(const std::optional<std::string>& url, std::optional<int> pinnedPort) {
  if (!url) return false;
  const auto s = scheme(*url);
  if (s == "about") return true;
  if (s != "http") return false;
  const auto address = platform::parseHttpAddress(*url);
  // Until a port is pinned, no http address is allowed; one without a written port is refused as
  // well.
  if (!address || !pinnedPort || !address->port) return false;
  // Only the address the web process listens on: "localhost" may resolve
  // to ::1 first, where another user of this machine can hold the same port.
  if (address->host != boundHost) return false;
  return *address->port == *pinnedPort;
}

bool WebNavigationPolicy::allowsSubresource(const std::optional<std::string>& url, std::optional<int> pinnedPort) {
  if (!url) return false;
  const auto s = scheme(*url);
  if (s == "data" || s == "blob") return true;
  // The scheme is tested again because allows would also accept "about:".
  return s == "http" && allows(url, pinnedPort);
}

std::string WebNavigationPolicy::boundAddress(const std::string& url) {
  const auto address = platform::parseHttpAddress(url);
  // The scheme and host compare without regard to case; https is left as given.
  if (!address || scheme(url) != "http" || lower(address->host) != "localhost") return url;
  // The host follows the scheme's "//" and any user information.
  const auto start = url.find("//") + 2;
  const auto at = url.find(address->host, start);
  if (at == std::string::npos) return url;
  return url.substr(0, at) + boundHost + url.substr(at + address->host.size());
}

bool WebNavigationPolicy::isLoopback(std::string_view rawHost) {
  std::string host = lower(rawHost);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.ends_with(".")) host.pop_back();
  // An empty host or a zone index counts as this machine, so isOutwardCandidate refuses it.
  if (host.empty() || host.find('%') != std::string::npos) return true;
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4{};
  // inet_aton also reads short, hexadecimal and single-number forms: "127.1", "0x7f000001" and
  // "2130706433" all mean 127.0.0.1.
  if (inet_aton(host.c_str(), &v4) != 0) return loopbackV4(v4);
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    const auto* b = v6.s6_addr;
    if (!std::all_of(b, b + 10, [](unsigned char c) { return c == 0; })) return false;
    const bool compatible = b[10] == 0 && b[11] == 0;
    const bool mapped = b[10] == 0xff && b[11] == 0xff;
    if (!compatible && !mapped) return false;
    return b[12] == 127 || b[12] == 0;
  }
  return false;
}

std::string WebNavigationPolicy::describe(const std::optional<std::string>& url) {
  if (!url) return "a navigation with no URL";
  const std::string s = scheme(*url).value_or("no-scheme");
  const auto a = authority(*url);
  // "about:blank" reads "about: with no host".
  if (!a || a->host.empty()) return s + ": with no host";
  std::string text = s + "://" + lower(a->host);
  if (a->port) text += ":" + *a->port;
  return text;
}

bool WebNavigationPolicy::isOutwardCandidate(std::string_view url) {
  const auto s = scheme(url);
  if (s != "http" && s != "https") return false;
  const auto address = platform::parseHttpAddress(url);
  if (!address) return false;
  const auto host = lower(address->host);
  return !host.empty() && !isLoopback(host);
}

std::optional<std::string> WebNavigationPolicy::failureDetail(const PageLoadError& error) {
  if (error.kind == PageLoadError::Kind::cancelled) return std::nullopt;
  return error.description;
}

std::optional<std::string> WebNavigationPolicy::failureDetail(const PageLoadError& error,
                                                              RestoreCancellation& restore) {
  // An error of kind other is reported and leaves pending set; an absorbed one clears it, so the
  // next cancellation or interruption is judged by the plain rule.
  if (restore.pending && error.kind != PageLoadError::Kind::other) {
    restore.pending = false;
    return std::nullopt;
  }
  return failureDetail(error);
}

}  // namespace shell
