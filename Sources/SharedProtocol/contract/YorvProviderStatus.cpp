/*
 * Builds the provider's base address for a region and takes host names out of absolute addresses.
 * The host lookup feeds the result of baseURL through urlHost, and the menu label wraps that host
 * in a region name, so changing a host constant changes all three texts.
 */
#include "YorvProviderStatus.hpp"

#include <cctype>

namespace yorv {

std::optional<std::string> urlHost(std::string_view url) {
  // scheme ":" "//" authority; the scheme is a letter followed by letters,
  // digits, "+", "-" or ".".
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
    return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  // A bracketed address holds colons of its own, so the port cut must not run on it: "[::1]:8080"
  // gives "::1".
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

std::string YorvProviderRegions::baseURL(YorvProviderRegion region) {
  // Covers a value outside the enumerators, which matches no case and so gets the global host.
  const char* h = globalHost;
  switch (region) {
    case YorvProviderRegion::global: h = globalHost; break;
    case YorvProviderRegion::us: h = usHost; break;
    case YorvProviderRegion::eu: h = euHost; break;
  }
  return std::string("https://") + h + "/v1";
}

std::string YorvProviderRegions::host(YorvProviderRegion region) {
  std::string base = baseURL(region);
  return urlHost(base).value_or(base);
}

std::string YorvProviderRegions::display(YorvProviderRegion region) {
  const char* prefix = "Global (";
  switch (region) {
    case YorvProviderRegion::global: prefix = "Global ("; break;
    case YorvProviderRegion::us: prefix = "United States ("; break;
    case YorvProviderRegion::eu: prefix = "Europe ("; break;
  }
  return prefix + host(region) + ")";
}

}  // namespace yorv
