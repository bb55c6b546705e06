// The embedding provider key's state as the helper reports it, one key check,
// and the provider's regional endpoints.
#pragma once
#include "YorvCoder.hpp"

#include <optional>
#include <string>

namespace yorv {

enum class YorvProviderVerdict { ok, rejected, missing, network, unknown };
YORV_ENUM(YorvProviderVerdict, {YorvProviderVerdict::ok, "ok"}, {YorvProviderVerdict::rejected, "rejected"},
          {YorvProviderVerdict::missing, "missing"}, {YorvProviderVerdict::network, "network"},
          {YorvProviderVerdict::unknown, "unknown"})

// One key check; the helper also keeps the last one in
// run/provider-<provider>-<capability>.json.
struct YorvProviderValidation {
  YorvProviderVerdict verdict = YorvProviderVerdict::unknown;
  std::string detail;
  std::string at;  // ISO 8601, UTC

  template <class IO>
  void fields(IO& io) {
    io("verdict", verdict);
    io("detail", detail);
    io("at", at);
  }
  bool operator==(const YorvProviderValidation&) const = default;
};
YORV_RECORD(yorv::YorvProviderValidation)

struct YorvProviderStatus {
  std::string provider;
  std::string capability;
  bool configured = false;
  std::optional<std::string> suffix;  // last four characters of a key of 12 or more
  std::optional<std::string> digest;  // lower-case hex SHA-256 of the key
  std::string keychainService;
  std::optional<YorvProviderValidation> lastValidation;
  std::optional<std::string> region;  // raw text; a newer word still decodes
  std::optional<std::string> regionError;

  template <class IO>
  void fields(IO& io) {
    io("provider", provider);
    io("capability", capability);
    io("configured", configured);
    io("suffix", suffix);
    io("digest", digest);
    io("keychainService", keychainService);
    io("lastValidation", lastValidation);
    io("region", region);
    io("regionError", regionError);
  }
  bool operator==(const YorvProviderStatus&) const = default;
};
YORV_RECORD(yorv::YorvProviderStatus)

// The provider's endpoints, in the order of the region menu.
enum class YorvProviderRegion { global, us, eu };
YORV_ENUM(YorvProviderRegion, {YorvProviderRegion::global, "global"}, {YorvProviderRegion::us, "us"},
          {YorvProviderRegion::eu, "eu"})

struct YorvProviderRegions {
  // The region used when none is stored.
  static constexpr YorvProviderRegion standard = YorvProviderRegion::global;

  // The provider's published API hosts: its global endpoint and its United
  // States and Europe data-residency endpoints.
  static constexpr const char* globalHost = "api.openai.com";
  static constexpr const char* usHost = "us.api.openai.com";
  static constexpr const char* euHost = "eu.api.openai.com";

  // "https://<host>/v1".
  static std::string baseURL(YorvProviderRegion region);
  // The host of baseURL, or the whole baseURL when it has none.
  static std::string host(YorvProviderRegion region);
  // The menu label, e.g. "Europe (<host>)".
  static std::string display(YorvProviderRegion region);
};

// The host part of an absolute address ("https://user@host:443/path" gives
// "host"); nothing when the text is no address with a host.
std::optional<std::string> urlHost(std::string_view url);

}  // namespace yorv
