/*
 * Reads the update settings from a bundle's Info.plist values, turns the feed's JSON into items
 * and decides which build is newest. unavailableReason tells whether updates can be offered, while
 * UpdateEngine passes the fetched body to parse and the result to newest. Both settings and item
 * addresses are judged by acceptableAddress, and all ordering of builds rests on isNewer.
 */
#include "updates/UpdateFeed.hpp"

#include "product/ShellBuild.hpp"

#include "Http.hpp"
#include "TextFields.hpp"
#include "YorvJSON.hpp"

#include <charconv>

namespace shell {

namespace {

// "1.20.3" becomes 1, 20, 3. An empty text, an empty part as in "1..2" or "1.", a sign, a letter
// or a number too large for 64 bits gives nothing, so a build is either read whole or not at all.
std::optional<std::vector<std::uint64_t>> buildParts(std::string_view build) {
  std::vector<std::uint64_t> parts;
  std::size_t at = 0;
  for (;;) {
    auto dot = build.find('.', at);
    auto piece = build.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (piece.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    parts.push_back(v);
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts;
}

}  // namespace

// A missing key leaves its field absent, while a value of only whitespace becomes an empty string;
// unavailableReason treats both alike.
UpdateFeed UpdateFeed::of(const std::optional<platform::BundleInfo>& bundle) {
  UpdateFeed f;
  if (!bundle) return f;
  if (auto it = bundle->values.find(feedURLKey); it != bundle->values.end())
    f.feedURL = std::string(platform::trimmed(it->second, platform::asciiWhitespace));
  if (auto it = bundle->values.find(publicKeyKey); it != bundle->values.end())
    f.publicKey = std::string(platform::trimmed(it->second, platform::asciiWhitespace));
  return f;
}

UpdateFeed UpdateFeed::main() { return of(ShellBuild::bundle()); }

// Checks only that a key is present. Its decoding and length are checked by runCycle when a cycle
// starts.
std::optional<std::string> UpdateFeed::unavailableReason() const {
  if (!feedURL || feedURL->empty())
    return std::string("this build has no update feed configured");
  if (!publicKey || publicKey->empty())
    return std::string("this build has no key to verify updates with, so it does not check for them");
  if (acceptableAddress(*feedURL)) return std::nullopt;
  return "the update feed " + *feedURL + " is neither https nor loopback \u2014 refusing";
}

bool UpdateFeed::acceptableAddress(std::string_view url) {
  auto address = platform::parseHttpAddress(url);
  if (!address || address->hasUserInfo) return false;
  if (address->scheme == "https") return !address->host.empty();
  return address->scheme == "http" && (address->host == "localhost" || address->host == "127.0.0.1");
}

// One malformed item rejects the whole feed, and the error counts items from 1. An empty list is
// valid, and unknown fields are ignored.
std::expected<std::vector<UpdateFeed::Item>, std::string> UpdateFeed::parse(std::string_view json) {
  auto root = yorv::parseJson(json);
  if (!root || !root->is_object() || !root->contains("items") || !(*root)["items"].is_array())
    return std::unexpected("the update feed is not a JSON object with an \"items\" list");
  std::vector<Item> items;
  std::size_t n = 0;
  for (const auto& e : (*root)["items"]) {
    ++n;
    const std::string which = "item " + std::to_string(n) + " of the update feed";
    if (!e.is_object()) return std::unexpected(which + " is not an object");
    Item item;
    for (auto [key, slot] : {std::pair{"version", &item.version}, std::pair{"build", &item.build},
                             std::pair{"url", &item.url}, std::pair{"ed25519", &item.signature}}) {
      auto it = e.find(key);
      if (it == e.end() || !it->is_string() || it->get<std::string>().empty())
        return std::unexpected(which + " has no \"" + key + "\" text");
      *slot = it->get<std::string>();
    }
    auto length = e.find("length");
    // Only a whole number written without sign or fraction passes: -5, 5.0 and "5" are refused,
    // and so is 0.
    if (length == e.end() || !length->is_number_unsigned() || length->get<std::uint64_t>() == 0)
      return std::unexpected(which + " has no positive \"length\"");
    item.length = length->get<std::uint64_t>();
    items.push_back(std::move(item));
  }
  return items;
}

// Parts compare as numbers, so "1.10" is newer than "1.9", and "1.2" equals "1.2.0". If either
// side cannot be read the answer is false, so no update is offered on a guess.
bool UpdateFeed::isNewer(std::string_view candidate, std::string_view current) {
  auto a = buildParts(candidate);
  auto b = buildParts(current);
  if (!a || !b) return false;
  const std::size_t n = std::max(a->size(), b->size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < a->size() ? (*a)[i] : 0;
    const std::uint64_t y = i < b->size() ? (*b)[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

// The comparison is strict, so of two items with equal builds the first in the feed is kept.
std::optional<UpdateFeed::Item> UpdateFeed::newest(const std::vector<Item>& items, std::string_view current) {
  std::optional<Item> best;
  for (const auto& item : items)
    if (isNewer(item.build, current) && (!best || isNewer(item.build, best->build))) best = item;
  return best;
}

}  // namespace shell
