// What this build knows about its updates: the feed address and signing key
// in its Info.plist, whether updates are possible at all, the feed's items
// and which of them is newer than the running build.
#pragma once
#include "Bundle.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct UpdateFeed {
  static constexpr const char* feedURLKey = "YorvUpdateFeedURL";
  static constexpr const char* publicKeyKey = "YorvUpdatePublicKey";
  static constexpr std::size_t maxFeedBytes = 1u << 20;
  static constexpr double feedTimeout = 30;

  // Trimmed values; absent when the key is missing.
  std::optional<std::string> feedURL;
  std::optional<std::string> publicKey;  // base64 of the raw 32-byte Ed25519 key

  static UpdateFeed of(const std::optional<platform::BundleInfo>& bundle);
  static UpdateFeed main();

  // Absent when updates are possible, else the one sentence why not.
  std::optional<std::string> unavailableReason() const;

  // https, or http whose host is exactly "localhost" or "127.0.0.1" (any
  // port), without user information.
  static bool acceptableAddress(std::string_view url);

  struct Item {
    std::string version;    // shown to the person
    std::string build;      // compared with the running build
    std::string url;
    std::uint64_t length = 0;
    std::string signature;  // base64 of the Ed25519 signature of the whole archive
  };
  // {"items":[{"version","build","url","length","ed25519"}]}.
  static std::expected<std::vector<Item>, std::string> parse(std::string_view json);

  // Whether `candidate` is a later build than `current`: dot-separated
  // integers compared part by part (missing parts count 0). Anything else,
  // and a current build of "unknown", is never older.
  static bool isNewer(std::string_view candidate, std::string_view current);
  // The newest item newer than `current`, if any.
  static std::optional<Item> newest(const std::vector<Item>& items, std::string_view current);
};

}  // namespace shell
