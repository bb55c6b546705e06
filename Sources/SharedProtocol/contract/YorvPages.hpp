// Which pages of the library's web interface are shown, and the browser port:
// the file state/pages.json under the app home, read leniently key by key.
#pragma once
#include "YorvCoder.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yorv {

// The web interface's two optional features.
enum class YorvFeature { atlas, wiki };
YORV_ENUM(YorvFeature, {YorvFeature::atlas, "atlas"}, {YorvFeature::wiki, "wiki"})

struct YorvFeatures {
  // "Atlas", "Wiki".
  static std::string label(YorvFeature feature);
  // The agent skill that belongs to the feature: "atlas", "vesk-wiki".
  static std::string skill(YorvFeature feature);
  // The feature a web address path (query allowed) belongs to: the first
  // non-empty path piece must equal a raw value exactly.
  static std::optional<YorvFeature> of(std::string_view path);
};

struct YorvPages {
  static constexpr const char* relativePath = "state/pages.json";
  static constexpr std::int64_t portRangeLower = 1024;
  static constexpr std::int64_t portRangeUpper = 49151;  // included
  static constexpr std::size_t maximumFileBytes = 65536;

  bool showEveryPage = true;
  std::optional<std::int64_t> browserPort;
  bool atlas = true;
  bool wiki = true;

  bool isOn(YorvFeature feature) const { return feature == YorvFeature::atlas ? atlas : wiki; }
  void set(YorvFeature feature, bool on) { (feature == YorvFeature::atlas ? atlas : wiki) = on; }

  static bool inPortRange(std::int64_t port) { return port >= portRangeLower && port <= portRangeUpper; }

  // "<appHome>/state/pages.json".
  static std::string path(std::string_view appHome);
  // The record in the file, or the defaults when it cannot be read.
  static YorvPages load(std::string_view appHome);
  // Never fails: a value that does not count leaves its default, and bytes
  // that are no JSON object (or over 64 KiB) give the defaults.
  static YorvPages decode(std::string_view bytes);
  // Pretty-printed, keys sorted; "browser_port" is always written (null when
  // there is no port in range).
  static std::string encode(const YorvPages& pages);
  // A browser port from a JSON value: a whole number or a decimal text, in
  // the port range; nothing for anything else.
  static std::optional<std::int64_t> port(const std::optional<Json>& value);

  bool operator==(const YorvPages&) const = default;
};

}  // namespace yorv
