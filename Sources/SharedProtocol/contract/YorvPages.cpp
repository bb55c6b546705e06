/*
 * Reads and writes the page settings, and finds which feature a web path belongs to. Loading goes
 * from path() through a bounded read to decode(), which starts from the defaults and replaces only
 * the values that have the right type. Ports pass through port(), which brings several JSON forms
 * to one integer before a single range check. encode() writes the same keys that decode() looks
 * up, so the two must change together.
 */
#include "YorvPages.hpp"
#include "YorvJSON.hpp"

#include "Files.hpp"
#include "TextFields.hpp"

#include <cmath>
#include <limits>

namespace yorv {

std::string YorvFeatures::label(YorvFeature feature) {
  return feature == YorvFeature::atlas ? "Atlas" : "Wiki";
}

std::string YorvFeatures::skill(YorvFeature feature) {
  return feature == YorvFeature::atlas ? "atlas" : "vesk-wiki";
}

// Leading and doubled separators are skipped, so "//atlas/x" split at '/' gives "atlas"; text
// without a piece gives an empty view. The result points into `text` and lives no longer than it
// does.
static std::string_view firstPiece(std::string_view text, char separator) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find(separator, i);
    if (end == std::string_view::npos) end = text.size();
    if (end > i) return text.substr(i, end - i);
    i = end + 1;
  }
  return {};
}

// The query is cut off first, so a slash inside it cannot matter: "/atlas/map?x=1" becomes
// "/atlas/map", then "atlas". A path of "/" has no piece and belongs to no feature.
std::optional<YorvFeature> YorvFeatures::of(std::string_view path) {
  std::string_view beforeQuery = firstPiece(path, '?');
  if (beforeQuery.empty()) return std::nullopt;
  std::string_view first = firstPiece(beforeQuery, '/');
  if (first.empty()) return std::nullopt;
  return fromRaw<YorvFeature>(first);
}

std::string YorvPages::path(std::string_view appHome) {
  std::string base(platform::withoutTrailingSlashes(appHome));
  if (base.empty() || base.back() != '/') base += '/';
  return base + relativePath;
}

YorvPages YorvPages::load(std::string_view appHome) {
  auto bytes = platform::readFileBounded(path(appHome), maximumFileBytes);
  if (!bytes) return YorvPages{};
  return decode(*bytes);
}

namespace {

// Length of a blank (space, tab or another space separator, not a line
// break) at the front or the back of `s`; 0 when there is none.
std::size_t blankAt(std::string_view s, bool front) {
  // Most entries take several bytes, so each is compared as a whole sequence and the size returned
  // is in bytes, which is what the caller strips.
  static constexpr std::string_view blanks[] = {
      " ", "\t", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
      "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000"};
  for (auto b : blanks)
    if (front ? s.starts_with(b) : s.ends_with(b)) return b.size();
  return 0;
}

// Takes an optional sign and then at least one digit, nothing else; "-" alone or "80a" gives
// nothing. "42" is built as 0, -4, -42 and negated at the end.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate negatively so the most negative value fits.
  std::int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value))
      return std::nullopt;
  }
  if (negative) return value;
  // The lowest 64-bit value has no positive counterpart, so negating it would overflow.
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

}  // namespace

std::optional<std::int64_t> YorvPages::port(const std::optional<Json>& value) {
  if (!value) return std::nullopt;
  const Json& j = *value;
  std::optional<std::int64_t> whole;
  // Tested before the signed case because the JSON library also calls unsigned numbers integers; a
  // value above the signed maximum must be left out here, not converted.
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      whole = static_cast<std::int64_t>(u);
  } else if (j.is_number_integer()) {
    whole = j.get<std::int64_t>();
  } else if (j.is_number_float()) {
    // So 8080.0 counts and 8080.5 does not. The bounds lie just inside the 64-bit range, since
    // casting a double beyond it is undefined.
    double d = j.get<double>();
    // Only an integral value, and only one an integer can hold.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) whole = static_cast<std::int64_t>(d);
  } else if (j.is_string()) {
    std::string_view s = j.get_ref<const std::string&>();
    while (std::size_t n = blankAt(s, true)) s.remove_prefix(n);
    while (std::size_t n = blankAt(s, false)) s.remove_suffix(n);
    whole = parseDecimal(s);
  }
  if (whole && inPortRange(*whole)) return whole;
  return std::nullopt;
}

YorvPages YorvPages::decode(std::string_view bytes) {
  YorvPages pages;
  if (bytes.size() > maximumFileBytes) return pages;
  auto parsed = parseJson(bytes);
  if (!parsed || !parsed->is_object()) return pages;
  const Json& object = *parsed;
  // A missing key or a value that is not a boolean leaves the field as it was, so "atlas": 0 does
  // not turn the page off.
  auto flag = [&](const char* key, bool& field) {
    auto it = object.find(key);
    if (it != object.end() && it->is_boolean()) field = it->get<bool>();
  };
  flag("show_every_page", pages.showEveryPage);
  auto portValue = object.find("browser_port");
  pages.browserPort = port(portValue == object.end() ? std::nullopt : std::optional<Json>(*portValue));
  for (auto feature : allCases<YorvFeature>()) {
    // Starts as on for each feature, so one the file does not mention stays shown.
    bool on = true;
    flag(std::string(rawValue(feature)).c_str(), on);
    pages.set(feature, on);
  }
  return pages;
}

std::string YorvPages::encode(const YorvPages& pages) {
  Json object = Json::object();
  object["show_every_page"] = pages.showEveryPage;
  object["browser_port"] = pages.browserPort && inPortRange(*pages.browserPort) ? Json(*pages.browserPort) : Json(nullptr);
  object["atlas"] = pages.atlas;
  object["wiki"] = pages.wiki;
  // Should the dump fail, "{}" is still a valid object, which decode() reads as all defaults.
  return dumpJsonPrettySpaced(object).value_or("{}");
}

}  // namespace yorv
